/*
 * Implements the Foundation values and objects in process memory. Strings stay as raw bytes and
 * URLs as text; both are checked or decoded when asked. A notification post picks its matching
 * observers under the centre's lock, then calls them with the lock released, directly or through
 * the main dispatch queue. Process state, bundle setup, activities and defaults share one
 * ProcessState under one non-recursive mutex, which the functions in control also write. Code
 * holding that mutex must not call a method that takes it again, nor post a notification.
 */
#include "apple/foundation.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace apple {

APPLE_DEFINE_CLASS(NSNotification, NSObject, "name", "object", "userInfo")
APPLE_DEFINE_CLASS(NSOperationQueue, NSObject, "addOperationWithBlock:")
APPLE_DEFINE_CLASS(NSNotificationCenter, NSObject, "addObserver:selector:name:object:",
                   "addObserverForName:object:queue:usingBlock:", "removeObserver:",
                   "removeObserver:name:object:", "postNotification:",
                   "postNotificationName:object:", "postNotificationName:object:userInfo:")
APPLE_DEFINE_CLASS(NSRunLoop, NSObject, "performBlock:", "run", "getCFRunLoop")
APPLE_DEFINE_CLASS(NSProcessInfo, NSObject, "operatingSystemVersion",
                   "isOperatingSystemAtLeastVersion:", "thermalState", "isLowPowerModeEnabled",
                   "beginActivityWithOptions:reason:", "endActivity:")
APPLE_DEFINE_CLASS(NSBundle, NSObject, "bundleIdentifier", "bundlePath", "infoDictionary",
                   "objectForInfoDictionaryKey:", "URLForAuxiliaryExecutable:")
APPLE_DEFINE_CLASS(NSUserDefaults, NSObject, "objectForKey:", "boolForKey:", "integerForKey:",
                   "stringForKey:", "setObject:forKey:", "registerDefaults:",
                   "persistentDomainForName:", "setPersistentDomain:forName:")

// ---------------------------------------------------------------------------------------------
// Strings

bool is_utf8(std::string_view s) {
  // Decodes one character per round: the lead byte gives the number of continuation bytes (n) and
  // the top bits of the code point, and each continuation byte adds six bits. E2 82 AC starts as
  // 2, becomes 130, then 8364 (U+20AC).
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and F5 and
    // above because they would pass U+10FFFF. A stray continuation byte (80 to BF) also falls
    // through to the refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte needed is at i + n, so a sequence cut off by the end of the text is refused
    // before anything past it is read.
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone can't: E0 80 80 decodes to 0 (overlong), F4 90 80 80 to
    // 0x110000 (too large), ED A0 80 to 0xD800 (a surrogate). Two-byte forms need no overlong
    // check, since C2 80 is already 0x80.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Reads up to the first NUL, so text built this way holds no embedded one. A null pointer answers
// none, unlike the constructor, which turns it into an empty string.
std::optional<NSString> NSString::stringWithUTF8String(const char* bytes) {
  if (!bytes || !is_utf8(bytes)) return std::nullopt;
  return NSString(bytes);
}

bool NSString::valid() const { return is_utf8(bytes_); }

// Counts lead bytes and skips continuation bytes. A lead of F0 or above starts a character beyond
// U+FFFF, which takes a surrogate pair in UTF-16: C3 A9 counts 1, F0 9F 98 80 counts 2. The bytes
// are not validated here.
NSUInteger NSString::length() const {
  NSUInteger units = 0;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes_[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Text that is not UTF-8 answers 0, the same as empty text. An encoding other than UTF-16 gets the
// stored byte count; the UTF-16 size includes no byte order mark.
NSUInteger NSString::lengthOfBytesUsingEncoding(NSStringEncoding encoding) const {
  if (!valid()) return 0;
  return encoding == NSUTF16StringEncoding ? length() * 2 : bytes_.size();
}

// ---------------------------------------------------------------------------------------------
// URLs

namespace {

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Only for characters is_hex_digit() accepts; others give a meaningless number. 'F' is lowered to
// 'f', giving 5 + 10 = 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Turns "%41" into 'A' (4 * 16 + 1 = 65). A '%' without two hex digits after it is kept as it
// stands. The result is raw bytes, which may hold a NUL (from "%00") or not be UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out.push_back(char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps '/' so that the path's structure survives, and escapes '%', '?' and '#' so that path()
// doesn't take them for an escape, a query or a fragment. Multi-byte characters are escaped byte
// by byte: C3 A9 becomes "%C3%A9".
std::string percent_encode_path(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", ch)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<NSURL> NSURL::URLWithString(const NSString& text) {
  const std::string& s = text.str();
  if (s.empty()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Refuses space, control characters and non-ASCII bytes. This also keeps NUL away from the
    // strchr below, which would otherwise match its own terminator.
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    if (std::strchr("\"<>\\^`{|}", c)) return std::nullopt;
    if (c == '%' && (i + 2 >= s.size() || !is_hex_digit(s[i + 1]) || !is_hex_digit(s[i + 2]))) {
      return std::nullopt;
    }
  }
  auto colon = s.find(':');
  auto first_special = s.find_first_of("/?#");
  // A colon ends a scheme only when it comes before any '/', '?' or '#'. "a/b:c" is therefore
  // accepted as a relative reference, while "1a:b" and ":b" are refused for a bad scheme.
  if (colon != std::string::npos && (first_special == std::string::npos || colon < first_special)) {
    if (colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
  }
  return NSURL(s);
}

NSURL NSURL::fileURLWithPath(const NSString& path) { return fileURLWithPath_isDirectory(path, false); }

NSURL NSURL::fileURLWithPath_isDirectory(const NSString& path, bool directory) {
  std::string p = path.str();
  if (p.empty() || p[0] != '/') {
    char cwd[4096];
    std::string base = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    p = base + (base.ends_with('/') ? "" : "/") + p;
  }
  if (directory && !p.ends_with('/')) p.push_back('/');
  return NSURL("file://" + percent_encode_path(p));
}

// Lowered so that "FILE:" and "file:" compare equal in isFileURL(). Text without a colon has an
// empty scheme.
NSString NSURL::scheme() const {
  auto colon = text_.find(':');
  if (colon == std::string::npos) return {};
  std::string s = text_.substr(0, colon);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool NSURL::isFileURL() const { return scheme() == NSString("file"); }

NSString NSURL::path() const {
  std::string_view rest = text_;
  auto colon = rest.find(':');
  if (colon != std::string::npos) rest.remove_prefix(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    rest = slash == std::string::npos ? std::string_view() : rest.substr(slash);
  }
  // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the path.
  auto end = rest.find_first_of("?#");
  if (end != std::string::npos) rest = rest.substr(0, end);
  std::string p = percent_decode(rest);
  // A directory's trailing slash is dropped, but the root stays "/".
  if (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p;
}

bool NSURL::getFileSystemRepresentation_maxLength(char* buffer, NSUInteger max_length) const {
  if (!isFileURL()) return false;
  std::string p = path().str();
  // "%00" decodes to a NUL, which would silently shorten the path for a reader of C strings, so it
  // is refused. The terminator counts towards the limit: "/ab" needs max_length 4. The buffer is
  // untouched on failure.
  if (p.find('\0') != std::string::npos || p.size() + 1 > max_length) return false;
  std::memcpy(buffer, p.c_str(), p.size() + 1);
  return true;
}

// path() has already dropped a trailing slash, so "/a/b/" gives "b". The root answers "/" rather
// than an empty name.
NSString NSURL::lastPathComponent() const {
  std::string p = path().str();
  auto slash = p.rfind('/');
  return slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
}

// Copies the bytes, so the caller's buffer may go afterwards. `bytes` must be readable for
// `length` bytes.
NSData NSData::dataWithBytes_length(const void* bytes, NSUInteger length) {
  auto* p = static_cast<const std::uint8_t*>(bytes);
  return NSData(std::vector<std::uint8_t>(p, p + length));
}

// ---------------------------------------------------------------------------------------------
// Notifications

NSNotification::NSNotification(NSNotificationName name, id object, NSDictionary user_info)
    : name_(std::move(name)), object_(object), user_info_(std::move(user_info)) {}

// Created on first use and never destroyed, so the pointer stays valid through static destruction
// at exit. The other shared objects here work the same way.
NSOperationQueue* NSOperationQueue::mainQueue() {
  static NSOperationQueue* q = new NSOperationQueue();
  return q;
}

// Returns without waiting; the block runs when the main queue is served.
void NSOperationQueue::addOperationWithBlock(dispatch_block_t block) {
  dispatch_async(dispatch_get_main_queue(), std::move(block));
}

// One registration. A set `block` marks the block form; otherwise `target` and `selector` are
// used. It is held by shared_ptr so that a post in progress can go on using it after it has left
// the list.
struct NSNotificationCenter::Observer {
  NSString name;
  const NSObject* object;  // compared only, never used
  // A selector observer:
  WeakRef<NSObject> target;
  // The identity removeObserver compares: the observer itself for the selector form, the token for
  // the block form.
  const NSObject* target_ptr = nullptr;
  SEL selector;
  // A block observer:
  Ref<NSObject> token;
  NSOperationQueue* queue = nullptr;
  std::function<void(NSNotification*)> block;
  // Tells a post that has already copied this registration to its own list to skip it.
  bool removed = false;
};

NSNotificationCenter::NSNotificationCenter() = default;

NSNotificationCenter* NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter* c = new NSNotificationCenter();
  return c;
}

// Registrations are not checked for duplicates: adding the same observer twice makes it run twice
// for each matching post.
void NSNotificationCenter::addObserver_selector_name_object(id observer, SEL selector,
                                                            const NSNotificationName& name,
                                                            id object) {
  auto o = std::make_shared<Observer>();
  o->name = name;
  o->object = object;
  o->target = WeakRef<NSObject>(observer);
  o->target_ptr = observer;
  o->selector = selector;
  std::lock_guard lock(m_);
  observers_.push_back(std::move(o));
}

Ref<NSObject> NSNotificationCenter::addObserverForName_object_queue_usingBlock(
    const NSNotificationName& name, id object, NSOperationQueue* queue,
    std::function<void(NSNotification*)> block) {
  auto o = std::make_shared<Observer>();
  o->name = name;
  o->object = object;
  o->token = make<NSObject>();
  o->target_ptr = o->token.get();
  o->queue = queue;
  o->block = std::move(block);
  // Taken before the registration is moved into the list, since `o` is empty after that.
  Ref<NSObject> token = o->token;
  std::lock_guard lock(m_);
  observers_.push_back(std::move(o));
  return token;
}

void NSNotificationCenter::removeObserver(id observer) {
  removeObserver_name_object(observer, NSString(), nullptr);
}

// The filters combine: a registration goes only if the observer matches and the name and object do
// too, where an empty name or a null object leaves that filter out. One made for every name is
// therefore not removed by passing a particular name.
void NSNotificationCenter::removeObserver_name_object(id observer, const NSNotificationName& name,
                                                      id object) {
  std::lock_guard lock(m_);
  std::erase_if(observers_, [&](const std::shared_ptr<Observer>& o) {
    bool match = o->target_ptr == observer && (name.str().empty() || o->name == name) &&
                 (!object || o->object == object);
    if (match) o->removed = true;
    return match;
  });
}

void NSNotificationCenter::postNotificationName_object_userInfo(const NSNotificationName& name,
                                                                id object, NSDictionary info) {
  auto n = make<NSNotification>(name, object, std::move(info));
  postNotification(n.get());
}

// Works from a snapshot: observers added during the post don't receive it, and those removed
// before their turn are skipped.
void NSNotificationCenter::postNotification(NSNotification* n) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    // Held only while choosing. Observers may add, remove or post themselves, which would deadlock
    // if the lock were still held.
    std::lock_guard lock(m_);
    // Observers whose object is gone stop observing, as zeroing weak references make them.
    std::erase_if(observers_, [](const std::shared_ptr<Observer>& o) {
      // Block observers have no target and would look expired, so they are exempt and stay until
      // removed.
      return !o->block && o->target.expired();
    });
    for (auto& o : observers_) {
      if (!o->name.str().empty() && o->name != n->name()) continue;
      if (o->object && o->object != n->object()) continue;
      matching.push_back(o);
    }
  }
  // Keeps the notification alive for blocks queued below, which may run after the poster has let
  // go of it.
  Ref<NSNotification> keep(n);
  for (auto& o : matching) {
    if (o->removed) continue;  // removed by an earlier observer of this post
    if (o->block) {
      if (o->queue) {
        // The queued operation has its own copy of the block and doesn't look at `removed` again,
        // so a block already queued still runs after its observer is removed.
        auto block = o->block;
        o->queue->addOperationWithBlock([block, keep] { block(keep.get()); });
      } else {
        o->block(n);
      }
    } else if (auto target = o->target.lock()) {
      // The locked reference keeps the target alive during the call; a target that died since the
      // snapshot is passed over.
      target->performSelector(o->selector, n);
    }
  }
}

// Selector observers whose target has died are still counted until the next post clears them out.
std::size_t NSNotificationCenter::observer_count() const {
  std::lock_guard lock(m_);
  return observers_.size();
}

// ---------------------------------------------------------------------------------------------
// Run loop

NSRunLoop* NSRunLoop::mainRunLoop() {
  static NSRunLoop* l = new NSRunLoop();
  return l;
}

NSRunLoop* NSRunLoop::currentRunLoop() { return pthread_main_np() ? mainRunLoop() : nullptr; }

void NSRunLoop::performBlock(dispatch_block_t block) {
  CFRunLoopPerformBlock(CFRunLoopGetMain(), std::move(block));
}

// ---------------------------------------------------------------------------------------------
// Process, bundle, defaults

namespace {

// What NSProcessInfo, NSBundle and NSUserDefaults read and the control functions set. `m` guards
// all the other fields.
struct ProcessState {
  std::mutex m;
  NSProcessInfoThermalState thermal = NSProcessInfoThermalStateNominal;
  bool low_power = false;
  // Keyed by the token's address, which is how endActivity() finds the entry.
  std::vector<std::pair<const NSObject*, control::Activity>> activities;
  control::BundleSetup bundle;
  std::map<std::string, NSDictionary> domains;
  NSDictionary registration;
};

ProcessState& state() {
  static ProcessState* s = new ProcessState();
  return *s;
}

// The defaults domain that belongs to the application: the bundle identifier, or a fixed name
// without one. The caller must hold the state's mutex; locking it here would deadlock. After a
// change of identifier, values set earlier stay under the old domain.
std::string app_domain() {
  auto& s = state();
  return s.bundle.identifier.value_or("fenla");
}

}  // namespace

NSProcessInfo* NSProcessInfo::processInfo() {
  static NSProcessInfo* p = new NSProcessInfo();
  return p;
}

NSProcessInfoThermalState NSProcessInfo::thermalState() const {
  std::lock_guard lock(state().m);
  return state().thermal;
}

bool NSProcessInfo::isLowPowerModeEnabled() const {
  std::lock_guard lock(state().m);
  return state().low_power;
}

int NSProcessInfo::processIdentifier() const { return ::getpid(); }

// The caller gets the token; the list keeps only its address, with the options and reason that
// control::activities() reports.
Ref<NSObject> NSProcessInfo::beginActivityWithOptions_reason(std::uint64_t options,
                                                             const NSString& reason) {
  auto token = make<NSObject>();
  std::lock_guard lock(state().m);
  state().activities.push_back({token.get(), {options, reason.str()}});
  return token;
}

// Ending an activity twice, or passing an object that is no token, changes nothing.
void NSProcessInfo::endActivity(NSObject* activity) {
  std::lock_guard lock(state().m);
  std::erase_if(state().activities, [&](const auto& a) { return a.first == activity; });
}

NSBundle* NSBundle::mainBundle() {
  static NSBundle* b = new NSBundle();
  return b;
}

std::optional<NSString> NSBundle::bundleIdentifier() const {
  std::lock_guard lock(state().m);
  if (!state().bundle.identifier) return std::nullopt;
  return NSString(*state().bundle.identifier);
}

NSString NSBundle::bundlePath() const {
  std::lock_guard lock(state().m);
  return state().bundle.path;
}

// Answers a copy, in which the configured identifier replaces a "CFBundleIdentifier" given in the
// setup's own info.
NSDictionary NSBundle::infoDictionary() const {
  std::lock_guard lock(state().m);
  NSDictionary info = state().bundle.info;
  if (state().bundle.identifier) info["CFBundleIdentifier"] = NSString(*state().bundle.identifier);
  return info;
}

// Takes no lock itself, since infoDictionary() does and the mutex can't be locked twice.
std::optional<std::any> NSBundle::objectForInfoDictionaryKey(const NSString& key) const {
  auto info = infoDictionary();
  auto it = info.find(key.str());
  if (it == info.end()) return std::nullopt;
  return it->second;
}

std::optional<NSURL> NSBundle::URLForAuxiliaryExecutable(const NSString& name) const {
  std::lock_guard lock(state().m);
  auto& aux = state().bundle.auxiliary_executables;
  if (std::find(aux.begin(), aux.end(), name.str()) == aux.end()) return std::nullopt;
  return NSURL::fileURLWithPath(state().bundle.path + "/Contents/MacOS/" + name.str());
}

NSUserDefaults* NSUserDefaults::standardUserDefaults() {
  static NSUserDefaults* d = new NSUserDefaults();
  return d;
}

// The first domain that has the key wins, whatever the value's type. A registered default shows
// only while neither the application's nor the global domain has the key.
std::optional<std::any> NSUserDefaults::objectForKey(const NSString& key) const {
  auto& s = state();
  std::lock_guard lock(s.m);
  for (const std::string& domain : {app_domain(), std::string("NSGlobalDomain")}) {
    auto d = s.domains.find(domain);
    if (d == s.domains.end()) continue;
    auto it = d->second.find(key.str());
    if (it != d->second.end()) return it->second;
  }
  auto it = s.registration.find(key.str());
  if (it != s.registration.end()) return it->second;
  return std::nullopt;
}

namespace {
// Reads a stored value as a number, or none. any_cast matches the exact type without converting,
// so each supported type has its own line; a float, for instance, answers none.
std::optional<double> number_of(const std::any& v) {
  if (auto* b = std::any_cast<bool>(&v)) return *b ? 1.0 : 0.0;
  if (auto* i = std::any_cast<NSInteger>(&v)) return double(*i);
  if (auto* i = std::any_cast<int>(&v)) return double(*i);
  if (auto* d = std::any_cast<double>(&v)) return *d;
  if (auto* n = std::any_cast<NSNumber>(&v)) return n->doubleValue();
  const std::string* s = std::any_cast<std::string>(&v);
  if (auto* ns = std::any_cast<NSString>(&v)) s = &ns->str();
  if (s) {
    if (*s == "YES" || *s == "true") return 1.0;
    if (*s == "NO" || *s == "false") return 0.0;
    try {
      // stod reads a leading number and ignores the rest, so "12abc" gives 12. It throws for text
      // such as "abc" or a value out of range, which becomes none.
      return std::stod(*s);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}
}  // namespace

// Missing keys and values that are no number are false. "YES", "true" and "2" are true; "0" is
// false.
bool NSUserDefaults::boolForKey(const NSString& key) const {
  auto v = objectForKey(key);
  return v && number_of(*v).value_or(0) != 0;
}

// The fraction is cut off: a stored "3.7" gives 3. A missing key and a value that is no number
// both give 0.
NSInteger NSUserDefaults::integerForKey(const NSString& key) const {
  auto v = objectForKey(key);
  return v ? NSInteger(number_of(*v).value_or(0)) : 0;
}

double NSUserDefaults::doubleForKey(const NSString& key) const {
  auto v = objectForKey(key);
  return v ? number_of(*v).value_or(0) : 0;
}

// Takes the string types only: a number stored under the key answers none and is not formatted as
// text.
std::optional<NSString> NSUserDefaults::stringForKey(const NSString& key) const {
  auto v = objectForKey(key);
  if (!v) return std::nullopt;
  if (auto* s = std::any_cast<NSString>(&*v)) return *s;
  if (auto* s = std::any_cast<std::string>(&*v)) return NSString(*s);
  if (auto* s = std::any_cast<const char*>(&*v)) return NSString(*s);
  return std::nullopt;
}

void NSUserDefaults::setObject_forKey(std::any value, const NSString& key) {
  auto& s = state();
  std::lock_guard lock(s.m);
  s.domains[app_domain()][key.str()] = std::move(value);
}

// Removes from the application's domain only, so a value in the global or registration domain
// shows through afterwards.
void NSUserDefaults::removeObjectForKey(const NSString& key) {
  auto& s = state();
  std::lock_guard lock(s.m);
  s.domains[app_domain()].erase(key.str());
}

// Merges into what is registered already: the same key is overwritten, other keys stay. Values set
// in a domain still come first.
void NSUserDefaults::registerDefaults(const NSDictionary& defaults) {
  auto& s = state();
  std::lock_guard lock(s.m);
  for (auto& [k, v] : defaults) s.registration[k] = v;
}

// A copy of that one domain, without global or registered values; editing it changes nothing
// stored.
std::optional<NSDictionary> NSUserDefaults::persistentDomainForName(const NSString& name) const {
  auto& s = state();
  std::lock_guard lock(s.m);
  auto it = s.domains.find(name.str());
  if (it == s.domains.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole domain: keys missing from the new dictionary are gone.
void NSUserDefaults::setPersistentDomain_forName(NSDictionary domain, const NSString& name) {
  auto& s = state();
  std::lock_guard lock(s.m);
  s.domains[name.str()] = std::move(domain);
}

void NSUserDefaults::removePersistentDomainForName(const NSString& name) {
  auto& s = state();
  std::lock_guard lock(s.m);
  s.domains.erase(name.str());
}

namespace control {

// Replaces the whole setup, so fields left out return to their defaults. The identifier also
// selects the domain user defaults read and write.
void set_main_bundle(BundleSetup setup) {
  std::lock_guard lock(state().m);
  state().bundle = std::move(setup);
}

void set_thermal_state(NSProcessInfoThermalState st) {
  {
    // Released before posting: an observer on this thread that calls thermalState() would
    // otherwise deadlock. The notification is posted even when the state is unchanged.
    std::lock_guard lock(state().m);
    state().thermal = st;
  }
  NSNotificationCenter::defaultCenter()->postNotificationName_object(
      NSProcessInfoThermalStateDidChangeNotification, NSProcessInfo::processInfo());
}

void set_low_power_mode(bool on) {
  {
    std::lock_guard lock(state().m);
    state().low_power = on;
  }
  NSNotificationCenter::defaultCenter()->postNotificationName_object(
      NSProcessInfoPowerStateDidChangeNotification, NSProcessInfo::processInfo());
}

std::vector<Activity> activities() {
  std::lock_guard lock(state().m);
  std::vector<Activity> out;
  for (auto& a : state().activities) out.push_back(a.second);
  return out;
}

// Posts no notifications and leaves the notification centre's observers registered, so a test has
// to remove its own.
void reset_foundation() {
  set_os_version({15, 3, 0});
  std::lock_guard lock(state().m);
  auto& s = state();
  s.thermal = NSProcessInfoThermalStateNominal;
  s.low_power = false;
  s.activities.clear();
  s.bundle = BundleSetup{};
  s.domains.clear();
  s.registration.clear();
}

}  // namespace control

}  // namespace apple
