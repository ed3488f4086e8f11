// Data whose sender the socket has not announced yet: a new participant's data channel may
// overtake the signal socket's news of it. The room connection is fed the server's messages by
// hand, on the test's thread, with the clock paused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async.h"
#include "base/encoding.h"
#include "base/json.h"
#include "livekit/internal/room_core.h"

namespace livekit_test {
namespace {

namespace async = base::async;
using Json = base::json::Value;
using namespace livekit;
using namespace std::chrono_literals;

// Messages go in through handle_text as compact JSON, and events are read back from a channel
// without waiting, so a test can check the effect of a message as soon as the call returns.
class FedRoom {
 public:
  FedRoom() : core_(std::make_shared<internal::RoomCore>(internal::Endpoint{}, "t", RoomOptions{})) {
    auto [tx, rx] = async::mpsc::unbounded<RoomEvent>();
    // The sender is in place before the join is applied, so no event can be missed by seen().
    core_->events.emplace(std::move(tx));
    events_ = std::move(rx);
    EXPECT_TRUE(core_->apply_join(Json{{"type", "join"},
                                       {"room", {{"name", "standup"}, {"sid", "RM_1"}}},
                                       {"participant", {{"sid", "PA_bob"}, {"identity", "bob"}}},
                                       {"other_participants", Json::array()}}));
  }

  void data_from(const std::string& identity, const std::string& text) {
    feed(Json{{"type", "data"},
              {"payload", base::base64_encode(text)},
              {"kind", 1},
              {"topic", "fenla.test"},
              {"participant", identity}});
  }
  void announce(const std::string& identity) {
    feed(Json{{"type", "participant_update"},
              {"participants", {{{"sid", "PA_" + identity}, {"identity", identity}}}}});
  }
  // Every event so far, as "connected:ID" and "data:ID:TEXT".
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    // Draining means each call returns only what came since the last one. Events of other kinds
    // are taken off the channel too and leave no trace in the result.
    while (auto ev = events_.try_recv()) {
      if (auto* c = std::get_if<ParticipantConnected>(&*ev)) {
        out.push_back("connected:" + c->participant->identity());
      } else if (auto* d = std::get_if<DataReceived>(&*ev)) {
        // A null participant shows up as "(server)", so data that lost its sender fails the
        // comparison instead of crashing the test.
        out.push_back("data:" + (d->participant ? d->participant->identity() : "(server)") + ":" +
                      std::string(d->payload.begin(), d->payload.end()));
      }
    }
    return out;
  }
  uint64_t dropped() {
    // The counter is read under the core's own mutex.
    std::lock_guard lock(core_->m);
    return core_->dropped_data;
  }

 private:
  void feed(const Json& message) { core_->handle_text(base::json::to_compact(message)); }

  std::shared_ptr<internal::RoomCore> core_;
  async::mpsc::Receiver<RoomEvent> events_;
};

TEST(EarlyData, DataBeforeItsSendersAnnouncementIsDeliveredAfterItWithinBounds) {
  // The rows sit on both sides of each bound: data announced after 4 s is kept and after 6 s is
  // gone; of 11 messages from one sender 8 stay and 3 are dropped; of 17 senders 16 stay and 1 is
  // dropped.
  struct Row {
    const char* name;
    int senders;
    int per_sender;
    std::chrono::seconds announced_after;
    int kept_per_sender;  // of the first senders, in order
    int kept_senders;
  } rows[] = {
      {"one message, announced at once", 1, 1, 0s, 1, 1},
      {"a few messages, announced within the hold", 1, 3, 4s, 3, 1},
      {"announced too late: dropped", 1, 2, 6s, 0, 0},
      {"more than a sender may keep: the first are kept", 1, 11, 0s, 8, 1},
      {"more senders than are kept: the first are kept", 17, 1, 0s, 1, 16},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Paused before the room exists, so the age of held data comes from advance() alone and not
    // from how slowly the test runs.
    async::clock::PauseGuard paused;
    FedRoom room;
    auto id = [](int s) { return "p" + std::to_string(s); };
    for (int s = 0; s < row.senders; ++s) {
      for (int i = 0; i < row.per_sender; ++i) room.data_from(id(s), "m" + std::to_string(i));
    }
    // This also empties the channel, so the comparison further down sees only what the
    // announcements cause.
    EXPECT_TRUE(room.seen().empty()) << "data from an unknown sender passed";
    // Time moves once, before the first announcement, so every sender's data has the same age.
    async::clock::advance(row.announced_after);

    std::vector<std::string> expected;
    for (int s = 0; s < row.senders; ++s) {
      room.announce(id(s));
      expected.push_back("connected:" + id(s));
      // A sender beyond the limit is still announced as connected; only its data is missing.
      if (s >= row.kept_senders) continue;
      for (int i = 0; i < row.kept_per_sender; ++i) {
        expected.push_back("data:" + id(s) + ":m" + std::to_string(i));
      }
    }
    // Comparing the whole list also checks order: a sender's data follows its own announcement and
    // precedes the next sender's.
    EXPECT_EQ(room.seen(), expected);
    const int kept = row.kept_senders * row.kept_per_sender;
    EXPECT_EQ(room.dropped(), uint64_t(row.senders * row.per_sender - kept));

    // Known now: later data goes straight through, and nothing held comes again.
    room.data_from(id(0), "later");
    // The previous seen() took everything, so a held message delivered twice would appear here
    // beside the new one.
    EXPECT_EQ(room.seen(), std::vector<std::string>{"data:" + id(0) + ":later"});
  }
}

TEST(EarlyData, HeldDataOfASenderNeverAnnouncedMakesRoomForOthers) {
  async::clock::PauseGuard paused;
  FedRoom room;
  // Sixteen senders fill every place, as the 17-sender row above shows, with one message each.
  for (int s = 0; s < 16; ++s) room.data_from("ghost" + std::to_string(s), "boo");
  async::clock::advance(6s);
  room.data_from("carol", "hello");
  // Checked before Carol is announced: the arrival of her data is enough for the expired messages
  // to have been counted.
  EXPECT_EQ(room.dropped(), 16u) << "the senders never announced were not let go of";
  room.announce("carol");
  EXPECT_EQ(room.seen(), (std::vector<std::string>{"connected:carol", "data:carol:hello"}));
}

}  // namespace
}  // namespace livekit_test
