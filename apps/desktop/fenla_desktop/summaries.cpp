/*
 * Saves each provider's key in the Keychain and caches, per provider, what is known of it.
 * `read_key` splits the saved value into origin and key, and both `key_for_address` and the
 * cache's first lookup go through it. The `Summaries` methods that change the state touch only the
 * cache, so code that writes or deletes a key must also call `remember_key` or `forget_key`.
 */
#include "fenla_desktop/summaries.h"

#include <cstdlib>

#include "fenla_core/summarize.h"
#include "fenla_desktop/keychain.h"

namespace fenla_desktop::summaries {

std::string key_account(std::string_view provider_id) {
  const char* dir = std::getenv("FENLA_DATA_DIR");
  // Read only when the first variable is unset; one set to an empty string still wins. With
  // neither set, the account ends in its colon, as in "custom:".
  if (!dir) dir = std::getenv("LARKMOOT_DATA_DIR");
  return std::string(provider_id) + ":" + (dir ? dir : "");
}

std::optional<StoredKey> read_key(std::string_view provider_id) {
  auto value = keychain::utf8_value(keychain::read(kKeyService, key_account(provider_id)));
  if (!value || value->empty()) return std::nullopt;
  // The first newline divides the value: "o\nk" gives origin "o" and key "k", while "k" alone is a
  // key with no origin.
  const size_t newline = value->find('\n');
  if (newline == std::string::npos) return StoredKey{std::move(*value), std::nullopt};
  if (newline + 1 == value->size()) return std::nullopt;
  return StoredKey{value->substr(newline + 1), value->substr(0, newline)};
}

base::Result<void> write_key(std::string_view provider_id, std::string_view value) {
  const auto status = keychain::write(kKeyService, key_account(provider_id), value);
  if (status != keychain::kSuccess) return base::Error(keychain::message(status));
  return base::ok();
}

base::Result<void> delete_key(std::string_view provider_id) {
  const auto status = keychain::remove(kKeyService, key_account(provider_id));
  if (status != keychain::kSuccess && status != keychain::kItemNotFound)
    return base::Error(keychain::message(status));
  return base::ok();
}

std::optional<std::string> key_for_address(std::string_view provider_id,
                                           std::string_view address) {
  auto stored = read_key(provider_id);
  if (!stored) return std::nullopt;
  if (provider_id == "custom") {
    // The address is reduced to its origin before comparing, so its path does not matter. No key
    // is given out when either origin is missing.
    auto origin = fenla_core::summarize::origin(address);
    if (!stored->origin || !origin || *stored->origin != *origin) return std::nullopt;
  }
  return std::move(stored->key);
}

KeyState Summaries::key(std::string_view provider_id) {
  if (auto it = keys_.find(provider_id); it != keys_.end()) return it->second;
  KeyState state = Absent{};
  if (auto stored = read_key(provider_id)) {
    if (stored->origin)
      state = BoundTo{std::move(*stored->origin)};
    else
      state = Unbound{};
  }
  // `Absent` is cached too, so a failed read is not tried again until `set_key` replaces the
  // entry.
  keys_.emplace(std::string(provider_id), state);
  return state;
}

void Summaries::set_key(std::string_view provider_id, KeyState state,
                        kiln::Context<Summaries>& cx) {
  keys_.insert_or_assign(std::string(provider_id), std::move(state));
  cx.notify();
}

void Summaries::forget_key(std::string_view provider_id, kiln::Context<Summaries>& cx) {
  set_key(provider_id, Absent{}, cx);
}

void Summaries::remember_key(std::string_view provider_id, std::optional<std::string> origin,
                             kiln::Context<Summaries>& cx) {
  if (origin)
    set_key(provider_id, BoundTo{std::move(*origin)}, cx);
  else
    set_key(provider_id, Unbound{}, cx);
}

}  // namespace fenla_desktop::summaries
