// The pointer in pictures of an X screen: where it is and what it looks like (XFixes), drawn into
// a captured frame as the screen shows it. The image is read only when the server reports that
// the cursor changed, never per frame; the pointer's motion comes as the server's raw motion
// events (XInput2), so that a capture with the pointer shown can sleep while it stays still.
// Xlib stays inside the .cpp.
//
// Threads: one, the capture thread that owns the Display (checked in debug builds).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "apple/core_graphics.h"
#include "apple/pictures.h"
#include "base/thread_checker.h"

struct _XDisplay;  // Xlib's Display

namespace apple::xscreen {

class Cursor {
 public:
  // Null when the server lacks XFixes. Selects cursor-change events on the root of `d`, and the
  // raw motion of every pointer device where the server has XInput 2.1 or later.
  static std::unique_ptr<Cursor> watch(::_XDisplay* d);
  // Before `d` closes.
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  enum class Told { kNothing, kImage, kMotion };
  // Feed every event read from `d`: kImage for a cursor change (the image is re-read then,
  // lazily, on the next draw), kMotion for the pointer's motion.
  Told handle_event(const void* xevent);
  // True when the pointer's motion comes as events: a wait on the server ends when it moves.
  // Else its place has to be asked for again and again. A pointer a program moves (a warp)
  // makes no raw motion: it shows with the next motion or change of the screen.
  bool follows_motion() const { return xi_opcode_ >= 0; }
  // Where the pointer is now (root coordinates), one round trip; nullopt if off this screen.
  std::optional<CGPoint> position();
  // Blends the cursor image (premultiplied ARGB, with its hotspot) into `frame`, which shows
  // the root rectangle `area` scaled to frame's size. Nothing when the pointer is outside.
  void draw(pictures::Argb& frame, CGRect area, CGPoint pointer);

 private:
  Cursor(::_XDisplay* d, int event_base, int xi_opcode);
  // Reads the image after a change; false when the server gave none.
  bool read_image();
  // Selects (or stops) raw motion on the root of `d`.
  static void select_motion(::_XDisplay* d, bool on);

  ::_XDisplay* d_;
  int event_base_;
  int xi_opcode_;  // XInputExtension's major opcode; -1 when motion is not followed
  bool stale_ = true;  // the image is read on the first draw
  // The cursor as the server last gave it: premultiplied ARGB, and its hotspot.
  pictures::Argb image_;
  int hot_x_ = 0, hot_y_ = 0;
  // `image_` at the size the last frame needed; remade when either changes.
  pictures::Argb scaled_;
  bool scaled_valid_ = false;
  [[no_unique_address]] base::ThreadChecker capture_thread_;
};

}  // namespace apple::xscreen
