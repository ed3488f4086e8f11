// The server as a process of its own, with two client processes sharing a room through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim_livekit/token.h"

extern char** environ;

namespace {

// A child process whose standard output the test reads line by line.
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
    out_ = fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  bool started() const { return pid_ > 0 && out_; }
  // The next line without its newline; "(end)" when the output closed.
  std::string line() {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, out_);
    std::string s = n < 0 ? "(end)" : std::string(buf, n);
    free(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void terminate() { kill(pid_, SIGTERM); }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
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
