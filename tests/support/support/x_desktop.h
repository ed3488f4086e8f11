// The desktop a real-X test runs on, as people's Linux desktops have it: a bare X server, a window
// manager (openbox), or a window manager with a compositing manager (xcompmgr -c). The variable
// FENLA_X_DESKTOP names it ("bare", the default, "openbox" or "openbox+xcompmgr"); CTest runs the
// real-X tests once per desktop. A desktop that does not come up fails the test: a skipped test
// would count as passed.
//
// Include after every header of the project's own: Xlib's macros ("None", "Status") would rename
// names in them.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.h"

#include <X11/Xlib.h>

namespace support {

enum class XDesktopKind { bare, window_manager, compositor };

inline const char* x_desktop_name(XDesktopKind kind) {
  switch (kind) {
    case XDesktopKind::bare: return "bare";
    case XDesktopKind::window_manager: return "openbox";
    case XDesktopKind::compositor: return "openbox+xcompmgr";
  }
  return "?";
}

// The desktop FENLA_X_DESKTOP names; nothing (with the reason) for a name it does not know.
inline std::optional<XDesktopKind> x_desktop_from_env(std::string& why) {
  const char* name = std::getenv("FENLA_X_DESKTOP");
  if (!name || !*name) return XDesktopKind::bare;
  for (auto kind : {XDesktopKind::bare, XDesktopKind::window_manager, XDesktopKind::compositor})
    if (std::string(name) == x_desktop_name(kind)) return kind;
  why = std::string("FENLA_X_DESKTOP=") + name + " is none of bare, openbox, openbox+xcompmgr";
  return std::nullopt;
}

// The window manager and compositing manager of one X server, started and ended by the test.
// Threads: the test's main thread.
class XDesktop {
 public:
  XDesktop() = default;
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;
  ~XDesktop() { stop(); }

  // Starts what `kind` asks for on `display` and waits until each holds its manager selection
  // (WM_S0, _NET_WM_CM_S0); false with the reason in `why`.
  bool start(const std::string& display, XDesktopKind kind, std::string& why) {
    kind_ = kind;
    display_ = display;
    if (kind == XDesktopKind::bare) return true;
    x_ = XOpenDisplay(display.c_str());
    if (!x_) {
      why = "cannot open " + display;
      return false;
    }
    if (!have_program("openbox")) {
      why = "openbox missing (scripts/setup installs it)";
      return false;
    }
    wm_ = spawn({"openbox", "--sm-disable"});
    if (!await_owner("WM_S0", &wm_, true, why)) return false;
    return kind == XDesktopKind::window_manager || start_compositor(why);
  }

  // The compositing manager started (again), once it holds its selection.
  bool start_compositor(std::string& why) {
    if (!x_) x_ = XOpenDisplay(display_.c_str());
    if (!x_) {
      why = "cannot open " + display_;
      return false;
    }
    if (!have_program("xcompmgr")) {
      why = "xcompmgr missing (scripts/setup installs it)";
      return false;
    }
    cm_ = spawn({"xcompmgr", "-c"});
    return await_owner("_NET_WM_CM_S0", &cm_, true, why);
  }
  // The compositing manager ended, once the server let go of its selection.
  void stop_compositor() {
    end(cm_);
    std::string ignored;
    if (x_) (void)await_owner("_NET_WM_CM_S0", nullptr, false, ignored);
  }

  // A new window manager in place of the one running, if any, as a manager's restart (or a first
  // start) does; it takes its selection from the old one, which then exits. The new one is the
  // desktop's from here.
  void replace_window_manager() {
    end(replaced_);
    replaced_ = wm_;
    wm_ = spawn({"openbox", "--replace", "--sm-disable"});
  }

  void stop() {
    end(cm_);
    end(wm_);
    end(replaced_);
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
  }

  XDesktopKind kind() const { return kind_; }

 private:
  pid_t spawn(std::vector<const char*> argv) const {
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("DISPLAY", display_.c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    return pid;
  }
  static void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // Waits until `selection` is owned (or not, as `owned` asks); a child that exits meanwhile, or
  // 60 s (a loaded machine starts programs slowly), fails with the reason.
  bool await_owner(const std::string& selection, pid_t* child, bool owned, std::string& why) {
    const Atom atom = XInternAtom(x_, selection.c_str(), False);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if ((XGetSelectionOwner(x_, atom) != 0) == owned) return true;
      int status = 0;
      if (child && *child > 0 && ::waitpid(*child, &status, WNOHANG) == *child) {
        *child = -1;
        why = selection + "'s manager exited before it took the selection (status " +
              std::to_string(status) + ")";
        return false;
      }
      if (std::chrono::steady_clock::now() > guard) {
        why = selection + (owned ? " not taken" : " not let go") + " within 60 s";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  XDesktopKind kind_ = XDesktopKind::bare;
  std::string display_;
  Display* x_ = nullptr;
  pid_t wm_ = -1, cm_ = -1;
  pid_t replaced_ = -1;  // the manager a new one replaced, until it has exited
};

}  // namespace support
