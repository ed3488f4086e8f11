// A shared screen filling a display: its controls fade 2.5 s after the last move; when the
// share ends it says why and closes once it has been seen for 1.5 s.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "fenla_desktop/call/call.h"
#include "kiln/app.h"
#include "kiln/focus.h"
#include "kiln/window.h"

namespace fenla_desktop::fullscreen {

inline constexpr call::Duration kControlsFor = std::chrono::milliseconds(2500);
inline constexpr call::Duration kEndedVisibleFor = std::chrono::milliseconds(1500);
inline constexpr call::Duration kEndedPoll = std::chrono::milliseconds(250);

// The text over an ended share.
std::string ended_message(const call::Call* call, const std::string& sharer);

struct Fullscreen {
  kiln::WeakEntity<call::Call> call;
  kiln::Entity<call::Screen> screen;
  call::ScreenKey key;
  std::string sharer;
  std::optional<call::Instant> controls_until;
  bool entered_fullscreen = false;
  bool share_ended_ = false;
  bool hiding = false;
  kiln::FocusHandle focus;
  std::optional<call::UiTask> hide_task;
  std::optional<call::UiTask> close_task;
  kiln::Subscription fullscreen_subscription;
  kiln::Subscription screen_subscription;  // a new picture re-renders

  kiln::AnyElement render(kiln::Window& window, kiln::Context<Fullscreen>& cx);
  void mouse_moved(kiln::Context<Fullscreen>& cx);
  void schedule_hide_controls(kiln::Context<Fullscreen>& cx);
  void exit(kiln::Window& window, kiln::Context<Fullscreen>& cx);
  void follow_window_fullscreen(kiln::Window& window, kiln::Context<Fullscreen>& cx);
  // The share ended under the window: it closes itself once seen.
  void share_ended(kiln::Window& window, kiln::Context<Fullscreen>& cx);
  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call,
                                            const kiln::Entity<call::Screen>& screen,
                                            std::optional<kiln::DisplayId> display, kiln::App& app);
};

}  // namespace fenla_desktop::fullscreen
