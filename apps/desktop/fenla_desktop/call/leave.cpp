/*
 * Ends a call and emits one FinishedCall record of it. leave() closes off a running recording,
 * disconnects the engine and marks the call ended. The record then goes out at once, or is parked
 * in pending_finish while claims stop, the call's own transcriber winds down or traffic is
 * flushed. A parked record is released by finish_when_ready(), by the deadline in finish_task() or
 * by a second leave() that does not wait. Each takes pending_finish out before calling finish(),
 * whose finished flag keeps it to one record.
 */
#include <filesystem>
#include <future>

#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"
#include "fenla_desktop/call/shell_access.h"

namespace fenla_desktop::call {

namespace {

// The whole end of a call waits at most this long from the leave.
constexpr Duration kFinishLimit = std::chrono::seconds(10);
constexpr auto kFlushWait = std::chrono::nanoseconds(300'000'000);


bool quitting(kiln::App& app) {
  if (app.is_quitting()) return true;
  auto shell = shell_entity(app);
  return shell && shell->read(app).quitting;
}

UiTask finish_task(kiln::Context<Call>& cx, std::optional<base::async::Task<void>> flush) {
  base::async::Instant deadline = base::async::clock::now() + kFinishLimit;
  auto shared = std::make_shared<std::optional<base::async::Task<void>>>(std::move(flush));
  return cx.spawn([deadline, shared](kiln::WeakEntity<Call> me,
                                     kiln::AsyncApp cx) -> base::async::Task<void> {
    if (*shared) {
      // Raced against the deadline: a flush that never completes must not hold the history.
      (void)co_await base::async::Timeout(std::move(**shared), deadline);
      auto done = me.update(cx, [](Call& c, kiln::Context<Call>& cx) {
        if (c.pending_finish) c.pending_finish->flushed = true;
        c.finish_when_ready(cx);
      });
      if (!done.ok()) co_return;
    }
    // The deadline was fixed at the leave, so this sleeps only for what is left: a flush done
    // after 2 s leaves 8 s for claims and the transcriber, a timed-out one leaves none.
    co_await base::async::Sleep(deadline);
    (void)me.update(cx, [](Call& c, kiln::Context<Call>& cx) {
      if (!c.pending_finish) return;
      auto pending = std::move(*c.pending_finish);
      c.pending_finish.reset();
      c.finish(pending.duration, cx);
    });
  });
}

}  // namespace

void Call::leave(bool wait, kiln::Context<Call>& cx) {
  if (phase == Phase::ended) {
    if (!wait && pending_finish) {
      auto pending = std::move(*pending_finish);
      pending_finish.reset();
      finish(pending.duration, cx);
    }
    return;
  }
  if (recording && recording->path) {
    // Must come before finish(), which copies recordings into the record: keep_recording() adds
    // this one to that list.
    auto r = *std::exchange(recording, std::nullopt);
    keep_recording(r, whole_seconds(base::async::clock::now() - r.started), cx);
    handed_over_recordings.insert(*r.path);
  }
  call_task.reset();
  rejoining = 0;
  engine->disconnect();
  phase = Phase::ended;
  if (share_picker) close_window_later(*std::exchange(share_picker, std::nullopt), cx.app());
  // Measured here so that waiting adds nothing: a call left after 90 s is recorded as 90 s even
  // when finish() runs 10 s later.
  const Duration duration = since_connected();
  auto flush = engine->traffic_flushed();
  if (!wait) {
    flush_traffic(std::move(flush), cx);
    finish(duration, cx);
  } else if (!stopping_claims.empty() || (transcriber && transcriber->mine) || flush) {
    PendingFinish pending;
    pending.duration = duration;
    // Read before flush is moved into the task below; without a flush there is nothing to wait
    // for.
    pending.flushed = !flush;
    pending_finish = std::move(pending);
    pending_finish->task = finish_task(cx, std::move(flush));
  } else {
    finish(duration, cx);
  }
  cx.notify();
  schedule_plan(cx);
}

void Call::keep_recording(const ActiveRecording& r, uint64_t duration_secs,
                          kiln::Context<Call>& cx) {
  if (!r.path) return;
  RecordingEntry entry;
  entry.path = *r.path;
  std::filesystem::path file(*r.path);
  // The folder sits beside the recording and takes its name without the extension: "a/talk.m4a"
  // gives "a/talk voices".
  auto voices = file.parent_path() / (file.stem().string() + " voices");
  std::error_code ec;
  if (std::filesystem::is_directory(voices, ec)) entry.voices = voices.string();
  // Clamped before the cast, as -5 ms would otherwise become a huge unsigned number.
  entry.at_ms = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count()));
  entry.duration_secs = duration_secs;
  entry.screen = r.screen;
  recordings.push_back(std::move(entry));
  record_event(me.read(cx.app()).name, store::CallEventKind::stopped_recording, cx);
}

void Call::flush_traffic(std::optional<base::async::Task<void>> flush, kiln::Context<Call>& cx) {
  if (!flush || quitting(cx.app())) return;
  // Waited for off the main thread's queue, so no task of this window runs meanwhile.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  auto task = cx.background_executor().spawn(
      [](base::async::Task<void> f, std::shared_ptr<std::promise<void>> d) -> base::async::Task<void> {
        co_await std::move(f);
        d->set_value();
      }(std::move(*flush), done));
  if (future.wait_for(kFlushWait) != std::future_status::ready)
    log().debug("traffic flush still running after 300 ms");
}

// Does nothing until claims, transcriber and flush are all through, so it can be called as each
// one ends; the last call emits the record.
void Call::finish_when_ready(kiln::Context<Call>& cx) {
  if (!stopping_claims.empty() || (transcriber && transcriber->mine)) return;
  if (!pending_finish || !pending_finish->flushed) return;
  auto pending = std::move(*pending_finish);
  pending_finish.reset();
  finish(pending.duration, cx);
}

void Call::finish(Duration duration, kiln::Context<Call>& cx) {
  if (finished) return;
  finished = true;
  FinishedCall record;
  record.room_id = room_id;
  record.room_name = room_name;
  record.one_time = one_time;
  record.people.assign(people.begin(), people.end());
  record.traffic_principal = principal_id;
  // A call that never connected still yields a record, but with no traffic or start time and a
  // zero duration.
  if (connected_at) record.traffic = engine->call_traffic();
  record.events = events;
  record.recordings = recordings;
  record.transcript = transcript.read(cx.app()).said_lines();
  if (connected_at) record.started = connected_at->first;
  record.duration = connected_at ? duration : Duration::zero();
  cx.emit(std::move(record));
}

}  // namespace fenla_desktop::call
