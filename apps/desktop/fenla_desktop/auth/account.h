// Applying the account's answers to the Shell, apart from the tasks that fetch them.
//
// Threads: main thread, inside a Shell update.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop::auth {

// Where an account load started: the store's rooms_changes, its request number and the Shell's
// name_changes.
struct LoadStart {
  uint64_t changes = 0;
  uint64_t number = 0;
  uint64_t names = 0;
};

// An account load: the account always (keeping a name the user set since it started), its rooms
// only when no local change or newer answer came in between, or when they belong to another
// principal. The first nameless account asks for the name step.
void apply_account(Shell& shell, Principal principal, std::vector<store::SavedRoom> rooms,
                   LoadStart start, kiln::Context<Shell>& cx);
// A live answer (request `number`, at Unix second `now`): each listed room whose part no newer
// answer set takes it, stamped with `now` and `number`; rooms it leaves out keep their part and
// ids the user has no room for are passed over.
void apply_live(Shell& shell, const std::map<std::string, store::Live>& live, uint64_t number,
                uint64_t now);

}  // namespace fenla_desktop::auth
