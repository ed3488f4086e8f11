// A program run by a test as a child process, its standard output read line by line (and, when
// asked, its standard input written line by line); killed with the test when it is still running. Every wait is bounded, so a child that goes quiet
// fails the step that waited for it instead of the whole test program's time limit.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace support {

class ChildProcess {
 public:
  // Real time a child may take for one step; a guard against a hang only. Sanitized programs on
  // a loaded machine took over 10 s to start and join a room.
  static constexpr auto kPatience = std::chrono::seconds(60);

  explicit ChildProcess(std::vector<std::string> args, bool with_input = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    int in[2] = {-1, -1};
    if (with_input && pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (with_input) {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      posix_spawn_file_actions_addclose(&actions, in[1]);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (with_input) {
      close(in[0]);
      in_ = in[1];
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }
  pid_t pid() const { return pid_; }
  // The next line without its newline; "(end)" when the output closed, "(nothing within 10 s)"
  // when the child went quiet.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string s = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return s;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
        return "(nothing within " + std::to_string(kPatience.count()) + " s)";
      }
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "(end)";
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Writes one line to the child's standard input (made with `with_input`); false when it is gone.
  bool send(const std::string& line) {
    std::string s = line + "\n";
    for (std::size_t at = 0; at < s.size();) {
      const ssize_t n = ::write(in_, s.data() + at, s.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  void signal(int sig) { kill(pid_, sig); }
  // The exit status; -1 when it did not exit normally (a signal ended it), -2 when it had not
  // exited within kPatience (the destructor kills it then).
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The port of a "listening on 127.0.0.1:PORT" line; 0 when the line is something else.
  static int port_of(const std::string& listening) {
    const std::string prefix = "listening on 127.0.0.1:";
    if (listening.rfind(prefix, 0) != 0) return 0;
    return std::atoi(listening.c_str() + prefix.size());
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
};

}  // namespace support
