// Temporary folders and files of a test, named "<prefix>-<pid>-<n>..." under the system's
// temporary folder. A folder goes with its object; what a process killed before it could clean
// up (a crash, a time limit, a sanitizer's abort, a SIGKILL) left behind goes the next time a
// test makes one of the same prefix, once no process of that pid is alive.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace support {

// Removes "<prefix>-<pid>" and "<prefix>-<pid>-..." entries of the temporary folder whose process is gone.
inline void remove_leftovers(std::string_view prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string head = std::string(prefix) + "-";
  for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(head)) continue;
    const char* first = name.data() + head.size();
    const char* last = name.data() + name.size();
    long pid = 0;
    auto [rest, err] = std::from_chars(first, last, pid);
    // Only "<pid>" or "<pid>-...": another prefix that starts with this one
    // ("fenla-call-speech-") is not ours.
    if (err != std::errc() || rest == first || (rest != last && *rest != '-') || pid <= 0) continue;
    if (pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;  // another test may be sweeping the same entry
    fs::remove_all(it->path(), ignored);
  }
}

// "<tmp>/<prefix>-<pid>-<n>", a name no other object of this process has had.
inline std::filesystem::path temp_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  return std::filesystem::temp_directory_path() /
         (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
          std::to_string(counter.fetch_add(1) + 1));
}

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    remove_leftovers(prefix);
    path_ = temp_name(prefix);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  const char* c_str() const { return path_.c_str(); }
  operator const std::filesystem::path&() const { return path_; }  // NOLINT: a folder is a path
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace support
