// The server as a process of its own, with two client processes sharing a room through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "sim_livekit/token.h"
#include "support/child_process.h"

namespace {

using Child = support::ChildProcess;

TEST(ProcessTest, TwoClientProcessesShareARoomThroughTheServerProcess) {
  const std::string secret = "process-test-secret";
  // The process id in the name keeps test runs going on at the same time from overwriting each
  // other's secret.
  std::string secret_file = ::testing::TempDir() + "/fenla-sim-secret-" + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the secret is written out before
  // the server starts. Tokens are signed without the newline added here.
  std::ofstream(secret_file) << secret << "\n";

  // Port 0 lets the system choose a free port; the server's first line tells which one.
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
  // Waiting for this line before starting bob fixes the join order: alice finds an empty room, and
  // bob finds alice in it.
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
  // Bob has exited by now, so his departure is the last thing alice waits for before she closes.
  EXPECT_EQ(alice.line(), "peer bob left");
  EXPECT_EQ(alice.line(), "closed");
  EXPECT_EQ(alice.wait(), 0);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << "the server did not stop cleanly on SIGTERM";
  std::remove(secret_file.c_str());
}

TEST(ProcessTest, TheServerProgramRefusesToStartWithoutASecret) {
  Child server({FENLA_SIM_MEDIA_SERVER, "--port", "0"});
  ASSERT_TRUE(server.started());
  // Exit status 2 tells this refusal apart from the 0 of an orderly stop.
  EXPECT_EQ(server.wait(), 2);
}

}  // namespace
