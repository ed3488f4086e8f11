// A D-Bus session bus of the test's own (dbus-daemon reporting its address through a pipe), made
// the process's session bus, and on it, when asked, an unlocked GNOME keyring in a private home.
// The bus and what runs on it end with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace support {

class SessionBus {
 public:
  SessionBus() = default;
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Starts the bus and sets DBUS_SESSION_BUS_ADDRESS; the address, or empty when it did not come
  // up within 10 s.
  std::string start() {
    remove_leftovers("fenla-bus");
    dir_ = temp_name("fenla-bus");
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = "--print-address=" + std::to_string(fds[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               fd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    address_ = read_line(fds[0]);
    ::close(fds[0]);
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    return address_;
  }

  // Starts gnome-keyring's Secret Service on the bus with its login keyring unlocked by
  // `password`, its files under a private home; false when it did not start within 10 s.
  bool start_keyring(const std::string& password) {
    const auto home = dir_ / "home";
    std::filesystem::create_directories(home / "data");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    int in[2];
    if (::pipe(in) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(in[1]);
      ::dup2(in[0], 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--unlock",
               "--components=secrets", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], password.data(), password.size());
    ::close(in[1]);
    // The first process returns once the daemon it leaves behind serves the bus.
    return wait_for(pid) == 0;
  }

  const std::filesystem::path& folder() const { return dir_; }

 private:
  static std::string read_line(int fd) {
    std::string line;
    pollfd p{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
    return {};
  }

  // The exit status; -1 when a signal ended it. The keyring's first process exits as soon as
  // its daemon is up, so this wait is on an event; the test's time limit bounds it.
  static int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string address_;
};

}  // namespace support
