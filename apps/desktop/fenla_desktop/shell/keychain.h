// Generic-password items in the Keychain: the saved session and the language-model provider keys.
// Values are secrets: nothing here logs them.
//
// Thread: the main thread (the calls are synchronous; the Security framework serialises them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenla_desktop::keychain {

using Status = std::int32_t;  // an OSStatus
inline constexpr Status kSuccess = 0;
inline constexpr Status kUserCanceled = -128;
inline constexpr Status kItemNotFound = -25300;
inline constexpr Status kDuplicateItem = -25299;

struct Item {
  Status status = kItemNotFound;
  std::string value;  // the bytes stored, when status is kSuccess
};

Item read(std::string_view service, std::string_view account);
// The value when it was read and is UTF-8; none otherwise.
std::optional<std::string> utf8_value(const Item& item);
// Adds the item; kDuplicateItem when one exists already.
Status add(std::string_view service, std::string_view account, std::string_view value);
// Creates the item or replaces its value.
Status write(std::string_view service, std::string_view account, std::string_view value);
Status remove(std::string_view service, std::string_view account);
// The system's text for a status, e.g. for "Couldn't save the key: {}".
std::string message(Status status);

}  // namespace fenla_desktop::keychain
