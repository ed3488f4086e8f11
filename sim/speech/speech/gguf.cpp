/*
 * Walks a GGUF header from front to back, keeping the version, the tensor count, the architecture
 * and the languages, and skipping other values by their type. read_file() hands read() a stream
 * and its size, and read() wraps both in a Reader, whose count of bytes left bounds lengths and
 * counts before they are used. Nothing marks where a pair starts, so each value must be consumed
 * to its exact end or the next key is read from the wrong place. The first error ends the parse
 * through TRY. The put_ functions write the same encoding.
 */
#include "speech/gguf.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace speech::gguf {

namespace {

// These are the type numbers stored in the file, so the order is fixed: an entry put in the middle
// would shift those after it, such as kString (8) and kArray (9).
enum Type : uint32_t {
  kU8 = 0,
  kI8,
  kU16,
  kI16,
  kU32,
  kI32,
  kF32,
  kBool,
  kString,
  kArray,
  kU64,
  kI64,
  kF64,
};

// The fewest bytes a value of `type` takes, for checking a count before reading it.
uint64_t min_size(uint32_t type) {
  switch (type) {
    case kU8:
    case kI8:
    case kBool:
      return 1;
    case kU16:
    case kI16:
      return 2;
    case kU32:
    case kI32:
    case kF32:
      return 4;
    case kU64:
    case kI64:
    case kF64:
    // A text takes at least its 8-byte length, when it is empty.
    case kString:
      return 8;
    // An empty array is still a 4-byte element type and an 8-byte count.
    case kArray:
      return 12;
    // 0 marks an unknown type. Callers must test for it before dividing by the result.
    default:
      return 0;
  }
}

// Reads a stream it does not own, which must outlive it. left_ goes down only after a read or skip
// succeeds.
class Reader {
 public:
  Reader(std::istream& in, uint64_t size) : in_(in), left_(size) {}

  uint64_t left() const { return left_; }
  uint64_t at(uint64_t size) const { return size - left_; }

  base::Result<void> bytes(void* out, uint64_t n, const char* what) {
    if (n > left_) return base::Error(fmt::format("{} runs past the end of the file", what));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    // Reached when the stream holds fewer bytes than the size it was given with.
    if (!in_) return base::Error(fmt::format("{} could not be read", what));
    left_ -= n;
    return base::ok();
  }
  base::Result<void> skip(uint64_t n, const char* what) {
    // Seeking past a file's end need not fail the stream, so this check is what catches a value
    // that runs over.
    if (n > left_) return base::Error(fmt::format("{} runs past the end of the file", what));
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) return base::Error(fmt::format("{} could not be read", what));
    left_ -= n;
    return base::ok();
  }
  template <class T>
  base::Result<T> number(const char* what) {
    T v{};
    TRY(bytes(&v, sizeof v, what));  // GGUF is little-endian, as is every machine we run on
    return v;
  }
  base::Result<std::string> text(const char* what) {
    uint64_t n = TRY(number<uint64_t>(what));
    // Checked here as well as in bytes(), because the string below is allocated first: a corrupt
    // length could ask for an enormous one.
    if (n > left_) {
      return base::Error(fmt::format("{} of {} bytes runs past the end of the file", what, n));
    }
    std::string s(n, '\0');
    TRY(bytes(s.data(), n, what));
    return s;
  }

 private:
  std::istream& in_;
  uint64_t left_;
};

// Moves past one value without keeping it; `depth` is the number of arrays around it.
base::Result<void> skip_value(Reader& r, uint32_t type, int depth) {
  switch (type) {
    case kString: {
      (void)TRY(r.text("a text value"));
      return base::ok();
    }
    case kArray: {
      // Bounds the recursion. The outermost array has depth 0, so four levels pass and a fifth is
      // refused.
      if (depth >= kMaxNesting) {
        return base::Error(fmt::format("arrays nested deeper than {}", kMaxNesting));
      }
      uint32_t element = TRY(r.number<uint32_t>("an array's type"));
      uint64_t count = TRY(r.number<uint64_t>("an array's count"));
      uint64_t each = min_size(element);
      if (each == 0) return base::Error(fmt::format("unknown value type {}", element));
      // Dividing avoids the overflow that count * each could have: with 100 bytes left and 4-byte
      // elements, 25 pass and 26 do not. It also keeps the product below in range.
      if (count > r.left() / each) {
        return base::Error(
            fmt::format("an array of {} values runs past the end of the file", count));
      }
      // Fixed-size elements go in one seek; texts and arrays vary in length and must be walked one
      // by one.
      if (element != kString && element != kArray) return r.skip(count * each, "an array");
      for (uint64_t i = 0; i < count; ++i) TRY(skip_value(r, element, depth + 1));
      return base::ok();
    }
    default: {
      // For the types that reach this case, the least size is the exact size.
      uint64_t n = min_size(type);
      if (n == 0) return base::Error(fmt::format("unknown value type {}", type));
      return r.skip(n, "a value");
    }
  }
}

base::Result<std::vector<std::string>> texts(Reader& r) {
  uint32_t element = TRY(r.number<uint32_t>("an array's type"));
  uint64_t count = TRY(r.number<uint64_t>("an array's count"));
  if (element != kString) {
    return base::Error(fmt::format("\"general.languages\" holds values of type {}", element));
  }
  // Each text needs at least its 8-byte length.
  if (count > r.left() / 8) {
    return base::Error(fmt::format("an array of {} values runs past the end of the file", count));
  }
  std::vector<std::string> out;
  // The count only bounds what the file's size could hold: the strings grow the list as they read.
  out.reserve(std::min<uint64_t>(count, 256));
  for (uint64_t i = 0; i < count; ++i) out.push_back(TRY(r.text("a language")));
  return out;
}

}  // namespace

base::Result<Header> read(std::istream& in, uint64_t size) {
  Reader r(in, size);
  std::array<char, 4> magic{};
  TRY(r.bytes(magic.data(), 4, "the magic"));
  if (std::memcmp(magic.data(), "GGUF", 4) != 0) return base::Error("not a GGUF file");
  Header h;
  h.version = TRY(r.number<uint32_t>("the version"));
  // Version 1 stored counts and lengths in 32 bits, which the 64-bit reads here would misread.
  if (h.version != 2 && h.version != 3) {
    return base::Error(fmt::format("GGUF version {} is not supported", h.version));
  }
  h.tensors = TRY(r.number<uint64_t>("the tensor count"));
  uint64_t pairs = TRY(r.number<uint64_t>("the key/value count"));
  // A pair takes at least a key length and a type.
  if (pairs > r.left() / 12) {
    return base::Error(fmt::format("{} key/value pairs run past the end of the file", pairs));
  }
  // Kept apart from the text itself, so an architecture that is present but empty is accepted.
  bool named = false;
  for (uint64_t i = 0; i < pairs; ++i) {
    std::string key = TRY(r.text("a key"));
    uint32_t type = TRY(r.number<uint32_t>("a value's type"));
    // The type must match too: under another type the key is skipped like an unknown one. If a key
    // comes twice, the later value wins.
    if (key == "general.architecture" && type == kString) {
      h.architecture = TRY(r.text("the architecture"));
      named = true;
    } else if (key == "general.languages" && type == kArray) {
      h.languages = TRY(texts(r));
    } else {
      TRY(skip_value(r, type, 0).context(fmt::format("key \"{}\"", key)));
    }
  }
  if (!named) return base::Error("no \"general.architecture\"");
  return h;
}

// Copies the number as it lies in memory, so like number() it relies on a little-endian machine.
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

base::Result<Header> read_file(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return base::Error(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(std::strerror(errno));
  return read(in, size);
}

}  // namespace speech::gguf
