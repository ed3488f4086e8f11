// Summaries of past calls and the language-model provider keys they are made with.
//
// Provider keys live in the Keychain, one generic password per provider; `Summaries` keeps only
// what is known of each (absent, unbound, bound to an origin), never a key.
//
// Thread: the main thread (an entity of the interface; the Keychain calls are synchronous).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "kiln/app.h"

namespace fenla_desktop::summaries {

inline constexpr std::string_view kKeyService = "com.fenlameet.llm";

// "{provider}:{data-directory override}": a run with its own data folder sees its own keys.
std::string key_account(std::string_view provider_id);

struct StoredKey {
  std::string key;
  std::optional<std::string> origin;  // the custom provider's key is bound to one origin
  bool operator==(const StoredKey&) const = default;
};
// None when the item is missing, unreadable, not UTF-8, empty, or has nothing after its newline.
std::optional<StoredKey> read_key(std::string_view provider_id);
// Creates the item or replaces its value: the key alone, or "{origin}\n{key}" for "custom".
base::Result<void> write_key(std::string_view provider_id, std::string_view value);
// Removes the item; one already missing counts as removed. Any other failure is returned, and
// the key is still saved: callers keep showing it as saved.
base::Result<void> delete_key(std::string_view provider_id);
// The key a request to `address` may carry: "custom" only to the origin its key is bound to,
// the others their key wherever it is stored from.
std::optional<std::string> key_for_address(std::string_view provider_id,
                                           std::string_view address);

struct Absent {
  bool operator==(const Absent&) const = default;
};
struct Unbound {
  bool operator==(const Unbound&) const = default;
};
struct BoundTo {
  std::string origin;
  bool operator==(const BoundTo&) const = default;
};
using KeyState = std::variant<Absent, Unbound, BoundTo>;

class Summaries {
 public:
  // What is known of the provider's key; the Keychain is read once per provider and run.
  KeyState key(std::string_view provider_id);
  void set_key(std::string_view provider_id, KeyState state, kiln::Context<Summaries>& cx);
  // After the key was deleted.
  void forget_key(std::string_view provider_id, kiln::Context<Summaries>& cx);
  // After the key was saved; with the origin it is bound to, for "custom".
  void remember_key(std::string_view provider_id, std::optional<std::string> origin,
                    kiln::Context<Summaries>& cx);

 private:
  std::map<std::string, KeyState, std::less<>> keys_;
};

}  // namespace fenla_desktop::summaries
