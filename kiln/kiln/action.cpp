/*
 * Keeps one table for the whole process that maps action names to builders, and answers lookups
 * from it. Static initialisers fill it through add, which returns a value so that a constant can
 * be initialised with the call.
 */
#include "kiln/action.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace kiln {

namespace {

// Built on first use, so registrations from any translation unit's static initialisers land.
std::map<std::string, ActionRegistry::Builder, std::less<>>& table() {
  static std::map<std::string, ActionRegistry::Builder, std::less<>> t;
  return t;
}

// NoAction is not declared through KILN_ACTION, so it is registered by hand.
[[maybe_unused]] const bool kBuiltins = ActionRegistry::add<NoAction>();

}  // namespace

bool ActionRegistry::add(std::string_view name, Builder build) {
  auto [it, inserted] = table().emplace(std::string(name), std::move(build));
  if (!inserted) {
    // A string_view need not end in a null character, so its length is passed along.
    std::fprintf(stderr, "action \"%.*s\" registered twice\n", int(name.size()), name.data());
    std::abort();
  }
  return true;
}

base::Result<std::unique_ptr<Action>> ActionRegistry::build(std::string_view name,
                                                            std::string_view /*json*/) {
  auto it = table().find(name);
  if (it == table().end()) return base::Error(fmt::format("no action named \"{}\"", name));
  return it->second();
}

bool ActionRegistry::contains(std::string_view name) { return table().count(name) != 0; }

std::vector<std::string> ActionRegistry::names() {
  std::vector<std::string> out;
  for (auto& [name, _] : table()) out.push_back(name);
  return out;
}

}  // namespace kiln
