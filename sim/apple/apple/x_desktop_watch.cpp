#include "apple/x_desktop_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "apple/dispatch.h"
#include "apple/text_input_sources.h"
#include "apple/x_screen.h"
#include "base/log.h"
// Last: Xlib's macros (None, Bool, Status, ...) clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/extensions/Xrandr.h>

namespace apple::xwatch {
namespace {

base::log::Logger& logger() {
  static base::log::Logger l = base::log::get("sim_apple::x_desktop");
  return l;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Parts of a symbols name that add keys to every layout rather than being one.
bool is_helper_part(std::string_view name) {
  for (std::string_view h : {"pc", "inet", "group", "compose", "ctrl", "caps", "altwin", "level3",
                             "level5", "terminate", "keypad", "kpdl", "nbsp", "shift", "lv3",
                             "eurosign", "rupeesign", "japan", "korean", "srvr_ctrl", "mac_vndr",
                             "apple", "macintosh_vndr", "evdev", "aliases", "empty"}) {
    if (name == h) return true;
  }
  return false;
}

// A request of the watch that the server refuses (a property or keymap gone meanwhile) is only
// logged: Xlib asks a connection's extension hooks before the process-wide handler, whose
// default ends the program.
int on_x_error(Display*, xError* e, XExtCodes*, int* answer) {
  logger().debug("X error {} (request {}.{}) on the watch's connection", int(e->errorCode),
                 int(e->majorCode), int(e->minorCode));
  *answer = 0;
  return 1;
}

// A lost connection runs the process-wide IO error handler, whose default ends the program: the
// screen capture's handlers answer for the watch's connection too (its exit handler then stops
// the watch).
void watch_errors_of(Display* d) {
  xscreen::adopt_connection(d, nullptr);
  if (XExtCodes* codes = XAddExtension(d)) XESetError(d, codes->extension, on_x_error);
}

void forget_errors_of(Display* d) { xscreen::forget_connection(d); }

}  // namespace

GroupLayout layout_of_group(std::string_view layouts, std::string_view variants, int group) {
  auto ls = split(layouts, ',');
  auto vs = split(variants, ',');
  const std::size_t g = group >= 0 && std::size_t(group) < ls.size() ? std::size_t(group) : 0;
  return {std::string(ls[g]), g < vs.size() ? std::string(vs[g]) : std::string()};
}

GroupLayout layout_of_group_in_symbols(std::string_view symbols, int group) {
  std::optional<GroupLayout> first;
  for (auto part : split(symbols, '+')) {
    int in_group = 0;
    if (auto colon = part.find(':'); colon != std::string_view::npos) {
      in_group = std::atoi(std::string(part.substr(colon + 1)).c_str()) - 1;
      part = part.substr(0, colon);
    }
    GroupLayout l;
    if (auto paren = part.find('('); paren != std::string_view::npos && part.back() == ')') {
      l.layout = std::string(part.substr(0, paren));
      l.variant = std::string(part.substr(paren + 1, part.size() - paren - 2));
    } else {
      l.layout = std::string(part);
    }
    if (l.layout.empty() || is_helper_part(l.layout)) continue;
    if (in_group == group) return l;
    if (!first && in_group == 0) first = l;
  }
  return first.value_or(GroupLayout{});
}

std::vector<NSScreen::Spec> screens_for(const std::vector<Monitor>& monitors) {
  std::vector<Monitor> ordered = monitors;
  // Without a primary the one at the root's origin leads, as the menu bar's screen would.
  const bool any_primary =
      std::any_of(ordered.begin(), ordered.end(), [](const Monitor& m) { return m.primary; });
  std::stable_partition(ordered.begin(), ordered.end(), [&](const Monitor& m) {
    return any_primary ? m.primary : m.bounds.origin.x == 0 && m.bounds.origin.y == 0;
  });
  std::vector<NSScreen::Spec> out;
  if (ordered.empty()) return out;
  const double primary_height = ordered.front().bounds.size.height;
  for (const auto& m : ordered) {
    NSScreen::Spec s;
    const CGRect& b = m.bounds;
    s.frame = NSMakeRect(b.origin.x, primary_height - b.origin.y - b.size.height, b.size.width,
                         b.size.height);
    const CGRect u = CGRectIsEmpty(m.work) ? b : m.work;
    s.visibleFrame = NSMakeRect(u.origin.x, primary_height - u.origin.y - u.size.height,
                                u.size.width, u.size.height);
    s.backingScaleFactor = 1;
    s.number = std::uint32_t(out.size() + 1);
    s.maximumFramesPerSecond = m.rate > 0 ? m.rate : 60;
    s.localizedName = m.name.empty() ? "Display " + std::to_string(s.number) : m.name;
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// The refresh rate of the mode the monitor's first output shows, rounded; 0 when not known (a
// virtual monitor without outputs, a mode without timings as Xvfb's).
int rate_of(Display* dpy, XRRScreenResources* res, const XRRMonitorInfo& m) {
  if (!res || m.noutput < 1) return 0;
  int rate = 0;
  if (XRROutputInfo* o = XRRGetOutputInfo(dpy, res, m.outputs[0])) {
    if (o->crtc) {
      if (XRRCrtcInfo* c = XRRGetCrtcInfo(dpy, res, o->crtc)) {
        for (int i = 0; i < res->nmode; ++i) {
          const XRRModeInfo& mode = res->modes[i];
          if (mode.id != c->mode || !mode.hTotal || !mode.vTotal) continue;
          rate = int(std::lround(double(mode.dotClock) / (double(mode.hTotal) * mode.vTotal)));
        }
        XRRFreeCrtcInfo(c);
      }
    }
    XRRFreeOutputInfo(o);
  }
  return rate;
}

// The first work area the window manager sets on the root (_NET_WORKAREA), in root pixels.
std::optional<CGRect> work_area(Display* dpy, ::Window root) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom atom = XInternAtom(dpy, "_NET_WORKAREA", True);
  if (!atom || XGetWindowProperty(dpy, root, atom, 0, 4, False, XA_CARDINAL, &type, &format, &n,
                                  &after, &data) != Success || !data) {
    return std::nullopt;
  }
  std::optional<CGRect> out;
  if (format == 32 && n >= 4) {
    const auto* v = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
    out = CGRectMake(double(v[0]), double(v[1]), double(v[2]), double(v[3]));
  }
  XFree(data);
  return out;
}

std::vector<Monitor> monitors_of(Display* dpy, ::Window root) {
  std::vector<Monitor> out;
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n);
  if (!m) return out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  const auto work = work_area(dpy, root);
  for (int i = 0; i < n; ++i) {
    Monitor mon;
    mon.bounds = CGRectMake(m[i].x, m[i].y, m[i].width, m[i].height);
    mon.primary = m[i].primary != 0;
    if (m[i].name) {
      if (char* name = XGetAtomName(dpy, m[i].name)) {
        mon.name = name;
        XFree(name);
      }
    }
    mon.rate = rate_of(dpy, res, m[i]);
    if (work) {
      // The desktop's one work area, cut to the monitor.
      const double x0 = (std::max)(work->origin.x, mon.bounds.origin.x);
      const double y0 = (std::max)(work->origin.y, mon.bounds.origin.y);
      const double x1 = (std::min)(CGRectGetMaxX(*work), CGRectGetMaxX(mon.bounds));
      const double y1 = (std::min)(CGRectGetMaxY(*work), CGRectGetMaxY(mon.bounds));
      if (x1 > x0 && y1 > y0) mon.work = CGRectMake(x0, y0, x1 - x0, y1 - y0);
    }
    out.push_back(std::move(mon));
  }
  if (res) XRRFreeScreenResources(res);
  XRRFreeMonitors(m);
  return out;
}

// RandR 1.5 (monitors) on `dpy`.
bool has_monitors(Display* dpy, int* event_base) {
  int error_base = 0, major = 0, minor = 0;
  return XRRQueryExtension(dpy, event_base, &error_base) &&
         XRRQueryVersion(dpy, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

}  // namespace

std::vector<NSScreen::Spec> read_screens(const std::string& display) {
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) return {};
  watch_errors_of(dpy);
  int event_base = 0;
  std::vector<Monitor> monitors;
  if (has_monitors(dpy, &event_base)) monitors = monitors_of(dpy, DefaultRootWindow(dpy));
  XCloseDisplay(dpy);
  forget_errors_of(dpy);
  return screens_for(monitors);
}

struct Watch::Impl {
  Display* dpy = nullptr;
  ::Window root = 0;
  int xkb_event = -1;
  int rr_event = -1;  // -1: no RandR 1.5 (monitors), screens are left as they are
  Atom rules_names = 0;
  Atom work_area_atom = 0;
  int wake[2] = {-1, -1};
  std::atomic<bool> dead{false};
  std::thread thread;

  struct Keyboard {
    GroupLayout layout;
    std::string description;
    bool operator==(const Keyboard&) const = default;
  };
  std::optional<Keyboard> last_keyboard;
  std::optional<std::vector<Monitor>> last_monitors;

  ~Impl() {
    if (thread.joinable()) {
      const char c = 0;
      (void)!::write(wake[1], &c, 1);
      thread.join();
    }
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
    close_display();
  }

  // On a lost connection Xlib's I/O error path leaves the display locked for the thread that met
  // the loss: only that thread may close it (anywhere else XCloseDisplay waits for ever). The
  // watch's thread closes a connection it lost; start() and the destructor close the others.
  void close_display() {
    if (!dpy) return;
    XCloseDisplay(dpy);  // on a lost connection it only frees
    forget_errors_of(dpy);
    dpy = nullptr;
  }

  static void on_io_exit(Display*, void* self) {
    if (static_cast<Impl*>(self)->dead.exchange(true)) return;
    logger().warn("the X server went away: keyboard layout and screens no longer followed");
  }

  std::string property_text(Atom atom) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, atom, 0, 1024, False, XA_STRING, &type, &format, &count,
                           &after, &data) != Success ||
        !data) {
      return {};
    }
    std::string out(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return out;
  }

  Keyboard read_keyboard() {
    Keyboard k;
    XkbStateRec state{};
    int group = 0;
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) group = state.group;
    XkbDescPtr desc = XkbAllocKeyboard();
    if (desc && XkbGetNames(dpy, XkbSymbolsNameMask | XkbGroupNamesMask, desc) == Success &&
        desc->names) {
      if (group < XkbNumKbdGroups && desc->names->groups[group]) {
        if (char* n = XGetAtomName(dpy, desc->names->groups[group])) {
          k.description = n;
          XFree(n);
        }
      }
      if (desc->names->symbols) {
        if (char* n = XGetAtomName(dpy, desc->names->symbols)) {
          k.layout = layout_of_group_in_symbols(n, group);
          XFree(n);
        }
      }
    }
    if (desc) XkbFreeKeyboard(desc, 0, True);
    // setxkbmap leaves "rules\0model\0layouts\0variants\0options" on the root: the plain names.
    const std::string rules = property_text(rules_names);
    auto fields = split(std::string_view(rules), '\0');
    if (fields.size() >= 4 && !fields[2].empty()) {
      auto named = layout_of_group(fields[2], fields[3], group);
      // The property can be stale (a keymap loaded by other means): the symbols name decides.
      if (k.layout.layout.empty() || named.layout == k.layout.layout) k.layout = named;
    }
    return k;
  }

  std::vector<Monitor> read_monitors() { return monitors_of(dpy, root); }

  void apply_keyboard(const Keyboard& k) {
    if (k.layout.layout.empty() || last_keyboard == k) return;
    last_keyboard = k;
    dispatch_async(dispatch_get_main_queue(), [k] {
      if (control::follow_x_keyboard(k.layout.layout, k.layout.variant, k.description)) {
        logger().info("keyboard layout {}({}) from the X server", k.layout.layout,
                      k.layout.variant);
      }
    });
  }

  void apply_monitors(std::vector<Monitor> monitors) {
    if (monitors.empty() || last_monitors == monitors) return;
    const bool first = !last_monitors;
    last_monitors = monitors;
    if (first) return;  // the screens at start are the window system's (the presenter's)
    dispatch_async(dispatch_get_main_queue(), [specs = screens_for(monitors)] {
      logger().info("{} screen(s) from the X server", specs.size());
      control::set_screens(specs);
    });
  }

  void run() {
    const int fd = ConnectionNumber(dpy);
    while (!dead) {
      // Reading the monitors or the keyboard waits for replies, and whatever events came before
      // them are then queued, not on the socket: a second change of screens would wait there
      // for the next event.
      if (XEventsQueued(dpy, QueuedAfterFlush) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[1].revents) return;
      }
      bool keyboard = false, screens = false;
      while (!dead && XPending(dpy) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == xkb_event) {
          keyboard = true;
        } else if (rr_event >= 0 && (e.type == rr_event + RRScreenChangeNotify ||
                                     e.type == rr_event + RRNotify)) {
          screens = true;
        } else if (rr_event >= 0 && e.type == ConfigureNotify && e.xconfigure.window == root) {
          // A monitor set or deleted by hand (xrandr --setmonitor) is told only so.
          screens = true;
        } else if (e.type == PropertyNotify && e.xproperty.atom == rules_names) {
          keyboard = true;
        } else if (e.type == PropertyNotify && e.xproperty.atom == work_area_atom) {
          screens = true;  // a panel or dock came or went: the visible frames change
        }
      }
      if (dead) return;
      if (keyboard) apply_keyboard(read_keyboard());
      if (screens) apply_monitors(read_monitors());
    }
  }
};

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watch::~Watch() = default;

base::Result<std::unique_ptr<Watch>> Watch::start(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  int major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0, xkb_error = 0;
  impl->dpy = XkbOpenDisplay(display.empty() ? nullptr : const_cast<char*>(display.c_str()),
                             &impl->xkb_event, &xkb_error, &major, &minor, &reason);
  if (!impl->dpy) {
    return base::Error(reason == XkbOD_NonXkbServer ? "the X server has no keyboard extension"
                                                    : "cannot open the X display");
  }
  XSetIOErrorExitHandler(impl->dpy, &Impl::on_io_exit, impl.get());
  watch_errors_of(impl->dpy);
  impl->root = DefaultRootWindow(impl->dpy);
  impl->rules_names = XInternAtom(impl->dpy, "_XKB_RULES_NAMES", False);
  XkbSelectEventDetails(impl->dpy, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask,
                        XkbGroupStateMask);
  const unsigned keymap_events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbNamesNotifyMask;
  XkbSelectEvents(impl->dpy, XkbUseCoreKbd, keymap_events, keymap_events);
  impl->work_area_atom = XInternAtom(impl->dpy, "_NET_WORKAREA", False);
  XSelectInput(impl->dpy, impl->root, PropertyChangeMask | StructureNotifyMask);
  if (has_monitors(impl->dpy, &impl->rr_event)) {
    XRRSelectInput(impl->dpy, impl->root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    impl->last_monitors = impl->read_monitors();
  } else {
    impl->rr_event = -1;
    logger().info("the X server has no RandR 1.5: screens are read once");
  }
  // The layout at start is applied now, on this (the main) thread, before any key arrives.
  auto k = impl->read_keyboard();
  impl->last_keyboard = k;
  if (!k.layout.layout.empty())
    control::follow_x_keyboard(k.layout.layout, k.layout.variant, k.description);
  XFlush(impl->dpy);
  // Lost already: closed here, on the thread that met the loss.
  if (impl->dead) return base::Error("the X server went away");
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return base::Error("cannot make a pipe");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "x-desktop-watch");
    raw->run();
    if (raw->dead) raw->close_display();
  });
  return std::unique_ptr<Watch>(new Watch(std::move(impl)));
}

}  // namespace apple::xwatch
