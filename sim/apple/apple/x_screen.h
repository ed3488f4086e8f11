// The real screen under the screen-capture stand-in on an X display: the monitors (RandR), the
// top-level windows with their titles and programs (the window manager's properties, or the
// root's children when no window manager runs), and their pixels: a monitor from the root window
// through shared memory (MIT-SHM), a window from its off-screen copy (Composite), so a covered
// window still shows. A picture kept up to date reads only what the X server reports as changed
// (Damage). Xlib stays inside this file.
//
// Threads: one connection is used by one thread at a time; connections are independent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apple/core_graphics.h"
#include "apple/pictures.h"
#include "base/error.h"

struct _XDisplay;  // Xlib's Display

namespace apple::xscreen {

struct Monitor {
  std::uint32_t id = 0;  // 1, 2, ... with the primary monitor first
  CGRect frame;          // pixels, root window coordinates
};

struct Window {
  std::uint32_t id = 0;  // the X window
  CGRect frame;          // pixels, root window coordinates
  bool on_screen = true;
  std::optional<std::string> title;    // _NET_WM_NAME, else WM_NAME
  std::optional<std::string> program;  // WM_CLASS's class, else its instance name
  std::int32_t pid = 0;                // _NET_WM_PID; 0 when the window does not say
};

struct Listing {
  std::vector<Monitor> monitors;
  std::vector<Window> windows;  // front to back
};

enum class Grab {
  kOk,
  kNothing,     // no picture this time (an unmapped window, a zero size)
  kGone,        // the window no longer exists, or the area no longer lies on the screen
  kServerGone,  // the connection to the X server is lost
};

class Connection {
 public:
  // "" opens $DISPLAY.
  static base::Result<std::unique_ptr<Connection>> open(const std::string& display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False once the X server has gone; nothing more can be asked then.
  bool alive() const;
  // The display's name as Xlib resolved it.
  std::string name() const;

  base::Result<Listing> list();
  // The pixels of `area` of the root window.
  Grab grab_area(CGRect area, pictures::Argb& into);
  // Keeps every top-level window's pixels off screen (Composite) while this connection lasts, so
  // that a window read later shows itself even where it is covered, without waiting for it to
  // repaint. Without Composite it does nothing.
  void keep_windows_off_screen();
  // The pixels of a window, covered or not; `follow` keeps it redirected off screen and watched
  // for closing until another window is followed or the connection closes.
  Grab grab_window(std::uint32_t window, pictures::Argb& into, bool follow);

  // Brings `into`, the picture of `area` that earlier calls filled, up to date: only what the X
  // server reports as changed since the last call is read, and `changed` gets those parts in
  // the picture's pixels (none: nothing changed). All of it is read, and reported changed, on
  // the first call, after a call for something else, when `into` has another size, and where
  // the server reports no changes (no Damage). A read that fails reports nothing changed and
  // returns kNothing: the next call reads all of it again.
  // The on-screen windows of the processes `unseen` are kept out as far as the X server allows:
  // changes wholly within one are neither read nor reported, and the area a window leaves
  // (moving, unmapping, closing: followed through the server's events) is read again.
  Grab update_area(CGRect area, pictures::Argb& into, std::vector<pictures::Rect>& changed,
                   const std::vector<std::int32_t>& unseen = {});
  // Where the windows kept out by the last update_area are (root pixels).
  std::vector<pictures::Rect> kept_out() const;
  // For tests: the nth changed part read from now on fails, as if the server refused it.
  void fail_part_read_for_test(int nth);
  // The same for a followed window (see grab_window).
  Grab update_window(std::uint32_t window, pictures::Argb& into,
                     std::vector<pictures::Rect>& changed);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Xlib's error handlers are one for the process: from now on they answer for `d`, an X
// connection of ours made elsewhere, storing its errors in `errors` (when given) instead of
// ending the program, and leaving its loss to the connection's exit handler. Until forgotten.
void adopt_connection(::_XDisplay* d, std::atomic<int>* errors);
void forget_connection(::_XDisplay* d);

}  // namespace apple::xscreen
