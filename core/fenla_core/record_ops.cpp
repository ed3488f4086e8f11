/*
 * Starts and stops local recordings as tasks around the engine's shared state. Each start or stop
 * request raises a generation number under the state's lock, and a start compares its own number
 * after its waits to learn whether it was overtaken. A start checks for other recorders, announces
 * itself, opens the capture, and only then makes the recorder and stores it in the state. Whoever
 * ends a stored recording first moves the recorder out of the state under the lock, so a single
 * path stops it. Blocking recorder work goes through the runtime's pool.
 */
#include "fenla_core/record_ops.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "fenla_core/attributes.h"
#include "fenla_core/engine.h"
#include "fenla_core/internal/call.h"
#include "fenla_core/internal/log.h"
#include "fenla_core/transcribe.h"

namespace fenla_core {

namespace fs = std::filesystem;

namespace {

std::mutex g_capture_m;
// While this is empty, recording_capture falls back to the platform's screen capture.
CaptureStarter g_capture;  // guarded by g_capture_m

// An empty string is blank too. The unsigned char parameter matters because isspace is undefined
// for negative values, which bytes of UTF-8 names can be.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Runs `fn` on the blocking pool of the current runtime (or here, outside one).
template <class Fn>
async::Task<base::Result<std::invoke_result_t<Fn>>> on_pool(Fn fn) {
  auto rt = async::Handle::current();
  // Without a runtime the function runs right here and blocks the caller until it is done.
  if (!rt) co_return fn();
  auto held = std::make_shared<Fn>(std::move(fn));
  // Named before the co_await: GCC 12 destroys a lambda temporary there twice.
  auto run = [held] { return (*held)(); };
  // The job's result wraps whatever the function returned, so a function that returns a Result
  // itself leaves two to check: the outer for the job, the inner for the work.
  auto job = rt->spawn_blocking(std::move(run));
  co_return co_await std::move(job);
}

// The generation is the number start_recording drew for this start; a different number in the
// state means a later start or stop came.
struct StartArgs {
  std::string path;
  std::optional<ScreenChoice> screen;
  bool each_voice = false;
  std::uint64_t generation = 0;
};

// Carries out one start, in an order where nothing is captured before the others have been told.
// No error path here withdraws the announcement; start_task calls tell_recording after every
// outcome.
async::Task<base::Result<void>> try_recording(std::shared_ptr<livekit::Room> room, StatePtr state,
                                              tasks::Tasks tasks, EventSender events,
                                              StartArgs args) {
  const std::uint64_t g = args.generation;
  std::set<std::string> own;
  {
    auto lock = state->lock();
    const State& s = state->get(lock);
    if (s.recorder) co_return base::Error("you're already recording");
    // Copied so that the lock is released before the participants are walked.
    own = s.own_identities;
  }
  std::optional<record::VoicesInput> voices;
  if (args.each_voice) {
    voices.emplace();
    voices->folder = voices_folder(args.path);
    // The weak pointer keeps the naming callback from holding the room alive after the call;
    // speaker_name then answers "Someone".
    voices->naming = [weak = std::weak_ptr<livekit::Room>(room)](const audio_tap::Speaker& who) {
      return speaker_name(weak, who);
    };
  }
  for (const auto& [identity, peer] : room->remote_participants()) {
    const auto attributes = peer->attributes();
    auto it = attributes.find(kRecordingKey);
    // An empty attribute means the participant isn't recording, and identities in own_identities
    // never block the start.
    if (it == attributes.end() || it->second.empty() || own.count(identity)) continue;
    const std::string name = blank(peer->name()) ? identity : peer->name();
    co_return base::Error(fmt::format("{} is already recording this call", name));
  }
  const std::string value = args.screen ? "screen" : "audio";

  async::Mutex attribute_lock;
  {
    auto lock = state->lock();
    // Fetched under the state's lock but awaited after it, so that lock isn't held while the
    // coroutine is suspended.
    attribute_lock = state->get(lock).attribute_lock;
  }
  // The lock is let go explicitly: no co_return happens while it is held.
  auto guard = co_await attribute_lock.lock();
  // A stop may have come while this waited for the attribute lock; testing again here keeps an
  // overtaken start from announcing itself.
  base::Result<void> announced = still_current(state, room, g);
  if (announced.ok()) {
    announced = co_await set_attribute(room, kRecordingKey, value);
    if (!announced.ok()) {
      announced = std::move(announced).error().context(
          "couldn't let the others know, so nothing is recorded");
    }
  }
  guard.unlock();
  if (!announced.ok()) co_return announced;
  // Setting the attribute suspends as well, so the call and the generation are tested once more
  // before a capture is opened.
  if (auto now = still_current(state, room, g); !now.ok()) co_return now;

  std::optional<record::ScreenInput> screen;
  if (args.screen) {
    auto captured = co_await capture_for_recording(*args.screen);
    if (!captured.ok()) co_return std::move(captured).error();
    screen.emplace(std::move(*captured));
    if (auto now = still_current(state, room, g); !now.ok()) co_return now;  // drops the capture
  }

  auto listener = listen(std::weak_ptr<SharedState>(state), tasks);
  if (!listener) co_return base::Error("call ended");
  record::Inputs inputs{args.path, std::move(*listener), std::move(screen), std::move(voices),
                        nullptr};
  // The callback only spawns a task, so the thread that reports the failure doesn't stop the
  // recorder itself. Its weak state pointer lets the state go while a recorder still exists.
  inputs.on_failure = [path = args.path, weak = std::weak_ptr<SharedState>(state), events,
                       tasks]() { (void)tasks.spawn(recording_stopped(path, weak, events)); };
  auto held = std::make_shared<record::Inputs>(std::move(inputs));
  // The inputs are moved out of the shared holder, so this function may run only once.
  auto start = [held] { return record::Recorder::start(std::move(*held)); };
  auto starting = on_pool(std::move(start));
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return base::Error(started.error().to_string());
  auto made = std::move(*started);
  if (!made.ok()) co_return std::move(made).error();

  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // The test and the store share one locked section. stop_recording raises the number and takes
    // the recorder under the same lock, so either it finds this recorder or this test sees the new
    // number; no recorder is left running unnoticed.
    if (s.room == room && s.recording_generation == g) {
      s.recorder.emplace(std::move(*made));
      s.recording_screen = args.screen.has_value();
      co_return base::ok();
    }
  }
  // The call changed or a stop came in between: a stop discards what was made, a call's end
  // keeps it.
  auto now = still_current(state, room, g);
  // still_current looks at the room first, so when the call ended and a stop came too, this counts
  // as the call's end and the file is kept.
  const bool gone = !now.ok() && now.error().is<Gone>();
  auto recorder = std::make_shared<record::Recorder>(std::move(*made));
  auto end = [recorder, gone] {
    if (gone) {
      record::Recorder::discard(std::move(*recorder));
    } else {
      (void)recorder->stop();
    }
    return 0;
  };
  auto ending = on_pool(std::move(end));
  (void)co_await std::move(ending);
  // The recorder has been stopped by now, so success can't be returned even if the state matches
  // again.
  if (now.ok()) co_return base::Error("call ended");
  co_return now;
}

async::Task<void> start_task(StatePtr state, tasks::Tasks tasks, EventSender events,
                             StartArgs args) {
  const std::uint64_t g = args.generation;
  std::shared_ptr<livekit::Room> room;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    room = s.room;
    // Cleared only while it holds this start's number; a newer start has put its own there.
    if (!room && s.recording_pending == g) s.recording_pending.reset();
  }
  if (!room) {
    events.send(event::RecordingFailed{"not in a call", std::nullopt});
    co_return;
  }
  // Both are saved for the events below because args is moved into try_recording.
  const std::string path = args.path;
  const bool screen = args.screen.has_value();
  auto outcome = co_await try_recording(room, state, tasks, events, std::move(args));
  bool overtaken;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    if (s.recording_pending == g) s.recording_pending.reset();
    // Same room but another number: start 4 followed by a stop finds 5 here. A changed room isn't
    // overtaken and keeps its "call ended" error.
    overtaken = s.room == room && s.recording_generation != g;
  }
  co_await tell_recording(room, state);
  // Any failure of an overtaken start becomes Gone, which is logged and sends no event, so a
  // capture error after Stop isn't shown. A success stays one, since its recorder was stored
  // before the stop came.
  if (!outcome.ok() && overtaken) outcome = Gone{};
  if (outcome.ok()) {
    events.send(event::RecordingStarted{path, screen});
  } else if (outcome.error().is<Gone>()) {
    log().info("a recording overtaken by Stop");
  } else {
    events.send(event::RecordingFailed{outcome.error().chain().front(), std::nullopt});
  }
}

// The file is finished before the others are told, and the event goes out last.
async::Task<void> stop_task(record::Recorder recorder, std::shared_ptr<livekit::Room> room,
                            StatePtr state, EventSender events) {
  Event e = co_await stop_recorder(std::move(recorder));
  if (room) co_await tell_recording(room, state);
  events.send(std::move(e));
}

}  // namespace

std::string debug_form(const screen::SourceId& source) {
  return fmt::format("{}({})", source.kind == screen::SourceId::Kind::Display ? "Display" : "Window",
                     source.id);
}

void set_recording_capture(CaptureStarter starter) {
  std::lock_guard lock(g_capture_m);
  g_capture = std::move(starter);
}

CaptureStarter recording_capture() {
  std::lock_guard lock(g_capture_m);
  // Returns a copy, so the starter is called after the lock is released.
  if (g_capture) return g_capture;
  return [](ScreenChoice choice, std::shared_ptr<screen_mac::PixelSink> sink,
            std::function<void()> on_stopped) {
    return screen_mac::start_capture(choice.source, choice.fps, choice.motion,
                                     std::move(on_stopped), screen_mac::Record{std::move(sink)});
  };
}

base::Result<void> still_current(const StatePtr& state, const std::shared_ptr<livekit::Room>& room,
                                 std::uint64_t generation) {
  auto lock = state->lock();
  const State& s = state->get(lock);
  // Rooms are compared by pointer, so a rejoined call counts as another one even if the generation
  // is unchanged.
  if (!s.room || s.room != room) return base::Error("call ended");
  if (s.recording_generation != generation) return Gone{};
  return base::ok();
}

std::string voices_folder(const std::string& path) {
  const fs::path p(path);
  std::string name = p.filename().string();
  std::string stem;
  if (name.empty() || name == "." || name == "..") {
    stem = "Recording";
  } else {
    const auto dot = name.rfind('.');
    // Only the last extension goes, and a leading dot isn't one: "a/call.tar.m4a" gives
    // "a/call.tar voices" and ".m4a" gives ".m4a voices". A path without a file name, such as
    // "a/", gives "a/Recording voices".
    stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  }
  return (p.parent_path() / (stem + " voices")).string();
}

std::string speaker_name(const std::weak_ptr<livekit::Room>& weak,
                         const audio_tap::Speaker& speaker) {
  auto room = weak.lock();
  if (!room) return "Someone";
  if (speaker.is_local()) {
    auto local = room->local_participant();
    if (!local) return "Someone";
    // A blank local name would make a hidden ".m4a": the identity names it instead.
    return blank(local->name()) ? local->identity() : local->name();
  }
  const std::string& identity = *speaker.identity();
  // The participant may have left already; the identity then serves as the name, as it does for a
  // blank one.
  auto peer = room->remote_participant(identity);
  if (peer && !blank(peer->name())) return peer->name();
  return identity;
}

async::Task<base::Result<record::ScreenInput>> capture_for_recording(ScreenChoice choice) {
  // The queue's sending end goes to the capture as its sink and the receiving end to the recorder,
  // which join only through this bounded channel.
  auto [tx, rx] = async::mpsc::bounded<record::FrameMessage>(record::kFrameQueue);
  auto queue = std::make_shared<record::FrameQueue>(std::move(tx));
  // Losing the source is only logged; nothing here ends the recording. The source is captured by
  // value because the callback can run after this coroutine has finished.
  auto on_stopped = [source = choice.source] {
    log().info("the recorded screen or window went away source={}", debug_form(source));
  };
  CaptureStarter start = recording_capture();
  auto started = co_await start(choice, queue, on_stopped);
  if (!started.ok()) co_return std::move(started).error().context("screen capture");
  // The size comes from the capture that actually started, the frame rate from the request. The
  // capture handle travels with the input, so dropping the input lets go of it.
  record::ScreenInput in{std::move(rx), std::shared_ptr<void>(std::move(started->capture)),
                         record_mac::VideoSettings{started->width, started->height, choice.fps,
                                                   record::screen_bit_rate(choice.fps,
                                                                           choice.motion)}};
  co_return in;
}

async::Task<Event> stop_recorder(record::Recorder recorder) {
  // Copied first because the recorder is moved away and a failure event still needs the path.
  const std::string path = recorder.path;
  auto held = std::make_shared<record::Recorder>(std::move(recorder));
  auto stop = [held] { return held->stop(); };
  auto stopping = on_pool(std::move(stop));
  auto done = co_await std::move(stopping);
  if (!done.ok()) co_return event::RecordingFailed{done.error().to_string(), path};
  auto saved = std::move(*done);
  if (!saved.ok()) co_return event::RecordingFailed{saved.error().chain().front(), path};
  co_return event::RecordingSaved{std::move(*saved)};
}

async::Task<void> recording_stopped(std::string path, std::weak_ptr<SharedState> weak,
                                    EventSender events) {
  auto state = weak.lock();
  if (!state) co_return;
  std::optional<record::Recorder> recorder;
  std::shared_ptr<livekit::Room> room;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // By now a stop may have taken the recorder, or another recording may be in its place.
    // Comparing paths leaves that one alone, and returning silently leaves the report to the stop.
    if (!s.recorder || fs::path(s.recorder->path) != fs::path(path)) co_return;
    recorder = std::exchange(s.recorder, std::nullopt);
    room = s.room;
  }
  auto held = std::make_shared<record::Recorder>(std::move(*recorder));
  auto stop = [held] { return held->stop(); };
  auto stopping = on_pool(std::move(stop));
  auto done = co_await std::move(stopping);
  if (room) co_await tell_recording(room, state);
  // Sent when the recorder stops without an error of its own; the event is RecordingFailed even
  // then, because the recording ended unasked.
  std::string message = "the recording stopped";
  if (!done.ok()) {
    message = done.error().to_string();
  } else if (!done->ok()) {
    message = done->error().chain().front();
  }
  events.send(event::RecordingFailed{message, path});
}

async::Task<void> finish_recording(std::optional<record::Recorder> recorder, EventSender events,
                                   bool report) {
  if (!recorder) co_return;
  Event e = co_await stop_recorder(std::move(*recorder));
  // Without a report a saved file passes silently, and only a failure is logged.
  if (report) {
    events.send(std::move(e));
  } else if (const auto* failed = std::get_if<event::RecordingFailed>(&e)) {
    log().warn("recording: {}", failed->message);
  }
}

void Engine::start_recording(std::string path, std::optional<ScreenChoice> screen,
                             bool each_voice) {
  StartArgs args{std::move(path), std::move(screen), each_voice, 0};
  {
    auto lock = state_->lock();
    State& s = state_->get(lock);
    // Raising the number also overtakes an earlier start still under way: if that one holds 1 and
    // this draws 2, its next still_current gives Gone in the same call.
    args.generation = ++s.recording_generation;
    s.recording_pending = args.generation;
  }
  (void)tasks_.spawn(start_task(state_, tasks_, events_, std::move(args)));
}

void Engine::stop_recording() {
  std::optional<record::Recorder> recorder;
  std::shared_ptr<livekit::Room> room;
  {
    auto lock = state_->lock();
    State& s = state_->get(lock);
    // Raised even when there is no recorder yet, since this is what cancels a start still in
    // progress.
    ++s.recording_generation;
    room = s.room;
    recorder = std::exchange(s.recorder, std::nullopt);
  }
  // A start under way cleans up after itself: try_recording discards what it made and start_task
  // clears recording_pending.
  if (!recorder) return;
  (void)tasks_.spawn(stop_task(std::move(*recorder), std::move(room), state_, events_));
}

}  // namespace fenla_core
