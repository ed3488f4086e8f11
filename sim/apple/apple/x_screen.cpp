#include "apple/x_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/log.h"

namespace apple::xscreen {
namespace {

base::log::Logger& logger() {
  static base::log::Logger l = base::log::get("sim_apple::screen");
  return l;
}

// Xlib's error handlers are one for the process: ours answer for our connections and hand the
// others to whoever was there before (Xlib's defaults end the program on any error and on a lost
// connection).
std::mutex g_mutex;
std::map<Display*, std::atomic<int>*> g_ours;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;

// A handler we hand over to may hand back to us (SDL keeps the one it found): no second round.
thread_local bool t_handing_over = false;

int on_x_error(Display* d, XErrorEvent* e) {
  XErrorHandler next = nullptr;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_ours.find(d);
    if (it != g_ours.end()) {
      if (it->second) it->second->store(e->error_code);
      return 0;
    }
    next = g_previous;
  }
  if (!next || t_handing_over) return 0;
  t_handing_over = true;
  const int r = next(d, e);
  t_handing_over = false;
  return r;
}

// A lost connection of ours returns to Xlib, which then calls the connection's exit handler
// (Connection::Impl::on_io_exit) in place of exit().
int on_io_error(Display* d) {
  XIOErrorHandler next = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_ours.count(d)) return 0;
    next = g_previous_io;
  }
  if (!next || t_handing_over) return 0;
  t_handing_over = true;
  const int r = next(d);
  t_handing_over = false;
  return r;
}

// Ours again if someone put theirs in place meanwhile (SDL restores the one it found when its
// video ends), keeping theirs for the other connections.
void install_error_handlers() {
  std::lock_guard lock(g_mutex);
  XErrorHandler before = XSetErrorHandler(on_x_error);
  if (before != on_x_error) g_previous = before;
  XIOErrorHandler before_io = XSetIOErrorHandler(on_io_error);
  if (before_io != on_io_error) g_previous_io = before_io;
}

CGRect rect(int x, int y, unsigned w, unsigned h) { return CGRectMake(x, y, w, h); }
bool same(CGRect a, CGRect b) {
  return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
         a.size.height == b.size.height;
}

}  // namespace

struct Connection::Impl {
  Display* dpy = nullptr;
  ::Window root = 0;
  std::atomic<bool> dead{false};
  std::atomic<int> last_error{0};
  bool composite = false;
  bool shm = false;
  // What changed where: one damage object, on the drawable and area last brought up to date.
  bool damage_ok = false;
  ::Damage damage = 0;
  XserverRegion parts = 0;
  Drawable damaged = 0;
  CGRect damaged_area{};
  XShmSegmentInfo segment{};
  std::size_t segment_size = 0;
  ::Window followed = 0;
  bool followed_closed = false;
  // The windows kept out of a shared screen (those of `kept_out_pids`), where they are now, and
  // the areas they left since the last update, which are read again: what was under them shows
  // without waiting for damage that was dropped while they covered it.
  std::vector<std::int32_t> kept_out_pids;
  std::map<::Window, pictures::Rect> kept_out;  // by the root's child that holds the window
  std::vector<pictures::Rect> left;
  bool kept_out_stale = true;
  bool root_watched = false;
  bool all_redirected = false;  // keep_windows_off_screen
  long root_mask = 0;            // the events selected on the root
  bool root_resized = false;     // since the last look
  Atom client_list_stacking = 0, client_list = 0, net_wm_name = 0, utf8 = 0, net_wm_pid = 0,
       net_wm_state = 0, hidden = 0;

  ~Impl() {
    if (!dpy) return;
    install_error_handlers();
    if (!dead) {
      if (damage) XDamageDestroy(dpy, damage);
      if (parts) XFixesDestroyRegion(dpy, parts);
      drop_segment();
    } else if (segment_size) {
      shmdt(segment.shmaddr);
    }
    XCloseDisplay(dpy);  // on a lost connection it only frees
    forget_connection(dpy);
  }

  static void on_io_exit(Display*, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->dead.exchange(true)) logger().warn("the X server went away");
  }

  void drop_segment() {
    if (!segment_size) return;
    XShmDetach(dpy, &segment);
    XSync(dpy, False);
    shmdt(segment.shmaddr);
    segment = {};
    segment_size = 0;
  }

  // A shared segment of at least `bytes`; false when shared memory cannot be had here (a remote
  // display), and from then on plain XGetImage is used.
  bool ensure_segment(std::size_t bytes) {
    if (segment_size >= bytes) return true;
    drop_segment();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return shm = false;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return shm = false;
    }
    segment.shmid = id;
    segment.shmaddr = static_cast<char*>(at);
    segment.readOnly = False;
    last_error = 0;
    const bool attached = XShmAttach(dpy, &segment) && (XSync(dpy, False), last_error == 0);
    shmctl(id, IPC_RMID, nullptr);  // gone once both sides let go
    if (!attached) {
      shmdt(at);
      segment = {};
      logger().info("no shared memory with the X server; frames come through the socket");
      return shm = false;
    }
    segment_size = bytes;
    return true;
  }

  // Copies an image into ARGB (B, G, R, A in memory) at (ox, oy) of `into`, cut to its size.
  // Images of pixmaps come without the colour masks: the visual's stand in.
  static void copy(XImage* image, const Visual* visual, pictures::Argb& into, int ox, int oy) {
    if (!image->red_mask && visual) {
      image->red_mask = visual->red_mask;
      image->green_mask = visual->green_mask;
      image->blue_mask = visual->blue_mask;
    }
    if (ox < 0 || oy < 0) return;
    const int w = std::min(image->width, into.width - ox);
    const int h = std::min(image->height, into.height - oy);
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                        image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                        image->blue_mask == 0xFF;
    for (int y = 0; y < h; ++y) {
      std::uint8_t* out =
          into.pixels.data() + (std::size_t(oy + y) * std::size_t(into.width) + std::size_t(ox)) * 4;
      if (direct) {
        std::memcpy(out, image->data + std::size_t(y) * image->bytes_per_line, std::size_t(w) * 4);
        for (int x = 0; x < w; ++x) out[4 * x + 3] = 0xFF;
        continue;
      }
      // Other depths and layouts (16-bit screens): pixel by pixel, rare enough to stay simple.
      for (int x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        auto channel = [p](unsigned long mask) -> std::uint8_t {
          if (!mask) return 0;
          int shift = 0;
          while (!((mask >> shift) & 1)) ++shift;
          const unsigned long max = mask >> shift;
          return std::uint8_t(((p & mask) >> shift) * 255 / max);
        };
        out[4 * x + 0] = channel(image->blue_mask);
        out[4 * x + 1] = channel(image->green_mask);
        out[4 * x + 2] = channel(image->red_mask);
        out[4 * x + 3] = 0xFF;
      }
    }
  }

  // w x h pixels of `drawable` at (x, y); false when the server refused. A window's off-screen
  // pixmap is read through the socket: shared-memory reads of a newly named one miss the
  // contents the server copies into it.
  bool grab(Drawable drawable, Visual* visual, int depth, int x, int y, unsigned w, unsigned h,
            pictures::Argb& into, bool may_share = true) {
    if (dead || w == 0 || h == 0) return false;
    into.width = int(w);
    into.height = int(h);
    into.pixels.resize(std::size_t(w) * h * 4);
    return grab_part(drawable, visual, depth, x, y, w, h, into, 0, 0, may_share);
  }

  // The same into (ox, oy) of a picture already sized.
  bool grab_part(Drawable drawable, Visual* visual, int depth, int x, int y, unsigned w,
                 unsigned h, pictures::Argb& into, int ox, int oy, bool may_share) {
    if (dead || w == 0 || h == 0) return false;
    if (shm && may_share) {
      XImage* image = XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &segment, w, h);
      if (image && ensure_segment(std::size_t(image->bytes_per_line) * h)) {
        image->data = segment.shmaddr;
        const bool ok = XShmGetImage(dpy, drawable, image, x, y, AllPlanes);
        if (ok) copy(image, visual, into, ox, oy);
        image->data = nullptr;
        XDestroyImage(image);
        return ok;
      }
      if (image) XDestroyImage(image);
    }
    XImage* image = XGetImage(dpy, drawable, x, y, w, h, AllPlanes, ZPixmap);
    if (!image) return false;
    copy(image, visual, into, ox, oy);
    XDestroyImage(image);
    return true;
  }

  // Past this many changed rectangles their bounding box is read in one go.
  static constexpr int kMaxParts = 16;

  // The parts of `drawable` changed since the last call, in its own coordinates; none when
  // everything is to be read: without Damage, and on the first call for this drawable and area
  // (which starts watching it).
  std::optional<std::vector<XRectangle>> changes(Drawable drawable, CGRect area) {
    if (!damage_ok) return std::nullopt;
    if (drawable != damaged || !same(area, damaged_area)) {
      if (damage) XDamageDestroy(dpy, damage);
      damage = XDamageCreate(dpy, drawable, XDamageReportNonEmpty);
      // Cleared before the whole read that follows: what changes from here on is told next time.
      XDamageSubtract(dpy, damage, None, None);
      damaged = drawable;
      damaged_area = area;
      if (!parts) parts = XFixesCreateRegion(dpy, nullptr, 0);
      return std::nullopt;
    }
    XDamageSubtract(dpy, damage, None, parts);
    int n = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(dpy, parts, &n, &bounds);
    std::vector<XRectangle> out;
    if (rects) {
      if (n > kMaxParts) {
        out.push_back(bounds);
      } else {
        out.assign(rects, rects + n);
      }
      XFree(rects);
    }
    drain_events();  // the damage notices, read by the calls above
    return out;
  }

  // Reads the changed parts of `drawable`, offset by (ax, ay) from `into`'s origin and cut to
  // its size, into `into`; false when a read failed, and then nothing is reported changed: the
  // caller starts again from a whole read.
  bool read_parts(Drawable drawable, Visual* visual, int depth, int ax, int ay,
                  const std::vector<XRectangle>& rects, pictures::Argb& into,
                  std::vector<pictures::Rect>& changed, bool may_share) {
    bool ok = true;
    for (const XRectangle& r : rects) {
      const int x0 = std::max(int(r.x), ax), y0 = std::max(int(r.y), ay);
      const int x1 = std::min(int(r.x) + int(r.width), ax + into.width);
      const int y1 = std::min(int(r.y) + int(r.height), ay + into.height);
      if (x1 <= x0 || y1 <= y0) continue;
      if (fail_reads > 0 && --fail_reads == 0) ok = false;
      ok = ok && grab_part(drawable, visual, depth, x0, y0, unsigned(x1 - x0), unsigned(y1 - y0),
                           into, x0 - ax, y0 - ay, may_share);
      if (!ok) break;
      changed.push_back({x0 - ax, y0 - ay, x1 - x0, y1 - y0});
    }
    if (!ok) {
      changed.clear();
      forget_damage();
    }
    return ok;
  }

  // The next call reads everything: the damage taken so far is lost with a failed read.
  void forget_damage() {
    damaged = 0;
    damaged_area = {};
  }

  // For tests: the nth part read from now fails (0: none).
  int fail_reads = 0;

  std::optional<std::string> text_property(::Window w, Atom property, Atom type) {
    Atom got_type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, property, 0, 4096, False, type, &got_type, &format, &n, &after,
                           &data) != Success || !data) {
      return std::nullopt;
    }
    std::optional<std::string> out;
    if (got_type == type && format == 8) out = std::string(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }

  std::optional<std::string> title_of(::Window w) {
    if (auto t = text_property(w, net_wm_name, utf8)) return t;
    XTextProperty prop{};
    if (!XGetWMName(dpy, w, &prop) || !prop.value) return std::nullopt;
    std::optional<std::string> out;
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &count) >= Success && count > 0 && list) {
      out = list[0];
    }
    if (list) XFreeStringList(list);
    XFree(prop.value);
    return out;
  }

  std::vector<unsigned long> longs(::Window w, Atom property, Atom type) {
    Atom got_type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy, w, property, 0, 1 << 16, False, type, &got_type, &format, &n,
                           &after, &data) != Success || !data) {
      return out;
    }
    if (format == 32) {
      const auto* v = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
      out.assign(v, v + n);
    }
    XFree(data);
    return out;
  }

  // The top-level windows bottom to top: the window manager's list, or the root's mapped
  // children when no window manager keeps one.
  std::vector<::Window> top_levels() {
    std::vector<::Window> out;
    for (Atom list : {client_list_stacking, client_list}) {
      for (auto w : longs(root, list, XA_WINDOW)) out.push_back(::Window(w));
      if (!out.empty()) return out;
    }
    ::Window root_back = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, root, &root_back, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy, children[i], &a)) continue;
      if (a.c_class != InputOutput || a.override_redirect || a.map_state != IsViewable) continue;
      out.push_back(children[i]);
    }
    if (children) XFree(children);
    return out;
  }

  std::optional<Window> describe(::Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a)) return std::nullopt;  // gone meanwhile
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
    Window out;
    out.id = std::uint32_t(w);
    out.frame = rect(x, y, unsigned(a.width), unsigned(a.height));
    out.on_screen = a.map_state == IsViewable;
    for (auto s : longs(w, net_wm_state, XA_ATOM)) {
      if (Atom(s) == hidden) out.on_screen = false;  // minimised
    }
    out.title = title_of(w);
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint)) {
      if (hint.res_class && *hint.res_class) {
        out.program = hint.res_class;
      } else if (hint.res_name && *hint.res_name) {
        out.program = hint.res_name;
      }
      if (hint.res_class) XFree(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
    }
    auto pid = longs(w, net_wm_pid, XA_CARDINAL);
    if (!pid.empty()) out.pid = std::int32_t(pid.front());
    return out;
  }

  void drain_events() {
    while (!dead && XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == DestroyNotify && e.xdestroywindow.window == followed) followed_closed = true;
      if (e.type == ConfigureNotify && e.xconfigure.window == root) root_resized = true;
      if (!root_watched) continue;
      // A kept-out window moving, resizing, going or coming, and a new window that may be one.
      switch (e.type) {
        case ConfigureNotify:
          if (kept_out.count(e.xconfigure.window)) kept_out_stale = true;
          break;
        case UnmapNotify:
          if (kept_out.count(e.xunmap.window)) kept_out_stale = true;
          break;
        case DestroyNotify:
          if (kept_out.count(e.xdestroywindow.window)) kept_out_stale = true;
          break;
        case MapNotify:
        case ReparentNotify:
          kept_out_stale = true;
          break;
        case PropertyNotify:
          if (e.xproperty.atom == client_list || e.xproperty.atom == client_list_stacking)
            kept_out_stale = true;
          break;
        default:
          break;
      }
    }
  }

  void watch_root(long mask) {
    if ((root_mask | mask) == root_mask) return;
    root_mask |= mask;
    XSelectInput(dpy, root, root_mask);
  }

  // Whether `area` lies within the root window as it is now (a monitor removed or a mode
  // made smaller shrinks it).
  bool on_root(CGRect area) {
    ::Window root_back = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy, root, &root_back, &x, &y, &w, &h, &border, &depth)) return false;
    return area.origin.x >= 0 && area.origin.y >= 0 &&
           area.origin.x + area.size.width <= double(w) &&
           area.origin.y + area.size.height <= double(h);
  }

  // The root's child that holds `w` (`w` itself without a window manager's frame); 0 when gone.
  ::Window top_of(::Window w) {
    for (int depth = 0; depth < 16 && w; ++depth) {
      ::Window root_back = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &root_back, &parent, &children, &n)) return 0;
      if (children) XFree(children);
      if (parent == root) return w;
      w = parent;
    }
    return 0;
  }

  // Brings `kept_out` up to date with the windows of `pids` on screen now; what a window left
  // (moved away from, unmapped, closed) goes to `left`.
  void follow_kept_out(const std::vector<std::int32_t>& pids) {
    if (pids != kept_out_pids) {
      kept_out_pids = pids;
      kept_out_stale = true;
    }
    if (pids.empty()) {
      for (auto& [w, r] : kept_out) left.push_back(r);
      kept_out.clear();
      return;
    }
    if (!root_watched) {
      // Events on the root's children (moves, maps, unmaps), and the window manager's list.
      watch_root(SubstructureNotifyMask | PropertyChangeMask);
      root_watched = true;
      kept_out_stale = true;
    }
    drain_events();
    if (!kept_out_stale) return;
    kept_out_stale = false;
    std::map<::Window, pictures::Rect> now;
    for (::Window w : top_levels()) {
      auto d = describe(w);
      if (!d || !d->on_screen || !d->pid) continue;
      if (std::find(pids.begin(), pids.end(), d->pid) == pids.end()) continue;
      const ::Window top = top_of(w);
      if (!top) continue;
      now[top] = {int(d->frame.origin.x), int(d->frame.origin.y), int(d->frame.size.width),
                  int(d->frame.size.height)};
    }
    for (auto& [w, r] : kept_out) {
      auto it = now.find(w);
      if (it == now.end() || it->second.x != r.x || it->second.y != r.y ||
          it->second.w != r.w || it->second.h != r.h) {
        left.push_back(r);
      }
    }
    kept_out = std::move(now);
  }

  void follow(::Window w) {
    if (followed == w) return;
    if (followed && !followed_closed && composite) XCompositeUnredirectWindow(dpy, followed, CompositeRedirectAutomatic);
    followed = w;
    followed_closed = false;
    XSelectInput(dpy, w, StructureNotifyMask);
    if (composite) XCompositeRedirectWindow(dpy, w, CompositeRedirectAutomatic);
  }
};

void adopt_connection(Display* d, std::atomic<int>* errors) {
  install_error_handlers();
  std::lock_guard lock(g_mutex);
  g_ours[d] = errors;
}

void forget_connection(Display* d) {
  std::lock_guard lock(g_mutex);
  g_ours.erase(d);
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

base::Result<std::unique_ptr<Connection>> Connection::open(const std::string& display) {
  install_error_handlers();
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!impl->dpy) {
    return base::Error("cannot open the X display " +
                       std::string(display.empty() ? XDisplayName(nullptr) : display.c_str()));
  }
  adopt_connection(impl->dpy, &impl->last_error);
  XSetIOErrorExitHandler(impl->dpy, &Impl::on_io_exit, impl.get());
  Display* d = impl->dpy;
  impl->root = DefaultRootWindow(d);
  int event_base = 0, error_base = 0, major = 0, minor = 4;  // the version we speak, in
  impl->composite = XCompositeQueryExtension(d, &event_base, &error_base) &&
                    XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2);
  impl->shm = XShmQueryExtension(d);
  int fixes_major = 2, fixes_minor = 0;  // regions need version 2
  impl->damage_ok = XDamageQueryExtension(d, &event_base, &error_base) &&
                    XFixesQueryExtension(d, &event_base, &error_base) &&
                    XFixesQueryVersion(d, &fixes_major, &fixes_minor) && fixes_major >= 2;
  impl->client_list_stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  impl->client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  impl->net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  impl->utf8 = XInternAtom(d, "UTF8_STRING", False);
  impl->net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  impl->net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  impl->hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  if (!impl->composite) logger().info("no Composite on {}: covered windows show what covers them", DisplayString(d));
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

bool Connection::alive() const { return !impl_->dead; }

void Connection::keep_windows_off_screen() {
  install_error_handlers();
  Impl& x = *impl_;
  if (x.dead || !x.composite || x.all_redirected) return;
  x.last_error = 0;
  XCompositeRedirectSubwindows(x.dpy, x.root, CompositeRedirectAutomatic);
  XSync(x.dpy, False);
  x.all_redirected = x.last_error == 0;
  if (!x.all_redirected) logger().info("windows cannot be kept off screen on {}", DisplayString(x.dpy));
}

std::string Connection::name() const { return DisplayString(impl_->dpy); }

base::Result<Listing> Connection::list() {
  install_error_handlers();
  Impl& x = *impl_;
  if (x.dead) return base::Error("the X server went away");
  Listing out;
  int event_base = 0, error_base = 0, n = 0;
  if (XRRQueryExtension(x.dpy, &event_base, &error_base)) {
    if (XRRMonitorInfo* m = XRRGetMonitors(x.dpy, x.root, True, &n)) {
      std::vector<XRRMonitorInfo> ms(m, m + n);
      std::stable_partition(ms.begin(), ms.end(), [](const XRRMonitorInfo& i) { return i.primary; });
      for (const auto& i : ms) {
        out.monitors.push_back({std::uint32_t(out.monitors.size() + 1),
                                rect(i.x, i.y, unsigned(i.width), unsigned(i.height))});
      }
      XRRFreeMonitors(m);
    }
  }
  if (out.monitors.empty()) {
    const int s = DefaultScreen(x.dpy);
    out.monitors.push_back({1, rect(0, 0, unsigned(DisplayWidth(x.dpy, s)),
                                    unsigned(DisplayHeight(x.dpy, s)))});
  }
  auto tops = x.top_levels();
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    if (auto w = x.describe(*it)) out.windows.push_back(std::move(*w));
  }
  if (x.dead) return base::Error("the X server went away");
  return out;
}

Grab Connection::grab_area(CGRect area, pictures::Argb& into) {
  install_error_handlers();
  Impl& x = *impl_;
  if (x.dead) return Grab::kServerGone;
  const int s = DefaultScreen(x.dpy);
  const bool ok = x.grab(x.root, DefaultVisual(x.dpy, s), DefaultDepth(x.dpy, s), int(area.origin.x),
                         int(area.origin.y), unsigned(area.size.width), unsigned(area.size.height),
                         into);
  if (x.dead) return Grab::kServerGone;
  return ok ? Grab::kOk : Grab::kNothing;
}

Grab Connection::grab_window(std::uint32_t window, pictures::Argb& into, bool follow) {
  install_error_handlers();
  Impl& x = *impl_;
  if (x.dead) return Grab::kServerGone;
  const ::Window w = window;
  if (follow) {
    x.follow(w);
    x.drain_events();
    if (x.followed_closed) return Grab::kGone;
  }
  XWindowAttributes a{};
  if (!XGetWindowAttributes(x.dpy, w, &a)) return x.dead ? Grab::kServerGone : Grab::kGone;
  if (a.map_state != IsViewable) return Grab::kNothing;
  bool ok = false;
  if (x.composite && !follow && x.all_redirected) {
    // The off-screen pixels of the top-level window that holds it (a window manager's frame,
    // or the window itself), kept since it was mapped: a window redirected only now would
    // start from what the screen showed where it is, covering windows included.
    const ::Window top = x.top_of(w);
    XWindowAttributes ta{};
    if (!top || !XGetWindowAttributes(x.dpy, top, &ta)) return x.dead ? Grab::kServerGone : Grab::kGone;
    int ox = 0, oy = 0;
    ::Window child = 0;
    XTranslateCoordinates(x.dpy, w, top, 0, 0, &ox, &oy, &child);
    Pixmap pixmap = XCompositeNameWindowPixmap(x.dpy, top);
    ok = x.grab(pixmap, ta.visual, ta.depth, ox + ta.border_width, oy + ta.border_width,
                unsigned(a.width), unsigned(a.height), into, false);
    XFreePixmap(x.dpy, pixmap);
  } else if (x.composite) {
    if (!follow) XCompositeRedirectWindow(x.dpy, w, CompositeRedirectAutomatic);
    Pixmap pixmap = XCompositeNameWindowPixmap(x.dpy, w);
    ok = x.grab(pixmap, a.visual, a.depth, 0, 0, unsigned(a.width), unsigned(a.height), into, false);
    XFreePixmap(x.dpy, pixmap);
    if (!follow) XCompositeUnredirectWindow(x.dpy, w, CompositeRedirectAutomatic);
  } else {
    // What shows of it on the screen, clipped to the screen.
    int rx = 0, ry = 0;
    ::Window child = 0;
    XTranslateCoordinates(x.dpy, w, x.root, 0, 0, &rx, &ry, &child);
    const int s = DefaultScreen(x.dpy);
    const int x0 = std::max(rx, 0), y0 = std::max(ry, 0);
    const int x1 = std::min(rx + a.width, DisplayWidth(x.dpy, s));
    const int y1 = std::min(ry + a.height, DisplayHeight(x.dpy, s));
    ok = x1 > x0 && y1 > y0 &&
         x.grab(x.root, DefaultVisual(x.dpy, s), DefaultDepth(x.dpy, s), x0, y0, unsigned(x1 - x0),
                unsigned(y1 - y0), into);
  }
  if (x.dead) return Grab::kServerGone;
  return ok ? Grab::kOk : Grab::kNothing;
}

Grab Connection::update_area(CGRect area, pictures::Argb& into,
                             std::vector<pictures::Rect>& changed,
                             const std::vector<std::int32_t>& unseen) {
  install_error_handlers();
  Impl& x = *impl_;
  changed.clear();
  if (x.dead) return Grab::kServerGone;
  const int s = DefaultScreen(x.dpy);
  const int ax = int(area.origin.x), ay = int(area.origin.y);
  const int aw = int(area.size.width), ah = int(area.size.height);
  // A monitor removed, or a smaller mode: the root shrinks, and an area off it is gone.
  x.watch_root(StructureNotifyMask);
  x.follow_kept_out(unseen);
  x.drain_events();
  if (x.root_resized) {
    x.root_resized = false;
    if (!x.on_root(area)) return Grab::kGone;
  }
  auto parts = x.changes(x.root, area);
  bool ok;
  if (!parts || into.width != aw || into.height != ah) {
    ok = x.grab(x.root, DefaultVisual(x.dpy, s), DefaultDepth(x.dpy, s), ax, ay, unsigned(aw),
                unsigned(ah), into);
    if (ok) {
      changed.push_back({0, 0, aw, ah});
      x.left.clear();
    } else {
      x.forget_damage();
    }
  } else {
    std::erase_if(*parts, [&](const XRectangle& r) {
      return std::any_of(x.kept_out.begin(), x.kept_out.end(), [&](const auto& k) {
        const pictures::Rect& u = k.second;
        return r.x >= u.x && r.y >= u.y && r.x + r.width <= u.x + u.w &&
               r.y + r.height <= u.y + u.h;
      });
    });
    // Where a kept-out window was: its own pixels are still in the picture, and what was
    // drawn under it was dropped.
    for (const auto& r : x.left) {
      const int x0 = std::max(r.x, -32768), y0 = std::max(r.y, -32768);
      parts->push_back({short(x0), short(y0), (unsigned short)std::clamp(r.w, 0, 65535),
                        (unsigned short)std::clamp(r.h, 0, 65535)});
    }
    x.left.clear();
    ok = x.read_parts(x.root, DefaultVisual(x.dpy, s), DefaultDepth(x.dpy, s), ax, ay, *parts,
                      into, changed, true);
  }
  if (x.dead) return Grab::kServerGone;
  if (!ok && !x.on_root(area)) return Grab::kGone;
  return ok ? Grab::kOk : Grab::kNothing;
}

std::vector<pictures::Rect> Connection::kept_out() const {
  std::vector<pictures::Rect> out;
  for (const auto& [w, r] : impl_->kept_out) out.push_back(r);
  return out;
}

void Connection::fail_part_read_for_test(int nth) { impl_->fail_reads = nth; }

Grab Connection::update_window(std::uint32_t window, pictures::Argb& into,
                               std::vector<pictures::Rect>& changed) {
  install_error_handlers();
  Impl& x = *impl_;
  changed.clear();
  if (x.dead) return Grab::kServerGone;
  if (!x.composite) {
    // What shows of it on the screen: read whole, as nothing tells what changed in it.
    const Grab got = grab_window(window, into, true);
    if (got == Grab::kOk) changed.push_back({0, 0, into.width, into.height});
    return got;
  }
  const ::Window w = window;
  x.follow(w);
  x.drain_events();
  if (x.followed_closed) return Grab::kGone;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(x.dpy, w, &a)) return x.dead ? Grab::kServerGone : Grab::kGone;
  if (a.map_state != IsViewable || a.width <= 0 || a.height <= 0) return Grab::kNothing;
  auto parts = x.changes(w, CGRectMake(0, 0, a.width, a.height));
  Pixmap pixmap = XCompositeNameWindowPixmap(x.dpy, w);
  bool ok;
  if (!parts || into.width != a.width || into.height != a.height) {
    ok = x.grab(pixmap, a.visual, a.depth, 0, 0, unsigned(a.width), unsigned(a.height), into,
                false);
    if (ok) {
      changed.push_back({0, 0, a.width, a.height});
    } else {
      x.forget_damage();
    }
  } else {
    ok = x.read_parts(pixmap, a.visual, a.depth, 0, 0, *parts, into, changed, false);
  }
  XFreePixmap(x.dpy, pixmap);
  if (x.dead) return Grab::kServerGone;
  if (x.followed_closed) return Grab::kGone;
  return ok ? Grab::kOk : Grab::kNothing;
}

}  // namespace apple::xscreen
