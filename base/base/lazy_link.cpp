#include "base/lazy_link.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace base::lazy_link {

void* resolve(void** slot, std::span<const Entry> entries, const char* what) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  auto fail = [&](const char* step, const char* name) {
    std::fprintf(stderr, "fenla: %s could not be loaded (%s for %s): %s\n", what, step, name,
                 dlerror());
    std::abort();
  };
  for (const Entry& e : entries) {
    if (e.slot != slot) continue;
    void* lib = dlopen(e.soname, RTLD_NOW | RTLD_GLOBAL);
    if (!lib) fail(e.soname, e.name);
    void* fn = dlsym(lib, e.name);
    if (!fn) fail("dlsym", e.name);
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
    return fn;
  }
  fail("no entry", "?");
  return nullptr;
}

}  // namespace base::lazy_link
