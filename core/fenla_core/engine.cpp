/*
 * Runs a call from joining to leaving: an engine owns a two-worker runtime, a task registry and a
 * shared state behind one lock, and reports to the interface through an event channel. Connecting
 * takes a number from a counter in that state, joins the room, publishes the microphone as a
 * separate task and then stays in the event loop until the room ends or the number is out of date.
 * Code that has waited for something takes the lock again and compares the number or the room
 * before it touches the state, since the user may have left meanwhile. Leaving moves the call's
 * parts out of the state under the lock and closes them in a background task. Destroying the
 * engine leaves first, then hands the runtime to a thread that waits a bounded time for those
 * tasks.
 */
#include "fenla_core/engine.h"

// Unused here since the heap is trimmed in base, but GCC 12 crashes compiling this file's unity
// group without it.
#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "apple/av_foundation.h"
#include "base/code_pages.h"
#include "base/frame_memory.h"
#include "base/json.h"
#include "fenla_core/call_transcript.h"
#include "fenla_core/camera.h"
#include "fenla_core/denoise.h"
#include "fenla_core/internal/call.h"
#include "fenla_core/internal/log.h"
#include "fenla_core/permissions.h"
#include "fenla_core/poke.h"
#include "fenla_core/screen.h"
#include "fenla_core/transcribe_ops.h"
#include "fenla_rtc/capture_processor.h"

namespace fenla_core {

using namespace std::chrono_literals;

namespace {

// Polls a pollable by reference, so a long-lived one can take part in a select.
template <async::Pollable P>
struct Ref {
  // Not owned: the pointee must outlive the select. When the other branch wins, just this wrapper
  // is dropped, so the task behind it keeps its progress for the next round.
  P* p;
  std::optional<async::PollOutput<P>> poll(async::Context& cx) { return p->poll(cx); }
};

// Whether a shared completion has completed, polled once without waiting.
bool completed(SharedDone& done) { return async::poll_once(done).has_value(); }

// A null participant gives an empty string, so the log lines and the list of active speakers need
// no check of their own; a null speaker shows up there as an empty identity.
std::string identity_of(const std::shared_ptr<livekit::Participant>& p) {
  return p ? p->identity() : std::string();
}

base::Error channel_closed() { return base::Error("the event channel is closed"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The handle

base::Result<std::pair<std::unique_ptr<Engine>, EventReceiver>> Engine::create() {
  // Which code is mapped before the call, so that what the call maps is handed back when it
  // ends (half a millisecond).
  base::remember_code_pages();
  // A failed build returns here, before any state or channel exists. The registry needs the
  // runtime's handle, so the runtime comes first.
  auto rt = TRY(async::Runtime::build({.name = "fenla-engine", .workers = 2}));
  tasks::Tasks registry(rt->handle());
  auto state = std::make_shared<SharedState>();
  {
    auto held = state->lock();
    state->get(held).start_transcriber = transcribe::speech_to_text();
  }
  // Sending is a plain call that is not awaited, which lets set_mic_enabled() and
  // publish_microphone() send while they hold the state lock.
  auto [tx, rx] = async::mpsc::unbounded<Event>();
  std::unique_ptr<Engine> engine(
      new Engine(std::move(rt), std::move(registry), std::move(state), std::move(tx)));
  return std::make_pair(std::move(engine), std::move(rx));
}

Engine::Engine(std::unique_ptr<async::Runtime> rt, tasks::Tasks tasks, StatePtr state,
               EventSender tx)
    : runtime_(std::move(rt)),
      tasks_(std::move(tasks)),
      state_(std::move(state)),
      events_(std::move(tx)) {}

// The destructor moves the runtime out, and after that this ends the process. disconnect() calls
// it at its start, so it has to run before that move.
async::Handle Engine::runtime() const {
  if (!runtime_) {
    log().error("engine runtime initialized");
    std::terminate();
  }
  return runtime_->handle();
}

// Copies the list of unfinished teardowns at the time of the call, not of the await: a
// disconnect() made between the two is not waited for. The lambda takes the list as a parameter
// because parameters are kept in the coroutine's frame, while captures would die with the lambda
// temporary.
async::Task<void> Engine::closed() const {
  std::vector<SharedDone> pending;
  {
    auto lock = state_->lock();
    pending = state_->get(lock).teardowns;
  }
  return [](std::vector<SharedDone> pending) -> async::Task<void> {
    co_await async::join_all(std::move(pending));
  }(std::move(pending));
}

// connect() adds an identity for each connection that became current, and forget_call() leaves the
// set alone, so identities from earlier connections of this engine still count as the user's own.
bool Engine::was_me(const std::string& identity) const {
  auto lock = state_->lock();
  return state_->get(lock).own_identities.count(identity) > 0;
}

namespace {

// Everything the "fenla-close" thread needs; dropped unrun, it cancels and stops at once.
struct TeardownBundle {
  // Non-null marks a bundle that nobody has run. Moving the bundle, or close_call() taking the
  // runtime out, leaves null behind and turns the destructor into a no-op.
  std::unique_ptr<async::Runtime> runtime;
  tasks::Tasks tasks;
  std::optional<async::Task<void>> closed;
  // Leaving gets 3 s from the moment the engine is dropped, however late the thread starts.
  async::Instant leave_by;

  TeardownBundle(std::unique_ptr<async::Runtime> rt, tasks::Tasks t, async::Task<void> c)
      : runtime(std::move(rt)),
        tasks(std::move(t)),
        closed(std::move(c)),
        leave_by(async::clock::now() + 3s) {}
  TeardownBundle(TeardownBundle&&) = default;
  ~TeardownBundle() {
    // Reached with a runtime when the thread could not be started: nobody is left to wait for the
    // tasks, so they are cancelled and the runtime is shut down with a zero timeout.
    if (!runtime) return;
    tasks.cancel();
    runtime->shutdown_timeout(async::Duration::zero());
  }
};

// Calls close on threads of their own, which nobody joins: the process waits for them when it
// exits (a bounded wait), so that no library's exit handler runs under a call still closing
// (OpenSSL's frees the locks its DTLS sessions take).
struct Teardowns {
  std::mutex m;
  std::condition_variable done;
  // Guarded by m. It goes up before the thread is created and comes down when that thread has
  // finished or failed to start.
  int running = 0;
};

Teardowns& teardowns() {
  static auto* t = new Teardowns();  // never destroyed: a teardown may end during exit
  return *t;
}

// Returns at once when nothing is closing. Otherwise 5 s covers the 3 s for leaving and the 1 s
// for the runtime's shutdown, with about a second left for draining the tasks; after that the exit
// goes on regardless.
void wait_for_teardowns() {
  Teardowns& t = teardowns();
  std::unique_lock lock(t.m);
  t.done.wait_for(lock, 5s, [&] { return t.running == 0; });
}

void teardown_begins() {
  // Registered at the first engine's end, after its call started OpenSSL: exit handlers run in
  // the reverse order, so this one runs before OpenSSL's.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(wait_for_teardowns); });
  std::lock_guard lock(teardowns().m);
  // Counted on the thread that destroys the engine, before the closing thread exists. If the new
  // thread counted itself, an exit in between would see zero and not wait.
  ++teardowns().running;
}

void teardown_ends() {
  Teardowns& t = teardowns();
  {
    std::lock_guard lock(t.m);
    --t.running;
  }
  // Notifying after the unlock spares the woken thread a wait for the mutex, and the object still
  // exists then because it is leaked on purpose.
  t.done.notify_all();
}

// Runs on the closing thread and drives the runtime from there: wait for the teardowns, cancel
// what remains, let it drain, shut the runtime down, and then return memory. Taking the runtime
// out of the bundle disarms the bundle's destructor.
void close_call(TeardownBundle bundle) {
  pthread_setname_np(pthread_self(), "fenla-close");
  auto rt = std::move(bundle.runtime);
  auto body = [](async::Task<void> closed, tasks::Tasks tasks,
                 async::Instant leave_by) -> async::Task<void> {
    // The limit is a point in time, not a length: if this thread starts 1 s after the engine was
    // dropped, 2 s remain for leaving.
    async::Timeout<async::Task<void>> leaving(std::move(closed), leave_by);
    auto left = co_await std::move(leaving);
    if (!left) log().warn("leaving the room timed out");
    // Must come after the wait above. The tasks that close the call are in the same registry, so
    // an earlier cancel would cut off the leaving itself.
    tasks.cancel();
    co_await tasks.wait_drained();
  };
  (void)rt->block_on(body(std::move(*bundle.closed), bundle.tasks, bundle.leave_by));
  rt->shutdown_timeout(1s);
  rt.reset();
  // The call's threads have ended, and the memory of their video frames, codec and packet
  // buffers stays with the allocator's arenas unless handed back: the process would keep tens
  // of megabytes after each call. Frame memory kept for the next frame goes back too.
  base::hand_back_frame_memory();
  base::hand_back_heap_memory();
}

void run_teardown(TeardownBundle bundle) {
  // close_call() has released the runtime and the tasks it was given by the time it returns. The
  // count falls after that, because a process waiting in its exit handler may go on as soon as it
  // reaches zero.
  close_call(std::move(bundle));
  teardown_ends();
}

}  // namespace

// The order matters: disconnect() needs the runtime and adds this call's teardown to the list,
// closed() then copies the list with that entry in it, and the bundle takes the runtime last. The
// destructor itself does not wait for the call to close.
Engine::~Engine() {
  disconnect();
  auto closed_future = closed();
  TeardownBundle bundle(std::move(runtime_), tasks_, std::move(closed_future));
  teardown_begins();
  try {
    std::thread(run_teardown, std::move(bundle)).detach();
  } catch (const std::system_error& e) {
    // No thread will lower the count raised above, so it is lowered here; otherwise the exit
    // handler would wait its full 5 s for nothing. The unrun bundle cancels the tasks when it is
    // destroyed.
    teardown_ends();
    log().warn("could not start call teardown thread: {}", e.what());
  }
}

async::Task<base::Result<base::json::Value>> Engine::join_at(
    http::Server server, std::string room, std::optional<std::string> token) const {
  // The task gets its own copy of the event sender and does not refer to the engine, so it can be
  // awaited after the engine has gone. The microphone question comes before the server is asked,
  // and the prompt event is sent just when the system has no answer stored yet.
  return [](http::Server server, std::string room, std::optional<std::string> token,
            EventSender events) -> async::Task<base::Result<base::json::Value>> {
    if (!no_mic() &&
        apple::AVCaptureDevice::authorizationStatusForMediaType(apple::AVMediaTypeAudio) ==
            apple::AVAuthorizationStatusNotDetermined) {
      (void)events.send(event::PermissionPrompt{0});
      const bool allowed = co_await permissions::request_access(permissions::Device::Microphone);
      (void)allowed;  // the call itself says what a refusal means
    }
    auto answer = co_await http::join_at(std::move(server), std::move(room), std::move(token));
    co_return answer;
  }(std::move(server), std::move(room), std::move(token), events_);
}

void Engine::connect(JoinInfo info) {
  uint64_t generation;
  {
    auto lock = state_->lock();
    // Each attempt gets a number of its own. If the counter stood at 4, this attempt is 5; when
    // the user leaves before the room is joined, forget_call() moves the counter to 6, and the
    // attempt finds that 5 is out of date and closes its room.
    generation = ++state_->get(lock).connects;
  }
  auto wrapper = [](JoinInfo info, StatePtr state, EventSender events,
                    uint64_t generation) -> async::Task<void> {
    // Returns when the call is over, not when it is connected. A connection that was overtaken
    // returns success, so it produces no failure event.
    auto r = co_await fenla_core::connect(std::move(info), std::move(state), events, generation);
    if (!r.ok()) {
      events.send(event::ConnectFailed{"connect failed: " + r.error().to_string(),
                                       transient(r.error())});
    }
  };
  (void)tasks_.spawn(wrapper(std::move(info), state_, events_, generation));
}

// False without a room, so also while the first connection is still being made.
bool Engine::reconnecting() const {
  auto lock = state_->lock();
  const auto& room = state_->get(lock).room;
  return room && room->connection_state() == livekit::ConnectionState::Reconnecting;
}

// ---------------------------------------------------------------------------------------------
// Connecting

bool no_mic() {
  // The variable's presence counts, not its value: FENLA_NO_MIC=0 switches the microphone off as
  // well. connect() then acquires no audio device, so there is no playback either.
  return std::getenv("FENLA_NO_MIC") != nullptr || std::getenv("LARKMOOT_NO_MIC") != nullptr;
}

// Decides whether trying again could help; the answer travels with ConnectFailed. A room error is
// judged first, then a signalling error: among client errors, status 408 or 429 gives true and 404
// gives false.
bool transient(const base::Error& error) {
  // The platform audio device and its processing fail the same way on a second try.
  if (const auto* room = error.as<livekit::RoomError>())
    return room->kind != livekit::RoomError::Kind::Device;
  const auto* signal = error.as<livekit::SignalError>();
  // An error of neither kind, such as the closed event channel, counts as permanent.
  if (!signal) return false;
  using K = livekit::SignalError::Kind;
  switch (signal->kind) {
    case K::InvalidUrl:
    case K::InvalidToken:
    case K::NoTransport:
    case K::LeaveReconnecting:
      return false;
    case K::Client:
      return signal->status == 408 || signal->status == 429;
    default:
      return true;
  }
}

namespace {
async::Task<void> call_loop(std::shared_ptr<livekit::Room> room,
                            async::mpsc::Receiver<livekit::RoomEvent> rx, StatePtr state,
                            EventSender events, uint64_t generation);

}  // namespace

// Makes one connection and stays in it until the call ends. An error is returned for failures up
// to the start of the event loop; being overtaken, and the end of the call itself, return success.
async::Task<base::Result<void>> connect(JoinInfo info, StatePtr state, EventSender events,
                                        uint64_t generation) {
  const bool use_mic = !no_mic();
  bool mic_allowed = false;
  if (use_mic) {
    if (apple::AVCaptureDevice::authorizationStatusForMediaType(apple::AVMediaTypeAudio) ==
        apple::AVAuthorizationStatusNotDetermined) {
      if (!events.send(event::PermissionPrompt{0})) co_return channel_closed();
    }
    // Asked whatever the status was, because the answer decides below whether a microphone track
    // is published. The prompt event above belongs to the undetermined case alone.
    mic_allowed = co_await permissions::request_access(permissions::Device::Microphone);
  }
  // A refusal does not stop the join: the user is told and takes part as a listener. The audio
  // device is still acquired below, since playback needs it.
  if (use_mic && !mic_allowed) {
    std::string where = "System Settings → Privacy & Security → Microphone";
    if (!events.send(event::Problem{"microphone access is off, so others can't hear you. Allow it in " +
                                    where + ", then rejoin"})) {
      co_return channel_closed();
    }
  }

  // Noise suppression is set up alongside the join; the microphone waits for it, since the
  // device switches only act on tracks created afterwards.
  std::optional<async::JoinHandle<denoise::Mode>> noise_suppression;
  if (mic_allowed) {
    // Without a current runtime the handle stays empty, and publish_microphone() then goes ahead
    // without waiting for the setup.
    if (auto rt = async::Handle::current()) {
      noise_suppression.emplace(rt->spawn_blocking([] { return denoise::prepare(); }));
    }
  }

  std::shared_ptr<livekit::PlatformAudio> device;
  if (!use_mic) {
    log().warn("FENLA_NO_MIC set: no microphone, no speaker");
  } else {
    auto acquired = livekit::PlatformAudio::acquire();
    if (!acquired.ok()) co_return std::move(acquired).error().context("audio device");
    device = std::move(acquired).value();
    auto configured = device->set_audio_processing({.echo_cancellation = true,
                                                    .auto_gain_control = true,
                                                    .noise_suppression = true,
                                                    .prefer_platform_processing = true});
    if (!configured.ok()) co_return std::move(configured).error();
    // Every captured block passes the bridge's capture processor (noise suppression, gain, tap).
    livekit::set_capture_hook(&fenla_rtc::capture_hook, nullptr);
  }

  livekit::RoomOptions options;
  options.auto_subscribe = true;
  options.adaptive_stream = false;
  options.dynacast = true;
  options.playout_device = device;
  auto connected = co_await livekit::Room::connect(info.url, info.token, options);
  if (!connected.ok()) co_return std::move(connected).error();
  auto [room, rx] = std::move(connected).value();
  const std::string identity = room->local_participant()->identity();
  log().info("connected room={} identity={}", room->name(), identity);

  bool current = false;
  bool connected_before = false;
  std::optional<std::string> can_transcribe;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // The join was awaited without the lock, so the user may have left or connected again. The
    // room is stored just for the attempt whose number is still the counter's value; any other
    // writes nothing to the state and closes its room below, outside the lock.
    if (s.connects == generation) {
      current = true;
      s.room = room;
      if (s.traffic) s.traffic->new_connection(room->sid());
      s.platform_audio = device;
      s.poke_key = info.poke_key;
      s.own_identities.insert(identity);
      can_transcribe = s.can_transcribe;
      // Read before it is set, so the first connection sees false and later ones see true. That
      // choice decides below whether attributes are passed with a snapshot.
      connected_before = s.connected_before;
      s.connected_before = true;
    }
  }
  if (!current) {
    log().info("a connection overtaken by another: closing it room={}", room->name());
    (void)co_await room->close();
    co_return base::ok();
  }
  // The new connection carries the can-transcribe attribute again.
  if (can_transcribe && !can_transcribe->empty()) {
    (void)tasks::spawn(tell_can_transcribe(room, state));
  }

  // The room's own events stay in rx until call_loop() reads them. The interface therefore gets
  // Connected first, then each participant already present with their attributes, and then what
  // has changed since.
  auto remotes = room->remote_participants();
  std::vector<std::string> present;
  for (const auto& [id, p] : remotes) present.push_back(id);
  if (!events.send(event::Connected{room->name(), identity, present})) co_return channel_closed();
  for (const auto& [id, p] : remotes) {
    if (!events.send(event::ParticipantJoined{id, p->name()})) co_return channel_closed();
    auto attrs = p->attributes();
    std::optional<Attributes> snapshot;
    // On a later connection the snapshot takes the place where call_loop() passes the changed
    // attributes. On the first one the argument is null, the same as for a participant who has
    // just arrived.
    if (connected_before) snapshot = attribute_snapshot(attrs);
    for (auto& e : attribute_events(id, attrs, snapshot ? &*snapshot : nullptr)) {
      if (!events.send(std::move(e))) co_return channel_closed();
    }
  }
  // Started as a task because publishing waits for the noise suppression to load, while the room's
  // events should be handled in the meantime.
  if (device && mic_allowed) {
    (void)tasks::spawn(
        publish_microphone(room, state, events, device, std::move(noise_suppression)));
  }
  device.reset();
  co_await call_loop(std::move(room), std::move(rx), std::move(state), std::move(events),
                     generation);
  co_return base::ok();
}

// ---------------------------------------------------------------------------------------------
// Traffic samples of the call's room

namespace {

traffic::Stats stats_of(const std::vector<livekit::RtcStats>& in) {
  traffic::Stats out;
  for (const auto& e : in) {
    out.push_back({e.type, e.id, e.local_certificate_id, e.bytes_sent, e.bytes_received});
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The room as the meter reads it

traffic::RoomState RoomStats::state() const {
  switch (room_->connection_state()) {
    case livekit::ConnectionState::Connected: return traffic::RoomState::Connected;
    case livekit::ConnectionState::Reconnecting: return traffic::RoomState::Reconnecting;
    case livekit::ConnectionState::Disconnected: return traffic::RoomState::Disconnected;
  }
  // Covers a value outside the three named ones and treats it as disconnected.
  return traffic::RoomState::Disconnected;
}

std::optional<std::string> RoomStats::sid() const { return room_->sid(); }

bool RoomStats::has_subscriber() const { return room_->has_subscriber(); }

async::Task<base::Result<traffic::Stats>> RoomStats::publisher_stats() {
  // Reads the room's full statistics and keeps the publisher half; subscriber_stats() does the
  // same for its half, so the two halves come from separate reads.
  auto r = co_await room_->get_stats();
  if (!r.ok()) co_return std::move(r).error();
  co_return stats_of(r->publisher_stats);
}

async::Task<base::Result<traffic::Stats>> RoomStats::subscriber_stats() {
  auto r = co_await room_->get_stats();
  if (!r.ok()) co_return std::move(r).error();
  co_return stats_of(r->subscriber_stats);
}

namespace {

// One sample applied to the meter, when the connection is still `generation` (or, without one,
// whatever the current connection is: the last sample of a call already left).
async::Task<bool> collect_sample(std::shared_ptr<livekit::Room> room, StatePtr state,
                                 std::optional<uint64_t> generation, async::Duration limit) {
  auto apply = [state, generation](const std::optional<std::string>& sid,
                                   const traffic::Stats& publisher,
                                   const traffic::Stats& subscriber) {
    // The sample took time, so the connection is checked again here, at the moment of writing. A
    // sample begun for connection 5 is dropped if the counter has reached 6; without a number it
    // is applied as long as there is a meter.
    auto lock = state->lock();
    State& s = state->get(lock);
    if ((generation && s.connects != *generation) || !s.traffic) return;
    s.traffic->observe(sid, publisher, subscriber);
  };
  co_return co_await traffic::collect(std::make_shared<RoomStats>(std::move(room)), limit,
                                      std::move(apply));
}

// The caller holds the state lock. Just a missing room id is filled in; a connection that has one
// keeps it.
void name_connection(const std::shared_ptr<livekit::Room>& room, State& s) {
  if (s.traffic && s.traffic->current() && !s.traffic->current()->room_sid) {
    s.traffic->name_current(room->sid());
  }
}

// The sample taken when a connection ends.
async::Task<void> sample_traffic(std::shared_ptr<livekit::Room> room, StatePtr state,
                                 uint64_t generation) {
  {
    // The lock is held for this block alone. The sample below is awaited, and its apply step takes
    // the same lock.
    auto lock = state->lock();
    State& s = state->get(lock);
    if (s.connects != generation || !s.traffic) co_return;
    name_connection(room, s);
  }
  (void)co_await collect_sample(room, state, generation, traffic::kFinalSampleLimit);
}

// The last sample of a call the user left. Leaving has already moved the connection counter on,
// so this sample counts for the meter's current connection without comparing counters.
async::Task<void> flush_traffic(std::shared_ptr<livekit::Room> room, StatePtr state) {
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    if (!s.traffic) co_return;
    name_connection(room, s);
  }
  (void)co_await collect_sample(room, state, std::nullopt, traffic::kFinalSampleLimit);
}

}  // namespace

void Engine::enable_call_traffic() {
  auto lock = state_->lock();
  // A second call keeps the meter and its counts. Call it before connecting: the event loop looks
  // once, at its start, whether there is a meter, and a loop started without one takes no periodic
  // samples.
  if (!state_->get(lock).traffic) state_->get(lock).traffic.emplace();
}

std::vector<traffic::Connection> Engine::call_traffic() const {
  auto lock = state_->lock();
  const State& s = state_->get(lock);
  return s.traffic ? s.traffic->connections() : std::vector<traffic::Connection>{};
}

// Gives the last sample's completion to wait for, or nothing when none was started or it has
// already finished, so the caller can go on at once.
std::optional<SharedDone> Engine::traffic_flushed() const {
  auto lock = state_->lock();
  auto& flush = state_->get(lock).traffic_flush;
  if (!flush || completed(*flush)) return std::nullopt;
  return *flush;
}

// ---------------------------------------------------------------------------------------------
// Remote voices into the audio tap

async::Task<void> feed_remote_voice(std::string identity,
                                    std::shared_ptr<livekit::RemoteAudioTrack> track,
                                    std::shared_ptr<audio_tap::Hub> hub) {
  livekit::NativeAudioStream stream(track->rtc_track(), 48000, 1, 200);
  while (auto frame = co_await stream.next()) {
    audio_tap::VoiceFrame voice;
    voice.samples.reserve(frame->data.size());
    // Scales 16-bit samples to the range from −1 to just under 1: −32768 becomes −1.0, 16384
    // becomes 0.5 and 32767 about 0.99997.
    for (int16_t v : frame->data) voice.samples.push_back(static_cast<float>(v) / 32768.0f);
    voice.speaker = audio_tap::Speaker::remote(identity);
    hub->send(std::move(voice), true);
  }
}

// ---------------------------------------------------------------------------------------------
// Listening to the call's voices

audio_tap::Listener listen_to(State& s, const tasks::Tasks& tasks,
                              std::weak_ptr<SharedState> weak) {
  // When the hub's last listener goes, nobody needs the remote voices any more, unless a
  // listener came between that release and this call (it already counts on the feeders): asked
  // again under the call-state lock, which every new listener registers under.
  auto on_empty = [weak]() {
    // A weak pointer, so that a listener holding this callback does not keep the call's state
    // alive. The callback takes the state lock, so the last listener must be released where that
    // lock is not held.
    auto state = weak.lock();
    if (!state) return;
    auto lock = state->lock();
    State& s = state->get(lock);
    // After a call has ended this is a different hub from the one that became empty. The question
    // still fits, because the feeders in the map belong to the current hub.
    if (s.hub && s.hub->listener_count() > 0) return;
    for (auto& [key, feeder] : s.voice_feeders) feeder.abort();
    s.voice_feeders.clear();
  };
  // The listener is registered before the feeders start and under the caller's lock, so an
  // on_empty running at the same time sees it counted and leaves the feeders alone.
  auto listener = audio_tap::listen(s.hub, std::move(on_empty));
  for (const auto& [key, track] : s.remote_microphones) {
    // One feeder per voice: a second would hand every listener each block twice.
    if (s.voice_feeders.count(key)) continue;
    auto jh = tasks.spawn(feed_remote_voice(key.identity, track, s.hub));
    s.voice_feeders.emplace(key, jh.abort_handle());
  }
  return listener;
}

std::optional<audio_tap::Listener> listen(const std::weak_ptr<SharedState>& weak,
                                          const tasks::Tasks& tasks) {
  // Nothing is returned once the engine's state has gone; a caller may hold the weak pointer
  // longer than the engine lives.
  auto state = weak.lock();
  if (!state) return std::nullopt;
  auto lock = state->lock();
  return listen_to(state->get(lock), tasks, weak);
}

// ---------------------------------------------------------------------------------------------
// The call's event loop

namespace {

async::Task<void> reannounce(std::shared_ptr<livekit::Room> room, StatePtr state) {
  co_await tell_away(room, state);
  co_await tell_recording(room, state);
}

struct LoopEnd {};

// The traffic tick: one long-lived future, so a sample in progress goes on between events. It
// completes only when the connection was overtaken.
async::Task<LoopEnd> tick_source(std::shared_ptr<livekit::Room> room, StatePtr state,
                                 uint64_t generation) {
  bool metered;
  {
    auto lock = state->lock();
    metered = state->get(lock).traffic.has_value();
  }
  if (!metered) {
    // Waits for good, so the select in call_loop() is decided by the room's events alone.
    co_await async::Pending{};
    co_return LoopEnd{};
  }
  async::Interval ticks(3s);
  for (;;) {
    co_await ticks.tick();
    {
      auto lock = state->lock();
      // Lets a loop that receives no events notice at a tick that its call is over. Events are
      // checked against the counter separately in call_loop().
      if (state->get(lock).connects != generation) co_return LoopEnd{};
    }
    // While the room reconnects the tick is skipped, but the interval goes on, so sampling resumes
    // by itself afterwards.
    if (room->connection_state() != livekit::ConnectionState::Connected) continue;
    (void)co_await collect_sample(room, state, generation, traffic::kSampleLimit);
  }
}

// Local handling of a room event that the engine acts on itself. Runs without the state's lock.
async::Task<void> handle_locally(const livekit::RoomEvent& ev,
                                 const std::shared_ptr<livekit::Room>& room,
                                 const StatePtr& state, const EventSender& events,
                                 uint64_t generation) {
  if (const auto* e = std::get_if<livekit::TrackSubscribed>(&ev)) {
    if (e->track && e->track->kind() == livekit::TrackKind::Audio) {
      // Switches the voice on again after set_away() had disabled its track. A track that arrives
      // while the user is away does not get here, because call_loop() skips it.
      std::static_pointer_cast<livekit::RemoteAudioTrack>(e->track)->rtc_track().set_enabled(true);
    }
  } else if (const auto* e = std::get_if<livekit::TrackPublished>(&ev)) {
    bool away;
    {
      auto lock = state->lock();
      away = state->get(lock).away;
    }
    // Declines the new track as soon as it is published. If its subscription arrives all the same,
    // call_loop() catches it.
    if (away && e->publication) e->publication->set_subscribed(false);
  } else if (const auto* e = std::get_if<livekit::LocalTrackPublished>(&ev)) {
    if (e->track && e->track->kind() == livekit::TrackKind::Audio && e->publication &&
        e->publication->is_muted()) {
      // The publication's mute is read now and not taken from the event, so a microphone that was
      // unmuted before this event is handled stays enabled.
      e->track->set_enabled(false);
    }
  } else if (const auto* e = std::get_if<livekit::ParticipantConnected>(&ev)) {
    if (e->participant) on_participant_connected(state, room, e->participant->identity());
  } else if (const auto* e = std::get_if<livekit::ParticipantAttributesChanged>(&ev)) {
    if (e->participant && !e->participant->is_local() && !e->changed_attributes.empty()) {
      on_transcribing_changed(identity_of(e->participant), e->changed_attributes, room, state,
                              events);
    }
  } else if (const auto* e = std::get_if<livekit::DataReceived>(&ev)) {
    // A view into the event's payload. It stays valid because call_loop() keeps the event until
    // this function is done and moves it into translate() afterwards.
    std::string_view payload(reinterpret_cast<const char*>(e->payload.data()), e->payload.size());
    if (e->topic == fenla_protocol::kTranscriptTopic) {
      if (e->participant) {
        on_transcript(e->participant->identity(), payload, room, state, events);
      }
    } else if (e->topic == kPokeTopic && !e->participant) {
      // Reached just for packets without a sending participant; one that names a participant is
      // ignored on this topic. The key is copied so that poke_event() runs without the lock.
      std::optional<std::string> key;
      {
        auto lock = state->lock();
        key = state->get(lock).poke_key;
      }
      if (auto poke = poke_event(payload, key)) events.send(std::move(*poke));
    }
  } else if (std::holds_alternative<livekit::Disconnected>(ev)) {
    // Awaited before the loop goes on to end_call(), which may move the counter; a sample
    // finishing after that would be discarded as out of date.
    co_await sample_traffic(room, state, generation);
  } else if (std::holds_alternative<livekit::Reconnected>(ev)) {
    (void)tasks::spawn(reannounce(room, state));
  } else if (std::holds_alternative<livekit::RoomUpdated>(ev)) {
    auto lock = state->lock();
    State& s = state->get(lock);
    if (s.connects == generation && s.traffic) s.traffic->name_current(room->sid());
  }
}

// Runs after the event loop, however it was left. When disconnect() has already taken the call,
// the state no longer holds this room, both optionals stay empty and there is nothing left to
// finish.
async::Task<void> end_call(std::shared_ptr<livekit::Room> room, StatePtr state,
                           EventSender events, uint64_t generation) {
  std::optional<record::Recorder> recorder;
  std::optional<transcribe::on::Transcribing> transcribing;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // The room is compared, not the number. If the server ends call 5 while attempt 6 is joining,
    // the room is still this one and has to be cleared, but the counter stays at 6; if it still
    // reads 5, it moves on.
    if (s.room == room) {
      s.room.reset();
      s.transcription_waits.clear();
      // A newer connect may be on its way: moving the counter past it would make it close
      // itself as overtaken, and the interface would wait for it forever.
      forget_call(s, /*bump=*/s.connects == generation);
      recorder = std::exchange(s.recorder, std::nullopt);
      transcribing = std::exchange(s.transcribing, std::nullopt);
    }
  }
  // Both are told to stop before either is awaited, so the recording does not run on while the
  // transcript is being finished.
  if (transcribing && transcribing->close_feed) transcribing->close_feed();
  if (recorder) recorder->stop_flag->store(true);
  std::vector<async::Task<void>> both;
  both.push_back(finish_transcribing(std::move(transcribing), events));
  both.push_back(finish_recording(std::move(recorder), events, true));
  co_await async::join_all(std::move(both));
}

async::Task<void> call_loop(std::shared_ptr<livekit::Room> room,
                            async::mpsc::Receiver<livekit::RoomEvent> rx, StatePtr state,
                            EventSender events, uint64_t generation) {
  auto ticks = tick_source(room, state, generation);
  for (;;) {
    auto next = co_await async::select(rx.recv(), Ref<async::Task<LoopEnd>>{&ticks});
    if (next.index() == 1) break;  // overtaken, seen at a tick
    auto got = std::get<0>(std::move(next));
    if (!got) break;  // the room's event stream ended
    livekit::RoomEvent ev = std::move(*got);
    bool away;
    {
      auto lock = state->lock();
      // An event already taken from the queue is dropped here if the user has left since, so the
      // interface hears nothing more from an old call.
      if (state->get(lock).connects != generation) break;
      away = state->get(lock).away;
    }
    if (const auto* e = std::get_if<livekit::TrackMuted>(&ev)) {
      log().debug("track mute changed participant={} track={} muted={}",
                  identity_of(e->participant), e->publication ? e->publication->sid() : "",
                  e->publication && e->publication->is_muted());
    } else if (const auto* e = std::get_if<livekit::TrackUnmuted>(&ev)) {
      log().debug("track mute changed participant={} track={} muted={}",
                  identity_of(e->participant), e->publication ? e->publication->sid() : "",
                  e->publication && e->publication->is_muted());
    }
    // set_away() deals with the tracks it can see; this catches a subscription that was under way
    // at the time. Skipping the rest keeps the track out of the state and tells the interface
    // nothing. The end of being away subscribes to it again.
    if (const auto* e = std::get_if<livekit::TrackSubscribed>(&ev); e && away) {
      if (e->track && e->track->kind() == livekit::TrackKind::Audio) {
        std::static_pointer_cast<livekit::RemoteAudioTrack>(e->track)->rtc_track().set_enabled(
            false);
      }
      if (e->publication) e->publication->set_subscribed(false);
      continue;
    }
    track_publications(state, generation, ev);

    // Collected now because translate() takes the event over, but sent after the translated event,
    // so that ParticipantJoined reaches the interface before that participant's attributes.
    std::vector<Event> attribute_changes;
    if (const auto* e = std::get_if<livekit::ParticipantAttributesChanged>(&ev)) {
      if (e->participant && !e->participant->is_local()) {
        attribute_changes = attribute_events(e->participant->identity(),
                                             e->participant->attributes(), &e->changed_attributes);
      }
    } else if (const auto* e = std::get_if<livekit::ParticipantConnected>(&ev)) {
      if (e->participant) {
        attribute_changes =
            attribute_events(e->participant->identity(), e->participant->attributes(), nullptr);
      }
    }
    co_await handle_locally(ev, room, state, events, generation);

    auto translated = translate(std::move(ev));
    if (translated) {
      // Read before the event is moved into the channel. Disconnected is sent first and end_call()
      // runs after it, so the interface does not wait for a recording or transcript to finish.
      bool disconnected = std::holds_alternative<event::Disconnected>(*translated);
      if (!events.send(std::move(*translated)) || disconnected) break;
    }
    for (auto& e : attribute_changes) events.send(std::move(e));
  }
  co_await end_call(std::move(room), std::move(state), std::move(events), generation);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Translation

std::pair<std::string, bool> disconnect_reason(livekit::DisconnectReason reason) {
  using R = livekit::DisconnectReason;
  // The second value says whether rejoining makes sense. It is false where the end was intended or
  // would repeat: after DuplicateIdentity, for example, a rejoin would push out the other
  // participant with the same identity. A value not listed here counts as unknown and allows it.
  switch (reason) {
    case R::UnknownReason: return {"UnknownReason", true};
    case R::ClientInitiated: return {"ClientInitiated", false};
    case R::DuplicateIdentity: return {"DuplicateIdentity", false};
    case R::ServerShutdown: return {"ServerShutdown", true};
    case R::ParticipantRemoved: return {"ParticipantRemoved", false};
    case R::RoomDeleted: return {"RoomDeleted", false};
    case R::StateMismatch: return {"StateMismatch", true};
    case R::JoinFailure: return {"JoinFailure", true};
    case R::Migration: return {"Migration", true};
    case R::SignalClose: return {"SignalClose", true};
    case R::RoomClosed: return {"RoomClosed", false};
    case R::UserUnavailable: return {"UserUnavailable", false};
    case R::UserRejected: return {"UserRejected", false};
    case R::SipTrunkFailure: return {"SipTrunkFailure", false};
    case R::ConnectionTimeout: return {"ConnectionTimeout", true};
    case R::MediaFailure: return {"MediaFailure", true};
    case R::AgentError: return {"AgentError", false};
  }
  return {"UnknownReason", true};
}

std::optional<Event> translate(livekit::RoomEvent ev) {
  using livekit::TrackKind;
  using livekit::TrackSource;
  if (auto* e = std::get_if<livekit::ParticipantConnected>(&ev)) {
    return event::ParticipantJoined{e->participant->identity(), e->participant->name()};
  }
  if (auto* e = std::get_if<livekit::ParticipantDisconnected>(&ev)) {
    return event::ParticipantLeft{e->participant->identity()};
  }
  if (auto* e = std::get_if<livekit::TrackSubscribed>(&ev)) {
    if (!e->track || !e->publication || !e->participant) return std::nullopt;
    if (e->track->kind() == TrackKind::Video) {
      return event::VideoTrackSubscribed{
          e->participant->identity(), e->track->sid(),
          std::static_pointer_cast<livekit::RemoteVideoTrack>(e->track),
          e->publication->source() == TrackSource::Screenshare};
    }
    if (e->publication->source() == TrackSource::Microphone) {
      // Subscribing to a microphone reports its present mute state, so the interface is right
      // before the first mute or unmute. Audio from other sources is reported as nothing.
      return event::MicMuted{e->participant->identity(), e->publication->is_muted()};
    }
    return std::nullopt;
  }
  if (auto* e = std::get_if<livekit::TrackUnsubscribed>(&ev)) {
    // Losing an audio subscription is not reported. Being away drops the subscriptions of
    // everyone, and that should not show them all as muted; a microphone that is really gone comes
    // as TrackUnpublished.
    if (!e->track || !e->participant || e->track->kind() != TrackKind::Video) return std::nullopt;
    return event::VideoTrackUnsubscribed{e->participant->identity(), e->track->sid()};
  }
  if (auto* e = std::get_if<livekit::TrackUnpublished>(&ev)) {
    if (e->publication && e->participant && e->publication->source() == TrackSource::Microphone) {
      return event::MicMuted{e->participant->identity(), true};
    }
    return std::nullopt;
  }
  auto mute = [](const std::shared_ptr<livekit::Participant>& p,
                 const std::shared_ptr<livekit::TrackPublication>& pub,
                 bool muted) -> std::optional<Event> {
    // The user's own microphone is left out because set_mic_enabled() and publish_microphone()
    // report it as MicrophoneChanged.
    if (!p || p->is_local() || !pub || pub->source() != TrackSource::Microphone) {
      return std::nullopt;
    }
    return event::MicMuted{p->identity(), muted};
  };
  if (auto* e = std::get_if<livekit::TrackMuted>(&ev)) return mute(e->participant, e->publication, true);
  if (auto* e = std::get_if<livekit::TrackUnmuted>(&ev)) {
    return mute(e->participant, e->publication, false);
  }
  if (auto* e = std::get_if<livekit::ActiveSpeakersChanged>(&ev)) {
    event::ActiveSpeakers out;
    for (const auto& p : e->speakers) out.identities.push_back(identity_of(p));
    return out;
  }
  if (auto* e = std::get_if<livekit::Disconnected>(&ev)) {
    auto [name, rejoin] = disconnect_reason(e->reason);
    return event::Disconnected{name, rejoin};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Attributes and away

async::Task<base::Result<void>> set_attribute(std::shared_ptr<livekit::Room> room, std::string key,
                                              std::string value) {
  auto local = room->local_participant();
  livekit::Attributes change;
  change.emplace(std::move(key), std::move(value));
  co_return co_await local->set_attributes(std::move(change));
}

async::Task<void> announce_attribute(std::shared_ptr<livekit::Room> room, StatePtr state,
                                     std::string key,
                                     std::function<std::optional<std::string>(const State&)> value,
                                     std::string what) {
  async::Mutex attribute_lock;
  {
    auto lock = state->lock();
    attribute_lock = state->get(lock).attribute_lock;
  }
  // Held from reading the value until it is sent, so announcements go out one after another and
  // the last carries the latest state. Switch away on and off quickly: the task that sends last
  // reads the flag after the switch and sends the empty text. Without this lock, an older "1"
  // could arrive after it.
  auto guard = co_await attribute_lock.lock();
  std::optional<std::string> now;
  {
    auto lock = state->lock();
    // A task that starts after its call ended does nothing.
    if (state->get(lock).room != room) co_return;
    now = value(state->get(lock));
  }
  if (!now) co_return;
  auto r = co_await set_attribute(room, std::move(key), std::move(*now));
  if (!r.ok()) log().warn("{} attribute: {}", what, r.error().to_string());
}

async::Task<void> tell_away(std::shared_ptr<livekit::Room> room, StatePtr state) {
  auto value = [](const State& s) -> std::optional<std::string> { return s.away ? "1" : ""; };
  co_await announce_attribute(std::move(room), std::move(state), kAwayKey, std::move(value),
                              "away");
}

async::Task<void> tell_recording(std::shared_ptr<livekit::Room> room, StatePtr state) {
  auto value = [](const State& s) -> std::optional<std::string> {
    // A recording start under way announces itself.
    if (s.recording_pending && *s.recording_pending == s.recording_generation) {
      // A pending number that no longer equals the generation belongs to a start that was
      // superseded, and then the value is announced as usual.
      return std::nullopt;
    }
    if (!s.recorder) return "";
    return s.recording_screen ? "screen" : "audio";
  };
  co_await announce_attribute(std::move(room), std::move(state), kRecordingKey, std::move(value),
                              "recording");
}

void Engine::set_away(bool away) {
  std::shared_ptr<livekit::Room> room;
  {
    auto lock = state_->lock();
    // Set before the tracks are walked: a track that becomes subscribed during the walk is then
    // caught by call_loop(), and those already known are handled below.
    state_->get(lock).away = away;
    room = state_->get(lock).room;
  }
  if (!room) return;
  size_t handled = 0;
  for (const auto& [id, participant] : room->remote_participants()) {
    for (const auto& [sid, pub] : participant->track_publications()) {
      if (away) {
        auto track = pub->track();
        if (track && track->kind() == livekit::TrackKind::Audio) {
          // Silences the voice at once, without waiting for the unsubscription to take effect.
          std::static_pointer_cast<livekit::RemoteAudioTrack>(track)->rtc_track().set_enabled(
              false);
        }
        pub->set_subscribed(false);
      } else {
        // Just asks for the track; the audio is enabled when its TrackSubscribed event reaches
        // handle_locally().
        pub->set_subscribed(true);
      }
      ++handled;
    }
  }
  log().info("set away away={} tracks={}", away, handled);
  (void)tasks_.spawn(tell_away(room, state_));
}

// ---------------------------------------------------------------------------------------------
// Microphone

async::Task<void> publish_microphone(
    std::shared_ptr<livekit::Room> room, StatePtr state, EventSender events,
    std::shared_ptr<livekit::PlatformAudio> device,
    std::optional<async::JoinHandle<denoise::Mode>> noise_suppression) {
  // Waits for the setup, which may load the network, but a failure is just logged: the microphone
  // is published either way.
  if (noise_suppression) {
    auto setup = co_await std::move(*noise_suppression);
    if (!setup.ok()) log().error("noise suppression: {}", setup.error().to_string());
  }
  auto track = livekit::LocalAudioTrack::create_audio_track("microphone", device);
  // Muted before it is published, so nobody hears the user until the stored wish has been applied
  // below.
  track->mute();
  std::shared_ptr<livekit::LocalParticipant> local;
  {
    auto lock = state->lock();
    // The wait above can be long; if the user has left by now, nothing is published.
    if (state->get(lock).room != room) co_return;
    local = room->local_participant();
  }
  livekit::TrackPublishOptions options;
  options.source = livekit::TrackSource::Microphone;
  options.dtx = true;
  options.red = true;
  options.simulcast = true;
  auto published = co_await local->publish_track(track, options);
  track->set_enabled(false);
  auto lock = state->lock();
  State& s = state->get(lock);
  if (s.room != room) co_return;
  if (published.ok()) {
    // Holds what set_mic_enabled() was asked for while there was no track. The track is stored
    // under the same lock, so a later call finds it and acts on it directly.
    bool muted = s.mic_muted;
    if (!muted) track->unmute();
    s.microphone = track;
    audio_tap::set_mic_live(s.hub, !muted);
    // Sent while the lock is held, so an event from set_mic_enabled(), which takes the same lock,
    // cannot overtake it.
    events.send(event::MicrophoneChanged{!muted});
  } else {
    lock.unlock();
    events.send(event::Problem{"microphone: " + published.error().to_string()});
  }
}

void Engine::set_mic_enabled(bool enabled) {
  log().info("set mic enabled={}", enabled);
  auto lock = state_->lock();
  State& s = state_->get(lock);
  // With no track yet, just the wish is stored and no event is sent; publish_microphone() applies
  // and reports it. forget_call() clears the wish, so the next call starts with the microphone on.
  if (!s.microphone) {
    s.mic_muted = !enabled;
    return;
  }
  if (enabled) {
    s.microphone->unmute();
  } else {
    s.microphone->mute();
  }
  audio_tap::set_mic_live(s.hub, enabled);
  events_.send(event::MicrophoneChanged{enabled});
}

// ---------------------------------------------------------------------------------------------
// Remote tracks

void track_publications(const StatePtr& state, uint64_t generation,
                        const livekit::RoomEvent& ev) {
  auto lock = state->lock();
  State& s = state->get(lock);
  if (s.connects != generation) return;
  if (const auto* e = std::get_if<livekit::TrackSubscribed>(&ev)) {
    if (!e->track || !e->participant || !e->publication) return;
    TrackKey key{e->participant->identity(), e->track->sid()};
    if (e->track->kind() == livekit::TrackKind::Audio) {
      if (e->publication->source() != livekit::TrackSource::Microphone) return;
      auto audio = std::static_pointer_cast<livekit::RemoteAudioTrack>(e->track);
      // Without a listener no feeder is started; the track is just remembered below, and
      // listen_to() starts the feeder when the first listener comes. Both look in the same map
      // under the same lock, so a voice gets one feeder.
      if (s.hub->listener_count() > 0 && !s.voice_feeders.count(key)) {
        auto jh = tasks::spawn(feed_remote_voice(key.identity, audio, s.hub));
        s.voice_feeders.emplace(key, jh.abort_handle());
      }
      s.remote_microphones[key] = audio;
    } else {
      s.video_publications[key] = e->publication;
    }
  } else if (const auto* e = std::get_if<livekit::TrackUnsubscribed>(&ev)) {
    if (!e->track || !e->participant) return;
    TrackKey key{e->participant->identity(), e->track->sid()};
    if (e->track->kind() == livekit::TrackKind::Audio) {
      s.remote_microphones.erase(key);
      if (auto it = s.voice_feeders.find(key); it != s.voice_feeders.end()) {
        // Erasing the map entry alone would not stop the task, so it is aborted first.
        it->second.abort();
        s.voice_feeders.erase(it);
      }
    } else {
      s.video_publications.erase(key);
    }
  } else if (std::holds_alternative<livekit::Disconnected>(ev)) {
    s.video_publications.clear();
    s.remote_microphones.clear();
    for (auto& [key, feeder] : s.voice_feeders) feeder.abort();
    s.voice_feeders.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Leaving

void forget_call(State& s, bool bump) {
  // Needs the state lock, held by the caller. The old hub is told that the microphone is off
  // before it is replaced.
  audio_tap::set_mic_live(s.hub, false);
  // A new hub separates the calls: listeners registered with the old one do not count for the next
  // call and do not hear its voices.
  s.hub = std::make_shared<audio_tap::Hub>();
  s.microphone.reset();
  s.mic_muted = false;
  s.lines.clear();
  s.transcript_stops.clear();
  s.takeover_asks.clear();
  s.handed_to.reset();
  s.transcription_start.reset();
  // A call overtaken by a newer connect keeps the camera wish for the new connection.
  if (bump) {
    s.camera_starting.reset();
    s.camera_stopped = false;
    s.camera_sink.reset();
  }
  s.away = false;
  s.poke_key.reset();
  s.video_publications.clear();
  s.remote_microphones.clear();
  for (auto& [key, feeder] : s.voice_feeders) feeder.abort();
  s.voice_feeders.clear();
  // Makes a connection attempt or event loop that still carries the old number see that it was
  // overtaken.
  if (bump) ++s.connects;
}

namespace {

struct TakenCall {
  std::shared_ptr<livekit::Room> room;
  // Not used while leaving, just held, so the audio device is not released from here before the
  // room has closed.
  std::shared_ptr<livekit::PlatformAudio> platform_audio;
  std::shared_ptr<camera::Camera> camera;
  std::shared_ptr<screen::ScreenShare> screen_share;
  std::optional<record::Recorder> recorder;
  std::optional<transcribe::on::Transcribing> transcribing;
  std::vector<SharedDone> transcription_waits;
};

// Closes a call whose parts it owns. The screen share goes first, while the room is still open;
// the recording then finishes alongside the transcript and the closing of the room, and the camera
// is released last.
async::Task<void> finish_call(TakenCall taken, std::optional<SharedDone> flush, EventSender events) {
  const async::Instant started = async::clock::now();
  if (taken.screen_share) {
    co_await screen::ScreenShare::unpublish(std::move(taken.screen_share), taken.room);
  }
  // The steps run one after another because the room must stay open for them: first the
  // transcript, then the last traffic sample, then the close. The pointer stays valid since
  // finish_call() waits for this branch before its frame ends.
  auto branch_one = [](TakenCall* taken, std::optional<SharedDone> flush,
                       EventSender events) -> async::Task<void> {
    auto transcript = [](TakenCall* taken, EventSender events) -> async::Task<void> {
      co_await finish_transcribing(std::move(taken->transcribing), events);
      co_await async::join_all(std::move(taken->transcription_waits));
    };
    // 2 s for the transcript leave about one of the 3 s that a destroyed engine allows for the
    // whole leaving, so a slow transcript does not keep the room from being closed.
    auto delivered = co_await async::timeout(2s, transcript(taken, events));
    if (!delivered) log().warn("final transcript delivery timed out; closing the call");
    if (flush) co_await *flush;
    if (taken->room) (void)co_await taken->room->close();
  };
  std::vector<async::Task<void>> both;
  both.push_back(branch_one(&taken, std::move(flush), events));
  both.push_back(finish_recording(std::move(taken.recorder), events, false));
  co_await async::join_all(std::move(both));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(async::clock::now() - started);
  log().info("left the room took={}ms", took.count());
  // Destroyed on the blocking pool, so a slow release of the camera does not hold up a runtime
  // worker. Without a current runtime it goes when this frame ends.
  if (taken.camera) {
    auto rt = async::Handle::current();
    if (rt) {
      // A named job: GCC 12 destroys lambda temporaries of a co_await operand twice.
      auto job = [camera = std::move(taken.camera)]() mutable { camera.reset(); };
      auto done = rt->spawn_blocking(std::move(job));
      (void)co_await std::move(done);
    }
  }
}

}  // namespace

// Returns without waiting: the call is taken under the lock, and tasks close it. With no call
// running everything taken is empty and those steps are skipped, so calling it twice, as the
// destructor may, does no harm.
void Engine::disconnect() {
  (void)runtime();
  TakenCall taken;
  bool metered;
  {
    auto lock = state_->lock();
    State& s = state_->get(lock);
    // The others stop hearing the user now, not when the room closes seconds later. It has to come
    // before forget_call(), which drops the track.
    if (s.microphone) s.microphone->mute();
    forget_call(s);
    // Finished teardowns are removed here, so the list does not grow with each call; unfinished
    // ones stay for closed() to wait on.
    std::erase_if(s.teardowns, [](SharedDone& d) { return completed(d); });
    // Taken whole, so the state is left empty and the call's end owns them.
    taken.room = std::exchange(s.room, {});
    taken.platform_audio = std::exchange(s.platform_audio, {});
    taken.camera = std::exchange(s.camera, {});
    taken.screen_share = std::exchange(s.screen_share, {});
    taken.recorder = std::exchange(s.recorder, std::nullopt);
    taken.transcribing = std::exchange(s.transcribing, std::nullopt);
    taken.transcription_waits = std::exchange(s.transcription_waits, {});
    metered = s.traffic.has_value();
  }
  // Called after the lock is released: closing the feed may let a listener go, and the hub's
  // callback for its last listener takes that lock.
  if (taken.transcribing && taken.transcribing->close_feed) taken.transcribing->close_feed();
  if (taken.recorder) taken.recorder->stop_flag->store(true);
  std::optional<SharedDone> flush;
  if (metered && taken.room) {
    flush.emplace(tasks_.spawn(flush_traffic(taken.room, state_)));
  }
  // One copy of the flush goes to finish_call(), which awaits it before closing the room; the
  // other is stored below for traffic_flushed(). The flush was started above, while the room had
  // not yet been moved away.
  SharedDone done(tasks_.spawn(finish_call(std::move(taken), flush, events_)));
  auto lock = state_->lock();
  if (flush) state_->get(lock).traffic_flush = std::move(flush);
  // Recorded so that closed(), and with it the engine's destruction, waits for this call to finish
  // leaving.
  state_->get(lock).teardowns.push_back(std::move(done));
}

// ---------------------------------------------------------------------------------------------
// The least of transcription that a call's end needs.

async::Task<void> finish_transcribing(std::optional<transcribe::on::Transcribing> live,
                                      EventSender events) {
  // Without a running transcription there is nothing to stop, and no event is sent.
  if (!live) co_return;
  if (live->stop) {
    // Stopping may block, so it runs on the blocking pool and is awaited: TranscriptionStopped is
    // sent after it has returned. Without a current runtime or a stop function just the event is
    // sent.
    if (auto rt = async::Handle::current()) {
      (void)co_await rt->spawn_blocking(live->stop);
    }
  }
  events.send(event::TranscriptionStopped{std::nullopt, live->claim, false});
}

}  // namespace fenla_core
