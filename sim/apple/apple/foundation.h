// Foundation as far as the platform layer uses it: strings, URLs, data, numbers and errors as
// C++ values; notification centres, the run loop, the process, the bundle and user defaults as
// objects with a control face for tests.
//
// Threads: values are plain values; the notification centre, user defaults and the process info
// may be used from any thread (observers run on the posting thread unless given a queue).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/dispatch.h"
#include "apple/objc.h"

namespace apple {

// ---------------------------------------------------------------------------------------------
// Values

// Carbon's status codes (0 is success).
using OSStatus = std::int32_t;

enum NSStringEncoding : NSUInteger { NSUTF8StringEncoding = 4, NSUTF16StringEncoding = 10 };

// UTF-8 text; a test can build one that carries bytes that are not UTF-8 (text a system
// component hands over damaged), whose UTF8String is then null.
class NSString {
 public:
  NSString() = default;
  NSString(const char* utf8) : bytes_(utf8 ? utf8 : "") {}        // NOLINT
  NSString(std::string utf8) : bytes_(std::move(utf8)) {}          // NOLINT
  NSString(std::string_view utf8) : bytes_(utf8) {}                // NOLINT
  // Null for bytes that are not UTF-8, as Apple's answers nil.
  static std::optional<NSString> stringWithUTF8String(const char* bytes);
  static NSString with_bytes(std::string bytes) { return NSString(std::move(bytes)); }

  // Null when the bytes are not UTF-8.
  const char* UTF8String() const { return valid() ? bytes_.c_str() : nullptr; }
  // UTF-16 code units.
  NSUInteger length() const;
  NSUInteger lengthOfBytesUsingEncoding(NSStringEncoding encoding) const;
  bool isEqualToString(const NSString& other) const { return bytes_ == other.bytes_; }
  bool hasPrefix(std::string_view p) const { return bytes_.starts_with(p); }
  bool hasSuffix(std::string_view s) const { return bytes_.ends_with(s); }
  bool valid() const;
  const std::string& str() const { return bytes_; }
  bool operator==(const NSString& o) const = default;
  auto operator<=>(const NSString& o) const = default;

 private:
  std::string bytes_;
};

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

class NSURL {
 public:
  // Null for text NSURL refuses: empty, white space, control or non-ASCII characters, characters
  // outside RFC 3986, a broken percent escape, or a scheme that is not letters, digits, +-.
  static std::optional<NSURL> URLWithString(const NSString& text);
  static NSURL fileURLWithPath(const NSString& path);
  static NSURL fileURLWithPath_isDirectory(const NSString& path, bool directory);

  NSString absoluteString() const { return text_; }
  bool isFileURL() const;
  NSString scheme() const;
  // The percent-decoded path of a file URL (or of any URL with a path).
  NSString path() const;
  // Writes the path and a NUL into `buffer`; false when it does not fit or this is no file URL.
  bool getFileSystemRepresentation_maxLength(char* buffer, NSUInteger max_length) const;
  NSString lastPathComponent() const;
  bool operator==(const NSURL& o) const = default;

 private:
  explicit NSURL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class NSData {
 public:
  NSData() = default;
  explicit NSData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  static NSData dataWithBytes_length(const void* bytes, NSUInteger length);
  const std::uint8_t* bytes() const { return bytes_.data(); }
  NSUInteger length() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& vec() const { return bytes_; }
  bool isEqualToData(const NSData& o) const { return bytes_ == o.bytes_; }
  bool operator==(const NSData& o) const = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

class NSNumber {
 public:
  static NSNumber numberWithBool(bool v) { return NSNumber(v ? 1 : 0, v ? 1.0 : 0.0, true); }
  static NSNumber numberWithInteger(NSInteger v) { return NSNumber(v, double(v), false); }
  static NSNumber numberWithUnsignedInt(std::uint32_t v) { return numberWithInteger(v); }
  static NSNumber numberWithDouble(double v) { return NSNumber(NSInteger(v), v, false); }
  bool boolValue() const { return i_ != 0 || d_ != 0.0; }
  NSInteger integerValue() const { return i_; }
  std::uint32_t unsignedIntValue() const { return std::uint32_t(i_); }
  double doubleValue() const { return d_; }
  bool operator==(const NSNumber& o) const = default;

 private:
  NSNumber(NSInteger i, double d, bool b) : i_(i), d_(d), is_bool_(b) {}
  NSInteger i_;
  double d_;
  bool is_bool_;
};

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr NSInteger NSUserCancelledError = 3072;

struct NSError {
  NSString domain;
  NSInteger code = 0;
  NSString localizedDescription;
  static NSError errorWithDomain_code(NSString domain, NSInteger code, NSString description = {}) {
    return NSError{std::move(domain), code, std::move(description)};
  }
  bool operator==(const NSError&) const = default;
};

// Dictionaries of values keyed by string (user info, info dictionaries, defaults domains).
using NSDictionary = std::map<std::string, std::any>;

// ---------------------------------------------------------------------------------------------
// Notifications

using NSNotificationName = NSString;

class NSNotification : public NSObject {
  APPLE_CLASS(NSNotification)
 public:
  NSNotification(NSNotificationName name, id object, NSDictionary user_info);
  const NSNotificationName& name() const { return name_; }
  id object() const { return object_.get(); }
  const NSDictionary& userInfo() const { return user_info_; }

 private:
  NSNotificationName name_;
  Ref<NSObject> object_;
  NSDictionary user_info_;
};

// The queue a block observer runs on: mainQueue(), or none for the posting thread.
class NSOperationQueue : public NSObject {
  APPLE_CLASS(NSOperationQueue)
 public:
  static NSOperationQueue* mainQueue();
  void addOperationWithBlock(dispatch_block_t block);

 private:
  NSOperationQueue() = default;
};

class NSNotificationCenter : public NSObject {
  APPLE_CLASS(NSNotificationCenter)
 public:
  NSNotificationCenter();
  static NSNotificationCenter* defaultCenter();

  // `selector` is a method added at run time to the observer's class; it receives the
  // notification as its argument. The observer is held weakly. An empty name or a null object
  // matches every one.
  void addObserver_selector_name_object(id observer, SEL selector, const NSNotificationName& name,
                                        id object);
  // Runs `block` for each match, on `queue` (null: the posting thread). The answer is the token
  // to remove; the centre holds the block until then.
  Ref<NSObject> addObserverForName_object_queue_usingBlock(
      const NSNotificationName& name, id object, NSOperationQueue* queue,
      std::function<void(NSNotification*)> block);
  void removeObserver(id observer);
  void removeObserver_name_object(id observer, const NSNotificationName& name, id object);

  void postNotification(NSNotification* notification);
  void postNotificationName_object(const NSNotificationName& name, id object) {
    postNotificationName_object_userInfo(name, object, {});
  }
  void postNotificationName_object_userInfo(const NSNotificationName& name, id object,
                                            NSDictionary user_info);
  // Observers registered now, for tests.
  std::size_t observer_count() const;

 private:
  struct Observer;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Observer>> observers_;
};

// ---------------------------------------------------------------------------------------------
// Run loop

using NSRunLoopMode = NSString;
inline const NSRunLoopMode NSDefaultRunLoopMode = "kCFRunLoopDefaultMode";
inline const NSRunLoopMode NSRunLoopCommonModes = "kCFRunLoopCommonModes";

class NSRunLoop : public NSObject {
  APPLE_CLASS(NSRunLoop)
 public:
  static NSRunLoop* mainRunLoop();
  // The main run loop on the main thread; null elsewhere (no other thread runs one here).
  static NSRunLoop* currentRunLoop();
  void performBlock(dispatch_block_t block);
  void run() { CFRunLoopRun(); }
  CFRunLoopRef getCFRunLoop() const { return CFRunLoopGetMain(); }

 private:
  NSRunLoop() = default;
};

// ---------------------------------------------------------------------------------------------
// Process, bundle, defaults

enum NSProcessInfoThermalState : NSInteger {
  NSProcessInfoThermalStateNominal = 0,
  NSProcessInfoThermalStateFair = 1,
  NSProcessInfoThermalStateSerious = 2,
  NSProcessInfoThermalStateCritical = 3,
};
inline const NSNotificationName NSProcessInfoThermalStateDidChangeNotification =
    "NSProcessInfoThermalStateDidChangeNotification";
inline const NSNotificationName NSProcessInfoPowerStateDidChangeNotification =
    "NSProcessInfoPowerStateDidChangeNotification";

enum NSActivityOptions : std::uint64_t {
  NSActivityIdleDisplaySleepDisabled = 1ull << 40,
  NSActivityIdleSystemSleepDisabled = 1ull << 20,
  NSActivitySuddenTerminationDisabled = 1ull << 14,
  NSActivityAutomaticTerminationDisabled = 1ull << 15,
  NSActivityUserInitiated = 0x00FFFFFFull | NSActivityIdleSystemSleepDisabled,
  NSActivityUserInitiatedAllowingIdleSystemSleep =
      NSActivityUserInitiated & ~std::uint64_t(NSActivityIdleSystemSleepDisabled),
  NSActivityBackground = 0x000000FFull,
  NSActivityLatencyCritical = 0xFF00000000ull,
};

class NSProcessInfo : public NSObject {
  APPLE_CLASS(NSProcessInfo)
 public:
  static NSProcessInfo* processInfo();
  NSOperatingSystemVersion operatingSystemVersion() const { return os_version(); }
  bool isOperatingSystemAtLeastVersion(NSOperatingSystemVersion v) const {
    return os_version_at_least(v);
  }
  NSProcessInfoThermalState thermalState() const;
  bool isLowPowerModeEnabled() const;
  int processIdentifier() const;
  // A token that keeps the activity until endActivity.
  Ref<NSObject> beginActivityWithOptions_reason(std::uint64_t options, const NSString& reason);
  void endActivity(NSObject* activity);

 private:
  NSProcessInfo() = default;
};

class NSBundle : public NSObject {
  APPLE_CLASS(NSBundle)
 public:
  static NSBundle* mainBundle();
  // Null for a program run outside a bundle.
  std::optional<NSString> bundleIdentifier() const;
  NSString bundlePath() const;
  NSURL bundleURL() const { return NSURL::fileURLWithPath(bundlePath()); }
  NSDictionary infoDictionary() const;
  std::optional<std::any> objectForInfoDictionaryKey(const NSString& key) const;
  // The helper program `name` in Contents/MacOS, when the bundle has it.
  std::optional<NSURL> URLForAuxiliaryExecutable(const NSString& name) const;

 private:
  NSBundle() = default;
};

class NSUserDefaults : public NSObject {
  APPLE_CLASS(NSUserDefaults)
 public:
  static NSUserDefaults* standardUserDefaults();

  // The application's domain, then "NSGlobalDomain", then the registration domain.
  std::optional<std::any> objectForKey(const NSString& key) const;
  bool boolForKey(const NSString& key) const;
  NSInteger integerForKey(const NSString& key) const;
  double doubleForKey(const NSString& key) const;
  std::optional<NSString> stringForKey(const NSString& key) const;
  void setObject_forKey(std::any value, const NSString& key);
  void setBool_forKey(bool value, const NSString& key) { setObject_forKey(value, key); }
  void removeObjectForKey(const NSString& key);
  void registerDefaults(const NSDictionary& defaults);
  std::optional<NSDictionary> persistentDomainForName(const NSString& name) const;
  void setPersistentDomain_forName(NSDictionary domain, const NSString& name);
  void removePersistentDomainForName(const NSString& name);

 private:
  NSUserDefaults() = default;
};
inline const NSString NSGlobalDomain = "NSGlobalDomain";

namespace control {

struct BundleSetup {
  std::optional<std::string> identifier;  // none: run outside a bundle
  std::string path = "/Applications/Fenla.app";
  NSDictionary info;
  std::vector<std::string> auxiliary_executables;  // names present in Contents/MacOS
};
void set_main_bundle(BundleSetup setup);
// Changes the thermal state or low power mode and posts the change notification.
void set_thermal_state(NSProcessInfoThermalState state);
void set_low_power_mode(bool on);
// Activities begun and not ended: their options and reasons.
struct Activity {
  std::uint64_t options;
  std::string reason;
};
std::vector<Activity> activities();
// Back to defaults: version 15.3, no bundle identifier, nominal thermal state, no defaults,
// no activities.
void reset_foundation();

}  // namespace control

}  // namespace apple
