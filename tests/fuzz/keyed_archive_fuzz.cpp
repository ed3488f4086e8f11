// Restorable window state comes back as bytes from disk: any bytes either open as an archive
// whose values decode without harm, or are refused with an error.
#include <cstdint>
#include <cstdlib>

#include "apple/keyed_archiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  apple::AutoreleasePool pool;
  apple::NSData bytes(std::vector<std::uint8_t>(data, data + size));
  std::optional<apple::NSError> error;
  auto u = apple::NSKeyedUnarchiver::initForReadingFromData_error(bytes, &error);
  if (!u) {
    if (!error) std::abort();  // a refusal always says why, unless a test scripted otherwise
    return 0;
  }
  for (const char* key : {"root", "title", "level", "flag", "scale", "owner"}) {
    (void)u->decodeObjectOfClass_forKey(apple::NSObject::class_object(), key);
    (void)u->decodeStringForKey(key);
    (void)u->decodeIntegerForKey(key);
    (void)u->decodeDoubleForKey(key);
    (void)u->decodeBoolForKey(key);
    (void)u->decodeDataForKey(key);
  }
  return 0;
}
