// The local store is read back from a file anyone could have edited: any text is read or refused,
// and a store read from it writes out to text that reads back to the same store.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenla_desktop/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = fenla_desktop::store::Store::from_json(text);
  if (!store.ok()) return 0;
  const std::string written = store->to_json();
  auto again = fenla_desktop::store::Store::from_json(written);
  if (!again.ok()) std::abort();
  if (again->to_json() != written) std::abort();
  return 0;
}
