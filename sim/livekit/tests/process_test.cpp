// The server as a process of its own, with two client processes sharing a room through it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_livekit/token.h"

extern char** environ;

namespace {

// Real time a child may take for one step on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(10);

// A child process whose standard output the test reads line by line, each step within kPatience.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0 && out_ >= 0; }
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
  void terminate() { kill(pid_, SIGTERM); }
  // The exit status; -1 when it did not exit normally, -2 when it had not exited within
  // kPatience (it is killed then).
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -2;  // the destructor kills it
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

TEST(ProcessTest, TwoClientProcessesShareARoomThroughTheServerProcess) {
  const std::string secret = "process-test-secret";
  std::string secret_file = ::testing::TempDir() + "/fenla-sim-secret-" + std::to_string(getpid());
  std::ofstream(secret_file) << secret << "\n";

  Child server({FENLA_SIM_MEDIA_SERVER, "--port", "0", "--secret-file", secret_file});
  ASSERT_TRUE(server.started());
  std::string listening = server.line();
  ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
  std::string url = "ws://" + listening.substr(std::string("listening on ").size());

  auto token = [&](const char* id) {
    return sim::livekit::mint_token(secret, "standup", id, id, std::chrono::seconds(300));
  };
  Child alice({FENLA_SIM_ROOM_CLIENT, "--url", url, "--token", token("alice"), "--expect-peer",
               "bob", "--expect-data", "hello alice", "--expect-leave", "bob"});
  ASSERT_TRUE(alice.started());
  EXPECT_EQ(alice.line(), "connected room=standup identity=alice present=");

  Child bob({FENLA_SIM_ROOM_CLIENT, "--url", url, "--token", token("bob"), "--expect-peer", "alice",
             "--send", "hello alice", "--to", "alice"});
  ASSERT_TRUE(bob.started());
  EXPECT_EQ(bob.line(), "connected room=standup identity=bob present=alice");
  EXPECT_EQ(bob.line(), "peer alice present");
  EXPECT_EQ(bob.line(), "sent");
  EXPECT_EQ(bob.line(), "closed");
  EXPECT_EQ(bob.wait(), 0);

  EXPECT_EQ(alice.line(), "peer bob present");
  EXPECT_EQ(alice.line(), "data from bob: hello alice");
  EXPECT_EQ(alice.line(), "peer bob left");
  EXPECT_EQ(alice.line(), "closed");
  EXPECT_EQ(alice.wait(), 0);

  server.terminate();
  EXPECT_EQ(server.wait(), 0) << "the server did not stop cleanly on SIGTERM";
  std::remove(secret_file.c_str());
}

TEST(ProcessTest, TheServerProgramRefusesToStartWithoutASecret) {
  Child server({FENLA_SIM_MEDIA_SERVER, "--port", "0"});
  ASSERT_TRUE(server.started());
  EXPECT_EQ(server.wait(), 2);
}

}  // namespace
