/*
 * Answers the keychain item calls from one in-process list of dictionaries behind a single mutex.
 * Each call takes the lock, lets a scripted status pre-empt it, checks the class and then works on
 * the list; add, update and delete also save the whole store and undo their change when saving
 * fails. Choosing a backend loads the list from a text file or the Secret Service, and lookups
 * then read memory only. Choose it before adding items, because the choice replaces the list.
 */
#include "apple/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "apple/keychain_secret_service.h"
#include "base/log.h"

namespace apple {
namespace {

// Answered when the store could not keep a change; SecCopyErrorMessageString has no case for it
// and gives "OSStatus -36".
constexpr OSStatus errSecIO = -36;

base::log::Logger& security_logger() {
  static base::log::Logger l = base::log::get("sim_apple::security");
  return l;
}

// `m` guards the other fields. At most one of `file` and `secrets` is set; with neither, the items
// live in memory only.
struct Keychain {
  std::mutex m;
  std::vector<SecDictionary> items;
  std::map<control::SecCall, std::vector<OSStatus>> injected;
  std::string file;
  // Set while the items live in the desktop's Secret Service rather than the file.
  std::unique_ptr<SecretServiceKeychain> secrets;
};

// Never freed, so a call made while the process exits still finds its lock and items.
Keychain& kc() {
  static Keychain* k = new Keychain();
  return *k;
}

// Keys that steer a call or hold the secret, such as "r_Data", "m_Limit" and "v_Data". matches()
// skips them, so a query cannot select by password.
bool is_control_key(const std::string& key) {
  return key.starts_with("r_") || key.starts_with("m_") || key == kSecValueData;
}

std::optional<std::string> text_of(const SecDictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

bool flag(const SecDictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return false;
  auto* b = std::get_if<bool>(&it->second);
  return b && *b;
}

// The attributes that make an item unique within its class.
std::vector<const char*> primary_key(const std::string& cls) {
  if (cls == kSecClassGenericPassword) return {kSecAttrService, kSecAttrAccount};
  return {kSecAttrServer, kSecAttrAccount};
}

// Compares the class and primary key only; a different label or password does not make another
// item. Both items need a class, since `cls` is dereferenced without a check.
bool same_item(const SecDictionary& a, const SecDictionary& b) {
  auto cls = text_of(a, kSecClass);
  if (cls != text_of(b, kSecClass)) return false;
  for (const char* k : primary_key(*cls)) {
    // A missing attribute counts as empty text, so an item without an account equals one whose
    // account is "".
    if (text_of(a, k).value_or("") != text_of(b, k).value_or("")) return false;
  }
  return true;
}

// The type must agree as well as the value: the text "1" does not match true. A query with nothing
// but a class matches every item of that class.
bool matches(const SecDictionary& item, const SecDictionary& query) {
  for (auto& [k, v] : query) {
    if (is_control_key(k)) continue;
    auto it = item.find(k);
    if (it == item.end() || it->second != v) return false;
  }
  return true;
}

bool valid_class(const SecDictionary& d) {
  auto cls = text_of(d, kSecClass);
  return cls && (*cls == kSecClassGenericPassword || *cls == kSecClassInternetPassword);
}

// Needs the lock held. Each status is used up once, in the order injected: after two of them, the
// third call of that kind runs normally.
std::optional<OSStatus> take_injected(control::SecCall call) {
  auto& q = kc().injected[call];
  if (q.empty()) return std::nullopt;
  OSStatus s = q.front();
  q.erase(q.begin());
  return s;
}

// --- the file: "keychain 1", then one item a line of key:type:hex fields.

std::string hex(std::string_view bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give valid indexes: 0xAF gives 10 and 15, written "af".
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

// Takes lowercase digits only, as hex() writes them: "4a" gives 4, then 4 * 16 + 10 = 74. Empty
// text is an empty string, not a failure.
std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = s[i + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out.push_back(char(v));
  }
  return out;
}

// Hex keeps spaces, colons and newlines in the data apart from the separators. The class "genp" is
// written as 636c617373:s:67656e70.
std::string serialise(const std::vector<SecDictionary>& items) {
  std::string out = "keychain 1\n";
  for (auto& item : items) {
    bool first = true;
    for (auto& [k, v] : item) {
      if (!first) out.push_back(' ');
      first = false;
      out += hex(k);
      if (auto* s = std::get_if<std::string>(&v)) {
        out += ":s:" + hex(*s);
      } else if (auto* d = std::get_if<NSData>(&v)) {
        out += ":d:" + hex(std::string_view(reinterpret_cast<const char*>(d->bytes()),
                                            d->length()));
      } else {
        out += std::get<bool>(v) ? ":b:1" : ":b:0";
      }
    }
    out.push_back('\n');
  }
  return out;
}

// All or nothing: one malformed field, or one line without a valid class, rejects the whole text,
// so a damaged store is never half loaded.
std::optional<std::vector<SecDictionary>> parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "keychain 1") return std::nullopt;
  std::vector<SecDictionary> items;
  while (std::getline(in, line)) {
    SecDictionary item;
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      auto a = field.find(':');
      auto b = a == std::string::npos ? a : field.find(':', a + 1);
      // The type is exactly one character: "6b:s:76" has its colons at 2 and 4. A missing colon
      // leaves `b` at npos.
      if (b == std::string::npos || b != a + 2) return std::nullopt;
      auto key = unhex(std::string_view(field).substr(0, a));
      char type = field[a + 1];
      std::string_view value = std::string_view(field).substr(b + 1);
      if (!key) return std::nullopt;
      // Handled before unhex(), which would refuse a single digit for its odd length.
      if (type == 'b' && (value == "0" || value == "1")) {
        item[*key] = value == "1";
        continue;
      }
      auto bytes = unhex(value);
      if (!bytes) return std::nullopt;
      if (type == 's') {
        item[*key] = *bytes;
      } else if (type == 'd') {
        item[*key] = NSData(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
      } else {
        return std::nullopt;
      }
    }
    if (!valid_class(item)) return std::nullopt;
    items.push_back(std::move(item));
  }
  return items;
}

// Keeps the items where they live: the Secret Service, or the file, replaced whole; false when
// that failed (the store then still holds `before`, as far as it could be kept).
bool save_locked(const std::vector<SecDictionary>& before) {
  auto& k = kc();
  if (k.secrets) return k.secrets->save(before, k.items);
  if (k.file.empty()) return true;
  std::error_code ec;
  auto parent = std::filesystem::path(k.file).parent_path();
  // An error here is not looked at; a directory that is still missing makes the open below fail.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::string tmp = k.file + ".tmp";
  // The mode given here applies only when the file is created; the fchmod covers a ".tmp" left
  // behind with wider permissions.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  std::string data = serialise(k.items);
  std::size_t done = 0;
  bool ok = true;
  // A write may take fewer bytes than it was given, so it goes on from where the last one stopped.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += std::size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), k.file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    security_logger().warn("keychain file {} could not be written", k.file);
    return false;
  }
  return true;
}

}  // namespace

OSStatus SecItemCopyMatching(const SecDictionary& query, SecResult* result) {
  auto& k = kc();
  std::lock_guard lock(k.m);
  if (auto s = take_injected(control::SecCall::copy_matching)) return *s;
  if (!valid_class(query)) return errSecParam;
  // Any other limit, or none, means the first match in insertion order.
  bool all = text_of(query, kSecMatchLimit) == std::string(kSecMatchLimitAll);
  bool want_data = flag(query, kSecReturnData);
  bool want_attrs = flag(query, kSecReturnAttributes);
  if (all && want_data && !want_attrs) return errSecParam;  // as Apple refuses
  std::vector<SecDictionary> found;
  for (auto& item : k.items) {
    if (matches(item, query)) found.push_back(item);
    if (!all && !found.empty()) break;
  }
  if (found.empty()) return errSecItemNotFound;
  // Without a result to fill, the call only tells whether an item exists.
  if (!result) return errSecSuccess;
  // Data alone gives the bytes, empty when the item has none; attributes give the dictionary, with
  // the secret only if it was asked for too; neither flag gives monostate.
  auto shape = [&](SecDictionary item) -> SecResult {
    if (!want_attrs && want_data) {
      auto it = item.find(kSecValueData);
      return it == item.end() ? NSData() : std::get<NSData>(it->second);
    }
    if (!want_attrs) return std::monostate{};
    if (!want_data) item.erase(kSecValueData);
    return item;
  };
  if (all && want_attrs) {
    std::vector<SecDictionary> out;
    for (auto& f : found) out.push_back(std::get<SecDictionary>(shape(f)));
    *result = std::move(out);
  } else {
    *result = shape(found.front());
  }
  return errSecSuccess;
}

OSStatus SecItemAdd(const SecDictionary& attributes, SecResult* result) {
  auto& k = kc();
  std::lock_guard lock(k.m);
  if (auto s = take_injected(control::SecCall::add)) return *s;
  if (!valid_class(attributes)) return errSecParam;
  auto data = attributes.find(kSecValueData);
  if (data != attributes.end() && !std::holds_alternative<NSData>(data->second)) return errSecParam;
  SecDictionary item;
  // The return and limit keys describe the call, not the item, so they are not stored; the secret
  // is.
  for (auto& [key, v] : attributes) {
    if (!key.starts_with("r_") && !key.starts_with("m_")) item[key] = v;
  }
  for (auto& existing : k.items) {
    if (same_item(existing, item)) return errSecDuplicateItem;
  }
  auto before = k.items;
  k.items.push_back(item);
  if (!save_locked(before)) {
    // The lock is still held, so the last item is the one just added.
    k.items.pop_back();
    return errSecIO;
  }
  if (result) *result = std::monostate{};
  return errSecSuccess;
}

OSStatus SecItemUpdate(const SecDictionary& query, const SecDictionary& changes) {
  auto& k = kc();
  std::lock_guard lock(k.m);
  if (auto s = take_injected(control::SecCall::update)) return *s;
  // The class decides which attributes form the primary key, so it cannot be changed.
  if (!valid_class(query) || changes.count(kSecClass)) return errSecParam;
  auto data = changes.find(kSecValueData);
  if (data != changes.end() && !std::holds_alternative<NSData>(data->second)) return errSecParam;
  auto before = k.items;
  bool any = false;
  for (auto& item : k.items) {
    if (!matches(item, query)) continue;
    any = true;
    for (auto& [key, v] : changes) item[key] = v;
  }
  if (!any) return errSecItemNotFound;
  // A change that makes two items one would lose one of them.
  for (std::size_t i = 0; i < k.items.size(); ++i) {
    // If accounts "x" and "y" share a service, a query by service alone that sets the account to
    // "z" makes them equal; the old list comes back before anything is saved.
    for (std::size_t j = i + 1; j < k.items.size(); ++j) {
      if (same_item(k.items[i], k.items[j])) {
        k.items = std::move(before);
        return errSecDuplicateItem;
      }
    }
  }
  if (!save_locked(before)) {
    k.items = std::move(before);
    return errSecIO;
  }
  return errSecSuccess;
}

OSStatus SecItemDelete(const SecDictionary& query) {
  auto& k = kc();
  std::lock_guard lock(k.m);
  if (auto s = take_injected(control::SecCall::delete_item)) return *s;
  if (!valid_class(query)) return errSecParam;
  auto before = k.items;
  // Removes every match, not just the first.
  auto n = std::erase_if(k.items, [&](const SecDictionary& item) { return matches(item, query); });
  if (n == 0) return errSecItemNotFound;
  if (!save_locked(before)) {
    k.items = std::move(before);
    return errSecIO;
  }
  return errSecSuccess;
}

std::string SecCopyErrorMessageString(OSStatus status) {
  switch (status) {
    case errSecSuccess:
      return "No error.";
    case errSecUserCanceled:
      return "User canceled the operation.";
    case errSecParam:
      return "One or more parameters passed to a function were not valid.";
    case errSecDuplicateItem:
      return "The specified item already exists in the keychain.";
    case errSecItemNotFound:
      return "The specified item could not be found in the keychain.";
    case errSecInteractionNotAllowed:
      return "User interaction is not allowed.";
    default:
      return "OSStatus " + std::to_string(status);
  }
}

namespace control {

void inject_status(SecCall call, OSStatus status, int times) {
  auto& k = kc();
  std::lock_guard lock(k.m);
  for (int i = 0; i < times; ++i) k.injected[call].push_back(status);
}

void use_file(const std::string& path) {
  auto& k = kc();
  std::lock_guard lock(k.m);
  // The old backend and its items go first, so that they do not mix with what is loaded or get
  // saved to the new path.
  k.secrets.reset();
  k.file = path;
  k.items.clear();
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // none yet
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ::chmod(path.c_str(), 0600);
  if (auto items = parse(text)) {
    k.items = std::move(*items);
    security_logger().debug("keychain file {} holds {} items", path, k.items.size());
    return;
  }
  // Left in place, the file would be overwritten by the next save.
  std::string aside = path + ".unreadable";
  std::rename(path.c_str(), aside.c_str());
  security_logger().warn("keychain file {} could not be read; moved aside to {}", path, aside);
}

bool use_secret_service() {
  // Connecting and loading happen before the lock is taken, so other calls are not held up and a
  // failure leaves the current store as it was.
  auto secrets = SecretServiceKeychain::connect();
  if (!secrets) return false;
  auto items = secrets->load();
  if (!items) return false;
  auto& k = kc();
  std::lock_guard lock(k.m);
  k.file.clear();
  k.items = std::move(*items);
  k.secrets = std::move(secrets);
  security_logger().debug("keychain items in the Secret Service: {}", k.items.size());
  return true;
}

void use_platform_keychain(const std::string& fallback_file) {
  // The lock is not held here: both functions take it themselves, and the mutex is not recursive.
  if (use_secret_service()) {
    security_logger().info("keychain: the Secret Service");
    return;
  }
  use_file(fallback_file);
  security_logger().info("keychain: {}", fallback_file.empty() ? "in memory" : "a private file");
}

std::vector<SecDictionary> keychain_items() {
  auto& k = kc();
  std::lock_guard lock(k.m);
  return k.items;
}

// Also drops scripted statuses not yet used. Nothing is saved, so a keychain file on disk keeps
// its items.
void reset_keychain() {
  auto& k = kc();
  std::lock_guard lock(k.m);
  k.items.clear();
  k.injected.clear();
  k.file.clear();
  k.secrets.reset();
}

}  // namespace control

}  // namespace apple
