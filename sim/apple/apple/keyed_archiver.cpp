/*
 * Builds a tree of keyed values in memory, flattens it to bytes, and parses such bytes back into
 * the same tree for lookup by key. Encoding and decoding both work on the map that current_ points
 * to; for a nested object it is moved to that object's fields while the object codes itself, then
 * put back. Finishing an archive writes the marker and the root map and clears current_, after
 * which encode calls do nothing. Opening an archive parses the entire input before any decode
 * call, so format errors surface there and class errors surface later, during decoding.
 */
#include "apple/keyed_archiver.h"

#include <cstring>
#include <mutex>

namespace apple {

APPLE_DEFINE_CLASS(NSCoder, NSObject, "encodeObject:forKey:", "decodeObjectOfClass:forKey:",
                   "containsValueForKey:", "encodeInteger:forKey:", "decodeIntegerForKey:")
APPLE_DEFINE_CLASS(NSKeyedArchiver, NSCoder, "initRequiringSecureCoding:", "setDelegate:",
                   "finishEncoding", "encodedData")
APPLE_DEFINE_CLASS(NSKeyedUnarchiver, NSCoder, "initForReadingFromData:error:", "finishDecoding")

namespace detail {
struct ArchivedObject {
  std::string cls;
  ArchiveMap fields;
};
// The default monostate stands for nil. Each type is its own alternative, so a value is found
// again only under the type it was encoded with; an integer is not readable as a bool.
struct ArchiveValue {
  std::variant<std::monostate, NSInteger, double, bool, std::string, NSData, ArchivedObject> v;
};
}  // namespace detail

namespace {

using detail::ArchiveMap;
using detail::ArchivedObject;
using detail::ArchiveValue;

constexpr char kMagic[] = "FNKA1";
// Limits the reader's recursion. The root map is at depth 0 and each nested object adds one, so 64
// levels of objects are read and a 65th is refused.
constexpr int kMaxDepth = 64;

std::mutex g_fail_m;
// The outer optional says whether a failure is waiting, the inner one which error it reports, if
// any. Guarded by g_fail_m.
std::optional<std::optional<NSError>> g_fail_next;

NSError corrupt() {
  return NSError::errorWithDomain_code(
      NSCocoaErrorDomain, NSCoderReadCorruptError,
      "The data couldn't be read because it isn't in the correct format.");
}

// Lowest byte first whatever the host's order: 258 becomes 02 01 00 00. Reader::u32 relies on
// this.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
// The length goes first, so the bytes need no terminator and may contain zeros: "ab" becomes 02 00
// 00 00 61 62.
void put_bytes(std::string& out, std::string_view b) {
  put_u32(out, std::uint32_t(b.size()));
  out.append(b);
}

void write_map(std::string& out, const ArchiveMap& map);

// Writes a one-byte tag, then the payload. The tags and payload layouts must stay in step with
// Reader::value, and objects recurse through write_map.
void write_value(std::string& out, const ArchiveValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back('n');
        } else if constexpr (std::is_same_v<T, NSInteger>) {
          out.push_back('i');
          put_u64(out, std::uint64_t(v));
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back('d');
          std::uint64_t bits;
          // Copies the bit pattern, so negative zero and NaN survive the round trip.
          std::memcpy(&bits, &v, 8);
          put_u64(out, bits);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back('b');
          out.push_back(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back('s');
          put_bytes(out, v);
        } else if constexpr (std::is_same_v<T, NSData>) {
          out.push_back('x');
          put_bytes(out, std::string_view(reinterpret_cast<const char*>(v.bytes()), v.length()));
        } else {
          out.push_back('o');
          put_bytes(out, v.cls);
          write_map(out, v.fields);
        }
      },
      value.v);
}

// Writes the entry count, then each key and value in the map's sorted order, so equal trees give
// equal bytes. A map holding just "n" = 5 takes 4 bytes for the count, 5 for the key and 9 for the
// value: 18, or 23 with the marker.
void write_map(std::string& out, const ArchiveMap& map) {
  put_u32(out, std::uint32_t(map.size()));
  for (auto& [k, v] : map) {
    put_bytes(out, k);
    write_value(out, *v);
  }
}

// Reads strictly: every length within the input, a known tag, bounded nesting.
struct Reader {
  // Invariant: pos never passes in.size(), so the subtractions below cannot wrap. After a false
  // return the position and outputs may be half advanced, and the whole parse is to be dropped.
  std::string_view in;
  std::size_t pos = 0;

  bool u32(std::uint32_t& v) {
    if (in.size() - pos < 4) return false;
    v = 0;
    // The cast to an unsigned byte comes first; a signed char of 0xFF would otherwise spread ones
    // over the higher bits.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(in[pos + i])) << (8 * i);
    pos += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (in.size() - pos < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(std::uint8_t(in[pos + i])) << (8 * i);
    pos += 8;
    return true;
  }
  bool bytes(std::string& out) {
    std::uint32_t n;
    // Compares with what is left rather than adding n to pos, which keeps the check free of
    // overflow.
    if (!u32(n) || in.size() - pos < n) return false;
    out.assign(in.substr(pos, n));
    pos += n;
    return true;
  }
  bool value(ArchiveValue& out, int depth) {
    if (pos >= in.size() || depth > kMaxDepth) return false;
    char tag = in[pos++];
    switch (tag) {
      case 'n':
        out.v = std::monostate{};
        return true;
      case 'i': {
        std::uint64_t v;
        if (!u64(v)) return false;
        out.v = NSInteger(v);
        return true;
      }
      case 'd': {
        std::uint64_t bits;
        if (!u64(bits)) return false;
        double d;
        std::memcpy(&d, &bits, 8);
        out.v = d;
        return true;
      }
      case 'b':
        // Only 0 and 1 are accepted as a bool.
        if (pos >= in.size() || std::uint8_t(in[pos]) > 1) return false;
        out.v = in[pos++] == 1;
        return true;
      case 's': {
        std::string s;
        if (!bytes(s)) return false;
        out.v = std::move(s);
        return true;
      }
      case 'x': {
        std::string s;
        if (!bytes(s)) return false;
        out.v = NSData(std::vector<std::uint8_t>(s.begin(), s.end()));
        return true;
      }
      case 'o': {
        ArchivedObject o;
        if (!bytes(o.cls) || !map(o.fields, depth + 1)) return false;
        out.v = std::move(o);
        return true;
      }
      default:
        return false;
    }
  }
  // Nothing is reserved for the count, so an oversized one just fails when the input runs out;
  // each entry needs at least 5 bytes. If a key repeats, the last value wins.
  bool map(ArchiveMap& out, int depth) {
    std::uint32_t n;
    if (!u32(n) || depth > kMaxDepth) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string key;
      auto v = std::make_shared<ArchiveValue>();
      if (!bytes(key) || !value(*v, depth)) return false;
      out[key] = std::move(v);
    }
    return true;
  }
};

// A null map, as after finishing or before a successful open, reads as having no keys.
const ArchiveValue* find(const ArchiveMap* map, const NSString& key) {
  if (!map) return nullptr;
  auto it = map->find(key.str());
  return it == map->end() ? nullptr : it->second.get();
}

template <class T>
const T* find_as(const ArchiveMap* map, const NSString& key) {
  const ArchiveValue* v = find(map, key);
  return v ? std::get_if<T>(&v->v) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void NSCoder::encodeObject_forKey(NSObject* object, const NSString& key) {
  // A nil object, or one the substitution turns into nil, is still stored under its key, so
  // containsValueForKey is then true although decoding yields null.
  if (!current_) return;
  auto value = std::make_shared<ArchiveValue>();
  Ref<NSObject> encoded = object ? substitute(object) : Ref<NSObject>();
  if (encoded) {
    ArchivedObject o;
    o.cls = encoded->className();
    // An object without NSCoding is archived as its class name with no fields.
    if (auto* coding = dynamic_cast<const NSCoding*>(encoded.get())) {
      ArchiveMap* outer = current_;
      // Nested encode calls must land in this object's fields. The outer map has to be back before
      // the finished value is stored, or it would go into the wrong map.
      current_ = &o.fields;
      coding->encodeWithCoder(this);
      current_ = outer;
    }
    value->v = std::move(o);
  }
  (*current_)[key.str()] = std::move(value);
}

void NSCoder::encodeString_forKey(const NSString& v, const NSString& key) {
  if (current_) (*current_)[key.str()] = std::make_shared<ArchiveValue>(ArchiveValue{v.str()});
}
void NSCoder::encodeData_forKey(const NSData& v, const NSString& key) {
  if (current_) (*current_)[key.str()] = std::make_shared<ArchiveValue>(ArchiveValue{v});
}
void NSCoder::encodeInteger_forKey(NSInteger v, const NSString& key) {
  if (current_) (*current_)[key.str()] = std::make_shared<ArchiveValue>(ArchiveValue{v});
}
void NSCoder::encodeBool_forKey(bool v, const NSString& key) {
  if (current_) (*current_)[key.str()] = std::make_shared<ArchiveValue>(ArchiveValue{v});
}
void NSCoder::encodeDouble_forKey(double v, const NSString& key) {
  if (current_) (*current_)[key.str()] = std::make_shared<ArchiveValue>(ArchiveValue{v});
}

bool NSCoder::containsValueForKey(const NSString& key) const { return find(current_, key); }

Ref<NSObject> NSCoder::decodeObjectOfClass_forKey(Class cls, const NSString& key) {
  const auto* o = find_as<ArchivedObject>(current_, key);
  // A missing key, a nil or a value of another kind gives null without recording an error; the
  // failures below do record one.
  if (!o) return {};
  Class stored = objc_getClass(o->cls);
  // Secure decoding: only the class asked for (or a subclass) is made.
  if (!stored || !class_isSubclassOf(stored, cls)) {
    if (!error_) error_ = corrupt();
    return {};
  }
  auto obj = Ref<NSObject>::adopt(class_createInstance(stored));
  auto* coding = dynamic_cast<NSCoding*>(obj.get());
  if (!obj || !coding) {
    // Only the first error is kept, so a failure deep inside is not replaced by its parents'
    // failures. It stays set even if the parent's initWithCoder accepts the missing child and
    // returns true.
    if (!error_) error_ = corrupt();
    return {};
  }
  ArchiveMap* outer = current_;
  // The cast is needed because current_ is also used for writing; the decode calls only look
  // things up. The fields belong to the tree, which outlives this call.
  current_ = const_cast<ArchiveMap*>(&o->fields);
  bool ok = coding->initWithCoder(this);
  current_ = outer;
  if (!ok) {
    if (!error_) error_ = corrupt();
    return {};
  }
  return obj;
}

std::optional<NSString> NSCoder::decodeStringForKey(const NSString& key) const {
  if (auto* s = find_as<std::string>(current_, key)) return NSString(*s);
  return std::nullopt;
}
std::optional<NSData> NSCoder::decodeDataForKey(const NSString& key) const {
  if (auto* d = find_as<NSData>(current_, key)) return *d;
  return std::nullopt;
}
NSInteger NSCoder::decodeIntegerForKey(const NSString& key) const {
  // Missing and mistyped values both give 0; containsValueForKey tells a stored zero from a
  // missing key.
  auto* v = find_as<NSInteger>(current_, key);
  return v ? *v : 0;
}
bool NSCoder::decodeBoolForKey(const NSString& key) const {
  auto* v = find_as<bool>(current_, key);
  return v && *v;
}
double NSCoder::decodeDoubleForKey(const NSString& key) const {
  auto* v = find_as<double>(current_, key);
  return v ? *v : 0.0;
}

// ---------------------------------------------------------------------------------------------

NSKeyedArchiver::NSKeyedArchiver() : root_(std::make_unique<ArchiveMap>()) { current_ = root_.get(); }
NSKeyedArchiver::~NSKeyedArchiver() = default;

Ref<NSKeyedArchiver> NSKeyedArchiver::initRequiringSecureCoding(bool secure) {
  auto a = make<NSKeyedArchiver>();
  a->secure_ = secure;
  return a;
}

Ref<NSObject> NSKeyedArchiver::substitute(NSObject* object) {
  // Locking holds the delegate for the length of the call; if it has gone, the object is encoded
  // as it is.
  auto delegate = delegate_.lock();
  if (!delegate) return Ref<NSObject>(object);
  auto answer = objc_msgSendv(delegate.get(), sel_registerName("archiver:willEncodeObject:"),
                              {std::any(static_cast<id>(this)), std::any(object)});
  if (!answer) return Ref<NSObject>(object);  // the delegate does not answer it
  // The pointer form of any_cast gives null instead of throwing, so an answer that is not an id is
  // encoded as nil.
  auto* replacement = std::any_cast<id>(&*answer);
  return Ref<NSObject>(replacement ? *replacement : nullptr);
}

void NSKeyedArchiver::finishEncoding() {
  // Repeated calls leave the first result in place.
  if (finished_) return;
  finished_ = true;
  // The array's closing zero is left out, so the marker is 5 bytes; the unarchiver skips the same
  // number.
  std::string out(kMagic, sizeof kMagic - 1);
  write_map(out, *root_);
  data_ = NSData(std::vector<std::uint8_t>(out.begin(), out.end()));
  current_ = nullptr;
}

NSData NSKeyedArchiver::encodedData() {
  // Asking for the bytes closes the archive, so encode everything first.
  finishEncoding();
  return data_;
}

NSKeyedUnarchiver::NSKeyedUnarchiver() = default;
NSKeyedUnarchiver::~NSKeyedUnarchiver() = default;

Ref<NSKeyedUnarchiver> NSKeyedUnarchiver::initForReadingFromData_error(
    const NSData& data, std::optional<NSError>* error) {
  auto u = make<NSKeyedUnarchiver>();
  if (!u->initForReadingFromData_error_in_place(data, error)) return {};
  return u;
}

bool NSKeyedUnarchiver::initForReadingFromData_error_in_place(const NSData& data,
                                                              std::optional<NSError>* error) {
  {
    // A scripted failure is used up by this one call, before the data is looked at and even if the
    // caller passes no error pointer.
    std::lock_guard lock(g_fail_m);
    if (g_fail_next) {
      auto e = std::move(*g_fail_next);
      g_fail_next.reset();
      if (error) *error = std::move(e);
      return false;
    }
  }
  std::string_view bytes(reinterpret_cast<const char*>(data.bytes()), data.length());
  auto root = std::make_unique<ArchiveMap>();
  Reader r{bytes};
  bool ok = bytes.starts_with(std::string_view(kMagic, sizeof kMagic - 1));
  if (ok) {
    r.pos = sizeof kMagic - 1;
    // The map must end exactly at the end of the input; trailing bytes make the archive corrupt.
    ok = r.map(*root, 0) && r.pos == bytes.size();
  }
  if (!ok) {
    if (error) *error = corrupt();
    return false;
  }
  // The tree is adopted only after a full parse, so a failed open leaves the previous state alone.
  root_ = std::move(root);
  current_ = root_.get();
  return true;
}

namespace control {
void fail_next_unarchiver(std::optional<NSError> error) {
  std::lock_guard lock(g_fail_m);
  // Assigning engages the outer optional even if the given error is none, so that call also arms a
  // failure and does not cancel one.
  g_fail_next = std::move(error);
}
}  // namespace control

}  // namespace apple
