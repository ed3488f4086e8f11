// The Keychain's items kept in the desktop's Secret Service (GNOME Keyring, KWallet, ...) through
// libsecret, one secret item per Keychain item under the schema "com.fenlameet.Keychain". Only
// the class, service, server, account and label attributes and the value are kept there.
//
// Threads: any; the Keychain calls it under its own lock. Calls block on the session bus.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "apple/security.h"

namespace apple {

class SecretServiceKeychain {
 public:
  // A connection to the session's Secret Service, or null when none answers (no bus, no
  // service, or a collection that stays locked). Never logs item values.
  static std::unique_ptr<SecretServiceKeychain> connect();
  ~SecretServiceKeychain();

  // Every item stored under the schema, oldest first; nullopt when they cannot be read.
  std::optional<std::vector<SecDictionary>> load();
  // Makes the service hold `after` where it held `before`: items gone or changed are cleared,
  // new or changed ones stored. False when a step failed.
  bool save(const std::vector<SecDictionary>& before, const std::vector<SecDictionary>& after);

 private:
  struct Impl;
  explicit SecretServiceKeychain(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace apple
