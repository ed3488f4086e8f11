// The sound threads' priority: the best means the machine grants, each outcome said once, and an
// audio thread that only hands its id over and is raised once however many turns it runs.
#include "webrtc/audio_priority.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace webrtc::audio_priority {
namespace {

// A means that grants or refuses, and notes whom it was asked for.
struct Fake {
  bool grants;
  const char* why;
  std::vector<pid_t>* asked = nullptr;
  bool operator()(pid_t tid, std::string& reason) const {
    if (asked) asked->push_back(tid);
    if (!grants) reason = why;
    return grants;
  }
};

TEST(AudioPriorityTest, TheBestMeansTheMachineGrantsIsTaken) {
  struct Row {
    const char* name;
    bool rtkit, realtime, nice;
    Outcome outcome;
  } rows[] = {
      {"RealtimeKit runs and grants", true, true, true, Outcome::kRealtimeKit},
      {"RealtimeKit absent, a real-time class permitted", false, true, true,
       Outcome::kRealtimeClass},
      {"RealtimeKit refusing, no real-time class, nice permitted", false, false, true,
       Outcome::kNice},
      {"nothing permitted", false, false, false, Outcome::kUnchanged},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<pid_t> asked;
    Means means{Fake{row.rtkit, "RealtimeKit: no system bus", &asked},
                Fake{row.realtime, "SCHED_RR: Operation not permitted", &asked},
                Fake{row.nice, "nice -11: Permission denied", &asked}};
    EXPECT_EQ(raise(42, means), row.outcome);
    EXPECT_TRUE(logged(row.outcome));
    // Each better means was tried first, and none after the one that worked.
    EXPECT_EQ(asked.size(), std::size_t(row.outcome == Outcome::kUnchanged ? 3 : int(row.outcome) + 1));
    for (pid_t tid : asked) EXPECT_EQ(tid, 42);
  }
}

// Audio threads that run many turns each are raised once each, by the helper, not on their own
// turn; the helper goes with its owner.
TEST(AudioPriorityTest, EachAudioThreadIsRaisedOnceOffItsTurn) {
  constexpr int kThreads = 3;
  std::mutex m;
  std::multiset<pid_t> raised_tids;
  std::set<pid_t> callers;
  std::latch all_raised(kThreads);
  {
    Means means;
    means.realtime_class = [&](pid_t tid, std::string&) {
      std::lock_guard lock(m);
      raised_tids.insert(tid);
      all_raised.count_down();
      return true;
    };
    AudioPriority priority(means);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int turn = 0; turn < 100; ++turn) priority.raise_this_thread();
        std::lock_guard lock(m);
        callers.insert(pid_t(::syscall(SYS_gettid)));
      });
    }
    for (auto& t : threads) t.join();
    all_raised.wait();
    EXPECT_EQ(priority.last(), Outcome::kRealtimeClass);
  }
  EXPECT_EQ(raised_tids.size(), std::size_t(kThreads)) << "a thread was raised more than once";
  EXPECT_EQ(std::set<pid_t>(raised_tids.begin(), raised_tids.end()), callers);
}

}  // namespace
}  // namespace webrtc::audio_priority
