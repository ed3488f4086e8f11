#include "apple/x_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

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
  // The damage's last subtraction (its request's serial), and whether it has been told of a
  // change since: that change is in the region still, and the server says nothing more of it.
  unsigned long subtracted_at = 0;
  bool damage_after = false;
  XShmSegmentInfo segment{};
  std::size_t segment_size = 0;
  ::Window followed = 0;
  bool followed_closed = false;
  // The windows kept out of a shared screen (those of `kept_out_pids`): the root's children,
  // bottom to top, as the server's events tell them, and which of them hold ours.
  struct Top {
    ::Window id = 0;
    pictures::Rect r;  // border included, root pixels
    int border = 0;
    Visual* visual = nullptr;
    int depth = 0;
    bool drawn = false;  // mapped, with contents of its own (InputOutput)
    bool ours = false;
  };
  std::vector<std::int32_t> kept_out_pids;
  std::vector<Top> stack;
  bool stack_stale = true;                  // a window came, went or changed place in the order
  std::map<::Window, std::int32_t> pid_of;  // a root child's process (0: none), until reparented
  // Where what is beneath ours is to be drawn this time (root pixels): where ours are and were.
  std::vector<pictures::Rect> to_compose;
  // Damage on the other windows that lie under ours: their changes there are hidden on the
  // root, but not in their own contents.
  std::map<::Window, ::Damage> beneath;
  bool root_watched = false;
  // keep_windows_off_screen: held, and whether we redirected (not where a compositor does).
  bool keep_held = false;
  bool redirected = false;
  bool render = false;
  int damage_event = 0;
  int fixes_event = 0;
  // Where a compositing manager runs it draws effects around every window (shadows) into the
  // root's picture: ours are drawn from what is beneath over this many pixels around them too.
  // Followed from the manager's selection as it comes and goes.
  static constexpr int kEffectsReach = 24;
  int reach = 0;
  bool compositor_watched = false;
  // Windows we redirected lose what they showed, and the server has them draw it again: one that
  // draws only when told (an xterm) is blank until it has. Their first drawing since is waited
  // for before one of them is read, until kFirstContents after the redirect at most.
  static constexpr auto kFirstContents = std::chrono::milliseconds(500);
  std::map<::Window, ::Damage> fresh;
  std::chrono::steady_clock::time_point fresh_until{};
  Pixmap scratch = 0;
  Picture scratch_picture = 0;
  int scratch_w = 0, scratch_h = 0;
  Picture background = 0;   // the desktop's background pixmap, tiled
  pictures::Argb composed;  // kept between frames: a drag draws every frame
  bool background_stale = true;
  Atom xrootpmap = 0, xsetroot = 0, cm_selection = 0;
  std::function<void(const void*)> tap;
  long root_mask = 0;         // the events selected on the root
  bool root_resized = false;  // since the last look
  Atom client_list_stacking = 0, client_list = 0, net_wm_name = 0, utf8 = 0, net_wm_pid = 0,
       net_wm_state = 0, hidden = 0;

  ~Impl() {
    if (!dpy) return;
    install_error_handlers();
    if (!dead) {
      if (damage) XDamageDestroy(dpy, damage);
      for (auto& [w, d] : fresh) XDamageDestroy(dpy, d);
      if (parts) XFixesDestroyRegion(dpy, parts);
      for (auto& [w, d] : beneath) XDamageDestroy(dpy, d);
      drop_render();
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

  // Clears the error flag for the requests that follow. The flag is the connection's: requests
  // made before (a read of a window that went meanwhile) are answered first, so that their errors
  // are not taken for the next request's.
  void clear_errors() {
    XSync(dpy, False);
    last_error = 0;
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
    clear_errors();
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
      std::uint8_t* out = into.pixels.data() +
                          (std::size_t(oy + y) * std::size_t(into.width) + std::size_t(ox)) * 4;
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
  bool grab_part(Drawable drawable, Visual* visual, int depth, int x, int y, unsigned w, unsigned h,
                 pictures::Argb& into, int ox, int oy, bool may_share) {
    if (dead || w == 0 || h == 0) return false;
    if (shm && may_share) {
      // In bands of rows through a small segment: the pixels are copied into the picture
      // anyway, and a segment the size of the screen would hold a second copy of it.
      XImage* row = XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &segment, w, 1);
      const std::size_t line = row ? std::size_t(row->bytes_per_line) : 0;
      if (row) XDestroyImage(row);
      // As few bands as fit, of even height: the segment is no larger than they need.
      const std::size_t bands = line ? (line * h + kSegmentBytes - 1) / kSegmentBytes : 0;
      const unsigned band = bands ? unsigned((h + bands - 1) / bands) : 0;
      if (band && ensure_segment(line * band)) {
        for (unsigned done = 0; done < h;) {
          const unsigned rows = std::min(band, h - done);
          XImage* image =
              XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &segment, w, rows);
          if (!image) return false;
          image->data = segment.shmaddr;
          const bool ok = XShmGetImage(dpy, drawable, image, x, y + int(done), AllPlanes);
          if (ok) copy(image, visual, into, ox, oy + int(done));
          image->data = nullptr;
          XDestroyImage(image);
          if (!ok) return false;
          done += rows;
        }
        return true;
      }
    }
    XImage* image = XGetImage(dpy, drawable, x, y, w, h, AllPlanes, ZPixmap);
    if (!image) return false;
    copy(image, visual, into, ox, oy);
    XDestroyImage(image);
    return true;
  }

  // The shared segment's size at most (or one row's, if larger): a larger read goes in bands.
  // Smaller bands cost more round trips than they save (a whole 1920x1080 screen read in 2 MB
  // bands took 20 % longer).
  static constexpr std::size_t kSegmentBytes = std::size_t(4) << 20;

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
      subtract(None);
      damaged = drawable;
      damaged_area = area;
      if (!parts) parts = XFixesCreateRegion(dpy, nullptr, 0);
      return std::nullopt;
    }
    subtract(parts);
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

  // Takes what the damage holds into `into` (None: drops it). A notice the server sends after
  // this is of a change still in the region, however soon it comes; those sent before are not.
  void subtract(XserverRegion into) {
    subtracted_at = NextRequest(dpy);
    damage_after = false;
    XDamageSubtract(dpy, damage, None, into);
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
      ok = grab_part(drawable, visual, depth, x0, y0, unsigned(x1 - x0), unsigned(y1 - y0), into,
                     x0 - ax, y0 - ay, may_share);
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

  std::optional<std::string> text_property(::Window w, Atom property, Atom type) {
    Atom got_type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, property, 0, 4096, False, type, &got_type, &format, &n, &after,
                           &data) != Success ||
        !data) {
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
                           &after, &data) != Success ||
        !data) {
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

  static bool overlap(const pictures::Rect& a, const pictures::Rect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  }
  static pictures::Rect meet(const pictures::Rect& a, const pictures::Rect& b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
  }

  Top* top(::Window w) {
    auto it = std::find_if(stack.begin(), stack.end(), [&](const Top& t) { return t.id == w; });
    return it == stack.end() ? nullptr : &*it;
  }
  // Where one of ours and the compositor's effects of it reach on the screen.
  pictures::Rect reach_of(const pictures::Rect& r) const {
    return {r.x - reach, r.y - reach, r.w + 2 * reach, r.h + 2 * reach};
  }
  void compose_ours() {
    for (const Top& t : stack) {
      if (t.ours && t.drawn) to_compose.push_back(reach_of(t.r));
    }
  }

  // Follows the compositing manager's selection from now on, and takes its state now.
  void watch_compositor() {
    if (compositor_watched || !damage_ok) return;
    compositor_watched = true;
    XFixesSelectSelectionInput(dpy, root, cm_selection,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    compositor_changed();
  }
  // Keeps the windows off screen ourselves; where a compositing manager holds them and the
  // server will not let us too, its contents are used until it goes.
  void redirect() {
    if (redirected || !keep_held) return;
    clear_errors();
    XCompositeRedirectSubwindows(dpy, root, CompositeRedirectAutomatic);
    XSync(dpy, False);
    redirected = last_error == 0;
    if (redirected) await_contents();
    if (!redirected && !compositor_runs()) {
      keep_held = false;
      logger().info("windows cannot be kept off screen on {}", DisplayString(dpy));
    }
  }
  // Watches every drawn top-level window for its first drawing after the redirect (made after
  // it: the background the server paints as it redirects is no drawing of the window's own).
  void await_contents() {
    if (!damage_ok) return;
    ::Window back = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, root, &back, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy, children[i], &a)) continue;  // gone meanwhile
      if (a.c_class == InputOutput && a.map_state == IsViewable && !fresh.count(children[i]))
        fresh[children[i]] = XDamageCreate(dpy, children[i], XDamageReportNonEmpty);
    }
    if (children) XFree(children);
    fresh_until = std::chrono::steady_clock::now() + kFirstContents;
  }
  // Waits until `top` has drawn since it was redirected, or the time for it is up (a window that
  // went meanwhile, or one that never draws, waits no longer than that).
  void await_first_contents(::Window top) {
    while (!dead && fresh.count(top)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          fresh_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      XFlush(dpy);
      if (!XPending(dpy)) {
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&p, 1, int(left.count()));
      }
      drain_events();
    }
    if (std::chrono::steady_clock::now() >= fresh_until) {
      for (auto& [w, d] : fresh) XDamageDestroy(dpy, d);  // an error when the window went
      fresh.clear();
    }
  }
  void drop_fresh(::Window w) {
    auto it = fresh.find(w);
    if (it == fresh.end()) return;
    XDamageDestroy(dpy, it->second);
    fresh.erase(it);
  }

  // A compositing manager came or went: ours are drawn again over the larger of the reaches,
  // and the windows are kept off screen at once if it kept them.
  void compositor_changed() {
    redirect();
    compose_ours();
    reach = compositor_runs() ? kEffectsReach : 0;
    compose_ours();
    watch_beneath();
  }

  void drain_events() {
    while (!dead && XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (tap) tap(&e);
      if (damage_ok && e.type == damage_event + XDamageNotify &&
          reinterpret_cast<const XDamageNotifyEvent&>(e).damage == damage &&
          e.xany.serial >= subtracted_at) {
        damage_after = true;
      }
      if (e.type == DestroyNotify && e.xdestroywindow.window == followed) followed_closed = true;
      if (e.type == ConfigureNotify && e.xconfigure.window == root) {
        root_resized = true;
        monitors_changed = true;
      }
      // Monitors set or removed, modes and outputs changed: the monitors are looked at again.
      if (rr_event &&
          (e.type == rr_event + RRScreenChangeNotify || e.type == rr_event + RRNotify)) {
        root_resized = true;
        monitors_changed = true;
      }
      if (damage_ok && e.type == damage_event + XDamageNotify && !fresh.empty()) {
        const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
        auto it = fresh.find(d.drawable);
        if (it != fresh.end() && it->second == d.damage) {
          drop_fresh(d.drawable);
          continue;
        }
      }
      if (compositor_watched && e.type == fixes_event + XFixesSelectionNotify) {
        compositor_changed();
        continue;
      }
      if (!root_watched) continue;
      if (damage_ok && e.type == damage_event + XDamageNotify) {
        // A window under ours drew: what of it lies under them is drawn again.
        const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
        auto it = beneath.find(d.drawable);
        if (it == beneath.end()) continue;
        XDamageSubtract(dpy, it->second, None, None);
        if (const Top* t = top(d.drawable)) {
          for (const Top& o : stack) {
            if (o.ours && o.drawn && overlap(reach_of(o.r), t->r))
              to_compose.push_back(meet(reach_of(o.r), t->r));
          }
        }
        continue;
      }
      switch (e.type) {
        case ConfigureNotify: {
          // A move or a resize is taken from the event itself; a change of order is rescanned.
          const XConfigureEvent& c = e.xconfigure;
          if (c.event != root) break;
          Top* t = top(c.window);
          if (!t) {
            stack_stale = true;
            break;
          }
          const auto at = std::size_t(t - stack.data());
          const ::Window below = at > 0 ? stack[at - 1].id : 0;
          if (::Window(c.above) != below) stack_stale = true;
          const pictures::Rect was = t->r;
          t->r = {c.x, c.y, c.width + 2 * c.border_width, c.height + 2 * c.border_width};
          t->border = c.border_width;
          if (!t->drawn) break;
          if (t->ours) {
            to_compose.push_back(reach_of(was));
            to_compose.push_back(reach_of(t->r));
          } else {
            for (const Top& o : stack) {
              if (o.ours && o.drawn &&
                  (overlap(reach_of(o.r), was) || overlap(reach_of(o.r), t->r)))
                to_compose.push_back(reach_of(o.r));
            }
            watch_beneath();
          }
          break;
        }
        case ReparentNotify:
          pid_of.erase(e.xreparent.window);
          pid_of.erase(e.xreparent.parent);
          stack_stale = true;
          break;
        case MapNotify:
        case UnmapNotify:
        case DestroyNotify:
        case CirculateNotify:
          if (e.type == DestroyNotify) pid_of.erase(e.xdestroywindow.window);
          stack_stale = true;
          break;
        case PropertyNotify:
          if (e.xproperty.window == root &&
              (e.xproperty.atom == xrootpmap || e.xproperty.atom == xsetroot)) {
            background_stale = true;
            compose_ours();
          }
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

  // The process of a root child: its own _NET_WM_PID, else that of the client a window
  // manager's frame holds (two levels down at most).
  std::int32_t process_of(::Window w, int depth = 0) {
    auto pid = longs(w, net_wm_pid, XA_CARDINAL);
    if (!pid.empty()) return std::int32_t(pid.front());
    if (depth >= 2) return 0;
    ::Window root_back = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::int32_t out = 0;
    if (XQueryTree(dpy, w, &root_back, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !out; ++i) out = process_of(children[i], depth + 1);
    }
    if (children) XFree(children);
    return out;
  }

  // The root's children as they are now; ours are drawn from what is beneath where they are
  // and where they were.
  void rescan() {
    stack_stale = false;
    compose_ours();
    std::vector<Top> now;
    ::Window root_back = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, root, &root_back, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy, children[i], &a)) continue;  // gone meanwhile
        Top t;
        t.id = children[i];
        t.r = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
        t.border = a.border_width;
        t.visual = a.visual;
        t.depth = a.depth;
        t.drawn = a.c_class == InputOutput && a.map_state == IsViewable;
        if (t.drawn) {
          auto known = pid_of.find(t.id);
          const std::int32_t pid =
              known != pid_of.end() ? known->second : (pid_of[t.id] = process_of(t.id));
          t.ours = pid && std::find(kept_out_pids.begin(), kept_out_pids.end(), pid) !=
                              kept_out_pids.end();
        }
        now.push_back(t);
      }
    }
    if (children) XFree(children);
    stack = std::move(now);
    compose_ours();
    watch_beneath();
  }

  // Damage on every other window that overlaps ours, none on the rest.
  void watch_beneath() {
    if (!damage_ok || !render) return;
    std::set<::Window> want;
    for (const Top& o : stack) {
      if (!o.ours || !o.drawn) continue;
      for (const Top& t : stack) {
        if (!t.ours && t.drawn && overlap(reach_of(o.r), t.r)) want.insert(t.id);
      }
    }
    for (auto it = beneath.begin(); it != beneath.end();) {
      if (want.count(it->first)) {
        ++it;
        continue;
      }
      XDamageDestroy(dpy, it->second);  // an error when the window went, and that is all
      it = beneath.erase(it);
    }
    for (::Window w : want) {
      if (!beneath.count(w)) beneath[w] = XDamageCreate(dpy, w, XDamageReportNonEmpty);
    }
  }

  // Follows the windows of `pids` from now on; with none, forgets them.
  void follow_kept_out(const std::vector<std::int32_t>& pids) {
    if (pids != kept_out_pids) {
      kept_out_pids = pids;
      stack_stale = true;
    }
    if (pids.empty()) {
      for (auto& [w, d] : beneath) XDamageDestroy(dpy, d);
      beneath.clear();
      stack.clear();
      to_compose.clear();
      return;
    }
    if (!root_watched) {
      // Events on the root's children (moves, maps, unmaps, order) and its background.
      watch_root(SubstructureNotifyMask | PropertyChangeMask);
      root_watched = true;
      stack_stale = true;
      watch_compositor();
    }
    drain_events();
    if (stack_stale) rescan();
  }

  void drop_render() {
    if (scratch_picture) XRenderFreePicture(dpy, scratch_picture);
    if (scratch) XFreePixmap(dpy, scratch);
    if (background) XRenderFreePicture(dpy, background);
    scratch_picture = background = 0;
    scratch = 0;
    scratch_w = scratch_h = 0;
  }

  // The desktop's background as a tiled picture: the pixmap the desktop publishes on the root
  // (_XROOTPMAP_ID, else _XSETROOT_ID); 0 when there is none (a plain fill stands in).
  Picture background_picture() {
    if (!background_stale) return background;
    background_stale = false;
    if (background) XRenderFreePicture(dpy, background);
    background = 0;
    for (Atom a : {xrootpmap, xsetroot}) {
      auto ids = longs(root, a, XA_PIXMAP);
      if (ids.empty() || !ids.front()) continue;
      const Pixmap p = Pixmap(ids.front());
      ::Window back = 0;
      int x = 0, y = 0;
      unsigned w = 0, h = 0, border = 0, depth = 0;
      if (!XGetGeometry(dpy, p, &back, &x, &y, &w, &h, &border, &depth)) continue;  // freed
      XRenderPictFormat* format =
          depth == unsigned(DefaultDepth(dpy, DefaultScreen(dpy)))
              ? XRenderFindVisualFormat(dpy, DefaultVisual(dpy, DefaultScreen(dpy)))
          : depth == 32 ? XRenderFindStandardFormat(dpy, PictStandardARGB32)
                        : nullptr;
      if (!format) continue;
      XRenderPictureAttributes pa{};
      pa.repeat = RepeatNormal;
      background = XRenderCreatePicture(dpy, p, format, CPRepeat, &pa);
      break;
    }
    return background;
  }

  // The desktop's colour where it publishes no picture of its background: what the screen
  // showed last where no window lies (the root's own plain background, or the one a compositing
  // manager paints), black where every point of the area is covered.
  XRenderColor plain_colour(const pictures::Argb& into, int ax, int ay) const {
    constexpr int kStep = 16;
    for (int y = 0; y < into.height; y += kStep) {
      for (int x = 0; x < into.width; x += kStep) {
        const int rx = ax + x, ry = ay + y;
        const bool covered = std::any_of(stack.begin(), stack.end(), [&](const Top& t) {
          if (!t.drawn) return false;
          const pictures::Rect r = t.ours ? reach_of(t.r) : t.r;
          return rx >= r.x && ry >= r.y && rx < r.x + r.w && ry < r.y + r.h;
        });
        if (covered) continue;
        const std::uint8_t* p = into.pixels.data() + (std::size_t(y) * into.width + x) * 4;
        return {std::uint16_t(p[2] * 257), std::uint16_t(p[1] * 257), std::uint16_t(p[0] * 257),
                0xFFFF};
      }
    }
    return {0, 0, 0, 0xFFFF};
  }

  // Draws into `into` (the picture of the area at (ax, ay)) what the screen shows at `parts`
  // (root pixels) without our windows: the desktop's background, then every other window's
  // off-screen contents, bottom to top. A window that goes meanwhile is left out (its errors
  // are only counted); false when the result could not be read.
  bool compose(std::vector<pictures::Rect> parts, int ax, int ay, pictures::Argb& into,
               std::vector<pictures::Rect>& changed) {
    const pictures::Rect area{ax, ay, into.width, into.height};
    std::erase_if(parts, [&](pictures::Rect& r) {
      r = meet(r, area);
      return r.w <= 0 || r.h <= 0;
    });
    if (parts.empty()) return true;
    pictures::Rect b = parts.front();
    for (const auto& r : parts) {
      const int x1 = std::max(b.x + b.w, r.x + r.w), y1 = std::max(b.y + b.h, r.y + r.h);
      b.x = std::min(b.x, r.x);
      b.y = std::min(b.y, r.y);
      b.w = x1 - b.x;
      b.h = y1 - b.y;
    }
    const int s = DefaultScreen(dpy);
    if (scratch_w < b.w || scratch_h < b.h) {
      if (scratch_picture) XRenderFreePicture(dpy, scratch_picture);
      if (scratch) XFreePixmap(dpy, scratch);
      scratch_w = std::max(scratch_w, b.w);
      scratch_h = std::max(scratch_h, b.h);
      scratch = XCreatePixmap(dpy, root, unsigned(scratch_w), unsigned(scratch_h),
                              unsigned(DefaultDepth(dpy, s)));
      scratch_picture = XRenderCreatePicture(
          dpy, scratch, XRenderFindVisualFormat(dpy, DefaultVisual(dpy, s)), 0, nullptr);
    }
    if (Picture bg = background_picture()) {
      XRenderComposite(dpy, PictOpSrc, bg, None, scratch_picture, b.x, b.y, 0, 0, 0, 0,
                       unsigned(b.w), unsigned(b.h));
    } else {
      const XRenderColor plain = plain_colour(into, ax, ay);
      XRenderFillRectangle(dpy, PictOpSrc, scratch_picture, &plain, 0, 0, unsigned(b.w),
                           unsigned(b.h));
    }
    for (const Top& t : stack) {
      if (t.ours || !t.drawn || !overlap(t.r, b)) continue;
      XRenderPictFormat* format = XRenderFindVisualFormat(dpy, t.visual);
      if (!format) continue;
      // Named afresh each time: a resize or a remap gives the window a new pixmap.
      const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, t.id);
      XRenderPictureAttributes pa{};
      pa.subwindow_mode = IncludeInferiors;
      const Picture from = XRenderCreatePicture(dpy, pixmap, format, CPSubwindowMode, &pa);
      // Only its shape: a round window does not hide what is beside it.
      const XserverRegion shape = XFixesCreateRegionFromWindow(dpy, t.id, WindowRegionBounding);
      XFixesTranslateRegion(dpy, shape, t.r.x + t.border - b.x, t.r.y + t.border - b.y);
      XFixesSetPictureClipRegion(dpy, scratch_picture, 0, 0, shape);
      const bool argb = format->type == PictTypeDirect && format->direct.alphaMask;
      XRenderComposite(dpy, argb ? PictOpOver : PictOpSrc, from, None, scratch_picture, 0, 0, 0, 0,
                       t.r.x - b.x, t.r.y - b.y, unsigned(t.r.w), unsigned(t.r.h));
      XFixesSetPictureClipRegion(dpy, scratch_picture, 0, 0, None);
      XFixesDestroyRegion(dpy, shape);
      XRenderFreePicture(dpy, from);
      XFreePixmap(dpy, pixmap);
    }
    pictures::Argb& drawn = composed;
    if (!grab(scratch, DefaultVisual(dpy, s), DefaultDepth(dpy, s), 0, 0, unsigned(b.w),
              unsigned(b.h), drawn)) {
      return false;
    }
    for (const auto& r : parts) {
      for (int y = 0; y < r.h; ++y) {
        std::memcpy(
            into.pixels.data() +
                (std::size_t(r.y - ay + y) * std::size_t(into.width) + std::size_t(r.x - ax)) * 4,
            drawn.pixels.data() +
                (std::size_t(r.y - b.y + y) * std::size_t(drawn.width) + std::size_t(r.x - b.x)) *
                    4,
            std::size_t(r.w) * 4);
      }
      changed.push_back({r.x - ax, r.y - ay, r.w, r.h});
    }
    return true;
  }

  // The monitors, the primary first (ids 1, 2, ...); the whole screen without RandR.
  bool monitor_known = false;
  bool monitors_changed = false;
  CGRect monitor_area{};
  int rr_event = 0;  // RandR's first event, once its events are selected
  void watch_monitors() {
    if (rr_event) return;
    int error_base = 0;
    if (!XRRQueryExtension(dpy, &rr_event, &error_base)) return;
    XRRSelectInput(dpy, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  std::vector<Monitor> monitors() {
    std::vector<Monitor> out;
    int event_base = 0, error_base = 0, n = 0;
    if (XRRQueryExtension(dpy, &event_base, &error_base)) {
      if (XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n)) {
        std::vector<XRRMonitorInfo> ms(m, m + n);
        std::stable_partition(ms.begin(), ms.end(),
                              [](const XRRMonitorInfo& i) { return i.primary; });
        for (const auto& i : ms) {
          out.push_back({std::uint32_t(out.size() + 1),
                         rect(i.x, i.y, unsigned(i.width), unsigned(i.height))});
        }
        XRRFreeMonitors(m);
      }
    }
    if (out.empty()) {
      // The root's size as it is now (the display's own figures are those of the start).
      ::Window back = 0;
      int x = 0, y = 0;
      unsigned w = 0, h = 0, border = 0, depth = 0;
      if (XGetGeometry(dpy, root, &back, &x, &y, &w, &h, &border, &depth)) {
        out.push_back({1, rect(0, 0, w, h)});
      }
    }
    return out;
  }

  // Whether a compositing manager keeps every window's contents on this screen already.
  bool compositor_runs() { return cm_selection && XGetSelectionOwner(dpy, cm_selection) != None; }
  // Every window's contents can be named now (ours redirected, or a compositor's).
  bool windows_kept() { return keep_held; }

  void follow(::Window w) {
    if (followed == w) return;
    if (followed && !followed_closed && composite)
      XCompositeUnredirectWindow(dpy, followed, CompositeRedirectAutomatic);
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
  int damage_error = 0;
  impl->damage_ok = XDamageQueryExtension(d, &impl->damage_event, &damage_error) &&
                    XFixesQueryExtension(d, &impl->fixes_event, &error_base) &&
                    XFixesQueryVersion(d, &fixes_major, &fixes_minor) && fixes_major >= 2;
  impl->render =
      impl->composite && impl->damage_ok && XRenderQueryExtension(d, &event_base, &error_base);
  impl->xrootpmap = XInternAtom(d, "_XROOTPMAP_ID", False);
  impl->xsetroot = XInternAtom(d, "_XSETROOT_ID", False);
  impl->cm_selection =
      XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
  impl->client_list_stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  impl->client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  impl->net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  impl->utf8 = XInternAtom(d, "UTF8_STRING", False);
  impl->net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  impl->net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  impl->hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  if (!impl->composite)
    logger().info("no Composite on {}: covered windows show what covers them", DisplayString(d));
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

bool Connection::alive() const { return !impl_->dead; }

void Connection::keep_windows_off_screen(bool keep) {
  install_error_handlers();
  Impl& x = *impl_;
  if (x.dead || !x.composite || x.keep_held == keep) return;
  if (!keep) {
    x.keep_held = false;
    if (x.redirected) XCompositeUnredirectSubwindows(x.dpy, x.root, CompositeRedirectAutomatic);
    x.redirected = false;
    for (auto& [w, d] : x.fresh) XDamageDestroy(x.dpy, d);
    x.fresh.clear();
    XSync(x.dpy, False);
    return;
  }
  // Redirected by us also where a compositing manager keeps them: should it stop, they stay
  // off screen, and what lies beneath ours can still be drawn.
  x.keep_held = true;
  x.redirect();
  x.watch_compositor();
}

::_XDisplay* Connection::display() const { return impl_->dpy; }

void Connection::set_event_tap(std::function<void(const void*)> tap) {
  impl_->tap = std::move(tap);
}

bool Connection::wait_for_events(std::chrono::milliseconds limit, int wake_fd) {
  Impl& x = *impl_;
  if (x.dead) return false;
  // A change told while the last one was read: nothing more will come of it.
  if (x.damage_after) return true;
  if (XEventsQueued(x.dpy, QueuedAfterFlush) > 0) return true;
  pollfd fds[2] = {{ConnectionNumber(x.dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, int(limit.count()));
  return n > 0 && fds[0].revents != 0;
}

std::optional<CGRect> Connection::window_frame(std::uint32_t window) {
  install_error_handlers();
  Impl& x = *impl_;
  if (x.dead) return std::nullopt;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(x.dpy, window, &a)) return std::nullopt;
  int rx = 0, ry = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(x.dpy, window, x.root, 0, 0, &rx, &ry, &child)) return std::nullopt;
  return rect(rx, ry, unsigned(a.width), unsigned(a.height));
}

std::string Connection::name() const { return DisplayString(impl_->dpy); }

base::Result<Listing> Connection::list() {
  install_error_handlers();
  Impl& x = *impl_;
  if (x.dead) return base::Error("the X server went away");
  Listing out;
  out.monitors = x.monitors();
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
  const bool ok =
      x.grab(x.root, DefaultVisual(x.dpy, s), DefaultDepth(x.dpy, s), int(area.origin.x),
             int(area.origin.y), unsigned(area.size.width), unsigned(area.size.height), into);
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
  if (x.composite && !follow && x.windows_kept()) {
    // The off-screen pixels of the top-level window that holds it (a window manager's frame,
    // or the window itself), kept since it was mapped: a window redirected only now would
    // start from what the screen showed where it is, covering windows included.
    const ::Window top = x.top_of(w);
    x.await_first_contents(top);
    XWindowAttributes ta{};
    if (!top || !XGetWindowAttributes(x.dpy, top, &ta))
      return x.dead ? Grab::kServerGone : Grab::kGone;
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
    ok =
        x.grab(pixmap, a.visual, a.depth, 0, 0, unsigned(a.width), unsigned(a.height), into, false);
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
  const bool compose = x.render && !unseen.empty();
  auto ours = [&] {
    std::vector<pictures::Rect> out;
    for (const auto& t : x.stack) {
      if (t.ours && t.drawn) out.push_back(x.reach_of(t.r));
    }
    return out;
  };
  const auto ours_before = ours();
  auto parts = x.changes(x.root, area);
  std::vector<pictures::Rect> read;  // root pixels
  bool ok;
  if (!parts || into.width != aw || into.height != ah) {
    ok = x.grab(x.root, DefaultVisual(x.dpy, s), DefaultDepth(x.dpy, s), ax, ay, unsigned(aw),
                unsigned(ah), into);
    if (ok) {
      changed.push_back({0, 0, aw, ah});
      read.push_back({ax, ay, aw, ah});
    } else {
      x.forget_damage();
    }
  } else {
    // Changes wholly within ours are theirs, or of windows beneath, which tell their own.
    std::erase_if(*parts, [&](const XRectangle& r) {
      return std::any_of(ours_before.begin(), ours_before.end(), [&](const pictures::Rect& u) {
        return r.x >= u.x && r.y >= u.y && r.x + r.width <= u.x + u.w &&
               r.y + r.height <= u.y + u.h;
      });
    });
    ok = x.read_parts(x.root, DefaultVisual(x.dpy, s), DefaultDepth(x.dpy, s), ax, ay, *parts, into,
                      changed, true);
    for (const auto& c : changed) read.push_back({c.x + ax, c.y + ay, c.w, c.h});
  }
  if (ok && compose) {
    // Whatever moved while the root was read has told us by now: ours where they were then
    // and where they are now are drawn from what is beneath.
    XSync(x.dpy, False);
    x.drain_events();
    if (x.stack_stale) x.rescan();
    for (const auto& group : {ours_before, ours()}) {
      for (const auto& u : group) {
        for (const auto& r : read) {
          if (Impl::overlap(u, r)) x.to_compose.push_back(Impl::meet(u, r));
        }
      }
    }
    ok = x.compose(std::move(x.to_compose), ax, ay, into, changed);
    x.to_compose.clear();
    if (!ok) {
      changed.clear();
      x.forget_damage();
    }
  } else {
    x.to_compose.clear();
  }
  if (x.dead) return Grab::kServerGone;
  if (!ok && !x.on_root(area)) return Grab::kGone;
  return ok ? Grab::kOk : Grab::kNothing;
}

Grab Connection::update_monitor(std::uint32_t monitor, pictures::Argb& into,
                                std::vector<pictures::Rect>& changed, CGRect& area,
                                const std::vector<std::int32_t>& unseen) {
  install_error_handlers();
  Impl& x = *impl_;
  changed.clear();
  if (x.dead) return Grab::kServerGone;
  x.watch_root(StructureNotifyMask);
  x.watch_monitors();
  x.drain_events();
  for (int look = 0;; ++look) {
    if (x.monitors_changed || !x.monitor_known) {
      // A new mode: the monitor is looked for again by its id, wherever it now lies.
      x.monitors_changed = false;
      const auto ms = x.monitors();
      if (x.dead) return Grab::kServerGone;
      auto it =
          std::find_if(ms.begin(), ms.end(), [&](const Monitor& m) { return m.id == monitor; });
      if (it == ms.end()) return Grab::kGone;
      x.monitor_area = it->frame;
      x.monitor_known = true;
    }
    area = x.monitor_area;
    const Grab got = update_area(area, into, changed, unseen);
    // The screen changed under the read: the monitor is looked for again.
    if (got != Grab::kGone || look > 0) return got;
    x.monitor_known = false;
  }
}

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
    ok =
        x.grab(pixmap, a.visual, a.depth, 0, 0, unsigned(a.width), unsigned(a.height), into, false);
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
