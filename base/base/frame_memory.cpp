#include "base/frame_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/calloc_allocator.h"
#include "base/code_pages.h"
#include "base/frame_memory_testing.h"
#include "base/lazy_link.h"

namespace base {

// Under AddressSanitizer frame memory comes from the sanitizer's heap, unpooled, so that a read
// or write past a frame is reported rather than landing in a neighbouring mapping.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFrameMemoryPooled = false;
#else
constexpr bool kFrameMemoryPooled = true;
#endif

bool frame_memory_pooled() noexcept { return kFrameMemoryPooled; }

namespace {

using Clock = std::chrono::steady_clock;

// Free buffers kept beyond this are handed back at once, oldest first.
constexpr std::size_t kMaxFreeBytes = std::size_t(96) << 20;
// Fresh mappings from this size on have their pages mapped in at once (written in full anyway).
constexpr std::size_t kPopulated = std::size_t(1) << 20;

struct FreeBuffer {
  void* at;
  std::size_t bytes;
  Clock::time_point since;
};

// A handful of sizes are in play at a time (a few frame sizes, a few window sizes): a list
// searched in full is enough; written by hand as no Debian library recycles mappings by size.
struct Pool {
  std::mutex m;
  std::condition_variable freed;  // the list of free buffers was empty and is no more
  std::vector<FreeBuffer> free;  // oldest first
  std::size_t free_bytes = 0;
  std::size_t in_use_bytes = 0;
  Clock::time_point next_sweep{};
  bool reaper = false;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: buffers may be released during exit
  return *p;
}

std::size_t whole_pages(std::size_t bytes) {
  static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Takes out of `p.free` what is to be unmapped: idle since before `idle_before`, and the oldest
// beyond kMaxFreeBytes. Call with p.m held; unmap after letting go of it.
void take_stale(Pool& p, Clock::time_point idle_before, std::vector<FreeBuffer>& out) {
  auto keep = p.free.begin();
  for (auto it = p.free.begin(); it != p.free.end(); ++it) {
    const bool beyond = p.free_bytes > kMaxFreeBytes;
    if (it->since < idle_before || beyond) {
      p.free_bytes -= it->bytes;
      out.push_back(*it);
    } else {
      *keep++ = *it;
    }
  }
  p.free.erase(keep, p.free.end());
}

void unmap(const std::vector<FreeBuffer>& buffers) {
  for (const auto& b : buffers) ::munmap(b.at, b.bytes);
}

// Hands back what lies idle when nothing else happens (the last frames of a call, a window
// closed): started with the first free buffer, it waits for the oldest one's time, never polls.
void reap(Pool& p) {
  pthread_setname_np(pthread_self(), "frame-memory");
  std::unique_lock lock(p.m);
  for (;;) {
    if (p.free.empty()) {
      p.freed.wait(lock);
      continue;
    }
    const Clock::time_point due = p.free.front().since + kFrameMemoryIdle;
    if (p.freed.wait_until(lock, due) != std::cv_status::timeout) continue;
    std::vector<FreeBuffer> stale;
    take_stale(p, Clock::now() - kFrameMemoryIdle, stale);
    lock.unlock();
    unmap(stale);
    lock.lock();
  }
}

// Sweeps at most twice a second, so that a steady stream of frames costs no sweep per frame.
void sweep_if_due(Pool& p, Clock::time_point now, std::vector<FreeBuffer>& out) {
  if (now < p.next_sweep && p.free_bytes <= kMaxFreeBytes) return;
  p.next_sweep = now + kFrameMemoryIdle / 4;
  take_stale(p, now - kFrameMemoryIdle, out);
}

}  // namespace

void* allocate_frame_memory(std::size_t bytes) noexcept {
  if (bytes == 0) return nullptr;
  const std::size_t size = whole_pages(bytes);
  if (size < bytes) return nullptr;
  Pool& p = pool();
  if constexpr (!kFrameMemoryPooled) {
    // Exactly `bytes`, so that the sanitizer sees the first byte past the frame.
    void* checked = nullptr;
    if (::posix_memalign(&checked, std::size_t(::sysconf(_SC_PAGESIZE)), bytes) != 0) {
      return nullptr;
    }
    std::memset(checked, 0, bytes);
    std::lock_guard lock(p.m);
    p.in_use_bytes += size;
    return checked;
  }
  const Clock::time_point now = Clock::now();
  std::vector<FreeBuffer> stale;
  void* reused = nullptr;
  {
    std::lock_guard lock(p.m);
    // The most recently freed buffer of the size: its pages are likeliest still in the cache.
    for (auto it = p.free.rbegin(); it != p.free.rend(); ++it) {
      if (it->bytes == size) {
        reused = it->at;
        p.free_bytes -= size;
        p.free.erase(std::next(it).base());
        break;
      }
    }
    p.in_use_bytes += size;
    sweep_if_due(p, now, stale);
  }
  unmap(stale);
  if (reused) {
    std::memset(reused, 0, size);
    return reused;
  }
  void* fresh = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) {
    std::lock_guard lock(p.m);
    p.in_use_bytes -= size;
    return nullptr;
  }
  if (size >= kPopulated) populate_for_writing(fresh, size);
  return fresh;
}

void release_frame_memory(void* at, std::size_t bytes) noexcept {
  if (!at) return;
  const std::size_t size = whole_pages(bytes);
  Pool& p = pool();
  if constexpr (!kFrameMemoryPooled) {
    std::free(at);
    std::lock_guard lock(p.m);
    p.in_use_bytes -= size;
    return;
  }
  const Clock::time_point now = Clock::now();
  std::vector<FreeBuffer> stale;
  {
    std::lock_guard lock(p.m);
    p.in_use_bytes -= size;
    if (p.free.empty()) p.freed.notify_one();
    p.free.push_back({at, size, now});
    p.free_bytes += size;
    sweep_if_due(p, now, stale);
    if (!p.reaper) {
      // Detached: it holds nothing but the pool, which is never destroyed. Without it (no
      // thread to be had), idle buffers go at the next allocation or at the end of a call.
      try {
        std::thread([&p] { reap(p); }).detach();
        p.reaper = true;
      } catch (const std::system_error&) {
      }
    }
  }
  unmap(stale);
}

void hand_back_frame_memory() noexcept {
  Pool& p = pool();
  std::vector<FreeBuffer> all;
  {
    std::lock_guard lock(p.m);
    all.swap(p.free);
    p.free_bytes = 0;
  }
  unmap(all);
}

void set_up_heap() noexcept {
  constexpr int kHeapThreshold = 1 << 20;
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, kHeapThreshold);
  mallopt(M_TRIM_THRESHOLD, kHeapThreshold);
  // x264 asks for huge pages for every buffer from 1.75 MB on, each rounded up to whole 2 MB
  // pages and resident whole: 29 MB more over a call's encoders (a shared screen, its recording
  // and the camera's top layer). Our own buffers gain nothing from them either.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

void hand_back_heap_memory() noexcept {
  // Neither runs under a sanitizer. Its heap serves every allocation: malloc's arenas are never
  // set up, and their lazy set-up in malloc_trim is not safe when two threads trim at once (two
  // calls' ends). And what an unloaded library kept for the process's life would be reported as
  // leaked once its globals that point at it are unmapped.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  base::lazy_link::unload_unused();
#endif
  hand_back_code_pages();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

void hand_back_idle_frame_memory(std::chrono::steady_clock::time_point now) noexcept {
  Pool& p = pool();
  std::vector<FreeBuffer> stale;
  {
    std::lock_guard lock(p.m);
    take_stale(p, now - kFrameMemoryIdle, stale);
  }
  unmap(stale);
}

FrameMemoryFigures frame_memory_figures() noexcept {
  Pool& p = pool();
  std::lock_guard lock(p.m);
  return {p.in_use_bytes, p.free_bytes};
}

}  // namespace base
