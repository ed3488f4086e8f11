/*
 * Checks live transcription in four parts: the feed that carries voice frames to a recogniser, the
 * callback that turns recognised lines into messages, the choice of who is told of a stop, and the
 * engine's operations while no call is on. The feed tests use a recogniser that logs feeds and its
 * stop in one list, so their order can be compared. The engine tests put state in place under the
 * lock, let the lock go, run the operation, then lock again to read what it left.
 */
#include "fenla_core/transcribe_ops.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "fenla_rtc/capture.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
namespace clock = base::async::clock;
using fenla_protocol::TranscriptLine;

// A recogniser that notes what it is fed and when it is stopped. Its first feed can be held, so
// a test can queue frames behind it.
class Recorder final : public transcribe::Transcriber {
 public:
  // Without a hub there are no listeners to count, and stop notes -1 instead.
  explicit Recorder(std::shared_ptr<audio_tap::Hub> hub = nullptr) : hub_(std::move(hub)) {}

  // Notes the voice and the number of samples, such as "bob:160", before it waits, so a held block
  // already shows in the list.
  void feed(const std::string& voice, std::vector<float> samples) override {
    std::unique_lock lock(m_);
    fed_.push_back(voice + ":" + std::to_string(samples.size()));
    inside_ = true;
    cv_.notify_all();
    // Waiting gives up the mutex, so release and the readers can get in while a feed is held. With
    // no hold set it returns at once.
    cv_.wait(lock, [&] { return !hold_; });
  }
  void stop() override {
    std::lock_guard lock(m_);
    // The feed releases its listener first, so the hub has nobody left when the stop comes.
    listeners_at_stop_ = hub_ ? static_cast<int>(hub_->listener_count()) : -1;
    fed_.push_back("stop");
    stopped_ = true;
    cv_.notify_all();
  }

  void hold() {
    std::lock_guard lock(m_);
    hold_ = true;
  }
  void wait_inside() {
    std::unique_lock lock(m_);
    // The flag is never cleared, so this waits for the first feed only; later calls return at
    // once.
    cv_.wait(lock, [&] { return inside_; });
  }
  void release() {
    std::lock_guard lock(m_);
    hold_ = false;
    cv_.notify_all();
  }
  void wait_stopped() {
    std::unique_lock lock(m_);
    // The flag stays set, so a stop that came before this call is not missed.
    cv_.wait(lock, [&] { return stopped_; });
  }
  std::vector<std::string> fed() const {
    std::lock_guard lock(m_);
    return fed_;
  }
  int listeners_at_stop() const {
    std::lock_guard lock(m_);
    return listeners_at_stop_;
  }

 private:
  std::shared_ptr<audio_tap::Hub> hub_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> fed_;
  bool hold_ = false;
  bool inside_ = false;
  bool stopped_ = false;
  // Still -2 if no stop has come, which keeps that case apart from -1 for "no hub" and from a real
  // count of zero or more.
  int listeners_at_stop_ = -2;
};

// No remote name means the local voice. The sample values are filler; the tests tell blocks apart
// by voice and length.
audio_tap::VoiceFrame frame(std::optional<std::string> remote, std::size_t samples = 480) {
  audio_tap::VoiceFrame f;
  f.samples.assign(samples, 0.25f);
  f.speaker = remote ? audio_tap::Speaker::remote(*remote) : audio_tap::Speaker::local();
  return f;
}

// ---------------------------------------------------------------------------------------------
// The feed thread

class Feed : public ::testing::Test {
 protected:
  // Clears the capture tap, so that none set during one test carries over into the next.
  void TearDown() override { fenla_set_capture_tap(nullptr); }
  std::shared_ptr<audio_tap::Hub> hub_ = std::make_shared<audio_tap::Hub>();
  // The feed of this Mac's voice ("me") and the room's, under `claim`.
  transcribe::on::Transcribing start(std::shared_ptr<Recorder> recogniser, uint64_t claim) {
    std::optional<audio_tap::Listener> listener(audio_tap::listen(hub_));
    std::shared_ptr<transcribe::Transcriber> transcriber = std::move(recogniser);
    auto live = transcribe::on::Transcribing::try_start(listener, transcriber, "me", claim);
    EXPECT_TRUE(live.ok()) << live.error().to_string();
    return std::move(*live);
  }
};

TEST_F(Feed, EachVoiceGoesInUnderItsIdentityAndStopDrainsTheQueueFirst) {
  auto recogniser = std::make_shared<Recorder>(hub_);
  // Set before the feed starts, so the first block is sure to stick inside the recogniser and the
  // next three have to queue.
  recogniser->hold();
  auto live = start(recogniser, 7);
  EXPECT_EQ(live.claim, 7u);
  hub_->send(frame(std::nullopt, 480), true);
  recogniser->wait_inside();
  // Queued behind the held block when the feed is closed: they must still reach the recogniser.
  hub_->send(frame("bob", 160), true);
  hub_->send(frame("carol", 320), true);
  hub_->send(frame(std::nullopt, 96), true);
  // Closing ends the intake but not the queue. It has to return while the recogniser is still
  // held, or the test would never get to release it.
  live.close_feed();
  hub_->send(frame("late", 1), true);  // after the close: lost
  recogniser->release();
  // The list is read straight after this, so stop may return only once the queue has been fed and
  // the recogniser stopped.
  live.stop();
  EXPECT_EQ(recogniser->fed(),
            (std::vector<std::string>{"me:480", "bob:160", "carol:320", "me:96", "stop"}));
  EXPECT_EQ(recogniser->listeners_at_stop(), 0)
      << "the recogniser stopped before the listener went";
  EXPECT_EQ(hub_->listener_count(), 0u);
}

TEST_F(Feed, AReleasedRecordFinishesOnItsOwn) {
  auto recogniser = std::make_shared<Recorder>(hub_);
  {
    auto live = start(recogniser, 1);
    hub_->send(frame("bob"), true);
    // Dropped without stop, as when a newer transcription replaces it: the caller goes on at once.
  }
  // Dropping the record does not wait for the feed to end, so the test has to wait for the stop
  // before it reads the list.
  recogniser->wait_stopped();
  EXPECT_EQ(recogniser->fed(), (std::vector<std::string>{"bob:480", "stop"}));
}

// ---------------------------------------------------------------------------------------------
// The recogniser's lines

TEST(LineCallback, ALineGoesToTheSenderAndTheInterfaceAsThisMacs) {
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point at;
    uint64_t at_ms;
  };
  using std::chrono::system_clock;
  // 1,999,900 microseconds are 1999.9 ms and become 1999. A time before the epoch has no unsigned
  // value and becomes 0 instead of wrapping round to a huge number.
  const Case cases[] = {
      {"whole milliseconds are kept", system_clock::time_point(1'700'000'000'123ms),
       1'700'000'000'123},
      {"a fraction of a millisecond is cut, never rounded up",
       system_clock::time_point(std::chrono::microseconds(1'999'900)), 1999},
      {"before the epoch", system_clock::time_point(-5s), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [queue_tx, queue_rx] = base::async::mpsc::unbounded<TranscriptLine>();
    auto [events_tx, events_rx] = base::async::mpsc::unbounded<Event>();
    // The identity given here differs from the speaker below, so a mix-up of the two would show.
    auto on_line = line_callback("alice", std::move(queue_tx), std::move(events_tx));
    on_line(transcribe::Line{.speaker = "bob", .text = "hello there", .at = c.at, .id = 4});
    // The id, speaker and text go over unchanged; the last field is the identity that
    // line_callback was given.
    const TranscriptLine expected{4, "bob", c.at_ms, "hello there", false, "alice"};
    auto queued = queue_rx.try_recv();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(*queued, expected);
    auto shown = events_rx.try_recv();
    ASSERT_TRUE(shown.has_value());
    const auto* line = std::get_if<event::TranscriptLine>(&*shown);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->by, "alice");
    EXPECT_EQ(line->line, expected);
    EXPECT_FALSE(line->relayed);
  }
}

TEST(LineCallback, AClosedQueueStillShowsTheLine) {
  auto [queue_tx, queue_rx] = base::async::mpsc::unbounded<TranscriptLine>();
  auto [events_tx, events_rx] = base::async::mpsc::unbounded<Event>();
  auto on_line = line_callback("alice", std::move(queue_tx), std::move(events_tx));
  // Nothing can be queued from here on, but the event for the interface must not depend on that.
  queue_rx.close();
  on_line(transcribe::Line{.speaker = "alice", .text = "still here", .id = 1, .done = true});
  EXPECT_TRUE(events_rx.try_recv().has_value());
}

// ---------------------------------------------------------------------------------------------
// Passing a stop on

TEST(StopPassesOn, AskedParticipantsAndARecentTakerButNeverTheOneWhoStopped) {
  // With the clock paused, the time taken for the hand-over and the time read inside the call are
  // the same, so the 15 s edge can be tested exactly.
  clock::PauseGuard paused;
  struct Case {
    const char* name;
    std::vector<std::string> asked;
    std::optional<std::pair<std::string, std::chrono::milliseconds>> handed;  // to, how long ago
    std::optional<std::string> stopped_by;
    std::vector<std::string> passed;
  };
  // The window is open at its end: 14000 ms still counts, 15000 ms no longer does. An age of -500
  // ms puts the hand-over ahead of now, and it counts as recent.
  const Case cases[] = {
      {"everyone asked to take over", {"bob", "carol"}, {}, {}, {"bob", "carol"}},
      {"the sender of the stop is left out", {"bob", "carol"}, {}, "bob", {"carol"}},
      {"a hand-over 14 s ago", {}, std::pair{"dave", 14000ms}, {}, {"dave"}},
      {"a hand-over 15 s ago is too old", {}, std::pair{"dave", 15000ms}, {}, {}},
      {"a hand-over 16 s ago is too old", {"bob"}, std::pair{"dave", 16000ms}, {}, {"bob"}},
      {"a hand-over dated ahead of now counts", {}, std::pair{"dave", -500ms}, {}, {"dave"}},
      {"the taker was also asked: once", {"dave"}, std::pair{"dave", 1000ms}, {}, {"dave"}},
      {"the taker stopped it itself", {"bob"}, std::pair{"dave", 1000ms}, "dave", {"bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.takeover_asks = c.asked;
    if (c.handed) s.handed_to = std::make_pair(c.handed->first, clock::now() - c.handed->second);
    std::optional<std::string_view> leave_out;
    // Only a view; the string belongs to the case, which outlives the call.
    if (c.stopped_by) leave_out = *c.stopped_by;
    // The list compared has the asked participants in their order, and the taker just once even if
    // also asked.
    EXPECT_EQ(stop_passes_on(s, leave_out), c.passed);
    // Whatever was passed on, a later stop passes nothing on again.
    EXPECT_TRUE(s.takeover_asks.empty());
    EXPECT_FALSE(s.handed_to.has_value());
  }
}

// ---------------------------------------------------------------------------------------------
// Stopping and the engine's operations, without a room

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Engine::create();
    ASSERT_TRUE(made.ok());
    std::tie(engine_, engine_events_) = std::move(made).value();
  }
  // Taking the lock as an argument ties the access to holding it. The reference must not be used
  // after that lock is let go.
  State& locked_state(const std::unique_lock<std::mutex>& lock) { return engine_->state()->get(lock); }

  // Runs a stop in the engine's task registry, as the call task would, and waits for it.
  void stop(std::optional<std::string> peer, bool handover) {
    auto jh = engine_->task_registry().spawn(
        stop_transcribing_for(std::move(peer), engine_->state(), events_tx_, handover));
    // The stop has run to its end when this returns, so its events and state can be read at once.
    ASSERT_TRUE(base::async::block_on(std::move(jh)).ok());
  }

  // A live transcription record whose stop is counted.
  transcribe::on::Transcribing live(uint64_t claim) {
    transcribe::on::Transcribing t;
    t.claim = claim;
    // Closing and stopping are counted apart, so a test can tell that each happened and how often.
    // Both hooks point into the fixture.
    t.close_feed = [this] { ++closed_; };
    t.stop = [this] { ++stopped_; };
    return t;
  }

  // Takes what is queued without waiting and empties the channel, so a second call returns only
  // what came later.
  std::vector<Event> sent() {
    std::vector<Event> out;
    while (auto e = events_rx_.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  std::unique_ptr<Engine> engine_;
  EventReceiver engine_events_;
  // Where the stops under test report, apart from the engine's own channel.
  std::pair<EventSender, EventReceiver> channel_ = base::async::mpsc::unbounded<Event>();
  // These two refer into channel_, so it must stay declared before them.
  EventSender& events_tx_ = channel_.first;
  EventReceiver& events_rx_ = channel_.second;
  std::atomic<int> closed_{0};
  std::atomic<int> stopped_{0};
};

TEST_F(Ops, AStopWhileOnlyStartingMakesTheStartGiveUpWithoutAnEvent) {
  {
    auto lock = engine_->state()->lock();
    // Only a start is on record here, not a running transcription. The lock ends with this block
    // because stop below waits for a task that works on the same state; held any longer, it could
    // block that task for good.
    locked_state(lock).transcription_start = TranscriptionStart{3};
  }
  stop("carol", false);
  {
    auto lock = engine_->state()->lock();
    // The start stays on record with its number 3 and now also carries who stopped it, which is
    // what the start finds when it next looks.
    EXPECT_EQ(start_status(locked_state(lock)), StartStatus(start::StopRequested{"carol", 3}));
  }
  EXPECT_TRUE(sent().empty()) << "the start reports the stop itself";
  // A second stop leaves the first stopper's name.
  stop(std::nullopt, false);
  auto lock = engine_->state()->lock();
  // The second stop had no peer name; had it overwritten the first, carol would be gone from the
  // status.
  EXPECT_EQ(start_status(locked_state(lock)), StartStatus(start::StopRequested{"carol", 3}));
}

TEST_F(Ops, AHandOverStopsOnceAndRemembersWhoTookOver) {
  {
    auto lock = engine_->state()->lock();
    locked_state(lock).transcribing = live(9);
  }
  stop("bob", true);
  stop("bob", true);  // the attribute reaction and the settling step may both see the claim
  auto events = sent();
  // The first stop takes the record out of the state, so the second finds nothing to stop and
  // reports nothing.
  ASSERT_EQ(events.size(), 1u) << "one transcription, one stop event";
  const auto* stopped = std::get_if<event::TranscriptionStopped>(&events[0]);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->by, "bob");
  EXPECT_EQ(stopped->claim, 9u);
  EXPECT_FALSE(stopped->handed_over) << "outside a room nobody can have taken over";
  // Both hooks ran once over two stops: the feed was closed and the transcription stopped.
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(stopped_, 1);
  auto lock = engine_->state()->lock();
  ASSERT_TRUE(locked_state(lock).handed_to.has_value());
  // Remembered even though the event says it was not handed over, so a later stop can still be
  // passed on to bob.
  EXPECT_EQ(locked_state(lock).handed_to->first, "bob");
  EXPECT_FALSE(locked_state(lock).transcribing.has_value());
}

TEST_F(Ops, AHandOverAskCarriesTheClaimAndIsRememberedOnce) {
  {
    auto lock = engine_->state()->lock();
    locked_state(lock).transcribing = live(21);
  }
  engine_->ask_to_transcribe("bob", true);
  engine_->ask_to_transcribe("bob", true);
  engine_->ask_to_transcribe("carol", false);  // a plain ask is no hand-over
  {
    auto lock = engine_->state()->lock();
    EXPECT_EQ(locked_state(lock).takeover_asks, std::vector<std::string>{"bob"});
    // Ends the transcription without going through a stop, which would have emptied the list that
    // the last check compares.
    locked_state(lock).transcribing.reset();
  }
  // Asked while not transcribing: nothing to pass a stop on to.
  engine_->ask_to_transcribe("dave", true);
  auto lock = engine_->state()->lock();
  EXPECT_EQ(locked_state(lock).takeover_asks, std::vector<std::string>{"bob"});
}

TEST_F(Ops, OutsideACallAStartFailsAtOnceAndTheModelWaitsForTheCall) {
  // Catches everything from trace level up, so even the quietest line would show in the last
  // check.
  base::log::Capture log("fenla_core=trace");
  engine_->start_transcribing(transcribe::Request{});
  // The operation was called on the engine, so its failure comes through the engine's own channel
  // and not the fixture's.
  auto e = engine_events_.blocking_recv();
  ASSERT_TRUE(e.has_value());
  const auto* failed = std::get_if<event::TranscriptionFailed>(&*e);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, "not in a call");
  engine_->send_transcript_message("bob", fenla_protocol::TranscriptMessage::Stop{});
  // Outside a call the model name is just kept in the state, and giving the same one twice changes
  // nothing.
  engine_->set_can_transcribe("small-en");
  engine_->set_can_transcribe("small-en");
  auto lock = engine_->state()->lock();
  EXPECT_EQ(locked_state(lock).transcription_generation, 0u) << "a refused start counted";
  EXPECT_FALSE(locked_state(lock).transcription_start.has_value());
  EXPECT_EQ(locked_state(lock).can_transcribe, "small-en");
  EXPECT_TRUE(log.lines().empty()) << "a message outside a call is dropped without a word";
}

}  // namespace
}  // namespace fenla_core
