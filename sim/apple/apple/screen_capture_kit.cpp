#include "apple/screen_capture_kit.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "apple/pictures.h"
#include "apple/sleeper.h"
#include "apple/x_cursor.h"
#include "apple/x_screen.h"
#include "base/log.h"

namespace apple {

APPLE_DEFINE_CLASS(SCRunningApplication, NSObject, "applicationName", "processID")
APPLE_DEFINE_CLASS(SCDisplay, NSObject, "displayID", "frame", "width", "height")
APPLE_DEFINE_CLASS(SCWindow, NSObject, "windowID", "frame", "windowLayer", "isOnScreen", "title",
                   "owningApplication")
APPLE_DEFINE_CLASS(SCShareableContent, NSObject, "displays", "windows", "applications")
APPLE_DEFINE_CLASS(SCContentFilter, NSObject, "contentRect", "pointPixelScale")
APPLE_DEFINE_CLASS(SCStreamConfiguration, NSObject, "setWidth:", "setHeight:",
                   "setMinimumFrameInterval:", "setPixelFormat:", "setShowsCursor:",
                   "setQueueDepth:")
APPLE_DEFINE_CLASS(SCStream, NSObject, "addStreamOutput:type:sampleHandlerQueue:error:",
                   "startCaptureWithCompletionHandler:", "stopCaptureWithCompletionHandler:")

namespace {

using ContentHandler = std::function<void(SCShareableContent*, const NSError*)>;
using ShotHandler = std::function<void(CMSampleBufferRef, const NSError*)>;

struct HeldShot {
  ShotHandler handler;
  Ref<SCContentFilter> filter;
  std::size_t width, height;
};

struct Kit {
  std::mutex m;
  std::vector<control::ScreenWindow> windows;
  std::map<CGDirectDisplayID, std::uint32_t> display_colours;
  bool allowed = true;
  control::ContentAnswer content = control::ContentAnswer::kContent;
  std::string content_error;
  std::vector<ContentHandler> held_content;
  control::StartAnswer start = control::StartAnswer::kStarted;
  std::string start_error;
  std::string output_error;
  std::map<std::uint32_t, control::ScreenshotAnswer> shots;
  std::vector<HeldShot> held_shots;
  int screenshots = 0;
  std::vector<std::weak_ptr<SCStream::Impl>> streams;
  std::vector<control::StreamInfo> infos;
};
Kit& kit() {
  static Kit* k = new Kit();
  return *k;
}

base::log::Logger& screen_logger() {
  static base::log::Logger l = base::log::get("sim_apple::screen");
  return l;
}

// The real screen of an X display, when chosen: one connection for listings and screenshots
// (each stream opens its own). Once the server has gone the synthetic screen stands in again.
// The windows' contents are kept off screen only while the share picker lists them: from a
// listing or a screenshot until kPickerHold after the last one, when the "screen-picker"
// thread lets them go (a stream keeps them on its own connection while it runs).
constexpr auto kPickerHold = std::chrono::seconds(10);
struct XSource {
  std::mutex m;
  std::optional<std::string> display;  // guarded by m; set while the X screen is chosen
  std::unique_ptr<xscreen::Connection> service;
  base::async::Instant hold_until{};
  std::thread picker;  // lets the hold go; runs while one is held
  bool picker_running = false;
  std::shared_ptr<ThreadSleeper> picker_sleeper;
};
XSource& x_source() {
  static XSource* x = new XSource();
  return *x;
}

// The picker's hold ends: when its time is up, or when the X screen changes.
void let_go_when_done() {
  set_thread_name("screen-picker");
  auto& x = x_source();
  std::unique_lock lock(x.m);
  auto sleeper = x.picker_sleeper;
  while (x.picker_running && base::async::clock::now() < x.hold_until) {
    const auto until = x.hold_until;
    lock.unlock();
    sleeper->sleep_until(until);
    lock.lock();
  }
  // Closing the connection lets go of the windows and of what it followed on the screen.
  if (x.picker_running) x.service.reset();
  x.picker_running = false;
  // A woken sleeper counts as busy until it goes (a paused clock waits for it): it goes now.
  if (x.picker_sleeper == sleeper) x.picker_sleeper.reset();
  lock.unlock();
  sleeper.reset();
}

// Ends the picker's thread (x.m not held).
void stop_picker() {
  auto& x = x_source();
  std::thread t;
  {
    std::lock_guard lock(x.m);
    x.picker_running = false;
    if (x.picker_sleeper) x.picker_sleeper->wake();
    t = std::move(x.picker);
  }
  if (t.joinable()) t.join();
}

std::optional<std::string> x_display() {
  std::lock_guard lock(x_source().m);
  return x_source().display;
}
bool x_chosen() { return x_display().has_value(); }

// Runs `f` on the service connection; false when the X screen is not chosen or is gone.
bool with_x(const std::function<void(xscreen::Connection&)>& f) {
  auto& x = x_source();
  std::lock_guard lock(x.m);
  if (!x.display) return false;
  if (!x.service) {
    auto opened = xscreen::Connection::open(*x.display);
    if (!opened) {
      screen_logger().warn("{}; the synthetic screen stands in", opened.error().to_string());
      x.display.reset();
      return false;
    }
    x.service = std::move(*opened);
  }
  if (x.service->alive()) {
    x.hold_until = base::async::clock::now() + kPickerHold;
    x.service->keep_windows_off_screen(true);
    if (!x.picker_running) {
      // Done, only not joined yet: it let go of the lock as it ended.
      if (x.picker.joinable()) x.picker.join();
      x.picker_running = true;
      x.picker_sleeper = std::make_shared<ThreadSleeper>();
      x.picker_sleeper->busy_until_asleep();
      x.picker = std::thread(let_go_when_done);
    }
    f(*x.service);
  }
  if (!x.service->alive()) {
    screen_logger().warn("the X server went away; the synthetic screen stands in");
    x.service.reset();
    x.display.reset();
    return false;
  }
  return true;
}

// Completion handlers run on a thread of the framework's own.
void on_framework_thread(std::function<void()> f) { std::thread(std::move(f)).detach(); }

std::uint32_t display_colour(CGDirectDisplayID id) {
  auto it = kit().display_colours.find(id);
  return it != kit().display_colours.end() ? it->second : 0x202830 + 0x080808 * (id % 8);
}

NSError sc_error(NSInteger code, std::string description) {
  return NSError::errorWithDomain_code(SCStreamErrorDomain, code, NSString(std::move(description)));
}

// Paints what the filter shows at `frame` into a picture of the output size. Kit lock held.
void render(const SCContentFilter& filter, pictures::Argb& out, std::uint64_t frame) {
  if (filter.window) {
    pictures::paint(out, 0, 0, out.width, out.height, filter.window->rgb(), frame);
    return;
  }
  const CGRect bounds = filter.display->frame();
  pictures::paint(out, 0, 0, out.width, out.height, display_colour(filter.display->displayID()), frame);
  const double f = bounds.size.width > 0 ? out.width / bounds.size.width : 1;
  const auto& ws = kit().windows;
  for (auto it = ws.rbegin(); it != ws.rend(); ++it) {
    if (!it->on_screen) continue;
    const bool excluded = it->owner && std::any_of(filter.excluded.begin(), filter.excluded.end(),
                                                   [&](const Ref<SCRunningApplication>& a) {
                                                     return a->processID() == it->owner->pid;
                                                   });
    if (excluded) continue;
    pictures::paint(out, int((it->frame.origin.x - bounds.origin.x) * f),
                    int((it->frame.origin.y - bounds.origin.y) * f), int(it->frame.size.width * f),
                    int(it->frame.size.height * f), it->rgb, frame);
  }
}

// The X display's monitors and windows, when the X screen is chosen and answers.
std::optional<xscreen::Listing> x_listing() {
  std::optional<xscreen::Listing> listing;
  const bool on = with_x([&](xscreen::Connection& c) {
    auto got = c.list();
    if (got) listing = std::move(*got);
  });
  return on ? listing : std::nullopt;
}

// The application's name, as macOS tells it for each of its processes.
constexpr const char* kAppName = "Fenla";

// The class this program's windows carry on X (WM_CLASS): SDL's, from its variable or the
// program file's name.
const std::string& own_window_class() {
  static const std::string name = [] {
    if (const char* c = std::getenv("SDL_VIDEO_X11_WMCLASS"); c && *c) return std::string(c);
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    const std::string exe(path, std::size_t(n));
    return exe.substr(exe.rfind('/') + 1);
  }();
  return name;
}

Ref<SCShareableContent> make_content() {
  auto content = Ref<SCShareableContent>::adopt(new SCShareableContent());
  auto listing = x_listing();
  std::vector<control::ScreenWindow> x_windows;
  if (listing) {
    for (const auto& m : listing->monitors) {
      content->displays_.push_back(Ref<SCDisplay>::adopt(new SCDisplay(m.id, m.frame, 1)));
    }
    for (const auto& w : listing->windows) {
      control::ScreenWindow sw{.id = w.id, .frame = w.frame, .on_screen = w.on_screen, .title = w.title};
      // Another copy of this program is the same application, by the same name; this one's
      // own windows (by process) are the app's and left out by whoever lists them.
      if (w.program) {
        const bool ours = w.pid == getpid() || *w.program == own_window_class();
        sw.owner = control::ScreenApp{ours ? kAppName : *w.program, w.pid};
      }
      x_windows.push_back(std::move(sw));
    }
  } else {
    for (const auto& d : control::displays()) {
      content->displays_.push_back(Ref<SCDisplay>::adopt(new SCDisplay(d.id, d.bounds, d.scale)));
    }
  }
  // Programs by process; those that do not name their process, by name.
  std::map<std::pair<std::int32_t, std::string>, Ref<SCRunningApplication>> apps;
  auto app_key = [](const control::ScreenApp& a) {
    return std::pair(a.pid, a.pid ? std::string() : a.name);
  };
  apps[{getpid(), ""}] = Ref<SCRunningApplication>::adopt(new SCRunningApplication(kAppName, getpid()));
  std::lock_guard lock(kit().m);
  for (const auto& w : listing ? x_windows : kit().windows) {
    Ref<SCRunningApplication> owner;
    if (w.owner) {
      auto& a = apps[app_key(*w.owner)];
      if (!a) a = Ref<SCRunningApplication>::adopt(new SCRunningApplication(w.owner->name, w.owner->pid));
      owner = a;
    }
    content->windows_.push_back(Ref<SCWindow>::adopt(
        new SCWindow(w.id, w.frame, w.layer, w.on_screen, w.title, owner, w.rgb)));
  }
  for (auto& [pid, app] : apps) content->applications_.push_back(app);
  return content;
}

// The processes whose windows a display's filter leaves out. The X server cannot leave them out
// of its pixels; their changes at least are not taken (they would show the app's own views of the
// share: a picture that changes with every frame), and what lies beneath them is drawn instead.
std::vector<std::int32_t> excluded_pids(const SCContentFilter& filter) {
  std::vector<std::int32_t> pids;
  for (const auto& app : filter.excluded) pids.push_back(app->processID());
  return pids;
}

// What the filter shows on the X display; kNothing when the X screen is not chosen.
xscreen::Grab x_grab(xscreen::Connection& c, const SCContentFilter& filter, pictures::Argb& into,
                     bool follow) {
  if (filter.window) return c.grab_window(filter.window->windowID(), into, follow);
  const auto pids = excluded_pids(filter);
  if (pids.empty()) return c.grab_area(filter.display->frame(), into);
  // Read whole (another size than the last), with the excluded windows' places drawn anew.
  into = {};
  std::vector<pictures::Rect> changed;
  return c.update_area(filter.display->frame(), into, changed, pids);
}

CMSampleBufferRef shot_of(SCContentFilter* filter, std::size_t w, std::size_t h) {
  auto picture = pictures::Argb::blank(int(w), int(h));
  std::optional<xscreen::Grab> grabbed;
  with_x([&](xscreen::Connection& c) { grabbed = x_grab(c, *filter, picture, false); });
  if (grabbed && *grabbed != xscreen::Grab::kOk) return nullptr;
  if (!grabbed) {
    std::lock_guard lock(kit().m);
    render(*filter, picture, 0);
  }
  CVPixelBufferRef image = pictures::to_nv12(picture, int(w), int(h));
  if (!image) return nullptr;
  CMSampleBufferRef sample = CMSampleBufferCreateReadyWithImageBuffer(image, CMTimeMake(0, 1));
  CVPixelBufferRelease(image);
  return sample;
}

void answer_shot(ShotHandler handler, Ref<SCContentFilter> filter, std::size_t w, std::size_t h) {
  on_framework_thread([handler = std::move(handler), filter, w, h] {
    CMSampleBufferRef sample = shot_of(filter.get(), w, h);
    if (!sample) {
      NSError e = sc_error(-3802, "Failed to capture the screenshot");
      handler(nullptr, &e);
      return;
    }
    handler(sample, nullptr);
    sample->release();
  });
}

}  // namespace

bool CGPreflightScreenCaptureAccess() {
  std::lock_guard lock(kit().m);
  return kit().allowed;
}

void SCShareableContent::getShareableContentExcludingDesktopWindows_onScreenWindowsOnly_completionHandler(
    bool, bool, ContentHandler handler) {
  control::ContentAnswer answer;
  std::string description;
  {
    std::lock_guard lock(kit().m);
    answer = kit().content;
    description = kit().content_error;
    if (answer == control::ContentAnswer::kHeld) {
      kit().held_content.push_back(std::move(handler));
      return;
    }
  }
  if (answer == control::ContentAnswer::kDropped) return;  // the handler goes unrun
  on_framework_thread([handler = std::move(handler), answer, description] {
    switch (answer) {
      case control::ContentAnswer::kDeclined: {
        NSError e = sc_error(SCStreamErrorUserDeclined, "The user declined TCCs for application, window, display capture");
        handler(nullptr, &e);
        break;
      }
      case control::ContentAnswer::kError: {
        NSError e = sc_error(-3805, description);
        handler(nullptr, &e);
        break;
      }
      case control::ContentAnswer::kNoAnswer:
        handler(nullptr, nullptr);
        break;
      default: {
        auto content = make_content();
        handler(content.get(), nullptr);
      }
    }
  });
}

SCContentFilter::SCContentFilter(SCDisplay* d, std::vector<Ref<SCRunningApplication>> excluding,
                                 std::vector<Ref<SCWindow>>)
    : display(d), excluded(std::move(excluding)) {}
SCContentFilter::SCContentFilter(SCWindow* w) : window(w) {}

CGRect SCContentFilter::contentRect() const {
  if (window) return CGRectMake(0, 0, window->frame().size.width, window->frame().size.height);
  return CGRectMake(0, 0, display->frame().size.width, display->frame().size.height);
}

float SCContentFilter::pointPixelScale() const {
  if (display) return float(display->scale());
  if (x_chosen()) return 1.0f;  // X windows are measured in pixels
  // A window takes the scale of the display it sits on (the main one when on none).
  const auto ds = control::displays();
  for (const auto& d : ds) {
    if (CGRectContainsPoint(d.bounds, window->frame().origin)) return float(d.scale);
  }
  return ds.empty() ? 1.0f : float(ds.front().scale);
}

void SCScreenshotManager::captureSampleBufferWithFilter_configuration_completionHandler(
    SCContentFilter* filter, SCStreamConfiguration* configuration, ShotHandler handler) {
  const std::uint32_t id = filter->window ? filter->window->windowID() : filter->display->displayID();
  control::ScreenshotAnswer answer;
  {
    std::lock_guard lock(kit().m);
    ++kit().screenshots;
    auto it = kit().shots.find(id);
    answer = it == kit().shots.end() ? control::ScreenshotAnswer::kImage : it->second;
    if (answer == control::ScreenshotAnswer::kHeld) {
      kit().held_shots.push_back(
          {std::move(handler), Ref<SCContentFilter>(filter), configuration->width, configuration->height});
      return;
    }
  }
  if (answer == control::ScreenshotAnswer::kImage) {
    answer_shot(std::move(handler), Ref<SCContentFilter>(filter), configuration->width,
                configuration->height);
    return;
  }
  on_framework_thread([handler = std::move(handler), answer] {
    if (answer == control::ScreenshotAnswer::kImageless) {
      CMSampleBufferRef empty = CMSampleBufferCreateReadyWithImageBuffer(nullptr, CMTimeMake(0, 1));
      handler(empty, nullptr);
      empty->release();
    } else {
      NSError e = sc_error(-3802, "Failed to capture the screenshot");
      handler(nullptr, &e);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Streams

// The pointer drawn into a picture, and what was beneath it there.
struct PointerDrawn {
  pictures::Rect part;  // picture pixels
  pictures::Argb under;
  void restore(pictures::Argb& picture) const {
    for (int y = 0; y < part.h; ++y) {
      std::memcpy(&picture.pixels[(std::size_t(part.y + y) * std::size_t(picture.width) +
                                   std::size_t(part.x)) *
                                  4],
                  &under.pixels[std::size_t(y) * std::size_t(part.w) * 4], std::size_t(part.w) * 4);
    }
  }
};

// Draws the cursor into `picture` (which shows `shown`, root pixels) at `pointer`; nullopt when
// nothing of it lies in the picture. A cursor image reaches at most kReach pixels from its
// hotspot either way.
std::optional<PointerDrawn> draw_pointer(xscreen::Cursor& cursor, pictures::Argb& picture,
                                         CGRect shown, CGPoint pointer) {
  constexpr int kReach = 256;
  if (picture.width <= 0 || picture.height <= 0 || shown.size.width <= 0 ||
      shown.size.height <= 0) {
    return std::nullopt;
  }
  const double sx = picture.width / shown.size.width, sy = picture.height / shown.size.height;
  const int px = int((pointer.x - shown.origin.x) * sx),
            py = int((pointer.y - shown.origin.y) * sy);
  const int x0 = std::clamp(px - kReach, 0, picture.width),
            x1 = std::clamp(px + kReach, 0, picture.width);
  const int y0 = std::clamp(py - kReach, 0, picture.height),
            y1 = std::clamp(py + kReach, 0, picture.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  PointerDrawn d;
  d.part = {x0, y0, x1 - x0, y1 - y0};
  d.under = pictures::Argb::blank(d.part.w, d.part.h);
  auto row = [&](pictures::Argb& p, int y) {
    return &p.pixels[(std::size_t(y) * std::size_t(p.width) + std::size_t(x0)) * 4];
  };
  for (int y = y0; y < y1; ++y) {
    std::memcpy(&d.under.pixels[std::size_t(y - y0) * std::size_t(d.part.w) * 4], row(picture, y),
                std::size_t(d.part.w) * 4);
  }
  cursor.draw(picture, shown, pointer);
  // Only the part the cursor changed is converted again.
  int cx0 = x1, cx1 = x0, cy0 = y1, cy1 = y0;
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* now = row(picture, y);
    const std::uint8_t* was = &d.under.pixels[std::size_t(y - y0) * std::size_t(d.part.w) * 4];
    if (std::memcmp(now, was, std::size_t(d.part.w) * 4) == 0) continue;
    cy0 = std::min(cy0, y);
    cy1 = std::max(cy1, y + 1);
    for (int x = 0; x < d.part.w; ++x) {
      if (std::memcmp(now + 4 * x, was + 4 * x, 4) == 0) continue;
      cx0 = std::min(cx0, x0 + x);
      cx1 = std::max(cx1, x0 + x + 1);
    }
  }
  if (cy1 <= cy0) {
    return std::nullopt;  // nothing changed: the pointer lies outside, or its image is empty
  }
  // Keep what is beneath the changed part alone.
  PointerDrawn out;
  out.part = {cx0, cy0, cx1 - cx0, cy1 - cy0};
  out.under = pictures::Argb::blank(out.part.w, out.part.h);
  for (int y = 0; y < out.part.h; ++y) {
    std::memcpy(
        &out.under.pixels[std::size_t(y) * std::size_t(out.part.w) * 4],
        &d.under
             .pixels[(std::size_t(cy0 - y0 + y) * std::size_t(d.part.w) + std::size_t(cx0 - x0)) *
                     4],
        std::size_t(out.part.w) * 4);
  }
  return out;
}

// Where the pointer was last seen on a capture's connection, and whether the server told of
// another image or of motion since.
struct PointerSeen {
  std::optional<CGPoint> at;
  bool image_changed = false;
  bool motion = false;
  bool asked = false;  // its place was asked for once
  void told(xscreen::Cursor::Told what) {
    image_changed = image_changed || what == xscreen::Cursor::Told::kImage;
    motion = motion || what == xscreen::Cursor::Told::kMotion;
  }
  // True when the pointer moved, came, went or took another image. Its place is asked for (one
  // round trip) the first time, after the server told of motion, and, where motion is not told,
  // every time.
  bool moved(xscreen::Cursor& cursor) {
    if (asked && !motion && !image_changed && cursor.follows_motion()) return false;
    bool moved = image_changed;
    if (!asked || motion || !cursor.follows_motion()) {
      const auto now = cursor.position();
      moved = moved || now.has_value() != at.has_value() ||
              (now && (now->x != at->x || now->y != at->y));
      at = now;
      asked = true;
    }
    image_changed = false;
    motion = false;
    return moved;
  }
  // How long a still capture waits on the server: until it tells of something, at most
  // kStopLook where it tells of the pointer's motion, else a frame's time, to ask where the
  // pointer is.
  static std::chrono::milliseconds still_wait(const xscreen::Cursor* cursor,
                                              std::chrono::nanoseconds period) {
    if (cursor && !cursor->follows_motion()) {
      return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(period),
                        std::chrono::milliseconds(1), kStopLook);
    }
    return kStopLook;
  }
  // A still capture's longest wait: it looks at the stop flag, and lets a paused clock go on
  // (the wait counts as the thread's work), and at nothing else.
  static constexpr std::chrono::milliseconds kStopLook{1000};
};

// The threads that read the X screen: how often they woke to look at the screen or the pointer
// (the server told of something, or the pointer's place was due), and how many wait now.
std::atomic<std::uint64_t> g_screen_wakeups{0};
std::atomic<int> g_screen_waits{0};
// Waits on `x` as PointerSeen::still_wait says; true when the server said something.
bool wait_on_server(xscreen::Connection& x, const xscreen::Cursor* cursor,
                    std::chrono::nanoseconds period, int wake_fd) {
  g_screen_waits.fetch_add(1);
  const auto limit = PointerSeen::still_wait(cursor, period);
  const bool told = x.wait_for_events(limit, wake_fd);
  if (told || limit < PointerSeen::kStopLook) g_screen_wakeups.fetch_add(1);
  g_screen_waits.fetch_sub(1);
  return told;
}

// A stream's queue of buffers, each with what changed on the screen since it was last filled: a
// buffer coming back is brought up to date by converting only those parts. Made as they are
// needed, up to the queue's depth: a consumer that lets go of each frame at once needs one or two.
// A buffer left unused for kIdle goes back: a consumer that held many for a while (an encoder
// starting, a writer catching up) leaves no screenfuls behind.
class Ring {
 public:
  static constexpr std::chrono::seconds kIdle{1};
  struct Slot {
    CVPixelBufferRef buffer;
    bool whole = true;
    std::vector<pictures::Rect> stale;
    base::async::Instant used{};  // last filled, or made
  };
  explicit Ring(const SCStreamConfiguration& config)
      : config_(config), depth_(std::size_t(std::max<NSInteger>(1, config.queue_depth))) {
    slots_.reserve(depth_);
  }
  ~Ring() {
    for (auto& slot : slots_) CVPixelBufferRelease(slot.buffer);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // A buffer the consumer has let go of, made when none is and the queue has room; null when
  // every buffer is still out (a frame goes out only when one is back).
  // The free buffer used last is taken, so that the others can lie idle and go.
  Slot* free_slot() {
    const auto now = base::async::clock::now();
    auto is_free = [](const Slot& slot) {
      return control::pixel_buffer_retain_count(slot.buffer) == 1;
    };
    std::optional<std::size_t> newest;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (is_free(slots_[i]) && (!newest || slots_[i].used > slots_[*newest].used)) newest = i;
    }
    if (newest) {
      std::size_t kept = 0, pick = 0;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (i != *newest && now - slots_[i].used >= kIdle && is_free(slots_[i])) {
          CVPixelBufferRelease(slots_[i].buffer);
          continue;
        }
        if (i == *newest) pick = kept;
        if (kept != i) slots_[kept] = std::move(slots_[i]);
        ++kept;
      }
      slots_.erase(slots_.begin() + std::ptrdiff_t(kept), slots_.end());
      return &slots_[pick];
    }
    if (slots_.size() >= depth_) return nullptr;
    CVPixelBufferRef b = nullptr;
    if (CVPixelBufferCreate(nullptr, config_.width, config_.height, config_.pixel_format, nullptr,
                            &b) != kCVReturnSuccess) {
      return nullptr;
    }
    slots_.push_back({b, true, {}, now});
    return &slots_.back();
  }
  std::size_t size() const { return slots_.size(); }
  // What changed on the screen: every buffer is to convert it too (too many parts: all of it).
  void changed(const std::vector<pictures::Rect>& parts) {
    for (auto& slot : slots_) {
      if (slot.whole) continue;
      slot.stale.insert(slot.stale.end(), parts.begin(), parts.end());
      if (slot.stale.size() > 64) slot.whole = true;
    }
  }
  // What changed is not known: every buffer is filled whole.
  void all_whole() {
    for (auto& slot : slots_) slot.whole = true;
  }
  // Brings `slot` up to date with `picture` (converting `parts`, else all of it); a window or
  // display that changed size since the stream began is scaled into the stream's size keeping
  // its shape: a circle stays round for the viewers. False when it could not be filled.
  bool fill(Slot& slot, const pictures::Argb& picture, const std::vector<pictures::Rect>& parts) {
    const bool partial = !slot.whole && picture.width == int(config_.width) &&
                         picture.height == int(config_.height);
    const bool filled = partial ? pictures::fill_nv12_parts(picture, slot.buffer, parts)
                                : pictures::fit_nv12(picture, slot.buffer);
    slot.whole = !filled;
    slot.stale.clear();
    slot.used = base::async::clock::now();
    return filled;
  }

 private:
  const SCStreamConfiguration& config_;
  const std::size_t depth_;
  std::vector<Slot> slots_;  // reserved: a slot's address holds
};

// ---------------------------------------------------------------------------------------------
// One reading of a display for all the streams that show it alike

// The streams that show the same display of the X screen alike (the same applications left out,
// the pointer shown or not) read it once, as the system's capture serves its clients from one
// composition of the screen: a share and the recording of the same screen cost one connection,
// one picture kept up to date and one wait on the server, not two. Each stream converts what
// changed into buffers of its own, at its own rate.
//
// Threads: the "screen-feed" thread owns the connection and the pointer's watch; the streams'
// threads read the picture under `m`.
class DisplayFeed {
 public:
  struct Key {
    std::string display;
    CGDirectDisplayID id = 0;
    std::vector<std::int32_t> pids;  // sorted
    bool cursor = false;
    auto operator<=>(const Key&) const = default;
  };
  // A stream's place at the feed; its fields but `sleeper` and `period` are guarded by `m`.
  struct Reader {
    std::shared_ptr<ThreadSleeper> sleeper;  // woken when something changed or the feed ended
    std::chrono::nanoseconds period{};
    std::vector<pictures::Rect> changed;  // parts of `picture` changed since the stream took them
    bool whole = true;                    // all of it: the first time, after a failed read
  };

  DisplayFeed(Key key, std::unique_ptr<xscreen::Connection> x)
      : key_(std::move(key)), x_(std::move(x)) {}
  ~DisplayFeed() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // The running feed of `key` with `reader` among its readers, started when none runs.
  static base::Result<std::shared_ptr<DisplayFeed>> join(const Key& key,
                                                         std::shared_ptr<Reader> reader) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    auto& feed = r.feeds[key];
    if (!feed || feed->has_ended()) {
      auto opened = xscreen::Connection::open(key.display);
      if (!opened) {
        r.feeds.erase(key);
        return std::move(opened).error();
      }
      feed = std::make_shared<DisplayFeed>(key, std::move(*opened));
      // What lies beneath excluded windows is drawn from the other windows' contents.
      if (!key.pids.empty()) feed->x_->keep_windows_off_screen(true);
      feed->sleeper_->busy_until_asleep();
      feed->thread_ = std::thread(&DisplayFeed::run, feed.get());
    }
    std::lock_guard feed_lock(feed->m);
    feed->readers_.push_back(std::move(reader));
    return feed;
  }

  // Takes `reader` off the feed; the last one ends the feed's thread and waits for it.
  void leave(const std::shared_ptr<Reader>& reader) {
    bool last = false;
    {
      auto& r = registry();
      std::lock_guard lock(r.m);
      {
        std::lock_guard feed_lock(m);
        std::erase(readers_, reader);
        last = readers_.empty();
      }
      if (last) {
        auto it = r.feeds.find(key_);
        if (it != r.feeds.end() && it->second.get() == this) r.feeds.erase(it);
      }
    }
    if (!last) return;
    stopping_.store(true);
    sleeper_->wake();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  bool has_ended() {
    std::lock_guard lock(m);
    return ended.has_value();
  }

  static int running() {
    auto& r = registry();
    std::lock_guard lock(r.m);
    return int(r.feeds.size());
  }

  std::mutex m;
  pictures::Argb picture;            // the display as last read, the pointer drawn in
  std::optional<std::string> ended;  // why it can no longer be read

 private:
  struct Registry {
    std::mutex m;
    std::map<Key, std::shared_ptr<DisplayFeed>> feeds;
  };
  static Registry& registry() {
    static auto* r = new Registry();
    return *r;
  }

  // The feed's thread: reads what the server says changed, at most at the rate of its fastest
  // reader, and tells the readers; asleep while the screen is still.
  void run() {
    set_thread_name("screen-feed");
    std::unique_ptr<xscreen::Cursor> cursor;
    PointerSeen pointer;
    if (key_.cursor) cursor = xscreen::Cursor::watch(x_->display());
    if (cursor) {
      x_->set_event_tap([&](const void* e) { pointer.told(cursor->handle_event(e)); });
    }
    std::optional<PointerDrawn> drawn;
    std::vector<pictures::Rect> changed;
    CGRect area{};
    bool look = true;
    bool read_once = false;
    auto deadline = base::async::clock::now();
    while (!stopping_.load()) {
      std::chrono::nanoseconds period = std::chrono::seconds(1);
      bool have = false, moved = false;
      std::vector<std::shared_ptr<ThreadSleeper>> tell;
      {
        std::lock_guard lock(m);
        for (const auto& r : readers_) period = std::min(period, r->period);
        // The picture is brought up to date without the pointer, and has it drawn in again.
        std::optional<pictures::Rect> was;
        if (drawn) {
          drawn->restore(picture);
          was = drawn->part;
          drawn.reset();
        }
        changed.clear();
        const auto got = look ? x_->update_monitor(key_.id, picture, changed, area, key_.pids)
                              : xscreen::Grab::kOk;
        if (got == xscreen::Grab::kGone || got == xscreen::Grab::kServerGone) {
          ended = got == xscreen::Grab::kServerGone ? "The X server went away"
                                                    : "The display was disconnected";
          for (const auto& r : readers_) tell.push_back(r->sleeper);
        } else {
          have = got == xscreen::Grab::kOk && !changed.empty();
          read_once = read_once || got == xscreen::Grab::kOk;
          if (cursor && read_once) {
            moved = pointer.moved(*cursor);
            if (pointer.at) drawn = draw_pointer(*cursor, picture, area, *pointer.at);
          }
          if (have || moved) {
            if (was) changed.push_back(*was);
            if (drawn) changed.push_back(drawn->part);
          }
          for (const auto& r : readers_) {
            if (got == xscreen::Grab::kNothing) {
              // What changed meanwhile is not known: the readers take all of it.
              r->whole = true;
              r->changed.clear();
            } else if (!r->whole && (have || moved)) {
              r->changed.insert(r->changed.end(), changed.begin(), changed.end());
              if (r->changed.size() > 64) {
                r->whole = true;
                r->changed.clear();
              }
            }
            if (have || moved || got == xscreen::Grab::kNothing) tell.push_back(r->sleeper);
          }
        }
      }
      for (const auto& s : tell) s->wake();
      if (!tell.empty() && has_ended()) {
        screen_logger().info("screen reading ended: display {}", key_.id);
        break;
      }
      deadline += period;
      sleeper_->sleep_until(deadline);
      // A still screen sleeps until the server tells of a change or of the pointer's motion (at
      // most a second).
      look = true;
      if (!have && !moved && !stopping_.load()) {
        look = wait_on_server(*x_, cursor.get(), period, wake_fd_);
        deadline = std::max(deadline, base::async::clock::now());
      }
    }
    // The connection is closed on the thread that used it (Xlib waits for ever on a lost one
    // closed from another), the pointer's watch first.
    x_->set_event_tap(nullptr);
    cursor.reset();
    x_.reset();
  }

  const Key key_;
  std::unique_ptr<xscreen::Connection> x_;  // the feed thread's
  std::vector<std::shared_ptr<Reader>> readers_;  // guarded by m
  std::atomic<bool> stopping_{false};
  std::shared_ptr<ThreadSleeper> sleeper_ = std::make_shared<ThreadSleeper>();
  int wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread thread_;
};

struct SCStream::Impl {
  SCStream* self = nullptr;
  Ref<SCContentFilter> filter;
  SCStreamConfiguration config;
  WeakRef<NSObject> delegate;
  Ref<NSObject> output;
  dispatch_queue_t queue = nullptr;
  std::size_t info_index = 0;

  std::mutex m;
  bool running = false;
  bool stopped_by_system = false;
  std::atomic<bool> stopping{false};
  std::size_t noted_buffers = 0;  // the serve thread's
  std::shared_ptr<ThreadSleeper> sleeper = std::make_shared<ThreadSleeper>();
  std::thread serve_thread;
  // Cuts the capture thread's wait on the X server short when the stream stops.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void serve(std::string label, std::weak_ptr<Impl> weak) {
    set_thread_name(label.c_str());
    const auto display = x_display();  // read once: the screen may be chosen meanwhile
    if (display && filter->display) {
      serve_display(*display, weak);
      return;
    }
    // A window of the X screen: a connection of this stream's own, and the end of the stream
    // when the window is gone. Else the synthetic screen.
    std::unique_ptr<xscreen::Connection> x;
    if (display) {
      auto opened = xscreen::Connection::open(*display);
      if (!opened) {
        screen_logger().warn("screen stream: {}", opened.error().to_string());
        if (auto s = weak.lock()) stop_by_system(s, "The X server went away");
        return;
      }
      x = std::move(*opened);
    }
    // The pointer, as the configuration asks: its image follows the server's notices of a new
    // cursor, its place the server's notices of motion.
    std::unique_ptr<xscreen::Cursor> cursor;
    PointerSeen pointer;
    if (x && config.shows_cursor) cursor = xscreen::Cursor::watch(x->display());
    if (cursor) {
      x->set_event_tap([&](const void* e) { pointer.told(cursor->handle_event(e)); });
    }
    const auto period = frame_period();
    auto picture = pictures::Argb::blank(int(config.width), int(config.height));
    Ring ring(config);
    std::vector<pictures::Rect> changed;
    // Whether the X screen may have changed since it was last read: the server said something.
    bool look = true;
    bool read_once = false;
    auto deadline = base::async::clock::now();
    for (std::uint64_t n = 0; !stopping.load(); ++n) {
      Ring::Slot* free = ring.free_slot();
      note_buffers(ring.size());
      bool have = false;
      if (free && x && look) {
        // Only what the X server says changed is read, and an unchanged screen sends nothing
        // (the publisher's keep-alive repeats the last frame), as ScreenCaptureKit does.
        const auto got = x->update_window(filter->window->windowID(), picture, changed);
        if (got == xscreen::Grab::kGone || got == xscreen::Grab::kServerGone) {
          const char* why = got == xscreen::Grab::kServerGone ? "The X server went away"
                                                              : "The window was closed";
          screen_logger().info("screen stream ended: {}", why);
          if (auto s = weak.lock()) stop_by_system(s, why);
          break;
        }
        have = got == xscreen::Grab::kOk && !changed.empty();
        read_once = read_once || got == xscreen::Grab::kOk;
        if (got == xscreen::Grab::kNothing) ring.all_whole();  // a failed read
        if (have) ring.changed(changed);
      } else if (free && !x) {
        std::lock_guard lock(kit().m);
        render(*filter, picture, n);
        have = true;
        ring.all_whole();
      }
      // A pointer that moved, or took another image, needs a frame of its own.
      const bool moved = cursor && free && read_once && pointer.moved(*cursor);
      if (have || moved) {
        // The pointer goes into the frame only: the picture kept up to date stays without it.
        std::vector<pictures::Rect> parts = std::move(free->stale);
        std::optional<PointerDrawn> drawn;
        if (cursor && pointer.at) {
          const CGRect shown = x->window_frame(filter->window->windowID()).value_or(
              CGRectMake(0, 0, picture.width, picture.height));
          drawn = draw_pointer(*cursor, picture, shown, *pointer.at);
          if (drawn) parts.push_back(drawn->part);
        }
        const bool filled = ring.fill(*free, picture, parts);
        if (drawn) {
          drawn->restore(picture);
          // This buffer differs from the picture where the pointer is drawn.
          free->stale.push_back(drawn->part);
        }
        if (filled) emit(free->buffer, n);
      }
      deadline += period;
      sleeper->sleep_until(deadline);
      // A still X screen sleeps until the server tells of a change or of the pointer's motion
      // (at most a second); a queue with no free buffer is looked at again at the frame rate.
      look = true;
      if (x && free && !have && !moved && !stopping.load()) {
        look = wait_on_server(*x, cursor.get(), period, wake_fd);
        deadline = std::max(deadline, base::async::clock::now());
      }
    }
  }

  // The configuration's frame interval; 60 frames a second when it gives none.
  std::chrono::nanoseconds frame_period() const {
    const double interval = CMTimeGetSeconds(config.minimum_frame_interval);
    return std::chrono::nanoseconds(std::int64_t(1e9 * (interval > 0 ? interval : 1.0 / 60)));
  }

  // Tells the stream's record how many buffers its queue holds (for tests), when that changed.
  void note_buffers(std::size_t count) {
    if (count == noted_buffers) return;
    noted_buffers = count;
    std::lock_guard lock(kit().m);
    if (info_index < kit().infos.size()) kit().infos[info_index].buffers = count;
  }

  // Hands one filled buffer to the output.
  void emit(CVPixelBufferRef buffer, std::uint64_t n) {
    auto* out = dynamic_cast<SCStreamOutput*>(output.get());
    if (!out) return;
    CMSampleBufferRef sample = CMSampleBufferCreateReadyWithImageBuffer(buffer, CMTimeMake(std::int64_t(n), 60));
    out->stream_didOutputSampleBuffer_ofType(self, sample, SCStreamOutputTypeScreen);
    sample->release();
  }

  // A display of the X screen: its feed, shared with the other streams that show it alike, tells
  // what changed; this stream converts that into its own buffers at its own rate.
  void serve_display(const std::string& display, const std::weak_ptr<Impl>& weak) {
    auto pids = excluded_pids(*filter);
    std::sort(pids.begin(), pids.end());
    const DisplayFeed::Key key{display, filter->display->displayID(), std::move(pids),
                               config.shows_cursor};
    const auto period = frame_period();
    auto reader = std::make_shared<DisplayFeed::Reader>();
    reader->sleeper = sleeper;
    reader->period = period;
    auto joined = DisplayFeed::join(key, reader);
    if (!joined) {
      screen_logger().warn("screen stream: {}", joined.error().to_string());
      if (auto s = weak.lock()) stop_by_system(s, "The X server went away");
      return;
    }
    std::shared_ptr<DisplayFeed> feed = std::move(*joined);
    Ring ring(config);
    auto deadline = base::async::clock::now();
    for (std::uint64_t n = 0; !stopping.load(); ++n) {
      Ring::Slot* free = ring.free_slot();
      note_buffers(ring.size());
      bool have = false;
      std::optional<std::string> ended;
      {
        std::lock_guard lock(feed->m);
        if (feed->ended) {
          ended = feed->ended;
        } else if (free && feed->picture.width > 0 &&
                   (reader->whole || !reader->changed.empty())) {
          if (reader->whole) ring.all_whole();
          ring.changed(reader->changed);
          reader->whole = false;
          reader->changed.clear();
          have = ring.fill(*free, feed->picture, free->stale);
        }
      }
      if (ended) {
        screen_logger().info("screen stream ended: {}", *ended);
        if (auto s = weak.lock()) stop_by_system(s, *ended);
        break;
      }
      if (have) emit(free->buffer, n);
      // A change told early waits for this stream's next frame time.
      deadline += period;
      while (!stopping.load() && base::async::clock::now() < deadline) sleeper->sleep_until(deadline);
      if (have || !free || stopping.load()) continue;
      // Nothing new: asleep until the feed tells of a change (a second at most).
      bool told;
      {
        std::lock_guard lock(feed->m);
        told = reader->whole || !reader->changed.empty() || feed->ended;
      }
      if (!told) sleeper->sleep_until(base::async::clock::now() + std::chrono::seconds(1));
      deadline = std::max(deadline, base::async::clock::now());
    }
    feed->leave(reader);
  }

  // Ends delivery and waits for the queue's current sample; false when it was not running.
  bool stop() {
    std::thread t;
    {
      std::lock_guard lock(m);
      if (!running) return false;
      running = false;
      stopping.store(true);
      sleeper->wake();
      if (wake_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
      }
      t = std::move(serve_thread);
      std::lock_guard klock(kit().m);
      if (info_index < kit().infos.size()) kit().infos[info_index].running = false;
    }
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
      t.join();
      // A woken sleeper counts as busy until it goes: let it go with its thread.
      std::lock_guard lock(m);
      if (!running) sleeper.reset();
    }
    if (t.joinable()) t.detach();
    return true;
  }

  // The system ends the stream: the delegate hears of it on a framework thread.
  static void stop_by_system(std::shared_ptr<Impl> s, std::string description) {
    on_framework_thread([s = std::move(s), description] {
      if (!s->stop()) return;
      if (auto d = s->delegate.lock()) {
        if (auto* del = dynamic_cast<SCStreamDelegate*>(d.get())) {
          del->stream_didStopWithError(s->self, sc_error(-3821, description));
        }
      }
    });
  }
};

SCStream::SCStream(SCContentFilter* filter, SCStreamConfiguration* configuration, NSObject* delegate)
    : impl_(std::make_shared<Impl>()) {
  impl_->self = this;
  impl_->filter = Ref<SCContentFilter>(filter);
  impl_->config.setWidth(configuration->width);
  impl_->config.setHeight(configuration->height);
  impl_->config.setMinimumFrameInterval(configuration->minimum_frame_interval);
  impl_->config.setPixelFormat(configuration->pixel_format);
  impl_->config.setShowsCursor(configuration->shows_cursor);
  impl_->config.setQueueDepth(configuration->queue_depth);
  impl_->delegate = WeakRef<NSObject>(delegate);
  std::lock_guard lock(kit().m);
  kit().streams.push_back(impl_);
  impl_->info_index = kit().infos.size();
  kit().infos.push_back({configuration->width, configuration->height,
                         configuration->minimum_frame_interval, configuration->pixel_format,
                         configuration->shows_cursor, configuration->queue_depth, "", false, 0});
}

void SCStream::dealloc() {
  impl_->stop();
  if (impl_->queue) dispatch_release(impl_->queue);
  impl_->queue = nullptr;
  impl_->output = {};
  NSObject::dealloc();
}

bool SCStream::addStreamOutput_type_sampleHandlerQueue_error(NSObject* output, SCStreamOutputType,
                                                              dispatch_queue_t queue, NSError* error) {
  std::lock_guard lock(kit().m);
  if (!kit().output_error.empty()) {
    if (error) *error = sc_error(-3811, kit().output_error);
    return false;
  }
  impl_->output = Ref<NSObject>(output);
  if (queue) dispatch_retain(queue);
  impl_->queue = queue;
  if (impl_->info_index < kit().infos.size()) {
    kit().infos[impl_->info_index].queue = queue ? dispatch_queue_get_label(queue) : "";
  }
  return true;
}

void SCStream::startCaptureWithCompletionHandler(std::function<void(const NSError*)> handler) {
  control::StartAnswer answer;
  std::string description;
  {
    std::lock_guard lock(kit().m);
    answer = kit().start;
    description = kit().start_error;
  }
  if (answer == control::StartAnswer::kDropped) return;
  if (answer == control::StartAnswer::kError) {
    on_framework_thread([handler = std::move(handler), description] {
      NSError e = sc_error(-3805, description);
      handler(&e);
    });
    return;
  }
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->running) {
      impl_->running = true;
      impl_->stopping.store(false);
      std::uint64_t woken = 0;
      [[maybe_unused]] auto drained = ::read(impl_->wake_fd, &woken, sizeof woken);
      if (!impl_->sleeper) impl_->sleeper = std::make_shared<ThreadSleeper>();
      std::string label = impl_->queue ? dispatch_queue_get_label(impl_->queue) : "";
      {
        std::lock_guard klock(kit().m);
        if (impl_->info_index < kit().infos.size()) kit().infos[impl_->info_index].running = true;
      }
      impl_->serve_thread = std::thread(&Impl::serve, impl_.get(), label, std::weak_ptr<Impl>(impl_));
    }
  }
  on_framework_thread([handler = std::move(handler)] { handler(nullptr); });
}

void SCStream::stopCaptureWithCompletionHandler(std::function<void(const NSError*)> handler) {
  impl_->stop();
  if (handler) on_framework_thread([handler = std::move(handler)] { handler(nullptr); });
}

namespace control {

bool use_x_screen(std::optional<std::string> display) {
  std::unique_ptr<xscreen::Connection> opened;
  if (display) {
    auto got = xscreen::Connection::open(*display);
    if (!got) {
      screen_logger().info("{}; the synthetic screen stands in", got.error().to_string());
      display.reset();
    } else {
      opened = std::move(*got);
    }
  }
  stop_picker();
  auto& x = x_source();
  std::unique_ptr<xscreen::Connection> old;
  std::lock_guard lock(x.m);
  old = std::move(x.service);
  x.service = std::move(opened);
  x.display = std::move(display);
  return x.display.has_value();
}

void set_screen_windows(std::vector<ScreenWindow> windows) {
  std::lock_guard lock(kit().m);
  kit().windows = std::move(windows);
}

void set_display_colour(CGDirectDisplayID display, std::uint32_t rgb) {
  std::lock_guard lock(kit().m);
  kit().display_colours[display] = rgb;
}

void set_screen_capture_allowed(bool allowed) {
  std::lock_guard lock(kit().m);
  kit().allowed = allowed;
}

void answer_content(ContentAnswer answer, std::string description) {
  std::lock_guard lock(kit().m);
  kit().content = answer;
  kit().content_error = std::move(description);
}

int held_content_queries() {
  std::lock_guard lock(kit().m);
  return static_cast<int>(kit().held_content.size());
}

void release_held_content() {
  std::vector<ContentHandler> held;
  {
    std::lock_guard lock(kit().m);
    held.swap(kit().held_content);
  }
  for (auto& h : held) {
    on_framework_thread([h = std::move(h)] {
      auto content = make_content();
      h(content.get(), nullptr);
    });
  }
}

void answer_starts(StartAnswer answer, std::string description) {
  std::lock_guard lock(kit().m);
  kit().start = answer;
  kit().start_error = std::move(description);
}

void fail_stream_outputs(std::string description) {
  std::lock_guard lock(kit().m);
  kit().output_error = std::move(description);
}

void answer_screenshots_of(std::uint32_t id, ScreenshotAnswer answer) {
  std::lock_guard lock(kit().m);
  kit().shots[id] = answer;
}

void release_held_screenshots() {
  std::vector<HeldShot> held;
  {
    std::lock_guard lock(kit().m);
    held.swap(kit().held_shots);
  }
  for (auto& h : held) answer_shot(std::move(h.handler), h.filter, h.width, h.height);
}

int screenshots_taken() {
  std::lock_guard lock(kit().m);
  return kit().screenshots;
}

namespace {
// Streams still alive whose filter matches.
std::vector<std::shared_ptr<SCStream::Impl>> streams_where(
    const std::function<bool(const SCContentFilter&)>& match) {
  std::vector<std::shared_ptr<SCStream::Impl>> out;
  std::lock_guard lock(kit().m);
  for (auto& w : kit().streams) {
    if (auto s = w.lock(); s && match(*s->filter)) out.push_back(std::move(s));
  }
  return out;
}
}  // namespace

void close_window(std::uint32_t id) {
  {
    std::lock_guard lock(kit().m);
    std::erase_if(kit().windows, [&](const ScreenWindow& w) { return w.id == id; });
  }
  for (auto& s : streams_where([&](const SCContentFilter& f) {
         return f.window && f.window->windowID() == id;
       })) {
    SCStream::Impl::stop_by_system(s, "The window was closed");
  }
}

void unplug_display(CGDirectDisplayID id) {
  auto ds = displays();
  std::erase_if(ds, [&](const Display& d) { return d.id == id; });
  set_displays(ds);
  for (auto& s : streams_where([&](const SCContentFilter& f) {
         return f.display && f.display->displayID() == id;
       })) {
    SCStream::Impl::stop_by_system(s, "The display was disconnected");
  }
}

std::vector<StreamInfo> streams() {
  std::lock_guard lock(kit().m);
  return kit().infos;
}

int streams_running() {
  std::lock_guard lock(kit().m);
  return int(std::count_if(kit().infos.begin(), kit().infos.end(),
                           [](const StreamInfo& i) { return i.running; }));
}

int screen_readings() { return DisplayFeed::running(); }

std::uint64_t screen_wakeups() { return g_screen_wakeups.load(); }
int screen_waits() { return g_screen_waits.load(); }

void reset_screen_capture() {
  use_x_screen(std::nullopt);
  std::vector<ContentHandler> content;
  std::vector<HeldShot> shots;
  {
    std::lock_guard lock(kit().m);
    kit().windows.clear();
    kit().display_colours.clear();
    kit().allowed = true;
    kit().content = ContentAnswer::kContent;
    kit().content_error.clear();
    content.swap(kit().held_content);
    kit().start = StartAnswer::kStarted;
    kit().start_error.clear();
    kit().output_error.clear();
    kit().shots.clear();
    shots.swap(kit().held_shots);
    kit().screenshots = 0;
    std::erase_if(kit().streams, [](const auto& w) { return w.expired(); });
    kit().infos.clear();
    for (auto& w : kit().streams) {
      if (auto s = w.lock()) s->info_index = SIZE_MAX;
    }
  }
}

}  // namespace control

}  // namespace apple
