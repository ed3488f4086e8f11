#include "base/code_pages.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace base {
namespace {

// /proc/self/pagemap: one 64-bit entry a page.
constexpr std::uint64_t kPresent = std::uint64_t(1) << 63;
// Still the file's page (or shared memory's), not a private copy made by a write.
constexpr std::uint64_t kFilePage = std::uint64_t(1) << 61;

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// A read-only segment of a loaded object, in whole pages.
struct Segment {
  std::uintptr_t start = 0;
  std::size_t pages = 0;
  auto key() const { return std::make_pair(start, pages); }
};

// An object whose code the loader writes to (text relocations) has its read-only segments made
// writable while it is loaded; none of its pages is touched.
bool has_text_relocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const auto& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
         d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

// Calls `visit(segment)` for every read-only segment of every loaded object, under the loader's
// lock: an object is taken off the list under that lock before it is unmapped, so the segments
// stay mapped while `visit` runs.
template <class Visit>
void for_each_read_only_segment(Visit& visit) {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& visit = *static_cast<Visit*>(data);
        if (has_text_relocations(*info)) return 0;
        const std::uintptr_t page = page_size();
        auto pages_of = [&](const ElfW(Phdr) & ph) {
          const std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
          const std::uintptr_t end =
              (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
          return Segment{begin, (end - begin) / page};
        };
        // The kernel's own object (the vDSO) is no file's: known by its address, not by its name,
        // which the loader may be writing while it loads another object.
        static const std::uintptr_t vdso = getauxval(AT_SYSINFO_EHDR);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const Segment s = pages_of(ph);
          if (vdso >= s.start && vdso < s.start + s.pages * page) return 0;
        }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && !(ph.p_flags & PF_W) && ph.p_memsz != 0) visit(pages_of(ph));
        }
        return 0;
      },
      &visit);
}

class Pagemap {
 public:
  Pagemap() : fd_(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)) {}
  ~Pagemap() {
    if (fd_ >= 0) close(fd_);
  }
  Pagemap(const Pagemap&) = delete;
  Pagemap& operator=(const Pagemap&) = delete;
  bool ok() const { return fd_ >= 0; }

  // The entries of `s`'s pages; false when they cannot be read (or there is no memory for them).
  bool read(const Segment& s, std::vector<std::uint64_t>& out) const noexcept {
    try {
      out.resize(s.pages);
    } catch (const std::bad_alloc&) {
      return false;
    }
    auto* bytes = reinterpret_cast<char*>(out.data());
    const std::size_t size = s.pages * sizeof(std::uint64_t);
    const off_t at = static_cast<off_t>(s.start / page_size() * sizeof(std::uint64_t));
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = pread(fd_, bytes + done, size - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

struct Remembered {
  std::mutex mutex;
  bool taken = false;
  // Which pages of each segment were mapped, by its start and length.
  std::map<std::pair<std::uintptr_t, std::size_t>, std::vector<bool>> mapped;
};

Remembered& remembered() {
  static auto* r = new Remembered();  // never destroyed: a call may end during exit
  return *r;
}

}  // namespace

void remember_code_pages() noexcept {
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  r.mapped.clear();
  r.taken = false;  // an earlier call's picture is no longer this one's
  const Pagemap pagemap;
  if (!pagemap.ok()) return;
  bool failed = false;
  std::vector<std::uint64_t> entries;
  // No exception may leave the callback: it would leave the loader's lock held.
  auto visit = [&](const Segment& s) {
    if (failed || !pagemap.read(s, entries)) return;
    try {
      std::vector<bool> bits(s.pages);
      for (std::size_t i = 0; i < s.pages; ++i) bits[i] = (entries[i] & kPresent) != 0;
      r.mapped[s.key()] = std::move(bits);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  };
  for_each_read_only_segment(visit);
  // Half a picture would hand back pages in use: then nothing is handed back.
  r.taken = !failed;
  if (failed) r.mapped.clear();
}

std::size_t hand_back_code_pages() noexcept {
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  if (!r.taken) return 0;
  const Pagemap pagemap;
  if (!pagemap.ok()) return 0;
  const std::uintptr_t page = page_size();
  std::size_t handed = 0;
  std::vector<std::uint64_t> entries;
  auto visit = [&](const Segment& s) {
    if (!pagemap.read(s, entries)) return;  // the segment stays
    auto found = r.mapped.find(s.key());
    const std::vector<bool>* kept = found == r.mapped.end() ? nullptr : &found->second;
    auto goes = [&](std::size_t i) {
      const bool file_page = (entries[i] & (kPresent | kFilePage)) == (kPresent | kFilePage);
      return file_page && !(kept && (*kept)[i]);
    };
    for (std::size_t i = 0; i < s.pages;) {
      if (!goes(i)) {
        ++i;
        continue;
      }
      std::size_t run = 1;
      while (i + run < s.pages && goes(i + run)) ++run;
      if (madvise(reinterpret_cast<void*>(s.start + i * page), run * page, MADV_DONTNEED) == 0)
        handed += run * page;
      i += run;
    }
  };
  for_each_read_only_segment(visit);
  return handed;
}

}  // namespace base
