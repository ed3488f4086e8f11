// The call's live transcript in a small floating window of its own: the status, the list, a
// menu (copy, hand over, stop for everyone), close, and a knob to resize it.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/transcript/transcript_list.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::transcript {

inline constexpr float kMinWindowWidth = 260;
inline constexpr float kMaxWindowWidth = 900;
inline constexpr float kMinWindowHeight = 220;
inline constexpr float kMaxWindowHeight = 1200;

class TranscriptWindow {
 public:
  TranscriptWindow(kiln::Entity<call::Call> call, kiln::Context<TranscriptWindow>& cx);

  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call, kiln::App& app);

  kiln::AnyElement render(kiln::Window& window, kiln::Context<TranscriptWindow>& cx);

  // Handlers.
  void follow_status(kiln::Context<TranscriptWindow>& cx);
  void toggle_menu(kiln::Context<TranscriptWindow>& cx);
  void close(kiln::Context<TranscriptWindow>& cx);
  void copy_transcript(kiln::Context<TranscriptWindow>& cx);
  void hand_over(const std::string& identity, kiln::Context<TranscriptWindow>& cx);
  void stop_for_everyone(kiln::Context<TranscriptWindow>& cx);
  void set_hovered(bool hovered, kiln::Context<TranscriptWindow>& cx);
  void start_resize(kiln::Context<TranscriptWindow>& cx);
  void drag_resize(kiln::Point position, bool left_held, kiln::Window& window,
                   kiln::Context<TranscriptWindow>& cx);
  void end_resize(kiln::Context<TranscriptWindow>& cx);

  const std::string& status() const { return status_; }
  kiln::Size size() const { return size_; }
  bool menu_open() const { return menu_open_; }
  bool hovered() const { return hovered_; }
  bool resizing() const { return resizing_; }

 private:
  std::string status_;
  kiln::WeakEntity<call::Call> call_;
  kiln::Entity<Transcript> transcript_;
  Following list_;
  kiln::Size size_{340, 440};
  bool menu_open_ = false;
  bool hovered_ = false;
  bool resizing_ = false;
  kiln::Subscription call_observation_;
  kiln::Subscription transcript_observation_;
};

// Writes the said lines to the clipboard (the menu's "Copy transcript").
void copy_transcript(TranscriptWindow& window, kiln::Context<TranscriptWindow>& cx);

}  // namespace fenla_desktop::transcript
