// The real screen under the screen-capture stand-in on an X display: the monitors (RandR), the
// top-level windows with their titles and programs (the window manager's properties, or the
// root's children when no window manager runs), and their pixels: a monitor from the root window
// through shared memory (MIT-SHM), a window from its off-screen copy (Composite), so a covered
// window still shows. A picture kept up to date reads only what the X server reports as changed
// (Damage), and draws what lies beneath windows kept out of it from the other windows' copies
// (Render). Xlib stays inside this file.
//
// Threads: one connection is used by one thread at a time; connections are independent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
  // Keeps every top-level window's pixels off screen (Composite) while `keep` holds, so that a
  // window read meanwhile shows itself where it is covered, and what lies beneath a window kept
  // out of a shared screen can be drawn. Where a compositing manager runs, the contents it keeps
  // are used and nothing is redirected. Undone by false or by closing the connection.
  void keep_windows_off_screen(bool keep);
  // The pixels of a window, covered or not; `follow` keeps it redirected off screen and watched
  // for closing until another window is followed or the connection closes.
  Grab grab_window(std::uint32_t window, pictures::Argb& into, bool follow);

  // Brings `into`, the picture of `area` that earlier calls filled, up to date: only what the X
  // server reports as changed since the last call is read, and `changed` gets those parts in
  // the picture's pixels (none: nothing changed). All of it is read, and reported changed, on
  // the first call, after a call for something else, when `into` has another size, and where
  // the server reports no changes (no Damage). A read that fails reports nothing changed and
  // returns kNothing: the next call reads all of it again.
  // The windows of the processes `unseen` never show: where they lie, the picture is drawn from
  // what is beneath them (the other windows' off-screen contents over the desktop's background,
  // as a compositing manager would draw the screen without them), followed through the server's
  // events as they move, resize, come and go. Without Composite and Render their changes at
  // least are not taken.
  Grab update_area(CGRect area, pictures::Argb& into, std::vector<pictures::Rect>& changed,
                   const std::vector<std::int32_t>& unseen = {});
  // The same for a monitor (Monitor::id), wherever it now lies: after a change of mode the new
  // rectangle is read, and `area` tells it. kGone once no monitor has that id.
  Grab update_monitor(std::uint32_t monitor, pictures::Argb& into,
                      std::vector<pictures::Rect>& changed, CGRect& area,
                      const std::vector<std::int32_t>& unseen = {});
  // The same for a followed window (see grab_window).
  Grab update_window(std::uint32_t window, pictures::Argb& into,
                     std::vector<pictures::Rect>& changed);
  // Where a window is now (root pixels); nullopt when it is gone.
  std::optional<CGRect> window_frame(std::uint32_t window);

  // Waits until the X server sends something (every change the updates above look for comes as
  // an event), `wake_fd` is readable, or `limit` has passed. True when something came from the
  // server: the next update may find a change.
  bool wait_for_events(std::chrono::milliseconds limit, int wake_fd);
  // Every event read from the server is shown to `tap` too (the pointer's image follows them).
  void set_event_tap(std::function<void(const void* xevent)> tap);
  // The connection itself, for readers that share its thread (the pointer).
  ::_XDisplay* display() const;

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
