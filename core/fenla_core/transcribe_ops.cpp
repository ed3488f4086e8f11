/*
 * Turns a call's audio into transcript lines and keeps one Mac at a time doing it, through claims
 * published as a room attribute. A start runs as a task: it checks the room, loads the recogniser
 * on the blocking pool, checks again, publishes its claim and goes live. From then on voice frames
 * pass from the hub through a dedicated feed thread to the recogniser, whose callback puts lines
 * on a queue for the room and sends them to the interface. A stop takes the live record out of the
 * shared state, closes the feed, clears the attribute and waits for the thread. The state's lock
 * is held only for short blocks, never across a co_await, so each step checks again that its call
 * and start number still stand.
 */
#include "fenla_core/transcribe_ops.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "fenla_core/internal/log.h"
#include "fenla_core/internal/thread_seams.h"

namespace fenla_core {

using fenla_protocol::TranscriptLine;
using fenla_protocol::TranscriptMessage;

namespace {

// Stops a recogniser that never went live, on the blocking pool.
async::Task<void> stop_on_pool(std::shared_ptr<transcribe::Transcriber> transcriber) {
  // Null is accepted and does nothing. Without a runtime there is no pool to use, so the stop then
  // blocks the calling thread.
  if (!transcriber) co_return;
  auto rt = async::Handle::current();
  if (!rt) {
    transcriber->stop();
    co_return;
  }
  auto job = rt->spawn_blocking([transcriber] { transcriber->stop(); });
  (void)co_await std::move(job);
}

uint64_t wall_ms() { return unix_ms(std::chrono::system_clock::now()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The feed: voices to the recogniser

namespace transcribe::on {

namespace {

// What a record and its feed thread share. Closing must wake the thread: a closed receiver does
// not wake a receive already waiting, since the hub still holds the sending end.
struct FeedLink {
  // Guards `listener` and `closed`, so that close() can't reach a listener the feed thread is
  // about to release.
  std::mutex m;
  audio_tap::Listener* listener = nullptr;  // while the feed thread holds it
  bool closed = false;
  async::Notify woken;

  void close() {
    {
      // A repeated close returns here, so the receiver is closed and the thread woken once at
      // most. Before the thread has registered its listener, only the flag is set and run_feed
      // acts on it.
      std::lock_guard lock(m);
      if (closed) return;
      closed = true;
      if (listener) listener->frames().close();
    }
    woken.notify_one();
  }
};

// Body of the feed thread. It owns the listener, a share of the recogniser and a share of the
// link, so it can finish after the records that started it are gone.
void run_feed(std::shared_ptr<FeedLink> link, audio_tap::Listener held,
              std::shared_ptr<Transcriber> transcriber, std::string local_voice) {
  pthread_setname_np(pthread_self(), "transcribe-feed");
  std::optional<audio_tap::Listener> listener(std::move(held));
  {
    std::lock_guard lock(link->m);
    link->listener = &*listener;
    // A close may have come before the pointer was set and found nothing to close. Both sides look
    // at the flag under the same mutex, so one of them closes the receiver.
    if (link->closed) listener->frames().close();
  }
  auto feed = [&](audio_tap::VoiceFrame frame) {
    const std::string* identity = frame.speaker.identity();
    transcriber->feed(identity ? *identity : local_voice, std::move(frame.samples));
  };
  for (;;) {
    // Waits for a frame or for the wake from close(), whichever comes first. Index 1 is the wake;
    // an empty frame means the channel itself has ended. Both lead to the drain below.
    auto next = async::block_on(async::select(listener->frames().recv(), link->woken.notified()));
    if (next.index() == 1) break;
    auto frame = std::get<0>(std::move(next));
    if (!frame) break;
    feed(std::move(*frame));
  }
  // Closed: the frames queued before the close still go in.
  while (auto frame = listener->frames().try_recv()) feed(std::move(*frame));
  {
    // Withdraws the pointer before the listener is destroyed, since a later close() would
    // otherwise use a dead object.
    std::lock_guard lock(link->m);
    link->listener = nullptr;
  }
  // Released outside the link's mutex: the release may take the state's lock, while close_feed
  // takes the link's mutex with the state's lock held. Holding both here in the opposite order
  // could deadlock.
  listener.reset();
  // Comes after the drain, so the recogniser gets every queued frame before it is told to finish.
  // It blocks this thread, and so a FeedThread::stop() that is joining it, until the recogniser's
  // own threads are gone.
  transcriber->stop();
  transcriber.reset();
  local_voice.clear();
}

// The feed thread as the records see it; the last record to go detaches a thread not joined.
class FeedThread {
 public:
  FeedThread(std::shared_ptr<FeedLink> link, std::thread thread)
      : link_(std::move(link)), thread_(std::move(thread)) {}
  // A std::thread destroyed while joinable ends the process, so a thread nobody joined is
  // detached. It has been told to close first and then ends by itself, without making the last
  // owner wait.
  ~FeedThread() {
    link_->close();
    std::lock_guard lock(m_);
    if (thread_.joinable()) thread_.detach();
  }
  // Leaves `m_` alone, so a close never waits behind a stop() that is busy joining.
  void close() { link_->close(); }
  void stop() {
    link_->close();
    // Held across the join: a second stop() waits here until the first has joined, then finds the
    // thread no longer joinable and returns. Both callers thus return only after the feed has
    // ended.
    std::lock_guard lock(m_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<FeedLink> link_;
  std::mutex m_;
  std::thread thread_;
};

}  // namespace

base::Result<Transcribing> Transcribing::try_start(std::optional<audio_tap::Listener>& listener,
                                                   std::shared_ptr<Transcriber>& transcriber,
                                                   std::string local_voice, uint64_t claim) {
  auto link = std::make_shared<FeedLink>();
  // Handed to the thread only once it runs, so a refused thread leaves them with the caller.
  struct Parts {
    std::optional<audio_tap::Listener> listener;
    std::shared_ptr<Transcriber> transcriber;
    std::string local_voice;
  };
  // Shared between the thread's closure and this function, so the catch block can still reach the
  // contents if the closure is destroyed without running.
  auto parts = std::make_shared<Parts>(
      Parts{std::move(listener), std::move(transcriber), std::move(local_voice)});
  std::thread thread;
  try {
    // A nonzero value is an errno to fail with in place of creating the thread. The exchange sets
    // it back to 0, so one setting refuses one start and the next goes ahead.
    if (int refused = internal::refused_feed_thread.exchange(0)) {
      throw std::system_error(std::make_error_code(static_cast<std::errc>(refused)));
    }
    thread = std::thread([link, parts] {
      run_feed(link, std::move(*parts->listener), std::move(parts->transcriber),
               std::move(parts->local_voice));
    });
  } catch (const std::system_error& e) {
    // Nothing has run yet, so both parts are still whole and go back through the reference
    // parameters. The caller can then release them in the order it needs.
    listener = std::move(parts->listener);
    transcriber = std::move(parts->transcriber);
    return base::Error(e.code().message()).context("transcription thread");
  }
  auto feed = std::make_shared<FeedThread>(std::move(link), std::move(thread));
  Transcribing out;
  out.claim = claim;
  // Both closures share one FeedThread. Copying the record copies only these shares, and its
  // destructor runs when the last closure is gone.
  out.close_feed = [feed] { feed->close(); };
  out.stop = [feed] { feed->stop(); };
  return out;
}

}  // namespace transcribe::on

// ---------------------------------------------------------------------------------------------
// Reading the room and the start status

RoomPeers::RoomPeers(const livekit::Room& room) {
  auto remotes = room.remote_participants();
  held_.reserve(remotes.size());
  for (const auto& [identity, participant] : remotes) {
    held_.push_back(Held{identity, participant->name(), participant->attributes()});
  }
  peers_.reserve(held_.size());
  // Each Peer points at attributes stored inside `held_`, so this loop may start only once `held_`
  // is complete; a later reallocation would leave the pointers dangling. That is also why the
  // class can't be copied.
  for (const auto& h : held_) peers_.push_back(Peer{h.identity, h.name, &h.attributes});
}

StartStatus start_status(const State& s) {
  if (!s.transcription_start) return start::Idle{};
  const uint64_t n = s.transcription_start->generation;
  // A stop counts only for the start it names. With start 4 pending and a stop recorded for start
  // 3, the result is Starting{4}; a stop for 4 gives StopRequested.
  if (s.transcription_stop && s.transcription_stop->start == n) {
    return start::StopRequested{s.transcription_stop->by, n};
  }
  return start::Starting{n};
}

Identities own_identities(const State& s) {
  return Identities(s.own_identities.begin(), s.own_identities.end());
}

uint64_t unix_ms(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  // A negative count would wrap when cast: -1 ms would become 18446744073709551615 and look like a
  // time in the far future.
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

// ---------------------------------------------------------------------------------------------
// Transcript messages and lines

async::Task<base::Result<void>> publish_transcript(std::shared_ptr<livekit::LocalParticipant> local,
                                                   std::string payload,
                                                   std::optional<std::string> to) {
  livekit::DataPacket packet;
  packet.payload.assign(payload.begin(), payload.end());
  packet.reliable = true;
  packet.topic = std::string(fenla_protocol::kTranscriptTopic);
  if (to) packet.destination_identities.push_back(std::move(*to));
  co_return co_await local->publish_data(std::move(packet));
}

async::Task<base::Result<void>> send_transcript(std::shared_ptr<livekit::LocalParticipant> local,
                                                std::optional<std::string> to,
                                                TranscriptMessage message) {
  std::string payload = fenla_protocol::write_message(message);
  co_return co_await publish_transcript(std::move(local), std::move(payload), std::move(to));
}

transcribe::OnLine line_callback(std::string identity, async::mpsc::Sender<TranscriptLine> queue,
                                 EventSender events) {
  // The closure owns a sending end of the queue, as does each copy of it. send_lines ends once the
  // last copy is gone, so the recogniser's hold on its callback decides how long the line sender
  // lives.
  return [identity = std::move(identity), queue = std::move(queue),
          events = std::move(events)](transcribe::Line said) {
    TranscriptLine line{said.id,          std::move(said.speaker),
                        unix_ms(said.at), std::move(said.text),
                        said.done,        identity};
    (void)queue.send(line);
    // Has to follow the queue's send, because it moves the line's contents away.
    events.send(event::TranscriptLine{identity, std::move(line), false});
  };
}

async::Task<void> send_lines(async::mpsc::Receiver<TranscriptLine> queue, StatePtr state,
                             std::shared_ptr<livekit::Room> room, uint64_t connection) {
  auto local = room->local_participant();
  for (;;) {
    std::optional<TranscriptLine> line = co_await queue.recv();
    if (!line) break;
    {
      auto lock = state->lock();
      State& s = state->get(lock);
      // After the call has changed, a late line is no longer stored, so it can't end up in the
      // next call's transcript. It is still sent to `room`, the one it was spoken in.
      if (s.connects == connection) (void)remember(s.lines, *line, false);
    }
    TranscriptMessage message = TranscriptMessage::Lines{{std::move(*line)}};
    std::optional<std::string> everyone;
    // Awaited before the next line is taken, so sends are made one at a time and in the order of
    // the queue.
    auto sent = co_await send_transcript(local, std::move(everyone), std::move(message));
    if (!sent.ok()) log().warn("sending a transcript line: {}", sent.error().to_string());
  }
}

// ---------------------------------------------------------------------------------------------
// Attributes

async::Task<base::Result<void>> tell_transcribing(std::shared_ptr<livekit::Room> room,
                                                  StatePtr state, std::string value) {
  async::Mutex attribute_lock;
  {
    auto lock = state->lock();
    // Taken out under the state's lock but awaited after it is released, since waiting for another
    // attribute change may take long. The guard then stays held until the room has answered.
    attribute_lock = state->get(lock).attribute_lock;
  }
  auto guard = co_await attribute_lock.lock();
  co_return co_await set_attribute(std::move(room), kTranscribingKey, std::move(value));
}

async::Task<void> tell_can_transcribe(std::shared_ptr<livekit::Room> room, StatePtr state) {
  // The value stored when the lock is held, not when the task began: the last change wins.
  auto value = [](const State& s) -> std::optional<std::string> {
    // No model is announced as an empty string, so withdrawing the ability goes through the same
    // path as offering it.
    return s.can_transcribe.value_or("");
  };
  co_await announce_attribute(std::move(room), std::move(state), kCanTranscribeKey,
                              std::move(value), "can-transcribe");
}

// ---------------------------------------------------------------------------------------------
// Starting

async::Task<StartOutcome> start_transcribing(transcribe::Request request, StatePtr state,
                                             tasks::Tasks tasks, EventSender events,
                                             std::shared_ptr<livekit::Room> room,
                                             uint64_t connection, uint64_t start) {
  // Starts with claim 0, which stays in the outcome when the start ends before a claim is chosen.
  StartOutcome out;
  const std::string identity = room->local_participant()->identity();

  // Who else transcribes: nobody for a start of our own, the asker under the claim it announced
  // for a hand-over.
  Identities own;
  transcribe::Start starter;
  {
    auto lock = state->lock();
    own = own_identities(state->get(lock));
    starter = state->get(lock).start_transcriber;
  }
  std::optional<Claim> expected;
  {
    // A refusal here costs nothing to undo: neither the line sender nor the recogniser exists yet.
    // The copy of the room is dropped before the slow load and taken afresh afterwards.
    RoomPeers peers(*room);
    if (request.handover) {
      auto asker = handover_claim(peers.view(), request.handover->asker, request.handover->claim);
      if (!asker.ok()) {
        out.result = std::move(asker).error();
        co_return out;
      }
      // Kept for the check after loading, which compares the room with this claim. For a start of
      // our own it stays empty.
      expected = std::move(*asker);
    } else {
      auto nobody = nobody_transcribes(peers.view(), own);
      if (!nobody.ok()) {
        out.result = std::move(nobody).error();
        co_return out;
      }
    }
  }

  const std::filesystem::path dir(request.models_dir);
  transcribe::Config config;
  config.model = (dir / request.model_file).string();
  config.vad = (dir / transcribe::kVadModelFile).string();
  config.language = request.language;

  // The line sender lives as long as the recogniser holds the queue; closing the call waits for
  // it, so the last lines still go out.
  auto [queue_tx, queue_rx] = async::mpsc::unbounded<TranscriptLine>();
  // Spawned before the recogniser is loaded, so a receiver is already waiting when the first line
  // comes.
  auto sender = tasks.spawn(send_lines(std::move(queue_rx), state, room, connection));
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    if (s.connects == connection) {
      // Drops the senders that have already finished, so repeated restarts within one call don't
      // pile up handles.
      std::erase_if(s.transcription_waits,
                    [](SharedDone& d) { return async::poll_once(d).has_value(); });
      s.transcription_waits.emplace_back(std::move(sender));
    }
  }

  std::shared_ptr<transcribe::Transcriber> transcriber;
  {
    // Takes the only sending end with it. When a load fails and the callback is released, the
    // queue ends and the line sender spawned above finishes without further cleanup.
    auto on_line = line_callback(identity, std::move(queue_tx), events);
    auto load =
        [starter, config,
         on_line = std::move(on_line)]() -> base::Result<std::shared_ptr<transcribe::Transcriber>> {
      if (!starter) return base::Error("speech to text isn't available in this build");
      auto started = starter(config, on_line);
      if (!started.ok()) return std::move(started).error();
      return std::shared_ptr<transcribe::Transcriber>(std::move(*started));
    };
    auto rt = async::Handle::current();
    if (!rt) {
      out.result = base::Error("speech to text needs the engine's runtime");
      co_return out;
    }
    auto job = rt->spawn_blocking(std::move(load));
    auto loaded = co_await std::move(job);
    // Two layers can fail: this one is the pool job itself, the next is the error the starter
    // returned.
    if (!loaded.ok()) {
      out.result = std::move(loaded).error();
      co_return out;
    }
    if (!loaded->ok()) {
      out.result = std::move(*loaded).error();
      co_return out;
    }
    transcriber = std::move(**loaded);
  }

  // The last check before claiming: the start still stands, and the room is as expected.
  base::Result<void> may = base::ok();
  {
    auto lock = state->lock();
    const State& s = state->get(lock);
    may = may_start_status(s.connects, start_status(s), connection, start);
    // Read again because the load may have taken long enough for the set to change.
    own = own_identities(s);
  }
  // Taken from the same copy of the room as the check, and left empty when the start is already
  // refused, as no claim is chosen then.
  std::optional<Claim> newest;
  if (may.ok()) {
    RoomPeers peers(*room);
    may = may_start_in_room(peers.view(), own, expected);
    newest = newest_claim(peers.view(), own);
  }
  if (!may.ok()) {
    co_await stop_on_pool(std::move(transcriber));
    out.result = std::move(may);
    co_return out;
  }

  const uint64_t now = wall_ms();
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    out.claim = choose_claim(now, request.again, s.own_claim, newest);
    // A call left in the meantime must not leave its claim behind for the next one. The start
    // carries on with out.claim, and the check before going live turns it away.
    if (s.connects == connection) s.own_claim = out.claim;
  }
  // Published before any audio is fed, so the others can see who transcribes before the first line
  // arrives.
  auto published = co_await tell_transcribing(room, state, transcribing_value(identity, out.claim));
  if (!published.ok()) {
    co_await stop_on_pool(std::move(transcriber));
    base::Error error = std::move(published).error();
    error.context("couldn't let the others know, so nothing is transcribed");
    out.result = std::move(error);
    co_return out;
  }

  // Going live under the lock in one step, so a stop finds either nothing or the whole feed.
  base::Result<void> live = base::ok();
  std::optional<audio_tap::Listener> refused;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // Publishing was awaited, so the user may have left or a stop may have arrived since the last
    // check. Both checks and the storing of the record share one lock, which leaves no gap for a
    // stop to fall into.
    live = may_start_status(s.connects, start_status(s), connection, start);
    if (live.ok()) {
      // The listener gets only a weak pointer, so the feed thread that holds it doesn't keep the
      // state alive.
      refused.emplace(listen_to(s, tasks, std::weak_ptr<SharedState>(state)));
      auto started =
          transcribe::on::Transcribing::try_start(refused, transcriber, identity, out.claim);
      if (started.ok()) {
        // An older one would only be closed and left to finish on its own.
        auto older = std::move(s.transcribing);
        s.transcribing = std::move(*started);
      } else {
        live = std::move(started).error();
      }
    }
  }
  // A listener the feed never took goes now that the lock is let go: its release may take it.
  refused.reset();
  // The recogniser is still held here in both cases: a refused status never handed it over, and a
  // refused thread gave it back. The attribute was already published, so it is cleared as well.
  if (!live.ok()) {
    std::string cleared;
    auto r = co_await tell_transcribing(room, state, std::move(cleared));
    if (!r.ok()) log().warn("transcribing attribute: {}", r.error().to_string());
    co_await stop_on_pool(std::move(transcriber));
    out.result = std::move(live);
  }
  co_return out;
}

async::Task<void> settle_transcriber(transcribe::Request request, StatePtr state,
                                     tasks::Tasks tasks, EventSender events,
                                     std::shared_ptr<livekit::Room> room, uint64_t connection,
                                     uint64_t start) {
  StartOutcome outcome = co_await start_transcribing(std::move(request), state, tasks, events, room,
                                                     connection, start);
  const bool started = outcome.result.ok();
  uint64_t current;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // Compared by number, because a newer start's status must survive the late end of an older
    // one. Clearing comes before the events below, so an interface that answers a failure with a
    // new start isn't told it is already transcribing.
    if (s.transcription_start && s.transcription_start->generation == start) {
      s.transcription_start.reset();
    }
    if (s.transcription_stop && s.transcription_stop->start == start) s.transcription_stop.reset();
    current = s.connects;
  }
  if (current != connection) {
    if (!started) {
      log().info("a transcript start for a call you left: {}", outcome.result.error().to_string());
    }
    co_return;
  }
  if (started) {
    events.send(event::TranscriptionStarted{outcome.claim});
  } else if (const auto* stopped = outcome.result.error().as<StoppedStarting>()) {
    // The claim is 0 if the stop was noticed at the check after loading, and the chosen one if it
    // was noticed just before going live. The start's number tells the interface which attempt
    // ended.
    events.send(event::TranscriptionStopped{stopped->peer, outcome.claim, false, start});
    co_return;
  } else {
    events.send(event::TranscriptionFailed{outcome.result.error().to_string()});
    co_return;
  }

  // Another Mac may have gone live at the same moment, too late for either check to see it: the
  // weaker claim gives way, as the attribute reaction would.
  Claim mine;
  Identities own;
  {
    auto lock = state->lock();
    const State& s = state->get(lock);
    // A stop or a new call may have come first; then there is nothing left to give way.
    if (s.room != room || !s.transcribing) co_return;
    mine.number = s.transcribing->claim;
    own = own_identities(s);
  }
  mine.identity = room->local_participant()->identity();
  std::optional<Claim> newest;
  {
    RoomPeers peers(*room);
    newest = newest_claim(peers.view(), own);
  }
  if (!newest || !outranks(*newest, mine)) co_return;
  log().info("their Mac started at the same time and carries on identity={}", newest->identity);
  std::optional<std::string> peer = newest->identity;
  // Uses the hand-over path, so the winner is remembered in `handed_to` and a later stop by this
  // Mac's user can still be passed on to it.
  co_await stop_transcribing_for(std::move(peer), state, events, true);
}

// ---------------------------------------------------------------------------------------------
// Stopping

std::vector<std::string> stop_passes_on(State& s, std::optional<std::string_view> leave_out) {
  std::vector<std::string> out = std::move(s.takeover_asks);
  s.takeover_asks.clear();
  auto handed = std::move(s.handed_to);
  // Cleared even when the hand-over is too old to count. A moved-from optional still holds a
  // value, so the move alone would not empty it.
  s.handed_to.reset();
  if (handed && within_grace(handed->second) &&
      std::find(out.begin(), out.end(), handed->first) == out.end()) {
    out.push_back(std::move(handed->first));
  }
  // Example: asked A and B, and handed over to A within the grace time. A isn't added twice, so
  // the list is A, B; if A is the one to leave out, only B is told.
  if (leave_out) std::erase(out, *leave_out);
  return out;
}

async::Task<void> stop_transcribing_for(std::optional<std::string> peer, StatePtr state,
                                        EventSender events, bool handover) {
  std::optional<transcribe::on::Transcribing> live;
  std::shared_ptr<livekit::Room> room;
  std::vector<std::string> pass_on;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // Taking the record under the lock makes one caller its owner. A second stop finds none and
    // returns before the attribute and event steps.
    live = std::move(s.transcribing);
    // A moved-from optional still counts as set, so without this the state would go on claiming to
    // transcribe.
    s.transcribing.reset();
    // No voice reaches it from now on.
    if (live && live->close_feed) live->close_feed();
    if (handover) {
      if (peer) s.handed_to = std::make_pair(*peer, async::clock::now());
    } else {
      if (!live) {
        const StartStatus status = start_status(s);
        // Only a start without a stop yet gets one, so the first asker stays on record.
        // start_transcribing finds the request at its next status check and ends with
        // StoppedStarting.
        if (const auto* starting = std::get_if<start::Starting>(&status)) {
          s.transcription_stop = transcribe::StopRequest{peer, starting->number};
        }
      }
      std::optional<std::string_view> leave_out;
      // A view into `peer`, which stays in place until the final event.
      if (peer) leave_out = *peer;
      pass_on = stop_passes_on(s, leave_out);
    }
    room = s.room;
  }
  // Comes before the check for a live record: the others are told even if this Mac had nothing
  // running.
  if (room && !pass_on.empty()) (void)tasks::spawn(pass_on_stop(std::move(pass_on), room));
  if (!live) co_return;

  if (room) {
    std::string cleared;
    auto r = co_await tell_transcribing(room, state, std::move(cleared));
    if (!r.ok()) log().warn("transcribing attribute: {}", r.error().to_string());
  }
  if (live->stop) {
    if (auto rt = async::Handle::current()) {
      auto job = rt->spawn_blocking(live->stop);
      (void)co_await std::move(job);
    } else {
      live->stop();
    }
  }
  bool took_over = false;
  if (handover && room && peer) {
    // Looked up after the feed has ended. It is true only if the peer is still in the room and its
    // attributes say it transcribes, so a hand-over that went wrong is reported as a plain stop.
    auto remote = room->remote_participant(*peer);
    took_over = remote && transcribes(remote->attributes());
  }
  // Sent last: the recogniser has finished its queued work by now, so its remaining lines reach
  // the interface before the stop does.
  events.send(event::TranscriptionStopped{std::move(peer), live->claim, took_over});
}

async::Task<void> pass_on_stop(std::vector<std::string> to, std::shared_ptr<livekit::Room> room) {
  auto local = room->local_participant();
  for (auto& identity : to) {
    log().info("the transcript stopped: so does its handover identity={}", identity);
    std::optional<std::string> one = identity;
    TranscriptMessage stop = TranscriptMessage::Stop{};
    // One failed send is logged and the loop goes on, so an unreachable participant doesn't keep
    // the rest from being told.
    auto r = co_await send_transcript(local, std::move(one), std::move(stop));
    if (!r.ok()) log().warn("passing on Stop: {}", r.error().to_string());
  }
}

// ---------------------------------------------------------------------------------------------
// The engine's operations

void Engine::start_transcribing(transcribe::Request request) {
  std::shared_ptr<livekit::Room> room;
  uint64_t connection;
  uint64_t start;
  {
    auto lock = state_->lock();
    State& s = state_->get(lock);
    if (!s.room) {
      // Unlocked before the event is sent, so the state's lock isn't held while the event channel
      // is at work.
      lock.unlock();
      events_.send(event::TranscriptionFailed{"not in a call"});
      return;
    }
    if (s.transcribing || s.transcription_start) {
      lock.unlock();
      events_.send(event::TranscriptionFailed{"you're already transcribing"});
      return;
    }
    // Recorded under the same lock as the check above, so of two quick requests the second is
    // refused. The number ties later stops and cleanup to this start.
    start = ++s.transcription_generation;
    s.transcription_start = TranscriptionStart{start};
    s.transcription_stop.reset();
    // Asks and hand-overs from an earlier transcription end here; otherwise stopping the new one
    // would also stop those participants.
    s.takeover_asks.clear();
    s.handed_to.reset();
    connection = s.connects;
    room = s.room;
  }
  (void)tasks_.spawn(settle_transcriber(std::move(request), state_, tasks_, events_,
                                        std::move(room), connection, start));
}

void Engine::stop_transcribing() {
  (void)tasks_.spawn(stop_transcribing_for(std::nullopt, state_, events_, false));
}

void Engine::ask_to_transcribe(std::string identity, bool handover) {
  std::optional<uint64_t> claim;
  {
    auto lock = state_->lock();
    State& s = state_->get(lock);
    if (handover && s.transcribing) {
      // Noted before the message goes out, so a stop that comes right after the ask is already
      // passed on. Asking the same participant twice keeps one entry.
      auto& asked = s.takeover_asks;
      if (std::find(asked.begin(), asked.end(), identity) == asked.end()) asked.push_back(identity);
      claim = s.transcribing->claim;
    }
  }
  // Called after the block above because it takes the state's lock itself.
  send_transcript_message(std::move(identity), TranscriptMessage::Ask{handover, claim});
}

void Engine::set_can_transcribe(std::optional<std::string> model) {
  std::shared_ptr<livekit::Room> room;
  {
    auto lock = state_->lock();
    State& s = state_->get(lock);
    // An unchanged value is not announced again.
    if (s.can_transcribe == model) return;
    s.can_transcribe = std::move(model);
    // Without a call the next connection announces it.
    room = s.room;
  }
  // The task reads the value when its turn comes. If the model changes from A to B quickly, the
  // first task may already announce B, and the second repeats it.
  if (room) (void)tasks_.spawn(tell_can_transcribe(std::move(room), state_));
}

namespace {
async::Task<void> send_to_one(std::shared_ptr<livekit::Room> room, std::string identity,
                              TranscriptMessage message) {
  std::optional<std::string> to = identity;
  auto r = co_await send_transcript(room->local_participant(), std::move(to), std::move(message));
  if (!r.ok()) log().warn("transcript message {}: {}", identity, r.error().to_string());
}
}  // namespace

void Engine::send_transcript_message(std::string identity, TranscriptMessage message) {
  std::shared_ptr<livekit::Room> room;
  {
    auto lock = state_->lock();
    room = state_->get(lock).room;
  }
  // Outside a call the message is dropped without an event.
  if (!room) return;
  (void)tasks_.spawn(send_to_one(std::move(room), std::move(identity), std::move(message)));
}

}  // namespace fenla_core
