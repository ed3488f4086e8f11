/*
 * Writes and deletes the session token's Keychain items, keyed by the account name that
 * store::session_account derives from the server. Only the write reports failure; results of
 * deletions are dropped.
 */
#include "fenla_desktop/auth/session_item.h"

#include <fmt/format.h>

#include "fenla_desktop/shell/keychain.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop::auth {

base::Result<void> save_session_token(std::string_view server, std::string_view token) {
  const auto status = keychain::write(kSessionService, store::session_account(server), token);
  if (status != keychain::kSuccess)
    return base::Error(
        fmt::format("Cannot save session in Keychain: {}", keychain::message(status)));
  return {};
}

void delete_legacy_session(std::string_view server) {
  (void)keychain::remove(kLegacySessionService, store::session_account(server));
}

void delete_session_items(std::string_view server) {
  // One account name serves both services, so the two deletions concern the same server.
  const std::string account = store::session_account(server);
  (void)keychain::remove(kSessionService, account);
  (void)keychain::remove(kLegacySessionService, account);
}

}  // namespace fenla_desktop::auth
