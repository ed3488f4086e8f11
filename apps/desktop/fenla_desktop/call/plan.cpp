/*
 * Brings the call's windows in line with its state. Setters such as set_regular() change a field
 * and call schedule_plan(), which defers sync_windows(). That function derives a wish from phase,
 * mode and shares, compares it with the windows now open, closes the surplus and opens what is
 * missing. The window references are taken out of the call for the duration and put back at the
 * end, so until then the call itself appears to have no windows.
 */
#include <algorithm>
#include <set>

#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/views.h"
#include "fenla_desktop/share_picker/share_picker.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/fullscreen/fullscreen.h"
#include "fenla_desktop/regular/regular.h"
#include "fenla_desktop/screen_window/screen_window.h"
#include "fenla_desktop/transcript/transcript_window.h"

namespace fenla_desktop::call {

namespace {

// An unknown target falls back to the call's own logger.
const base::log::Logger& window_log(std::string_view target) {
  static const auto call = base::log::get("fenla_desktop::call");
  static const auto capsule = base::log::get("fenla_desktop::capsule");
  static const auto screen = base::log::get("fenla_desktop::screen_window");
  static const auto full = base::log::get("fenla_desktop::fullscreen");
  static const auto regular = base::log::get("fenla_desktop::regular");
  static const auto transcript = base::log::get("fenla_desktop::transcript");
  if (target == "capsule") return capsule;
  if (target == "screen_window") return screen;
  if (target == "fullscreen") return full;
  if (target == "regular") return regular;
  if (target == "transcript") return transcript;
  return call;
}

// What should be open after this plan. A share is in full or in in_windows, never both; with the
// regular window showing, a share that is not full screen is in neither. keys holds them all,
// which tells a share that merely moved from one that ended.
struct Wish {
  std::vector<kiln::Entity<Screen>> in_windows;
  std::vector<std::pair<kiln::Entity<Screen>, std::optional<kiln::DisplayId>>> full;
  std::set<ScreenKey> keys;
  bool capsule = false;
  bool regular = false;
  bool transcript = false;
};

}  // namespace

// Closes from a task of its own instead of inside the caller's update. The window may have gone by
// then, hence the lookup and the removed() check. The task is detached so that it outlives this
// function.
void close_window_later(WindowRef window, kiln::App& app) {
  auto task = app.spawn([window](kiln::AsyncApp cx) -> base::async::Task<void> {
    (void)cx.update([window](kiln::App& app) {
      if (auto* w = app.window(window); w && !w->removed()) w->remove_window();
    });
    co_return;
  });
  task.detach();
}

// Deferred because sync_windows() updates the call itself, and the callers here are already inside
// such an update.
void Call::schedule_plan(kiln::Context<Call>& cx) {
  auto me = cx.entity();
  cx.app().defer([me](kiln::App& app) { Call::sync_windows(me, app); });
}

void Call::set_regular(bool value, kiln::Context<Call>& cx) {
  if (regular == value) return;
  regular = value;
  cx.notify();
  schedule_plan(cx);
}

void Call::set_panel_open(bool open, kiln::Context<Call>& cx) {
  if (panel_open == open) return;
  panel_open = open;
  cx.notify();
  schedule_plan(cx);
}

void Call::open_share_picker(bool record, kiln::Context<Call>& cx) {
  // One picker at a time: an open one is brought to the front and keeps the mode it was opened
  // with, whatever record says now. A reference to a closed one is dropped and a new picker opens.
  if (share_picker) {
    if (auto* w = cx.app().window(*share_picker); w && !w->removed()) {
      w->activate_window();
      return;
    }
    share_picker.reset();
  }
  auto me = cx.entity();
  const auto preset = share_preset;
  cx.app().defer([me, record, preset](kiln::App& app) {
    share_picker::SharePicker::open(me, record, preset, app);
  });
}

void Call::sync_windows(const kiln::Entity<Call>& call, kiln::App& app) {
  if (!app.is_main_thread()) kiln::fatal("call: window plan run off the main thread");
  // 1. Forget what belongs to shares that ended.
  call.update(app, [&](Call& c, kiln::Context<Call>&) {
    // Matched by key, so a full-screen wish or remembered frame goes away with its share and
    // cannot apply to a later one under another key.
    std::set<ScreenKey> keys;
    for (const auto& s : c.screens) keys.insert(s.read(app).key());
    std::erase_if(c.fullscreen, [&](const auto& e) { return !keys.count(e.first); });
    std::erase_if(c.screen_frames, [&](const auto& e) { return !keys.count(e.first); });
  });

  // 2. The wish.
  Wish wish;
  std::map<ScreenKey, Frame> frames;
  {
    const Call& c = call.read(app);
    // When the call has ended or the user is away, the wish stays empty and every window closes.
    // keys is empty too, so no frames are remembered and full-screen windows are told that their
    // share ended.
    const bool gone = c.phase == Phase::ended || c.away;
    if (!gone) {
      wish.capsule = !c.regular;
      wish.regular = c.regular;
      // The transcript window only accompanies the capsule; panel_open keeps its value while the
      // regular window shows, so the transcript returns with the capsule.
      wish.transcript = !c.regular && c.panel_open;
      for (const auto& s : c.screens) {
        auto key = s.read(app).key();
        wish.keys.insert(key);
        if (auto f = c.fullscreen.find(key); f != c.fullscreen.end())
          wish.full.emplace_back(s, f->second);
        else if (!c.regular)
          wish.in_windows.push_back(s);
      }
    }
    frames = c.screen_frames;
  }

  // 3. Take the windows out while windows open.
  CallWindows windows = call.update(
      app, [](Call& c, kiln::Context<Call>&) { return std::exchange(c.windows, CallWindows{}); });

  auto warn_open = [](std::string_view target, std::string_view what, const base::Error& e) {
    window_log(target).warn("open {}: {}", what, e.to_string());
  };

  // One window per call: closed later when unwanted, opened now when wanted and missing.
  auto single = [&](std::optional<WindowRef>& slot, bool wanted, auto open, std::string_view target,
                    std::string_view what) {
    // A slot that is filled and wanted is left as it is, without checking that its window still
    // exists.
    if (slot && !wanted) {
      close_window_later(*slot, app);
      slot.reset();
    } else if (!slot && wanted) {
      // A failed open is logged and leaves the slot empty, so the next plan tries again.
      auto opened = open(call, app);
      if (opened.ok())
        slot = *opened;
      else
        warn_open(target, what, opened.error());
    }
  };

  // 5. Capsule.
  single(windows.capsule_window, wish.capsule, &capsule::Capsule::open, "capsule", "capsule");

  // 6. Screen windows no longer wanted; remember where they stood when the share goes on.
  auto wanted_in_window = [&](const ScreenKey& key) {
    return std::any_of(wish.in_windows.begin(), wish.in_windows.end(),
                       [&](const auto& s) { return s.read(app).key() == key; });
  };
  std::vector<std::pair<ScreenKey, Frame>> new_frames;
  for (auto it = windows.screen_windows.begin(); it != windows.screen_windows.end();) {
    if (wanted_in_window(it->first)) {
      ++it;
      continue;
    }
    // The share goes on, in full screen or in the regular window, so its window's place is kept
    // for when it comes back. The bounds have to be read before the close.
    if (wish.keys.count(it->first)) {
      if (auto* w = app.window(it->second); w && !w->removed()) {
        Frame f = to_screen_frame(app, w->bounds());
        new_frames.emplace_back(it->first, f);
        // The local copy is updated as well, because step 7 reads it and not the call's map.
        frames[it->first] = f;
      }
    }
    close_window_later(it->second, app);
    it = windows.screen_windows.erase(it);
  }
  if (!new_frames.empty())
    call.update(app, [&](Call& c, kiln::Context<Call>&) {
      for (auto& [key, frame] : new_frames) c.screen_frames[key] = frame;
    });

  // 7. Screen windows to open.
  for (const auto& s : wish.in_windows) {
    auto key = s.read(app).key();
    if (windows.screen_windows.count(key)) continue;
    std::optional<Frame> remembered;
    if (auto f = frames.find(key); f != frames.end()) {
      auto b = from_screen_frame(app, f->second);
      // A remembered frame counts only if its centre is on a display: origin (100, 50) and size
      // 800 by 600 give (500, 350). Otherwise, as after a display was unplugged, the window opens
      // without one.
      if (on_some_display(app, {b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2}))
        remembered = f->second;
    }
    // The count passed is the number of screen windows already open: 0 for the first, 1 for the
    // second.
    auto opened =
        screen_window::ScreenWindow::open(call, s, remembered, windows.screen_windows.size(), app);
    if (opened.ok())
      windows.screen_windows.emplace(key, *opened);
    else
      warn_open("screen_window", "screen window", opened.error());
  }

  // 8. Full-screen windows no longer wanted.
  for (auto it = windows.fullscreen_windows.begin(); it != windows.fullscreen_windows.end();) {
    const bool wanted = std::any_of(wish.full.begin(), wish.full.end(), [&](const auto& f) {
      return f.first.read(app).key() == it->first;
    });
    if (wanted) {
      ++it;
      continue;
    }
    // A live share just left full screen, so its window is closed plainly. If the share is gone,
    // the window is told through share_ended() instead and handles the end itself.
    if (wish.keys.count(it->first)) {
      close_window_later(it->second, app);
    } else {
      // Copied, because the entry is erased below before the task uses it.
      auto window = it->second;
      auto task = app.spawn([window](kiln::AsyncApp cx) -> base::async::Task<void> {
        (void)cx.update([window](kiln::App& app) {
          (void)kiln::WindowHandle<fullscreen::Fullscreen>(window).update(
              app, [](fullscreen::Fullscreen& f, kiln::Window& w,
                      kiln::Context<fullscreen::Fullscreen>& fcx) { f.share_ended(w, fcx); });
        });
        co_return;
      });
      task.detach();
    }
    it = windows.fullscreen_windows.erase(it);
  }

  // 9. Full-screen windows to open.
  for (const auto& [s, display] : wish.full) {
    auto key = s.read(app).key();
    // Matched by share alone: a window already open stays where it is even if the wished display
    // has changed.
    if (windows.fullscreen_windows.count(key)) continue;
    auto opened = fullscreen::Fullscreen::open(call, s, display, app);
    if (opened.ok())
      windows.fullscreen_windows.emplace(key, *opened);
    else
      warn_open("fullscreen", "fullscreen share", opened.error());
  }

  // 10, 11. The regular call window and the transcript window.
  single(windows.call_window, wish.regular, &regular::Regular::open, "regular", "call window");
  single(windows.transcript_window, wish.transcript, &transcript::TranscriptWindow::open,
         "transcript", "transcript window");

  // 12.
  window_log("call").debug(
      "call windows: capsule {}, {} screen shares ({} fullscreen), call window {}",
      windows.capsule_window.has_value(), windows.screen_windows.size(),
      windows.fullscreen_windows.size(), windows.call_window.has_value());

  // 13.
  call.update(app, [&](Call& c, kiln::Context<Call>&) { c.windows = std::move(windows); });
}

}  // namespace fenla_desktop::call

namespace fenla_desktop {

// Activates the regular call window if there is one; otherwise it switches the call to regular
// mode, whose plan opens it.
void show_call_window(const kiln::Entity<call::Call>& call, kiln::App& app) {
  call.update(app, [&](call::Call& c, kiln::Context<call::Call>& cx) {
    if (c.windows.call_window) {
      auto id = *c.windows.call_window;
      // Looked up again when the deferred step runs, as the window may have closed in between.
      cx.app().defer([id](kiln::App& a) {
        if (auto* w = a.window(id); w && !w->removed()) w->activate_window();
      });
      return;
    }
    c.set_regular(true, cx);
  });
}

}  // namespace fenla_desktop
