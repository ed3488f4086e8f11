// Many joins and leaves at once, as a busy room sees them: every one must come through whole.
#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"

namespace livekit_test {
namespace {

TEST_F(LiveKitTest, FourClientsJoiningAndLeavingTwoThousandTimesAllComeThroughWhole) {
  constexpr int kClients = 4;
  constexpr int kRounds = 500;
  std::atomic<int> joined{0};
  std::mutex failures_m;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failures_m);
    failures.push_back(std::move(what));
  };

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string identity = "churn-" + std::to_string(c) + "-" + std::to_string(i);
        // Minted while the other clients mint theirs.
        const std::string token = token_for(identity);
        auto claims = sim::livekit::verify_token(kSecret, token, std::chrono::system_clock::now());
        if (!claims.ok() || claims->identity != identity) {
          return fail(identity + ": a token that does not verify: " + token);
        }
        auto connected =
            run_within(livekit::Room::connect(server_->url(), token, {}), "the join of " + identity);
        if (!connected) return fail(identity + ": no join");
        if (!connected->ok()) return fail(identity + ": " + connected->error().to_string());
        auto room = std::move((*connected)->first);
        if (room->local_participant()->identity() != identity) {
          return fail(identity + ": joined as " + room->local_participant()->identity());
        }
        // Half leave and wait for it; the other half let go of the room, which leaves on the
        // client's I/O thread with nobody waiting for the answer.
        if (i % 2 == 0 && !run_within(room->close(), "the leave of " + identity)) {
          return fail(identity + ": no leave");
        }
        ++joined;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(joined, kClients * kRounds);
}

}  // namespace
}  // namespace livekit_test
