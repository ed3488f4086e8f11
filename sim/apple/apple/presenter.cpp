#include "apple/presenter.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "apple/dispatch.h"
#include "apple/popup_menu.h"
#include "apple/quartz_core.h"
#include "apple/text_input_sources.h"
#include "apple/x_desktop_watch.h"
#include "base/log.h"

// SDL and the X libraries it loads keep what they allocate on start-up and on a first window for
// the process's life, some of it in libraries unloaded again at exit, which the leak checker can
// then neither name nor skip: allocations on this thread while one of these lives are not leaks.
struct LeaksOfTheXLibraries {
#if defined(__SANITIZE_ADDRESS__)
  LeaksOfTheXLibraries() { __lsan_disable(); }
  ~LeaksOfTheXLibraries() { __lsan_enable(); }
#endif
};

namespace apple::presenter {
namespace {

base::log::Logger& logger() {
  static base::log::Logger l = base::log::get("sim_apple::presenter");
  return l;
}

struct Record {
  WeakRef<NSWindow> window;  // the map's key may be reused once the window is gone
  // The last frame: handed over as pixels, or the presented texture itself, kept (not copied)
  // until the next present; the layer's pool hands out no texture held here.
  std::optional<snapshots::Image> content;
  Ref<MTLTexture> texture;
  bool opaque = false;
  // Composed with the title bar when asked for (a snapshot, shown()), in memory kept per window.
  snapshots::Image shown;
  bool refreshed = false;   // there is something to show
  bool shown_stale = true;  // `shown` predates the last refresh
  SDL_Window* sdl = nullptr;
  ::Window xid = 0;  // the X window behind `sdl`
  // Positions and sizes asked of the X server that it has not echoed yet: an echo of an older
  // request arriving after a newer one was made is no move of the user's.
  std::deque<SDL_Point> asked_origins, asked_sizes;
  // The bounding shape last given to the X window (runs of rows), for windows that are not opaque
  // on a server without a compositor.
  std::vector<XRectangle> shape;
  bool shaped = false;
  // Where the X server had the window when it made the events being read now: where it was
  // made, then as each move's notice arrives in the event stream. A window-relative point of a
  // pointer event is measured against this, not against a frame the app has asked for since.
  std::optional<SDL_Point> x_origin;
  bool reparented = false;  // by a window manager
  // The window surface shows the whole window as composed at this frame and size; cleared by any
  // change of the window, after which the next compose is whole again.
  bool composed = false;
  NSRect composed_frame{};
  int composed_width = 0, composed_height = 0;
};

std::optional<snapshots::PixelsView> content_of(const Record& r) {
  if (r.texture) {
    return snapshots::PixelsView{reinterpret_cast<const std::uint32_t*>(r.texture->pixels().data()),
                                 int(r.texture->width()), int(r.texture->height()), r.opaque};
  }
  if (r.content) {
    return snapshots::PixelsView{r.content->argb.data(), r.content->width, r.content->height,
                                 false};
  }
  return std::nullopt;
}

const snapshots::Image& shown_of(Record& r, NSWindow* w) {
  if (r.shown_stale) {
    auto content = content_of(r);
    snapshots::compose_into(w, content ? &*content : nullptr, w->backingScaleFactor(), r.shown);
    r.shown_stale = false;
  }
  return r.shown;
}

// A pop-up menu on the screen: an override-redirect X window that holds the pointer and the
// keyboard while it shows (a click elsewhere reaches it too, and dismisses it).
struct OpenMenu {
  explicit OpenMenu(const NSMenu& menu) : model(menu) {}
  popup_menu::Model model;
  ::Window win = 0;
  GC gc = nullptr;
  int x = 0, y = 0;  // top-left on the screen
  NSWindow* owner = nullptr;
  bool armed = false;  // a release over an item picks it only after a press or a move in the menu
  // SDL heard of input elsewhere while the menu showed: a release ends SDL's own hold on the
  // pointer, and SDL ends it by letting go of the pointer and the keyboard, the menu's too.
  bool regrab = false;
  bool done = false;
  NSInteger pick = -1;
};

// Main thread only.
struct State {
  std::map<NSWindow*, Record> records;
  bool active = false;
  bool observing = false;
  bool refresh_scheduled = false;
  bool syncing = false;     // moving SDL windows ourselves: their echoes are not user moves
  ::Display* x = nullptr;   // SDL's connection to the X server
  // A connection of our own, open from start to stop, to ask before a window is made whether a
  // compositing manager runs and which visual has alpha (SDL's is known only after a window).
  ::Display* probe = nullptr;
  bool told_no_argb = false;  // the log line for a server without a 32-bit visual, said once
  // Where the X server had the pointer for the button event SDL is about to report: screen
  // coordinates taken from the raw event, since a window-relative point may be measured against
  // where the window stood before a move the app has already asked for.
  std::optional<SDL_Point> pointer_root;
  std::optional<SDL_Point> leave_root;  // the same for the pointer leaving a window
  // The last press, for counting clicks where the screen has them.
  struct Press {
    NSInteger button = -1;
    NSPoint at;
    Uint32 ticks = 0;
    int count = 0;
  } press;
  // The window that took the press, while a button is held: as on a Mac, the drags and the
  // release go to it, whichever window SDL reports them for (a window shown during the press).
  WeakRef<NSWindow> pressed;
  Uint32 wake_event = 0;
  OpenMenu* menu = nullptr;                    // the pop-up menu showing, if any
  std::map<std::string, SDL_Cursor*> cursors;  // made once each while SDL runs
  double primary_height = 0;
  Ref<NSObject> screens_observer;  // hears of monitor changes while SDL runs
  // The X window the window manager is moving for us, from the hand-over until the button goes
  // up; 0 when none.
  ::Window manager_move = 0;
  // SDL was told of the left button's release at a hand-over (the real one goes to the manager):
  // the release it reports for that is not the app's. Until the next press.
  bool sdl_release_ours = false;
};
State& st() {
  static State* s = new State();
  return *s;
}

void destroy_sdl(Record& r) {
  if (r.sdl) SDL_DestroyWindow(r.sdl);
  r.sdl = nullptr;
}

// The primary screen's height, by which AppKit's y-up coordinates turn into the X server's
// y-down ones: read afresh, as a monitor change while the program runs alters it.
double primary_height() {
  const CGRect main = CGDisplayBounds(CGMainDisplayID());
  return main.size.height > 0 ? main.size.height : st().primary_height;
}

// X11 top-left of an AppKit frame, measured against the primary screen.
SDL_Point x11_origin(NSRect f) {
  return {int(std::lround(f.origin.x)),
          int(std::lround(primary_height() - f.origin.y - f.size.height))};
}

// The window's record; a record left by a window that is gone is dropped first.
Record* record_of(NSWindow* w, bool create) {
  auto it = st().records.find(w);
  if (it != st().records.end() && it->second.window.lock().get() != w) {
    destroy_sdl(it->second);
    st().records.erase(it);
    it = st().records.end();
  }
  if (it != st().records.end()) return &it->second;
  if (!create) return nullptr;
  Record& r = st().records[w];
  r.window = w;
  return &r;
}

// The record of a live window whose X window is `xid`.
Record* record_of_x(::Window xid) {
  for (auto& [w, r] : st().records)
    if (r.xid == xid && r.window.lock().get() == w) return &r;
  return nullptr;
}

// The windows that still have records, held for the caller; records of windows gone go.
std::vector<Ref<NSWindow>> live_windows() {
  std::vector<Ref<NSWindow>> out;
  for (auto it = st().records.begin(); it != st().records.end();) {
    if (Ref<NSWindow> w = it->second.window.lock()) {
      out.push_back(std::move(w));
      ++it;
    } else {
      destroy_sdl(it->second);
      it = st().records.erase(it);
    }
  }
  return out;
}

// An X window shows every pixel it has, transparent ones too (black, or whatever the colour
// channels hold), and no layer's round mask, unless a compositing manager blends a window of a
// visual with alpha: windows with transparent parts are cut with the Shape extension always, so
// that they stay round when a compositor starts or stops after they were made, and are made on a
// visual with alpha where one runs (their edges blend). A content layer masked to round corners
// gives the outline (as the mask cuts what the window shows); a window that is not opaque is
// otherwise cut to the last frame's coverage, read where it lies (no picture is composed for it).
double corner_radius(NSWindow* w) {
  NSView* v = w->contentView();
  if (!v || !v->layer() || !v->layer()->masksToBounds()) return 0;
  return v->layer()->cornerRadius();
}

std::vector<XRectangle> shape_runs(NSWindow* w, const snapshots::PixelsView* content) {
  const NSRect f = w->frame();
  const int width = std::max(1, int(std::lround(f.size.width)));
  const int height = std::max(1, int(std::lround(f.size.height)));
  const double radius = std::min({corner_radius(w), width / 2.0, height / 2.0});
  std::vector<XRectangle> runs;
  auto run = [&](int x, int y, int n) {
    if (n > 0) runs.push_back({short(x), short(y), static_cast<unsigned short>(n), 1});
  };
  if (radius > 0 || !content) {
    for (int y = 0; y < height; ++y) {
      const double c = y + 0.5;
      const double dy = c < radius ? radius - c : c > height - radius ? c - (height - radius) : 0;
      const int inset =
          dy > 0 ? int(std::lround(radius - std::sqrt(std::max(0.0, radius * radius - dy * dy))))
                 : 0;
      run(inset, y, width - 2 * inset);
    }
    return runs;
  }
  const double sx = double(content->width) / width, sy = double(content->height) / height;
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* row =
        content->argb +
        std::size_t(std::min(content->height - 1, int((y + 0.5) * sy))) * content->width;
    auto covered = [&](int x) {
      return (row[std::min(content->width - 1, int((x + 0.5) * sx))] >> 24) >= 0x80;
    };
    for (int x = 0; x < width;) {
      while (x < width && !covered(x)) ++x;
      const int from = x;
      while (x < width && covered(x)) ++x;
      run(from, y, x - from);
    }
  }
  return runs;
}

// Whether `content` was drawn for the window's frame as it is now. After a change of size the
// last picture is the old frame's until the app draws again.
bool drawn_for_frame(NSWindow* w, const snapshots::PixelsView& content) {
  const NSRect f = w->frame();
  const double scale = w->backingScaleFactor() > 0 ? w->backingScaleFactor() : 1.0;
  return std::abs(content.width - f.size.width * scale) <= 1 &&
         std::abs(content.height - f.size.height * scale) <= 1;
}

void shape(NSWindow* w, Record& r) {
  if (!st().x || !r.xid) return;
  auto content = content_of(r);
  // The old frame's picture stretched to a new size is no outline of the window: cut by it, a
  // window growing under a still pointer could leave the pointer outside for a frame, and the app
  // would hear it leave (a hovered face closing its card). Until the picture of the new size
  // comes, the window keeps its whole frame, or its round outline.
  const bool by_coverage = !w->isOpaque() && content && !content->opaque && content->width > 0 &&
                           content->height > 0 && drawn_for_frame(w, *content);
  if (!r.refreshed || (corner_radius(w) <= 0 && !by_coverage)) {
    if (r.shaped) XShapeCombineMask(st().x, r.xid, ShapeBounding, 0, 0, 0, ShapeSet);
    r.shaped = false;
    r.shape.clear();
    return;
  }
  std::vector<XRectangle> runs = shape_runs(w, by_coverage ? &*content : nullptr);
  auto same = [](const XRectangle& a, const XRectangle& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  if (r.shaped && runs.size() == r.shape.size() &&
      std::equal(runs.begin(), runs.end(), r.shape.begin(), same)) {
    return;
  }
  XShapeCombineRectangles(st().x, r.xid, ShapeBounding, 0, 0, runs.data(), int(runs.size()),
                          ShapeSet, YXBanded);
  XFlush(st().x);
  r.shape = std::move(runs);
  r.shaped = true;
}

// Composes the window straight onto its SDL window's surface (X shared memory with the
// framebuffer acceleration off): no picture of the window's size is made per frame. A texture
// that says which of its parts changed, on a window unchanged since its last compose, has only
// those composed and sent.
void render(Record& r, NSWindow* w) {
  if (!r.sdl) return;
  shape(w, r);
  SDL_Surface* surface = SDL_GetWindowSurface(r.sdl);
  if (!surface || surface->w <= 0 || surface->h <= 0) return;
  Uint32 format = surface->format->format;
  if (format != SDL_PIXELFORMAT_ARGB8888 && format != SDL_PIXELFORMAT_RGB888) {
    logger().warn("window surface format {} not drawn", SDL_GetPixelFormatName(format));
    return;
  }
  if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
  NSRect frame = w->frame();
  double scale = frame.size.width > 0 ? surface->w / frame.size.width : 1.0;
  auto content = content_of(r);
  std::vector<snapshots::Rect> changed, composed;
  const bool partial = r.composed && r.texture && r.texture->changed_regions() &&
                       r.composed_frame == frame && r.composed_width == surface->w &&
                       r.composed_height == surface->h;
  if (partial) {
    for (const auto& region : *r.texture->changed_regions()) {
      changed.push_back({int(region.x), int(region.y), int(region.width), int(region.height)});
    }
  }
  snapshots::compose_onto(w, content ? &*content : nullptr, scale,
                          static_cast<std::uint8_t*>(surface->pixels), surface->w, surface->h,
                          surface->pitch, partial ? &changed : nullptr, &composed);
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  if (partial) {
    std::vector<SDL_Rect> rects;
    for (const auto& c : composed) rects.push_back({c.x, c.y, c.width, c.height});
    if (!rects.empty()) SDL_UpdateWindowSurfaceRects(r.sdl, rects.data(), int(rects.size()));
  } else {
    SDL_UpdateWindowSurface(r.sdl);
  }
  r.composed = true;
  r.composed_frame = frame;
  r.composed_width = surface->w;
  r.composed_height = surface->h;
}

void refresh(NSWindow* w, bool write_snapshot) {
  Record* record = record_of(w, false);
  if (!record) return;
  Record& r = *record;
  bool has_content = r.texture || r.content;
  if (!has_content && !r.sdl) return;
  r.refreshed = true;
  r.shown_stale = true;
  render(r, w);
  if (write_snapshot && has_content) {
    if (auto dir = snapshots::folder()) {
      std::string path = snapshots::path_for(*dir, w);
      if (!snapshots::write_png(shown_of(r, w), path)) logger().warn("cannot write {}", path);
    }
  }
}

void schedule_refresh() {
  if (st().refresh_scheduled) return;
  st().refresh_scheduled = true;
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [] {
    st().refresh_scheduled = false;
    for (auto& w : live_windows()) refresh(w.get(), true);
  });
}

SDL_HitTestResult hit_test_edges(SDL_Window* win, const SDL_Point* p, void* data) {
  auto* w = static_cast<NSWindow*>(data);
  if (!(w->styleMask() & NSWindowStyleMaskResizable)) return SDL_HITTEST_NORMAL;
  int width = 0, height = 0;
  SDL_GetWindowSize(win, &width, &height);
  const int m = 4;
  bool left = p->x < m, right = p->x >= width - m, top = p->y < m, bottom = p->y >= height - m;
  if (top && left) return SDL_HITTEST_RESIZE_TOPLEFT;
  if (top && right) return SDL_HITTEST_RESIZE_TOPRIGHT;
  if (bottom && left) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
  if (bottom && right) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
  if (top) return SDL_HITTEST_RESIZE_TOP;
  if (bottom) return SDL_HITTEST_RESIZE_BOTTOM;
  if (left) return SDL_HITTEST_RESIZE_LEFT;
  if (right) return SDL_HITTEST_RESIZE_RIGHT;
  return SDL_HITTEST_NORMAL;
}

// Whether a compositing manager runs now: it owns _NET_WM_CM_S<screen> while it does (EWMH).
// Asked for each window made, since one may start or stop at any time.
bool compositor_runs(::Display* x) {
  const std::string cm = "_NET_WM_CM_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, cm.c_str(), False)) != 0;
}

// The visual for a window that has or may come to have transparent parts: 32-bit TrueColor,
// whose fourth byte a compositing manager blends as the pixel's alpha (the composed pixels are
// premultiplied ARGB, opaque ones with full alpha), where one runs; empty for the default visual.
// A window without a title bar counts as one: the app may make it transparent only after it
// shows (the capsule does), and a window keeps the visual it was made with.
std::string visual_for(NSWindow* w) {
  ::Display* x = st().probe;
  const bool see_through = !w->isOpaque() || corner_radius(w) > 0 ||
                           !(w->styleMask() & NSWindowStyleMaskTitled);
  if (!x || !see_through || !compositor_runs(x)) return {};
  XVisualInfo info{};
  if (!XMatchVisualInfo(x, DefaultScreen(x), 32, TrueColor, &info)) {
    if (!st().told_no_argb)
      logger().info("the X server has no 32-bit visual: transparent windows are cut to their shape");
    st().told_no_argb = true;
    return {};
  }
  return std::to_string(info.visualid);
}

void open_sdl(NSWindow* w) {
  Record& r = *record_of(w, true);
  if (r.sdl) {
    SDL_ShowWindow(r.sdl);
    return;
  }
  NSRect f = w->frame();
  SDL_Point o = x11_origin(f);
  Uint32 flags = SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN;
  if (w->styleMask() & NSWindowStyleMaskResizable) flags |= SDL_WINDOW_RESIZABLE;
  if (w->level() > NSNormalWindowLevel) flags |= SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_SKIP_TASKBAR;
  {
    [[maybe_unused]] LeaksOfTheXLibraries ignored;
    // Read by SDL as it makes the window; empty is the screen's default visual.
    SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, visual_for(w).c_str());
    r.sdl = SDL_CreateWindow(w->title().str().c_str(), o.x, o.y,
                             std::max(1, int(std::lround(f.size.width))),
                             std::max(1, int(std::lround(f.size.height))), flags);
  }
  if (!r.sdl) {
    logger().warn("SDL window for window {}: {}", w->windowNumber(), SDL_GetError());
    return;
  }
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(r.sdl, &info) && info.subsystem == SDL_SYSWM_X11) {
    r.xid = info.info.x11.window;
    r.x_origin = o;
    if (!st().x) st().x = info.info.x11.display;
  }
  SDL_SetWindowHitTest(r.sdl, hit_test_edges, w);
  refresh(w, false);
}

// Whether a window manager runs: it alone selects for redirecting the root's children.
bool window_manager_runs() {
  if (!st().x) return false;
  XWindowAttributes root{};
  if (!XGetWindowAttributes(st().x, DefaultRootWindow(st().x), &root)) return false;
  return (root.all_event_masks & SubstructureRedirectMask) != 0;
}

// Minimises the X window: the window manager's iconic state, from which its own way back (a
// task bar, a click) restores it. Without a window manager nobody would act on that request, so
// the window is unmapped instead; mapping it again (xdotool windowmap) brings it back.
void iconify(Record& r) {
  SDL_MinimizeWindow(r.sdl);
  if (!window_manager_runs()) SDL_HideWindow(r.sdl);
}

void finish_menu(NSInteger pick) {
  OpenMenu& m = *st().menu;
  if (m.done) return;
  m.done = true;
  m.pick = pick;
  CFRunLoopStop(CFRunLoopGetMain());
}

void on_window(NSWindow* w, detail::WindowChange change) {
  using C = detail::WindowChange;
  if (Record* r = record_of(w, false)) r->composed = false;
  if (change == C::closed && st().menu && st().menu->owner == w) finish_menu(-1);
  if (change == C::closed) {
    auto it = st().records.find(w);
    if (it != st().records.end()) {
      destroy_sdl(it->second);
      st().records.erase(it);
    }
    return;
  }
  if (!st().active) {
    if (change == C::layout || change == C::frame) schedule_refresh();
    return;
  }
  Record* r = record_of(w, false);
  switch (change) {
    case C::ordered_in:
      open_sdl(w);
      break;
    case C::ordered_out:
      if (r && r->sdl) {
        if (w->isMiniaturized()) {
          iconify(*r);
        } else {
          SDL_HideWindow(r->sdl);
        }
      }
      break;
    case C::frame:
      if (r && r->sdl && !st().syncing) {
        NSRect f = w->frame();
        SDL_Point o = x11_origin(f);
        const SDL_Point size{std::max(1, int(std::lround(f.size.width))),
                             std::max(1, int(std::lround(f.size.height)))};
        auto remember = [](std::deque<SDL_Point>& asked, SDL_Point p) {
          asked.push_back(p);
          if (asked.size() > 32) asked.pop_front();
        };
        remember(r->asked_origins, o);
        remember(r->asked_sizes, size);
        st().syncing = true;
        if (st().x && r->xid && r->shaped) {
          // The cut belongs to the old frame: anchored at the top left, it would leave a window
          // growing upward without the part under the pointer until the next frame cuts anew.
          XShapeCombineMask(st().x, r->xid, ShapeBounding, 0, 0, 0, ShapeSet);
          r->shaped = false;
          r->shape.clear();
        }
        if (st().x && r->xid) {
          // Both at once: moved first, a window growing upward would leave the still pointer
          // for a moment, and the app would hear it go (a hovered face closing its card).
          XMoveResizeWindow(st().x, r->xid, o.x, o.y, unsigned(size.x), unsigned(size.y));
          XFlush(st().x);
        }
        // SDL is told only what changed: it raises a window that is not resizable whenever its
        // size is set, and a window moved or redrawn would come above the others.
        int was_w = 0, was_h = 0, was_x = 0, was_y = 0;
        SDL_GetWindowPosition(r->sdl, &was_x, &was_y);
        SDL_GetWindowSize(r->sdl, &was_w, &was_h);
        if (was_x != o.x || was_y != o.y) SDL_SetWindowPosition(r->sdl, o.x, o.y);
        if (was_w != size.x || was_h != size.y) SDL_SetWindowSize(r->sdl, size.x, size.y);
        st().syncing = false;
      }
      schedule_refresh();
      break;
    case C::title:
      if (r && r->sdl) SDL_SetWindowTitle(r->sdl, w->title().str().c_str());
      break;
    case C::key:
      if (r && r->sdl && w->isKeyWindow()) SDL_RaiseWindow(r->sdl);
      break;
    case C::level:
      if (r && r->sdl) {
        SDL_SetWindowAlwaysOnTop(r->sdl, w->level() > NSNormalWindowLevel ? SDL_TRUE : SDL_FALSE);
      }
      break;
    case C::layout:
      schedule_refresh();
      break;
    case C::closed:
      break;
  }
  // A pop-up menu stays above every window. Windows change while it is up (the capsule lets go
  // of its hover as the menu takes the pointer), and SDL raises a window that is not resizable
  // whenever its size is set, even to the same size, and one that is made key.
  if (st().menu &&
      (change == C::frame || change == C::ordered_in || change == C::key || change == C::level)) {
    XRaiseWindow(st().x, st().menu->win);
    XFlush(st().x);
  }
}

// AppKit's cursors as the nearest X11 system cursors.
void show_cursor(NSCursor* cursor, bool hidden) {
  static const std::map<std::string, SDL_SystemCursor> shapes = {
      {"arrow", SDL_SYSTEM_CURSOR_ARROW},
      {"IBeam", SDL_SYSTEM_CURSOR_IBEAM},
      {"IBeamForVerticalLayout", SDL_SYSTEM_CURSOR_IBEAM},
      {"crosshair", SDL_SYSTEM_CURSOR_CROSSHAIR},
      {"closedHand", SDL_SYSTEM_CURSOR_SIZEALL},
      {"openHand", SDL_SYSTEM_CURSOR_HAND},
      {"pointingHand", SDL_SYSTEM_CURSOR_HAND},
      {"resizeLeft", SDL_SYSTEM_CURSOR_SIZEWE},
      {"resizeRight", SDL_SYSTEM_CURSOR_SIZEWE},
      {"resizeLeftRight", SDL_SYSTEM_CURSOR_SIZEWE},
      {"resizeUp", SDL_SYSTEM_CURSOR_SIZENS},
      {"resizeDown", SDL_SYSTEM_CURSOR_SIZENS},
      {"resizeUpDown", SDL_SYSTEM_CURSOR_SIZENS},
      {"_windowResizeNorthWestSouthEast", SDL_SYSTEM_CURSOR_SIZENWSE},
      {"_windowResizeNorthEastSouthWest", SDL_SYSTEM_CURSOR_SIZENESW},
      {"operationNotAllowed", SDL_SYSTEM_CURSOR_NO},
  };
  if (!st().active) return;
  SDL_ShowCursor(hidden ? SDL_DISABLE : SDL_ENABLE);
  if (!cursor) return;
  auto shape = shapes.find(cursor->name());
  SDL_SystemCursor id = shape == shapes.end() ? SDL_SYSTEM_CURSOR_ARROW : shape->second;
  SDL_Cursor*& c = st().cursors[cursor->name()];
  if (!c) c = SDL_CreateSystemCursor(id);
  if (c) SDL_SetCursor(c);
}

void ensure_observer() {
  if (st().observing) return;
  st().observing = true;
  detail::set_window_observer(on_window);
}

// The window's frame to where the X server has its window's top left, (x, y) on the screen; no
// request to the server comes of it.
void take_x_origin(NSWindow* w, int x, int y) {
  const NSRect f = w->frame();
  const NSPoint origin{double(x), primary_height() - y - f.size.height};
  if (origin == f.origin) return;
  st().syncing = true;
  w->setFrameOrigin(origin);
  st().syncing = false;
}

// After a monitor change the X windows stay where they are, while AppKit's y-up frames are
// measured from the primary screen's height, which may have changed: the frames follow.
void follow_screen_change() {
  for (auto& w : live_windows()) {
    Record* r = record_of(w.get(), false);
    if (!r || !r->sdl) continue;
    int x = 0, y = 0;
    SDL_GetWindowPosition(r->sdl, &x, &y);
    take_x_origin(w.get(), x, y);
  }
}

// ---------------------------------------------------------------------------------------------
// Input

NSWindow* window_for(Uint32 sdl_id) {
  SDL_Window* sw = SDL_GetWindowFromID(sdl_id);
  if (!sw) return nullptr;
  for (auto& w : live_windows()) {
    Record* r = record_of(w.get(), false);
    if (r && r->sdl == sw) return w.get();  // the window list keeps it alive
  }
  return nullptr;
}

// The modifiers held: those SDL recorded with a key event, else its current state.
NSEventModifierFlags modifiers(SDL_Keymod m = SDL_GetModState()) {
  NSEventModifierFlags f = 0;
  if (m & KMOD_SHIFT) f |= NSEventModifierFlagShift;
  if (m & KMOD_CTRL) f |= NSEventModifierFlagControl;
  if (m & KMOD_ALT) f |= NSEventModifierFlagOption;
  if (m & KMOD_GUI) f |= NSEventModifierFlagCommand;
  if (m & KMOD_CAPS) f |= NSEventModifierFlagCapsLock;
  return f;
}

NSPoint location(NSWindow* w, int x, int y) {
  return {double(x), w->frame().size.height - double(y)};
}

// A screen point (X, y down) in the window as it stands now.
NSPoint in_window(NSWindow* w, SDL_Point root) {
  const NSRect frame = w->frame();
  return {root.x - frame.origin.x, primary_height() - root.y - frame.origin.y};
}

// The point of the pointer event SDL reports, in the window as it stands now: the raw event's
// screen point when there was one, else SDL's window-relative (`x`, `y`) measured against where
// the X server had the window when it made the event.
NSPoint location_of_root(NSWindow* w, int x, int y) {
  auto root = std::exchange(st().pointer_root, std::nullopt);
  if (root) return in_window(w, *root);
  Record* r = record_of(w, false);
  if (!r || !r->x_origin) return location(w, x, y);
  return in_window(w, {r->x_origin->x + x, r->x_origin->y + y});
}

// The window a pointer event SDL reports for `w` goes to: the pressed one while a button is held.
NSWindow* pointer_target(NSWindow* w) {
  if (NSEvent::pressedMouseButtons() == 0) return w;
  Ref<NSWindow> held = st().pressed.lock();
  return held ? held.get() : w;
}

// A point SDL gives relative to `w`'s X window, in `to` as it stands now.
NSPoint relative_to(NSWindow* w, NSWindow* to, int x, int y) {
  if (to == w) return location_of_root(w, x, y);
  if (auto root = std::exchange(st().pointer_root, std::nullopt)) return in_window(to, *root);
  Record* r = record_of(w, false);
  const NSRect f = w->frame();
  const SDL_Point origin = r && r->x_origin ? *r->x_origin : x11_origin(f);
  return in_window(to, {origin.x + x, origin.y + y});
}

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

// What the key types on a US layout: plain and with shift (0 for nothing).
std::pair<char32_t, char32_t> us_characters(int sc) {
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) {
    char32_t c = U'a' + (sc - SDL_SCANCODE_A);
    return {c, c - 32};
  }
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_0) {
    static const char plain[] = "1234567890", shifted[] = "!@#$%^&*()";
    return {char32_t(plain[sc - SDL_SCANCODE_1]), char32_t(shifted[sc - SDL_SCANCODE_1])};
  }
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) {
    char32_t c = NSF1FunctionKey + (sc - SDL_SCANCODE_F1);
    return {c, c};
  }
  switch (sc) {
    case SDL_SCANCODE_RETURN:
      return {U'\r', U'\r'};
    case SDL_SCANCODE_KP_ENTER:
      return {3, 3};
    case SDL_SCANCODE_ESCAPE:
      return {0x1B, 0x1B};
    case SDL_SCANCODE_BACKSPACE:
      return {0x7F, 0x7F};
    case SDL_SCANCODE_TAB:
      return {U'\t', 0x19};
    case SDL_SCANCODE_SPACE:
      return {U' ', U' '};
    case SDL_SCANCODE_MINUS:
      return {U'-', U'_'};
    case SDL_SCANCODE_EQUALS:
      return {U'=', U'+'};
    case SDL_SCANCODE_LEFTBRACKET:
      return {U'[', U'{'};
    case SDL_SCANCODE_RIGHTBRACKET:
      return {U']', U'}'};
    case SDL_SCANCODE_BACKSLASH:
      return {U'\\', U'|'};
    case SDL_SCANCODE_SEMICOLON:
      return {U';', U':'};
    case SDL_SCANCODE_APOSTROPHE:
      return {U'\'', U'"'};
    case SDL_SCANCODE_GRAVE:
      return {U'`', U'~'};
    case SDL_SCANCODE_COMMA:
      return {U',', U'<'};
    case SDL_SCANCODE_PERIOD:
      return {U'.', U'>'};
    case SDL_SCANCODE_SLASH:
      return {U'/', U'?'};
    case SDL_SCANCODE_INSERT:
      return {NSHelpFunctionKey, NSHelpFunctionKey};
    case SDL_SCANCODE_HOME:
      return {NSHomeFunctionKey, NSHomeFunctionKey};
    case SDL_SCANCODE_END:
      return {NSEndFunctionKey, NSEndFunctionKey};
    case SDL_SCANCODE_PAGEUP:
      return {NSPageUpFunctionKey, NSPageUpFunctionKey};
    case SDL_SCANCODE_PAGEDOWN:
      return {NSPageDownFunctionKey, NSPageDownFunctionKey};
    case SDL_SCANCODE_DELETE:
      return {NSDeleteFunctionKey, NSDeleteFunctionKey};
    case SDL_SCANCODE_UP:
      return {NSUpArrowFunctionKey, NSUpArrowFunctionKey};
    case SDL_SCANCODE_DOWN:
      return {NSDownArrowFunctionKey, NSDownArrowFunctionKey};
    case SDL_SCANCODE_LEFT:
      return {NSLeftArrowFunctionKey, NSLeftArrowFunctionKey};
    case SDL_SCANCODE_RIGHT:
      return {NSRightArrowFunctionKey, NSRightArrowFunctionKey};
    default:
      return {0, 0};
  }
}

std::string from_utf16(const UniChar* s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    out += utf8(c);
  }
  return out;
}

// What the current keyboard layout types for the key, through the layout stand-in; with
// `dead_state` dead keys compose across calls, without it they give their accent at once.
// Empty when the layout has nothing for the key.
std::string layout_characters(std::uint16_t mac_code, std::uint32_t modifier_state,
                              std::uint32_t* dead_state) {
  TISInputSourceRef source = TISCopyCurrentKeyboardLayoutInputSource();
  if (!source) return {};
  std::string out;
  const std::any* data = TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData);
  if (const auto* bytes = data ? std::any_cast<NSData>(data) : nullptr) {
    std::uint32_t scratch = 0;
    UniChar buf[4];
    UniCharCount n = 0;
    UCKeyTranslate(reinterpret_cast<const UCKeyboardLayout*>(bytes->bytes()), mac_code,
                   kUCKeyActionDown, modifier_state, LMGetKbdType(),
                   dead_state ? 0 : kUCKeyTranslateNoDeadKeysMask,
                   dead_state ? dead_state : &scratch, 4, &n, buf);
    out = from_utf16(buf, std::size_t(std::min<UniCharCount>(n, 4)));
  }
  source->release();
  return out;
}

bool is_modifier_key(int sc) {
  return sc == SDL_SCANCODE_LSHIFT || sc == SDL_SCANCODE_RSHIFT || sc == SDL_SCANCODE_LCTRL ||
         sc == SDL_SCANCODE_RCTRL || sc == SDL_SCANCODE_LALT || sc == SDL_SCANCODE_RALT ||
         sc == SDL_SCANCODE_LGUI || sc == SDL_SCANCODE_RGUI || sc == SDL_SCANCODE_CAPSLOCK;
}

void send(NSEvent::Fields f) {
  auto e = make<NSEvent>(std::move(f));
  NSApplication::sharedApplication()->sendEvent(e.get());
}

void handle_key(const SDL_KeyboardEvent& k) {
  NSWindow* w = window_for(k.windowID);
  if (!w) w = NSApplication::sharedApplication()->keyWindow();
  NSEvent::Fields f;
  f.windowNumber = w ? w->windowNumber() : 0;
  f.keyCode = mac_key_code(k.keysym.scancode);
  f.modifierFlags = modifiers(SDL_Keymod(k.keysym.mod));
  f.timestamp = k.timestamp / 1000.0;
  if (is_modifier_key(k.keysym.scancode)) {
    f.type = NSEventTypeFlagsChanged;
    send(std::move(f));
    return;
  }
  f.type = k.type == SDL_KEYDOWN ? NSEventTypeKeyDown : NSEventTypeKeyUp;
  f.isARepeat = k.repeat != 0;
  auto [plain, shifted] = us_characters(k.keysym.scancode);
  bool shift = f.modifierFlags & NSEventModifierFlagShift;
  bool caps = f.modifierFlags & NSEventModifierFlagCapsLock;
  bool function_key = plain && (plain < 0x20 || plain == 0x7F || plain >= 0xF700);
  if (plain >= 0xF700) {
    // AppKit marks arrows, F-keys and the navigation keys as function keys; arrows also as
    // keypad keys.
    f.modifierFlags |= NSEventModifierFlagFunction;
    if (plain <= NSRightArrowFunctionKey) f.modifierFlags |= NSEventModifierFlagNumericPad;
  }
  if (function_key) {
    // Keys the layout does not type: AppKit's fixed characters.
    f.characters = utf8(shift ? shifted : plain);
    f.charactersIgnoringModifiers = f.characters;
  } else if (f.keyCode != 0xFFFF) {
    std::uint32_t state =
        (shift ? std::uint32_t(kUCShiftBit) : 0u) | (caps ? std::uint32_t(kUCAlphaLockBit) : 0u) |
        ((f.modifierFlags & NSEventModifierFlagOption) ? std::uint32_t(kUCOptionBit) : 0u);
    static std::uint32_t dead_state = 0;  // a dead key waits for the next key press
    if (f.type == NSEventTypeKeyDown) {
      f.characters = layout_characters(f.keyCode, state, &dead_state);
    } else {
      f.characters = layout_characters(f.keyCode, state, nullptr);
    }
    f.charactersIgnoringModifiers =
        layout_characters(f.keyCode, shift ? std::uint32_t(kUCShiftBit) : 0u, nullptr);
    std::string c = f.characters.str();
    if ((f.modifierFlags & NSEventModifierFlagControl) && c.size() == 1 &&
        ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'))) {
      f.characters = utf8(char32_t((c[0] | 0x20) - 'a' + 1));  // control characters
    }
  }
  send(std::move(f));
}

// The window's frame to where the X server has its window now.
void follow_server_origin(NSWindow* w, Record& r) {
  ::Display* x = st().x;
  int at_x = 0, at_y = 0;
  ::Window child = 0;
  if (x && r.xid &&
      XTranslateCoordinates(x, r.xid, DefaultRootWindow(x), 0, 0, &at_x, &at_y, &child))
    take_x_origin(w, at_x, at_y);
}

// Whether `got` is the X server's echo of something asked of it: then it and every older request
// are done, and the window's frame (which already says what was asked last) stays.
bool echoed(std::deque<SDL_Point>& asked, SDL_Point got) {
  for (auto it = asked.begin(); it != asked.end(); ++it) {
    if (it->x == got.x && it->y == got.y) {
      asked.erase(asked.begin(), it + 1);
      return true;
    }
  }
  return false;
}

// A pointer motion to the window as AppKit sends it: dragged with a button held, else moved.
void send_motion(NSWindow* w, bool left, bool right, bool other, NSPoint in_window, double dx,
                 double dy, Uint32 ticks) {
  NSEvent::Fields f;
  if (left) {
    f.type = NSEventTypeLeftMouseDragged;
  } else if (right) {
    f.type = NSEventTypeRightMouseDragged;
    f.buttonNumber = 1;
  } else if (other) {
    f.type = NSEventTypeOtherMouseDragged;
    f.buttonNumber = 2;
  } else {
    f.type = NSEventTypeMouseMoved;
  }
  f.windowNumber = w->windowNumber();
  f.locationInWindow = in_window;
  f.deltaX = dx;
  f.deltaY = dy;
  f.modifierFlags = modifiers();
  f.timestamp = ticks / 1000.0;
  send(std::move(f));
}

void draw_menu(OpenMenu& m) {
  const snapshots::Image img = m.model.draw();
  XImage* image = XCreateImage(st().x, DefaultVisual(st().x, DefaultScreen(st().x)),
                               unsigned(DefaultDepth(st().x, DefaultScreen(st().x))), ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<std::uint32_t*>(img.argb.data())),
                               unsigned(img.width), unsigned(img.height), 32, img.width * 4);
  if (!image) return;
  XPutImage(st().x, m.win, m.gc, image, 0, 0, 0, 0, unsigned(img.width), unsigned(img.height));
  image->data = nullptr;  // the picture's own memory
  XDestroyImage(image);
  XFlush(st().x);
}

// The X server's input while a menu shows: all of it is the menu's (it holds the pointer and the
// keyboard). Answers whether the event was the menu's.
bool menu_event(const XEvent& x) {
  OpenMenu& m = *st().menu;
  if (x.xany.window != m.win || m.done) return false;
  auto lit = [&](std::optional<std::size_t> row) {
    if (row == m.model.highlighted()) return;
    m.model.set_highlighted(row);
    draw_menu(m);
  };
  auto at = [&](int x_root, int y_root) { return m.model.pickable_at(x_root - m.x, y_root - m.y); };
  switch (x.type) {
    case Expose:
      if (x.xexpose.count == 0) draw_menu(m);
      return true;
    case MotionNotify: {
      auto row = at(x.xmotion.x_root, x.xmotion.y_root);
      if (row && row != m.model.highlighted()) m.armed = true;
      lit(row);
      return true;
    }
    case ButtonPress: {
      if (x.xbutton.button >= 4 && x.xbutton.button <= 7) return true;  // the wheel
      const int dx = x.xbutton.x_root - m.x, dy = x.xbutton.y_root - m.y;
      if (dx < 0 || dy < 0 || dx >= int(m.model.width()) || dy >= int(m.model.height())) {
        finish_menu(-1);
      } else {
        m.armed = true;
      }
      return true;
    }
    case ButtonRelease: {
      if (x.xbutton.button >= 4 && x.xbutton.button <= 7) return true;
      auto row = at(x.xbutton.x_root, x.xbutton.y_root);
      if (row && m.armed) finish_menu(m.model.rows()[*row].index);
      return true;
    }
    case KeyPress: {
      const KeySym key = XLookupKeysym(const_cast<XKeyEvent*>(&x.xkey), 0);
      if (key == XK_Escape) {
        finish_menu(-1);
      } else if (key == XK_Up || key == XK_Down) {
        m.model.move(key == XK_Up ? -1 : 1);
        draw_menu(m);
      } else if (key == XK_Return || key == XK_KP_Enter || key == XK_space) {
        if (auto row = m.model.highlighted()) finish_menu(m.model.rows()[*row].index);
      }
      return true;
    }
    default:
      return true;
  }
}

// Takes the pointer and the keyboard for the menu's window. False, with a line in the log, when
// another program holds either: a menu that could not be dismissed must not stay up.
bool grab_for_menu(OpenMenu& m) {
  ::Display* dpy = st().x;
  const int pointer =
      XGrabPointer(dpy, m.win, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                   GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  const int keyboard = pointer == GrabSuccess ? XGrabKeyboard(dpy, m.win, False, GrabModeAsync,
                                                              GrabModeAsync, CurrentTime)
                                              : GrabSuccess;
  if (pointer == GrabSuccess && keyboard == GrabSuccess) return true;
  auto why = [](int status) {
    switch (status) {
      case AlreadyGrabbed:
        return "held by another program";
      case GrabNotViewable:
        return "over a window not on the screen";
      case GrabFrozen:
        return "frozen by another program's grab";
      case GrabInvalidTime:
        return "refused for its time";
      default:
        return "refused";
    }
  };
  if (pointer != GrabSuccess) {
    logger().warn("menu: closed without a pick: the pointer is {}", why(pointer));
  } else {
    XUngrabPointer(dpy, CurrentTime);
    logger().warn("menu: closed without a pick: the keyboard is {}", why(keyboard));
  }
  return false;
}

// SDL hears nothing of a release that went to the menu: it would take the button as still held,
// and the next press of it, no change to SDL, would never reach the app. The release goes on to
// a window of SDL's. `server` is the X server's button mask now, at root point (x, y). Answers
// SDL's mask of the buttons it is told of.
Uint32 release_for_sdl(unsigned server, int x, int y) {
  const Uint32 sdl = SDL_GetMouseState(nullptr, nullptr);
  SDL_Window* window = SDL_GetMouseFocus();
  for (auto it = st().records.begin(); !window && it != st().records.end(); ++it)
    window = it->second.sdl;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!sdl || !window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
    return 0;
  ::Display* dpy = st().x;
  const ::Window root = DefaultRootWindow(dpy), target = info.info.x11.window;
  const struct {
    Uint32 sdl;
    unsigned x;
    unsigned button;
  } buttons[] = {{SDL_BUTTON_LMASK, Button1Mask, Button1},
                 {SDL_BUTTON_MMASK, Button2Mask, Button2},
                 {SDL_BUTTON_RMASK, Button3Mask, Button3}};
  Uint32 told = 0;
  for (const auto& b : buttons) {
    if (!(sdl & b.sdl) || (server & b.x)) continue;
    told |= b.sdl;
    XEvent e{};
    e.xbutton.type = ButtonRelease;
    e.xbutton.display = dpy;
    e.xbutton.window = target;
    e.xbutton.root = root;
    e.xbutton.time = CurrentTime;
    e.xbutton.x_root = x;
    e.xbutton.y_root = y;
    ::Window child = 0;
    XTranslateCoordinates(dpy, root, target, x, y, &e.xbutton.x, &e.xbutton.y, &child);
    e.xbutton.state = server | b.x;
    e.xbutton.button = b.button;
    e.xbutton.same_screen = True;
    XSendEvent(dpy, target, False, ButtonReleaseMask, &e);
  }
  XFlush(dpy);
  return told;
}

// ---------------------------------------------------------------------------------------------
// Moves by the window manager (EWMH). Main thread, as every call on SDL's X connection.

// The items of `xid`'s 32-bit property `name` of `type`; none when it has no such property.
std::vector<unsigned long> property32(::Display* x, ::Window xid, const char* name, Atom type) {
  Atom got = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(x, xid, XInternAtom(x, name, False), 0, 1024, False, type, &got, &format,
                         &n, &after, &data) == Success &&
      data && got == type && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + n);
  }
  if (data) XFree(data);
  return out;
}

// Whether a window manager runs that moves windows for their clients: the root's
// _NET_SUPPORTING_WM_CHECK names a child of the root (the manager's own window, which goes with
// it) and _NET_SUPPORTED lists _NET_WM_MOVERESIZE. Asked at each move: a manager may stop, start
// or restart at any time. Only the root is read, so no request can fail.
bool window_manager_moves(::Display* x) {
  const ::Window root = DefaultRootWindow(x);
  const auto check = property32(x, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty() || check[0] == 0) return false;
  const auto supported = property32(x, root, "_NET_SUPPORTED", XA_ATOM);
  const Atom moveresize = XInternAtom(x, "_NET_WM_MOVERESIZE", False);
  if (std::find(supported.begin(), supported.end(), moveresize) == supported.end()) return false;
  // A manager that ended leaves its properties behind, not its window.
  ::Window root_return = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x, root, &root_return, &parent, &children, &n)) return false;
  const bool live = std::find(children, children + n, ::Window(check[0])) != children + n;
  if (children) XFree(children);
  return live;
}

// Whether a window manager has taken our window `xid` in: it gives the windows it manages a
// WM_STATE (ICCCM). One that has just started may not have yet, and would not move it.
bool managed(::Display* x, ::Window xid) {
  return !property32(x, xid, "WM_STATE", XInternAtom(x, "WM_STATE", False)).empty();
}

// _NET_WM_MOVERESIZE for `xid`: `direction` 8 moves from the root point (x, y) with the left
// button, 11 cancels; the application is the source (1).
void send_moveresize(::Display* x, ::Window xid, int root_x, int root_y, long direction) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = x;
  e.xclient.window = xid;
  e.xclient.message_type = XInternAtom(x, "_NET_WM_MOVERESIZE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = root_x;
  e.xclient.data.l[1] = root_y;
  e.xclient.data.l[2] = direction;
  e.xclient.data.l[3] = Button1;
  e.xclient.data.l[4] = 1;
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(x);
}

// The window mover (detail::set_window_mover): a titled window's move from the screen point `at`
// goes to the window manager where one runs, as toolkits hand theirs over; without one the
// window follows the drags itself (false). The manager's moves reach the window's frame as the
// X server's notices of them (SDL's moved events).
bool move_by_window_manager(NSWindow* w, NSPoint at) {
  if (!pthread_main_np()) detail::fatal("the window manager is asked for moves on the main thread");
  ::Display* x = st().x;
  Record* r = x ? record_of(w, false) : nullptr;
  if (!r || !r->sdl || !r->xid || !window_manager_moves(x) || !managed(x, r->xid)) return false;
  // Points are X pixels (the screens are read at scale 1); y runs down from the primary's top.
  const int root_x = int(std::lround(at.x)), root_y = int(std::lround(primary_height() - at.y));
  // The manager takes the pointer for the move: the press's own hold, and SDL's, let go first.
  XUngrabPointer(x, CurrentTime);
  send_moveresize(x, r->xid, root_x, root_y, 8);
  st().manager_move = r->xid;
  // SDL saw the press but would never see its release, which goes to the manager: it would take
  // the button as held and drop the next press. It hears a release now; the app's comes once the
  // server has the button up (catch_up_pointer).
  st().sdl_release_ours =
      (release_for_sdl(Button2Mask | Button3Mask, root_x, root_y) & SDL_BUTTON_LMASK) != 0;
  return true;
}

// The left button went up: a manager's move has ended. A release that reached our own window
// came before the manager held the pointer, which would leave its move following the pointer
// until the next click: it is called off.
void end_manager_move(bool released_here) {
  const ::Window xid = std::exchange(st().manager_move, 0);
  if (xid && released_here && st().x) send_moveresize(st().x, xid, 0, 0, 11);
}

// After SDL has handled the X server's input: the menu takes the pointer and the keyboard back
// when SDL may have let go of them, or closes when it cannot.
void keep_menu_grab() {
  OpenMenu* m = st().menu;
  if (!m || m->done || !m->regrab) return;
  m->regrab = false;
  if (!grab_for_menu(*m)) finish_menu(-1);
}

void handle_x(const XEvent& x) {
  if (st().menu && menu_event(x)) return;
  if (st().menu) st().menu->regrab = true;
  switch (x.type) {
    case ButtonPress:
    case ButtonRelease:
      if (x.type == ButtonRelease && x.xbutton.button == Button1 && !x.xbutton.send_event)
        end_manager_move(true);
      // Buttons 4 to 7 are the wheel's, which SDL reports as wheel events.
      if (x.xbutton.button < 4 || x.xbutton.button > 7)
        st().pointer_root = SDL_Point{x.xbutton.x_root, x.xbutton.y_root};
      return;
    case ConfigureNotify:
      // Without a window manager the window's parent is the root; with one, only the synthetic
      // notices it sends are in screen coordinates.
      if (Record* r = record_of_x(x.xconfigure.window);
          r && (x.xconfigure.send_event || !r->reparented)) {
        r->x_origin = SDL_Point{x.xconfigure.x, x.xconfigure.y};
        // A manager's own word on where it put the window (after it took the window in, or as it
        // carries it): the frame follows unless the app's own moves are on their way. The place
        // read as the manager took the window in may be from before it placed its frame, and
        // SDL, whose idea of the place may already be this one, then says nothing more.
        if (x.xconfigure.send_event && r->reparented && r->asked_origins.empty() &&
            !st().syncing) {
          if (Ref<NSWindow> w = r->window.lock())
            take_x_origin(w.get(), x.xconfigure.x, x.xconfigure.y);
        }
      }
      return;
    case ReparentNotify:
      if (Record* r = record_of_x(x.xreparent.window)) {
        r->reparented = x.xreparent.parent != DefaultRootWindow(x.xreparent.display);
        // A manager took the window in or let it go (one restarting does both): where it stands
        // is the manager's say now, not what was asked before.
        r->asked_origins.clear();
        if (Ref<NSWindow> w = r->window.lock()) follow_server_origin(w.get(), *r);
      }
      return;
    case LeaveNotify:
      st().leave_root = SDL_Point{x.xcrossing.x_root, x.xcrossing.y_root};
      return;
    default:
      return;
  }
}

// The click count of a press or release: a press near the last one on the screen, soon after,
// counts on. SDL counts by the window-relative point, so a press on a window that moved since
// the last one (a drop, then a new drag) would pass for a double click.
int click_count(bool down, NSInteger button, NSPoint at, Uint32 ticks) {
  auto& p = st().press;
  if (!down) return p.button == button ? p.count : 1;
  const Uint32 interval = Uint32(NSEvent::doubleClickInterval() * 1000);
  const bool on = p.button == button && ticks - p.ticks <= interval &&
                  std::abs(at.x - p.at.x) <= 4 && std::abs(at.y - p.at.y) <= 4;
  p = {button, at, ticks, on ? p.count + 1 : 1};
  return p.count;
}

void handle(const SDL_Event& e) {
  switch (e.type) {
    case SDL_WINDOWEVENT: {
      Ref<NSWindow> w(window_for(e.window.windowID));
      if (!w) return;
      switch (e.window.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          w->makeKeyWindow();
          NSApplication::sharedApplication()->activate();
          break;
        case SDL_WINDOWEVENT_CLOSE:
          w->performClose(nullptr);
          break;
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
          // Mapped again from outside (the window manager's way back from the icon, or a
          // plain map without one): the window is no longer minimised.
          if (w->isMiniaturized()) {
            w->deminiaturize(nullptr);
            break;
          }
          if (w->isVisible() && w->occlusionState() != NSWindowOcclusionStateVisible) {
            control::set_occlusion_state(w.get(), NSWindowOcclusionStateVisible);
          }
          break;
        case SDL_WINDOWEVENT_MINIMIZED:
          // Minimised by the window manager (its button, a key): AppKit hears of it too.
          if (!w->isMiniaturized() && w->isVisible()) {
            w->miniaturize(nullptr);
            break;
          }
          if (w->occlusionState() != 0) control::set_occlusion_state(w.get(), 0);
          break;
        case SDL_WINDOWEVENT_HIDDEN:
          if (w->occlusionState() != 0) control::set_occlusion_state(w.get(), 0);
          break;
        case SDL_WINDOWEVENT_MOVED:
          if (Record* r = record_of(w.get(), false);
              r && echoed(r->asked_origins, {e.window.data1, e.window.data2})) {
            break;
          }
          // In a manager's frame SDL measures a notice against the frame where it stands when
          // the notice is read, which a manager taking the window in has changed since: the
          // window goes where the server has it, unless the app's own moves are on their way.
          if (Record* r = record_of(w.get(), false);
              r && r->reparented && r->asked_origins.empty() && !st().syncing) {
            follow_server_origin(w.get(), *r);
            break;
          }
          if (!st().syncing) {
            NSRect f = w->frame();
            NSPoint origin{double(e.window.data1),
                           primary_height() - e.window.data2 - f.size.height};
            if (origin != f.origin) {
              st().syncing = true;
              w->setFrameOrigin(origin);
              st().syncing = false;
              // A move the window server's rules refuse puts the X window back where it is.
              if (w->frame().origin != origin) on_window(w.get(), detail::WindowChange::frame);
            }
          }
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          if (Record* r = record_of(w.get(), false);
              r && echoed(r->asked_sizes, {e.window.data1, e.window.data2})) {
            break;
          }
          if (!st().syncing) {
            NSRect f = w->frame();
            double top = f.origin.y + f.size.height;
            NSRect n = NSMakeRect(f.origin.x, top - e.window.data2, e.window.data1, e.window.data2);
            if (n != f) {
              st().syncing = true;
              w->setFrame_display(n, true);
              st().syncing = false;
              // So is a size below the minimum or beyond the screen.
              if (w->frame() != n) on_window(w.get(), detail::WindowChange::frame);
            }
          }
          break;
        case SDL_WINDOWEVENT_LEAVE: {
          NSEvent::Fields f;
          f.type = NSEventTypeMouseMoved;
          f.windowNumber = w->windowNumber();
          f.locationInWindow = {-100000, -100000};
          f.modifierFlags = modifiers();
          // The far point tells the window's tracking areas that the pointer left; the system's
          // pointer stays where the X server has it (a drag goes on outside the window).
          const NSPoint before = NSEvent::mouseLocation();
          send(std::move(f));
          const auto root = std::exchange(st().leave_root, std::nullopt);
          control::set_mouse_location(root ? NSPoint{double(root->x), primary_height() - root->y}
                                           : before);
          break;
        }
        case SDL_WINDOWEVENT_EXPOSED: {
          if (Record* r = record_of(w.get(), false)) {
            r->composed = false;
            render(*r, w.get());
          }
          break;
        }
        default:
          break;
      }
      return;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      NSWindow* reported = window_for(e.button.windowID);
      if (!reported) return;
      bool down = e.type == SDL_MOUSEBUTTONDOWN;
      if (e.button.button == SDL_BUTTON_LEFT && std::exchange(st().sdl_release_ours, false) &&
          !down)
        return;
      NSWindow* w = down ? reported : pointer_target(reported);
      if (down && NSEvent::pressedMouseButtons() == 0) st().pressed = WeakRef<NSWindow>(reported);
      NSEvent::Fields f;
      switch (e.button.button) {
        case SDL_BUTTON_LEFT:
          f.type = down ? NSEventTypeLeftMouseDown : NSEventTypeLeftMouseUp;
          f.buttonNumber = 0;
          break;
        case SDL_BUTTON_RIGHT:
          f.type = down ? NSEventTypeRightMouseDown : NSEventTypeRightMouseUp;
          f.buttonNumber = 1;
          break;
        default:
          f.type = down ? NSEventTypeOtherMouseDown : NSEventTypeOtherMouseUp;
          f.buttonNumber = e.button.button == SDL_BUTTON_MIDDLE ? 2
                           : e.button.button == SDL_BUTTON_X1   ? 3
                                                                : 4;
      }
      f.windowNumber = w->windowNumber();
      f.locationInWindow = relative_to(reported, w, e.button.x, e.button.y);
      f.clickCount = click_count(down, f.buttonNumber, w->convertPointToScreen(f.locationInWindow),
                                 e.button.timestamp);
      f.modifierFlags = modifiers();
      f.pressure = down ? 1.0f : 0.0f;
      f.timestamp = e.button.timestamp / 1000.0;
      send(std::move(f));
      if (!down && NSEvent::pressedMouseButtons() == 0) st().pressed = {};
      return;
    }
    case SDL_SYSWMEVENT:
      if (e.syswm.msg && e.syswm.msg->subsystem == SDL_SYSWM_X11)
        handle_x(e.syswm.msg->msg.x11.event);
      return;
    case SDL_MOUSEMOTION: {
      NSWindow* reported = window_for(e.motion.windowID);
      if (!reported) return;
      const Uint32 s = e.motion.state;
      NSWindow* w = s != 0 ? pointer_target(reported) : reported;
      send_motion(w, s & SDL_BUTTON_LMASK, s & SDL_BUTTON_RMASK, s != 0,
                  relative_to(reported, w, e.motion.x, e.motion.y), e.motion.xrel, e.motion.yrel,
                  e.motion.timestamp);
      return;
    }
    case SDL_MOUSEWHEEL: {
      NSWindow* w = window_for(e.wheel.windowID);
      if (!w) return;
      int x = 0, y = 0;
      SDL_GetMouseState(&x, &y);
      double sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
      NSEvent::Fields f;
      f.type = NSEventTypeScrollWheel;
      f.windowNumber = w->windowNumber();
      f.locationInWindow = location(w, x, y);
      // A wheel moves by lines; SDL's precise values keep fractions of a notch.
      f.scrollingDeltaX = sign * e.wheel.preciseX;
      f.scrollingDeltaY = sign * e.wheel.preciseY;
      f.deltaX = f.scrollingDeltaX;
      f.deltaY = f.scrollingDeltaY;
      f.hasPreciseScrollingDeltas = false;
      f.modifierFlags = modifiers();
      f.timestamp = e.wheel.timestamp / 1000.0;
      send(std::move(f));
      return;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      handle_key(e.key);
      return;
    default:
      return;
  }
}

// SDL drops a motion whose window-relative point equals the last one it reported, which is
// every motion of a steady drag that carries the window along under the pointer. Once every
// event the X server has made is read, the pointer is where the server has it: a motion the
// app missed is sent to the window that has the pointer. Whether an event was sent.
bool catch_up_pointer() {
  if (!st().x) return false;
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(st().x, DefaultRootWindow(st().x), &root, &child, &rx, &ry, &wx, &wy, &mask))
    return false;
  // Events the query brought in first: SDL reports them on the next pump.
  if (XEventsQueued(st().x, QueuedAlready) > 0) return true;
  if (!(mask & Button1Mask)) end_manager_move(false);
  const NSPoint now = NSEvent::mouseLocation();
  const SDL_Point at{rx, ry};
  SDL_Window* focus = SDL_GetMouseFocus();
  NSWindow* w = focus ? window_for(SDL_GetWindowID(focus)) : nullptr;
  const NSUInteger held = NSEvent::pressedMouseButtons();
  // SDL holds the pointer for a pressed button only in the window with the keyboard focus; in
  // another (a panel, after a closed window took the focus away) it drops the motions and the
  // release outside the window. They go to the window that took the press, as on a Mac.
  Ref<NSWindow> pressed = st().pressed.lock();
  if (!w && held != 0) w = pressed.get();
  if (!w) return false;
  w = pointer_target(w);
  if ((held & 1) && !(mask & Button1Mask) && pressed) {
    NSEvent::Fields f;
    f.type = NSEventTypeLeftMouseUp;
    f.windowNumber = w->windowNumber();
    f.locationInWindow = in_window(w, at);
    f.clickCount =
        click_count(false, 0, w->convertPointToScreen(f.locationInWindow), SDL_GetTicks());
    f.modifierFlags = modifiers();
    f.timestamp = SDL_GetTicks() / 1000.0;
    send(std::move(f));
    if (NSEvent::pressedMouseButtons() == 0) st().pressed = {};
    // SDL missed the release too (it went to another client, or the grab ended as a window
    // manager took the window): told of it, SDL reports the next press again.
    if (release_for_sdl(mask, rx, ry) & SDL_BUTTON_LMASK) st().sdl_release_ours = true;
    return true;
  }
  if (now.x == at.x && now.y == primary_height() - at.y) return false;
  st().pointer_root = at;
  send_motion(w, held & 1, held & 2, held & ~NSUInteger(3), location_of_root(w, 0, 0), at.x - now.x,
              at.y - (primary_height() - now.y), SDL_GetTicks());
  return true;
}

class SdlDriver final : public RunLoopDriver {
 public:
  SdlDriver() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~SdlDriver() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  SdlDriver(const SdlDriver&) = delete;
  SdlDriver& operator=(const SdlDriver&) = delete;

  bool pump() override {
    bool any = false;
    SDL_Event e;
    while (may_have_events() && SDL_PollEvent(&e)) {
      last_event_ = std::chrono::steady_clock::now();
      if (e.type != st().wake_event) any = true;
      handle(e);
    }
    if (st().x) pumped_at_ = NextRequest(st().x);
    keep_menu_grab();
    // Every X event comes through as a window-system event too: with none, and no button
    // held, the pointer has not moved and the server need not be asked where it is (a round
    // trip on every turn of the loop, which a call's video turns thirty times a second).
    if (!any && NSEvent::pressedMouseButtons() == 0 && !st().pressed.lock()) return false;
    return catch_up_pointer() || any;
  }
  // Whether SDL may have an event to hand out: in its own queue or Xlib's, on the X socket, or
  // read from it by a request since SDL last looked (a reply is waited for by reading what comes
  // before it, events included, into the connection's queue). SDL asks Xlib, which reads the
  // socket twice when nothing is there, and the main loop turns several times for each wake-up.
  // SDL still looks on its own for what it does in its own time: every 100 ms for a second
  // after an event (a change of focus it holds back 200 ms), else once a second (the screen
  // saver kept off).
  bool may_have_events() {
    ::Display* x = st().x;
    if (!x) return true;
    const auto now = std::chrono::steady_clock::now();
    const auto every = now - last_event_ < std::chrono::seconds(1) ? std::chrono::milliseconds(100)
                                                                   : std::chrono::seconds(1);
    if (now - last_look_ >= every) {
      last_look_ = now;
      return true;
    }
    if (NextRequest(x) != pumped_at_ || XEventsQueued(x, QueuedAlready) > 0) return true;
    if (SDL_PeepEvents(nullptr, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) return true;
    pollfd fd{ConnectionNumber(x), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }
  // Waits for window-system input or wake(); the time limit only bounds a missed one. Once the
  // X connection is known, the wait is a poll on it and on a counter of our own: SDL's wake-up
  // from another thread is a message sent through the X server and back, and the main loop is
  // woken for every video frame. Before that, SDL waits and wakes as it does itself.
  void wait() override {
    ::Display* x = st().x;
    own_wait_ = x && wake_fd_ >= 0;
    if (!own_wait_) {
      SDL_WaitEventTimeout(nullptr, 100);
      return;
    }
    // Anything already queued, in SDL or read by Xlib, is for the next pump.
    if (SDL_PeepEvents(nullptr, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) return;
    // Our requests go out; the poll below tells whether the server has sent anything.
    XFlush(x);
    if (XEventsQueued(x, QueuedAlready) > 0) return;
    pollfd fds[2] = {{ConnectionNumber(x), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    (void)::poll(fds, 2, 100);
    std::uint64_t count;
    while (::read(wake_fd_, &count, sizeof count) == sizeof count) {
    }
  }
  // Any thread.
  void wake() override {
    if (wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
    if (own_wait_.load()) return;
    SDL_Event e{};
    e.type = st().wake_event;
    SDL_PushEvent(&e);
  }

 private:
  const int wake_fd_;
  // The main thread waits on the counter: a wake need not go through SDL.
  std::atomic<bool> own_wait_{false};
  std::chrono::steady_clock::time_point last_look_{};   // SDL's last pump
  std::chrono::steady_clock::time_point last_event_{};  // and the last event it handed out
  unsigned long pumped_at_ = 0;                         // the X request next then
};

std::vector<NSScreen::Spec> sdl_screens() {
  std::vector<NSScreen::Spec> out;
  int n = SDL_GetNumVideoDisplays();
  double primary_height = 0;
  for (int i = 0; i < n; ++i) {
    SDL_Rect b, u;
    if (SDL_GetDisplayBounds(i, &b) != 0) continue;
    if (SDL_GetDisplayUsableBounds(i, &u) != 0) u = b;
    if (out.empty()) primary_height = b.h;
    NSScreen::Spec s;
    s.frame = NSMakeRect(b.x, primary_height - b.y - b.h, b.w, b.h);
    s.visibleFrame = NSMakeRect(u.x, primary_height - u.y - u.h, u.w, u.h);
    s.backingScaleFactor = 1;
    s.number = std::uint32_t(i + 1);
    SDL_DisplayMode mode;
    s.maximumFramesPerSecond =
        SDL_GetCurrentDisplayMode(i, &mode) == 0 && mode.refresh_rate > 0 ? mode.refresh_rate : 60;
    const char* name = SDL_GetDisplayName(i);
    s.localizedName = name ? name : "Display";
    out.push_back(s);
  }
  return out;
}

}  // namespace

bool wanted() {
  const char* display = std::getenv("DISPLAY");
  const char* headless = std::getenv("SIM_APPLE_HEADLESS");
  return display && *display && !(headless && *headless);
}

bool start() {
  if (!pthread_main_np()) detail::fatal("apple::presenter::start must run on the main thread");
  if (st().active) return true;
  if (!wanted()) return false;
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // Pictures are only blitted: a plain X framebuffer, not OpenGL on the software rasteriser
  // (libLLVM and its threads, a second of start-up).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  int started;
  {
    [[maybe_unused]] LeaksOfTheXLibraries ignored;
    started = SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  }
  if (started != 0) {
    logger().warn("no real windows: {}", SDL_GetError());
    return false;
  }
  SDL_StopTextInput();  // text comes from key events through the input method
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);  // the X server's raw pointer events
  st().wake_event = SDL_RegisterEvents(1);
  // The X server's monitors as the screen watch reads them after a change (names, rates, work
  // areas, virtual monitors); SDL's displays where RandR 1.5 cannot tell.
  auto screens = xwatch::read_screens(std::string());
  if (screens.empty()) screens = sdl_screens();
  if (screens.empty()) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    logger().warn("no real windows: SDL reports no display");
    return false;
  }
  st().primary_height = screens.front().frame.size.height;
  st().active = true;
  {
    [[maybe_unused]] LeaksOfTheXLibraries ignored;
    st().probe = XOpenDisplay(nullptr);
  }
  control::set_screens(std::move(screens));
  st().screens_observer =
      NSNotificationCenter::defaultCenter()->addObserverForName_object_queue_usingBlock(
          NSApplicationDidChangeScreenParametersNotification, nullptr, nullptr,
          [](NSNotification*) { follow_screen_change(); });
  ensure_observer();
  set_run_loop_driver(std::make_shared<SdlDriver>());
  detail::set_cursor_observer(show_cursor);
  detail::set_window_mover(move_by_window_manager);
  control::set_real_metal_ticks(true);  // Metal display links at the display's rate
  if (NSApp()) {
    for (auto& w : NSApp()->orderedWindows()) open_sdl(w.get());
  }
  return true;
}

void stop() {
  if (!st().active) return;
  control::set_real_metal_ticks(false);
  if (st().screens_observer) {
    NSNotificationCenter::defaultCenter()->removeObserver(st().screens_observer.get());
    st().screens_observer = {};
  }
  detail::set_cursor_observer(nullptr);
  detail::set_window_mover(nullptr);
  set_run_loop_driver(nullptr);
  for (auto& [name, c] : st().cursors) SDL_FreeCursor(c);
  st().cursors.clear();
  for (auto& [w, r] : st().records) destroy_sdl(r);
  st().active = false;
  st().x = nullptr;
  if (st().probe) XCloseDisplay(st().probe);
  st().probe = nullptr;
  st().pointer_root.reset();
  st().leave_root.reset();
  st().press = {};
  st().pressed = {};
  st().manager_move = 0;
  st().sdl_release_ours = false;
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  control::reset_displays();
}

bool active() { return st().active; }

std::optional<NSInteger> pop_up_menu(NSMenu* menu, NSPoint location, NSWindow* owner) {
  if (!st().active || !st().x || !menu) return std::nullopt;
  if (st().menu) return NSInteger(-1);  // one menu at a time
  ::Display* dpy = st().x;
  OpenMenu m(*menu);
  m.owner = owner;
  const int w = std::max(1, int(m.model.width())), h = std::max(1, int(m.model.height()));
  const std::pair<int, int> at{int(std::lround(location.x)),
                               int(std::lround(primary_height() - location.y))};
  std::pair<int, int> origin{0, 0},
      size{DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
  for (const auto& screen : NSScreen::screens()) {
    const NSRect f = screen->frame();
    if (NSPointInRect(location, f)) {
      origin = {int(f.origin.x), int(primary_height() - f.origin.y - f.size.height)};
      size = {int(f.size.width), int(f.size.height)};
      break;
    }
  }
  std::tie(m.x, m.y) = popup_menu::Model::place(at, {w, h}, origin, size);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
  a.event_mask =
      ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
  m.win = XCreateWindow(dpy, DefaultRootWindow(dpy), m.x, m.y, unsigned(w), unsigned(h), 0,
                        CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XStoreName(dpy, m.win, "Fenla menu");
  // Named as this process's, as SDL names the other windows: a shared screen leaves the program's
  // own windows out by their process.
  const long pid = ::getpid();
  XChangeProperty(dpy, m.win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  XChangeProperty(dpy, m.win, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&popup), 1);
  m.gc = XCreateGC(dpy, m.win, 0, nullptr);
  XMapRaised(dpy, m.win);
  XSync(dpy, False);
  m.done = !grab_for_menu(m);
  if (!m.done) draw_menu(m);
  st().menu = &m;
  bool stop_for_outer = false;
  while (!m.done) {
    CFRunLoopRun();
    if (!m.done) {
      // Stopped by someone else (the app quitting): no pick, and the stop is passed outward.
      m.done = true;
      stop_for_outer = true;
    }
  }
  st().menu = nullptr;
  XUngrabKeyboard(dpy, CurrentTime);
  XUngrabPointer(dpy, CurrentTime);
  XFreeGC(dpy, m.gc);
  XDestroyWindow(dpy, m.win);
  XFlush(dpy);
  // The release that ended the click which opened the menu went to the menu: the buttons held
  // are the X server's now.
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  NSUInteger held = 0;
  if (XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
    if (mask & Button1Mask) held |= 1;
    if (mask & Button3Mask) held |= 2;
    if (mask & Button2Mask) held |= 4;
    release_for_sdl(mask, rx, ry);
  }
  control::set_pressed_mouse_buttons(held);
  if (held == 0) st().pressed = {};
  if (stop_for_outer) CFRunLoopStop(CFRunLoopGetMain());
  return m.pick;
}

void present(NSWindow* window, snapshots::Image frame) {
  if (!window) return;
  if (!pthread_main_np()) {
    Ref<NSWindow> keep(window);
    auto moved = std::make_shared<snapshots::Image>(std::move(frame));
    CFRunLoopPerformBlock(CFRunLoopGetMain(), [keep, moved] { present(keep.get(), *moved); });
    return;
  }
  ensure_observer();
  Record& r = *record_of(window, true);
  r.content = std::move(frame);
  r.texture.reset();
  refresh(window, true);
}

void present_texture(NSWindow* window, Ref<MTLTexture> texture, bool opaque) {
  if (!window || !texture) return;
  if (!pthread_main_np()) {
    Ref<NSWindow> keep(window);
    CFRunLoopPerformBlock(CFRunLoopGetMain(), [keep, texture, opaque] {
      present_texture(keep.get(), texture, opaque);
    });
    return;
  }
  ensure_observer();
  Record& r = *record_of(window, true);
  r.texture = std::move(texture);
  r.opaque = opaque;
  r.content.reset();
  refresh(window, true);
}

std::optional<snapshots::Image> shown(NSWindow* window) {
  Record* r = record_of(window, false);
  if (!r || !r->refreshed) return std::nullopt;
  return shown_of(*r, window);
}

std::uint16_t mac_key_code(int sc) {
  static const std::map<int, std::uint16_t> table = {
      {SDL_SCANCODE_A, 0},
      {SDL_SCANCODE_S, 1},
      {SDL_SCANCODE_D, 2},
      {SDL_SCANCODE_F, 3},
      {SDL_SCANCODE_H, 4},
      {SDL_SCANCODE_G, 5},
      {SDL_SCANCODE_Z, 6},
      {SDL_SCANCODE_X, 7},
      {SDL_SCANCODE_C, 8},
      {SDL_SCANCODE_V, 9},
      {SDL_SCANCODE_NONUSBACKSLASH, 10},
      {SDL_SCANCODE_B, 11},
      {SDL_SCANCODE_Q, 12},
      {SDL_SCANCODE_W, 13},
      {SDL_SCANCODE_E, 14},
      {SDL_SCANCODE_R, 15},
      {SDL_SCANCODE_Y, 16},
      {SDL_SCANCODE_T, 17},
      {SDL_SCANCODE_1, 18},
      {SDL_SCANCODE_2, 19},
      {SDL_SCANCODE_3, 20},
      {SDL_SCANCODE_4, 21},
      {SDL_SCANCODE_6, 22},
      {SDL_SCANCODE_5, 23},
      {SDL_SCANCODE_EQUALS, 24},
      {SDL_SCANCODE_9, 25},
      {SDL_SCANCODE_7, 26},
      {SDL_SCANCODE_MINUS, 27},
      {SDL_SCANCODE_8, 28},
      {SDL_SCANCODE_0, 29},
      {SDL_SCANCODE_RIGHTBRACKET, 30},
      {SDL_SCANCODE_O, 31},
      {SDL_SCANCODE_U, 32},
      {SDL_SCANCODE_LEFTBRACKET, 33},
      {SDL_SCANCODE_I, 34},
      {SDL_SCANCODE_P, 35},
      {SDL_SCANCODE_RETURN, 36},
      {SDL_SCANCODE_L, 37},
      {SDL_SCANCODE_J, 38},
      {SDL_SCANCODE_APOSTROPHE, 39},
      {SDL_SCANCODE_K, 40},
      {SDL_SCANCODE_SEMICOLON, 41},
      {SDL_SCANCODE_BACKSLASH, 42},
      {SDL_SCANCODE_COMMA, 43},
      {SDL_SCANCODE_SLASH, 44},
      {SDL_SCANCODE_N, 45},
      {SDL_SCANCODE_M, 46},
      {SDL_SCANCODE_PERIOD, 47},
      {SDL_SCANCODE_TAB, 48},
      {SDL_SCANCODE_SPACE, 49},
      {SDL_SCANCODE_GRAVE, 50},
      {SDL_SCANCODE_BACKSPACE, 51},
      {SDL_SCANCODE_ESCAPE, 53},
      {SDL_SCANCODE_RGUI, 54},
      {SDL_SCANCODE_LGUI, 55},
      {SDL_SCANCODE_LSHIFT, 56},
      {SDL_SCANCODE_CAPSLOCK, 57},
      {SDL_SCANCODE_LALT, 58},
      {SDL_SCANCODE_LCTRL, 59},
      {SDL_SCANCODE_RSHIFT, 60},
      {SDL_SCANCODE_RALT, 61},
      {SDL_SCANCODE_RCTRL, 62},
      {SDL_SCANCODE_F17, 64},
      {SDL_SCANCODE_KP_PERIOD, 65},
      {SDL_SCANCODE_KP_MULTIPLY, 67},
      {SDL_SCANCODE_KP_PLUS, 69},
      {SDL_SCANCODE_NUMLOCKCLEAR, 71},
      {SDL_SCANCODE_KP_DIVIDE, 75},
      {SDL_SCANCODE_KP_ENTER, 76},
      {SDL_SCANCODE_KP_MINUS, 78},
      {SDL_SCANCODE_F18, 79},
      {SDL_SCANCODE_F19, 80},
      {SDL_SCANCODE_KP_EQUALS, 81},
      {SDL_SCANCODE_KP_0, 82},
      {SDL_SCANCODE_KP_1, 83},
      {SDL_SCANCODE_KP_2, 84},
      {SDL_SCANCODE_KP_3, 85},
      {SDL_SCANCODE_KP_4, 86},
      {SDL_SCANCODE_KP_5, 87},
      {SDL_SCANCODE_KP_6, 88},
      {SDL_SCANCODE_KP_7, 89},
      {SDL_SCANCODE_KP_8, 91},
      {SDL_SCANCODE_KP_9, 92},
      {SDL_SCANCODE_F5, 96},
      {SDL_SCANCODE_F6, 97},
      {SDL_SCANCODE_F7, 98},
      {SDL_SCANCODE_F3, 99},
      {SDL_SCANCODE_F8, 100},
      {SDL_SCANCODE_F9, 101},
      {SDL_SCANCODE_F11, 103},
      {SDL_SCANCODE_F13, 105},
      {SDL_SCANCODE_F16, 106},
      {SDL_SCANCODE_F14, 107},
      {SDL_SCANCODE_F10, 109},
      {SDL_SCANCODE_F12, 111},
      {SDL_SCANCODE_F15, 113},
      {SDL_SCANCODE_INSERT, 114},
      {SDL_SCANCODE_HOME, 115},
      {SDL_SCANCODE_PAGEUP, 116},
      {SDL_SCANCODE_DELETE, 117},
      {SDL_SCANCODE_F4, 118},
      {SDL_SCANCODE_END, 119},
      {SDL_SCANCODE_F2, 120},
      {SDL_SCANCODE_PAGEDOWN, 121},
      {SDL_SCANCODE_F1, 122},
      {SDL_SCANCODE_LEFT, 123},
      {SDL_SCANCODE_RIGHT, 124},
      {SDL_SCANCODE_DOWN, 125},
      {SDL_SCANCODE_UP, 126},
  };
  auto it = table.find(sc);
  return it == table.end() ? 0xFFFF : it->second;
}

}  // namespace apple::presenter
