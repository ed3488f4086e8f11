#include "base/lazy_link.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace base::lazy_link {
namespace {

// What an unloadable list has open and who holds it; guarded by the state's lock.
struct Unloadable {
  const Library* library;
  int holds = 0;
  std::vector<void*> opened;  // one handle per library file, in the order opened
};

struct State {
  // Also held while a library is opened or closed: a slot is never filled from a library
  // being closed, and a holder never calls into one. Recursive: a list's end function calls its
  // functions through their stubs.
  std::recursive_mutex lock;
  std::vector<Unloadable> unloadables;

  Unloadable* find(const char* what) {
    for (auto& u : unloadables) {
      if (std::strcmp(u.library->what, what) == 0) return &u;
    }
    return nullptr;
  }
  Unloadable* find(const Library* library) {
    for (auto& u : unloadables) {
      if (u.library == library) return &u;
    }
    return nullptr;
  }
};

State& state() {
  static State* s = new State;  // never destroyed: stubs may be called during exit
  return *s;
}

void* open(const char* soname) {
#if defined(__SANITIZE_ADDRESS__)
  // What a library allocates for itself while it loads (libcodec2 under FFmpeg does) is its own
  // for as long as it is loaded, and lost when an unloadable list is closed: not our leak.
  __lsan_disable();
  void* lib = dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
  __lsan_enable();
  return lib;
#else
  return dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
#endif
}

}  // namespace

void* resolve(void** slot, const Library& library) {
  State& s = state();
  std::lock_guard guard(s.lock);
  auto fail = [&](const char* step, const char* name) {
    std::fprintf(stderr, "fenla: %s could not be loaded (%s for %s): %s\n", library.what, step,
                 name, dlerror());
    std::abort();
  };
  for (const Entry& e : library.entries) {
    if (e.slot != slot) continue;
    void* lib = open(e.soname);
    if (!lib) fail(e.soname, e.name);
    void* fn = dlsym(lib, e.name);
    if (!fn) fail("dlsym", e.name);
    // An unloadable list keeps one reference per library file, closed when it is unloaded;
    // other lists stay open for the rest of the process.
    if (Unloadable* u = s.find(&library)) {
      if (std::find(u->opened.begin(), u->opened.end(), lib) == u->opened.end()) {
        u->opened.push_back(lib);
      } else {
        dlclose(lib);  // open already: only the reference just taken goes
      }
    }
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
    return fn;
  }
  fail("no entry", "?");
  return nullptr;
}

bool enter(const Library& library) {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (!s.find(&library)) s.unloadables.push_back(Unloadable{&library});
  return true;
}

Hold::Hold(const char* what) {
  State& s = state();
  std::lock_guard guard(s.lock);
  Unloadable* u = s.find(what);
  library_ = u ? u->library : nullptr;
  if (u) ++u->holds;
}

Hold::~Hold() {
  if (!library_) return;
  State& s = state();
  std::lock_guard guard(s.lock);
  --s.find(library_)->holds;
}

void unload_unused() {
  State& s = state();
  std::lock_guard guard(s.lock);
  for (auto& u : s.unloadables) {
    if (u.holds > 0 || u.opened.empty()) continue;
    if (u.library->end && !u.library->end()) continue;
    // Slots first: a call that comes after goes through the stub and loads the library again.
    for (const Entry& e : u.library->entries) __atomic_store_n(e.slot, e.stub, __ATOMIC_RELEASE);
    for (auto it = u.opened.rbegin(); it != u.opened.rend(); ++it) dlclose(*it);
    u.opened.clear();
  }
}

bool loaded(const char* what) {
  State& s = state();
  std::lock_guard guard(s.lock);
  Unloadable* u = s.find(what);
  return u && !u->opened.empty();
}

bool bound(const char* what, std::string_view function) {
  State& s = state();
  std::lock_guard guard(s.lock);
  Unloadable* u = s.find(what);
  if (!u) return false;
  for (const Entry& e : u->library->entries) {
    if (e.name == function) return __atomic_load_n(e.slot, __ATOMIC_ACQUIRE) != e.stub;
  }
  return false;
}

bool in_process(std::string_view file) {
  struct Search {
    std::string_view file;
    bool found = false;
  } search{file};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        std::string_view path = info->dlpi_name ? info->dlpi_name : "";
        std::string_view name = path.substr(path.rfind('/') + 1);
        s.found = s.found || name.starts_with(s.file);
        return s.found ? 1 : 0;
      },
      &search);
  return search.found;
}

}  // namespace base::lazy_link
