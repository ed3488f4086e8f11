// The Keychain's item calls for generic and internet passwords. Items live in memory (tests), in
// the desktop's Secret Service when one answers, or in a file of mode 0600 that the Linux run
// names (control::use_platform_keychain chooses). Item values are never
// logged. Any call can be made to answer a scripted status.
//
// Threads: any; one lock guards the items.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "apple/foundation.h"

namespace apple {


enum : OSStatus {
  errSecSuccess = 0,
  errSecUserCanceled = -128,
  errSecParam = -50,
  errSecAllocate = -108,
  errSecAuthFailed = -25293,
  errSecDuplicateItem = -25299,
  errSecItemNotFound = -25300,
  errSecInteractionNotAllowed = -25308,
  errSecDecode = -26275,
};

// Attribute keys and values with Apple's string values.
inline constexpr const char* kSecClass = "class";
inline constexpr const char* kSecClassGenericPassword = "genp";
inline constexpr const char* kSecClassInternetPassword = "inet";
inline constexpr const char* kSecAttrAccount = "acct";
inline constexpr const char* kSecAttrService = "svce";
inline constexpr const char* kSecAttrServer = "srvr";
inline constexpr const char* kSecAttrLabel = "labl";
inline constexpr const char* kSecValueData = "v_Data";
inline constexpr const char* kSecReturnData = "r_Data";
inline constexpr const char* kSecReturnAttributes = "r_Attributes";
inline constexpr const char* kSecMatchLimit = "m_Limit";
inline constexpr const char* kSecMatchLimitOne = "m_LimitOne";
inline constexpr const char* kSecMatchLimitAll = "m_LimitAll";

using SecValue = std::variant<std::string, NSData, bool>;
using SecDictionary = std::map<std::string, SecValue>;
// What a call hands back: nothing, the data, one item's attributes, or several items'.
using SecResult = std::variant<std::monostate, NSData, SecDictionary, std::vector<SecDictionary>>;

OSStatus SecItemCopyMatching(const SecDictionary& query, SecResult* result);
OSStatus SecItemAdd(const SecDictionary& attributes, SecResult* result);
OSStatus SecItemUpdate(const SecDictionary& query, const SecDictionary& attributes_to_update);
OSStatus SecItemDelete(const SecDictionary& query);
// Apple's message for a status ("The specified item could not be found in the keychain.").
std::string SecCopyErrorMessageString(OSStatus status);

namespace control {

enum class SecCall { copy_matching, add, update, delete_item };
// The next `times` calls of this kind answer `status` and change nothing.
void inject_status(SecCall call, OSStatus status, int times = 1);
// Keeps the items in `path` (mode 0600), loading what is there. A file that cannot be read is
// moved aside to `path` + ".unreadable" and the Keychain starts empty. An empty path: memory.
void use_file(const std::string& path);
// Keeps the items in the session's Secret Service, loading what is there; false (nothing
// changed) when no service answers or its collection stays locked.
bool use_secret_service();
// The Linux run's choice, made here only: the Secret Service when it answers, else the file
// `fallback_file` (empty: memory).
void use_platform_keychain(const std::string& fallback_file);
// Items now, in insertion order (tests only; their values are the test's own).
std::vector<SecDictionary> keychain_items();
void reset_keychain();

}  // namespace control

}  // namespace apple
