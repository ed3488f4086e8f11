// The session token's Keychain item: service "com.fenlameet.session", the server's session
// account, the token's bytes as the value. The former product's item is only ever deleted here.
// Nothing here logs the token.
//
// Thread: the main thread (the Keychain calls are synchronous).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fenla_desktop::auth {

inline constexpr std::string_view kSessionService = "com.fenlameet.session";
inline constexpr std::string_view kLegacySessionService = "com.larkmoot.session";

// Creates the item or replaces its value; a refusal is "Cannot save session in Keychain: {}".
base::Result<void> save_session_token(std::string_view server, std::string_view token);
// Deletes the former product's item; every outcome, a missing item included, is fine.
void delete_legacy_session(std::string_view server);
// Deletes the current item, then the former one; every outcome is fine.
void delete_session_items(std::string_view server);

}  // namespace fenla_desktop::auth
