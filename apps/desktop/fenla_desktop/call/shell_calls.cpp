// The Shell's side of calls: starting one, writing a finished one into the history, and leaving
// them all when the app quits.
#include <fmt/format.h>
#include <malloc.h>

#include <utility>

#include "base/frame_memory.h"
#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"
#include "fenla_desktop/shell/views.h"

namespace fenla_desktop {

namespace {
const base::log::Logger& log() {
  static const auto logger = base::log::get("fenla_desktop::call");
  return logger;
}

// Hands back what calls left: frame memory, the libraries nobody holds, the heap's free pages.
// On a background thread: closing a call's libraries can take a fifth of a second (usrsctp waits
// for its threads to stop), too long for the main thread.
void hand_back_in_background(kiln::App& app) {
  app.background_executor()
      .spawn([]() -> base::async::Task<void> {
        base::hand_back_frame_memory();
        base::hand_back_heap_memory();
        co_return;
      }())
      .detach();
}

}  // namespace

void Shell::start_call(JoinTarget target, kiln::Context<Shell>& cx) {
  if (!session.token) {
    quick_call_busy = false;
    if (!sign_in) ++sign_in_requests;
    sign_in = SignInRequest{target.room_id};
    // Outside the Shell's update: the sign-in window reads the Shell.
    cx.app().defer([](kiln::App& app) { ::fenla_desktop::sign_in::SignInWindow::open(app); });
    cx.notify();
    return;
  }
  if (call) return;

  auto& app = cx.app();
  auto made = call::new_call_engine(app);
  if (!made.ok()) {
    log().warn("{}", made.error().to_string());
    return;
  }
  auto engine = std::move(made->engine);
  auto events = std::move(made->events);
  engine->enable_call_traffic();
  // A call starts with the microphone off; the engine publishes it as it was last asked.
  engine->set_mic_enabled(false);

  auto transcript = app.new_entity(transcript::Transcript(session.name));
  auto models = models::Models::global(app);
  call::Member me;
  me.name = session.name;
  me.is_me = true;
  me.muted = true;
  auto me_entity = app.new_entity(std::move(me));
  auto shell_self = cx.entity();
  const auto session_copy = session;

  auto entity = app.new_entity_with<call::Call>([&](kiln::Context<call::Call>& ccx) {
    call::Call c;
    c.room_id = target.room_id;
    c.room_name = target.room_name;
    c.one_time = target.one_time;
    c.session = session_copy;
    c.engine = std::move(engine);
    c.tasks.push_back(call::drain_events(ccx, std::move(events)));
    c.tasks.push_back(call::tick_task(ccx));
    c.transcript = transcript;
    c.models_subscription =
        ccx.observe(models, [](call::Call& c, kiln::Entity<models::Models>,
                               kiln::Context<call::Call>& cx) { c.models_changed(cx); });
    c.me = me_entity;
    c.link_origin = link_origin(session_copy);
    c.shell_subscription = ccx.observe(
        shell_self, [](call::Call& c, kiln::Entity<Shell> s, kiln::Context<call::Call>& cx) {
          c.shell_settings_changed(cx);
          c.follow_own_name(s.read(cx.app()).session.name, cx);
        });
    c.camera_wish = session_copy.camera;
    c.regular = session_copy.regular;
    c.schedule_join(0, ccx);
    return c;
  });

  app.defer([entity](kiln::App& a) { call::Call::sync_windows(entity, a); });
  cx.subscribe<call::FinishedCall>(entity, [](Shell& s, kiln::Entity<call::Call> from,
                                              const call::FinishedCall& record,
                                              kiln::Context<Shell>& scx) {
      call::finish_call(s, from, record, scx);
    }).detach();
  call = entity;
  if (second_call) {
    auto held = second_call->read(app).room_name;
    entity.update(app, [&](call::Call& c, kiln::Context<call::Call>&) { c.held_call_name = held; });
  }
  menus::show_call_window_item(true);
  // Home makes way for the call; it comes back on this call's page when the call ends.
  if (auto home = std::exchange(home_window, std::nullopt))
    app.defer([id = *home](kiln::App& a) {
      if (auto* w = a.window(id)) w->remove_window();
    });
  cx.notify();
}

namespace call {

void Call::follow_own_name(const std::string& name, kiln::Context<Call>& cx) {
  auto& app = cx.app();
  if (name.empty() || !me || me.read(app).name == name) return;
  session.name = name;
  me.update(app, [&](Member& m, kiln::Context<Member>& mcx) {
    m.name = name;
    mcx.notify();
  });
  if (transcript) {
    transcript.update(app, [&](transcript::Transcript& t,
                               kiln::Context<transcript::Transcript>& tcx) {
      t.set_my_name(name);
      tcx.notify();
    });
  }
  cx.notify();
}

}  // namespace call

void Shell::finish_call(store::HistoryItem item, kiln::Context<Shell>& cx) {
  store.history.insert(store.history.begin(), std::move(item));
  if (store.history.size() > call::kHistoryLimit) store.history.resize(call::kHistoryLimit);
  store.save();
  cx.notify();
}

std::vector<base::async::Task<void>> Shell::leave_calls_for_quit(kiln::Context<Shell>& cx) {
  quitting = true;
  if (pending_save) {
    pending_save.reset();
    store.save();
  }
  std::vector<kiln::Entity<call::Call>> calls;
  if (call) calls.push_back(*call);
  if (second_call) calls.push_back(*second_call);
  calls.insert(calls.end(), leaving_calls.begin(), leaving_calls.end());
  std::vector<base::async::Task<void>> closings;
  for (const auto& c : calls)
    c.update(cx.app(), [&](call::Call& call, kiln::Context<call::Call>& ccx) {
      call.leave(false, ccx);
      closings.push_back(call.engine->closed());
    });
  return closings;
}

}  // namespace fenla_desktop

namespace fenla_desktop::call {

store::HistoryItem history_item(const FinishedCall& record,
                                std::chrono::system_clock::time_point now) {
  store::HistoryItem item;
  item.room_id = record.room_id;
  item.room_name = record.room_name;
  item.one_time = record.one_time;
  if (record.started)
    item.started = static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(record.started->time_since_epoch())
               .count()));
  item.ended_ms = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
  item.duration_secs = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(record.duration).count()));
  item.people = record.people;
  item.traffic_principal = record.traffic_principal;
  for (const auto& t : record.traffic)
    item.traffic.push_back(store::Traffic{t.room_sid, t.sent_bytes, t.received_bytes});
  for (const auto& e : record.events) item.events.push_back(store::CallEvent{e.at, e.who, e.what});
  for (const auto& r : record.recordings) {
    store::RecordingFile file;
    file.path = r.path;
    file.at = r.at_ms / 1000;
    file.duration_secs = r.duration_secs;
    file.screen = r.screen;
    file.at_ms = static_cast<int64_t>(std::min<uint64_t>(r.at_ms, INT64_MAX));
    file.voices = r.voices;
    item.recordings.push_back(std::move(file));
  }
  item.transcript = record.transcript;
  return item;
}

void finish_call(Shell& shell, const kiln::Entity<Call>& from, const FinishedCall& record,
                 kiln::Context<Shell>& cx) {
  auto& app = cx.app();
  shell.finish_call(history_item(record, std::chrono::system_clock::now()), cx);
  if (shell.call && *shell.call == from) {
    auto released = std::move(*shell.call);
    shell.call.reset();
    app.defer([released = std::move(released)](kiln::App& app) mutable {
      released = {};
      // A call's frames, windows and media buffers come back to the allocator when it ends;
      // hand the pages back to the system too, so memory at Home returns to what it was.
      hand_back_in_background(app);
    });
    // And again once things have settled: the call's windows let go of what they kept, and its
    // engine finishes closing on a thread of its own, after the hand-back above.
    cx.spawn([](kiln::WeakEntity<Shell> me, kiln::AsyncApp cx) -> base::async::Task<void> {
        co_await cx.timer(base::kFrameMemoryIdle);
        (void)me.update(cx, [](Shell& s, kiln::Context<Shell>& scx) {
          if (!s.call && !s.second_call && s.leaving_calls.empty())
            hand_back_in_background(scx.app());
        });
      }).detach();
    if (shell.second_call && shell.second_call->read(app).phase == Phase::ended) {
      shell.leaving_calls.push_back(*shell.second_call);
      shell.second_call.reset();
    }
    if (shell.second_call) {
      auto resumed = *std::exchange(shell.second_call, std::nullopt);
      // Its finish still reaches us through the subscription made when it started.
      shell.call = resumed;
      resumed.update(app, [](Call& c, kiln::Context<Call>& ccx) { c.come_back(ccx); });
    } else {
      // Home comes back on the call that just ended; brought forward only when it was open.
      const bool home_open = shell.home_window.has_value();
      if (!home_open) shell.open_home(cx);
      home::show_latest_call(app, home_open);
      menus::show_call_window_item(false);
    }
  } else if (shell.second_call && *shell.second_call == from) {
    const auto name = shell.second_call->read(app).room_name;
    shell.second_call.reset();
    if (shell.call)
      shell.call->update(app, [&](Call& c, kiln::Context<Call>& ccx) {
        if (c.phase != Phase::ended)
          show_flash(c, Toast{fmt::format("The call in {} ended", name), std::nullopt, 0}, ccx);
      });
  } else {
    std::erase(shell.leaving_calls, from);
  }
  if (shell.call) {
    std::optional<std::string> held;
    if (shell.second_call) held = shell.second_call->read(app).room_name;
    shell.call->update(app, [&](Call& c, kiln::Context<Call>&) { c.held_call_name = held; });
  }
  cx.notify();
}

}  // namespace fenla_desktop::call
