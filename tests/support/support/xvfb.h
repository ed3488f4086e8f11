// An X server of the test's own (Xvfb on a free display, reported through -displayfd), and the
// shell commands that look at it (ImageMagick's import, xdotool), each with a time limit.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace support {

// Whether `program` is on PATH.
inline bool have_program(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command, output discarded; answers its exit status. The 120 s limit only guards
// against a hang.
inline int run_with_limit(const std::string& command) {
  return std::system(("timeout 120 " + command + " >/dev/null 2>&1").c_str());
}

// Two colours of a screenshot (0xAARRGGBB) alike channel by channel, allowing for antialiasing
// and the screen's depth; the failure names both.
inline ::testing::AssertionResult near(std::uint32_t got, std::uint32_t want, int tolerance = 24) {
  for (int shift : {0, 8, 16}) {
    int a = int((got >> shift) & 0xFF), b = int((want >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "pixel %08X, wanted %08X", got, want);
      return ::testing::AssertionFailure() << buf;
    }
  }
  return ::testing::AssertionSuccess();
}

class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts Xvfb with one screen of `screen` ("1280x800x24"); the display name (":N"), or empty
  // when it failed. Xvfb writes the number once it accepts clients, however long a loaded machine
  // makes that take; the long limit only guards against a server that hangs.
  std::string start(const std::string& screen = "1280x800x24") {
    int fds[2];
    // Close-on-exec, so that no program another thread starts keeps the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::dup(fds[1]);  // without close-on-exec: the one Xvfb writes to
      std::string fd = std::to_string(out);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          guard - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        number.clear();
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        number.clear();
        break;
      }
      char c;
      // End of file: the server exited before it reported a display.
      if (::read(fds[0], &c, 1) != 1) {
        number.clear();
        break;
      }
      if (c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace support
