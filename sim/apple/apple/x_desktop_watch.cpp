#include "apple/x_desktop_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
    s.visibleFrame = s.frame;
    s.backingScaleFactor = 1;
    s.number = std::uint32_t(out.size() + 1);
    s.maximumFramesPerSecond = 60;
    s.localizedName = "Display " + std::to_string(s.number);
    out.push_back(std::move(s));
  }
  return out;
}

struct Watch::Impl {
  Display* dpy = nullptr;
  ::Window root = 0;
  int xkb_event = -1;
  int rr_event = -1;  // -1: no RandR 1.5 (monitors), screens are left as they are
  Atom rules_names = 0;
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
    // Xlib hangs in any call on a connection it lost, closing included: that one is left as it
    // is (a few hundred bytes, once per lost server).
    if (dpy && !dead) XCloseDisplay(dpy);
    if (dpy) forget_errors_of(dpy);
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

  std::vector<Monitor> read_monitors() {
    std::vector<Monitor> out;
    int n = 0;
    if (XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n)) {
      for (int i = 0; i < n; ++i) {
        out.push_back({CGRectMake(m[i].x, m[i].y, m[i].width, m[i].height), m[i].primary != 0});
      }
      XRRFreeMonitors(m);
    }
    return out;
  }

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
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      bool keyboard = false, screens = false;
      while (!dead && XPending(dpy) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == xkb_event) {
          keyboard = true;
        } else if (rr_event >= 0 && (e.type == rr_event + RRScreenChangeNotify ||
                                     e.type == rr_event + RRNotify)) {
          screens = true;
        } else if (e.type == PropertyNotify && e.xproperty.atom == rules_names) {
          keyboard = true;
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
  XSelectInput(impl->dpy, impl->root, PropertyChangeMask);
  int rr_error = 0, rr_major = 0, rr_minor = 0;
  if (XRRQueryExtension(impl->dpy, &impl->rr_event, &rr_error) &&
      XRRQueryVersion(impl->dpy, &rr_major, &rr_minor) &&
      (rr_major > 1 || (rr_major == 1 && rr_minor >= 5))) {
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
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return base::Error("cannot make a pipe");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "x-desktop-watch");
    raw->run();
  });
  return std::unique_ptr<Watch>(new Watch(std::move(impl)));
}

}  // namespace apple::xwatch
