// The screen-capture framework on a real X display: an Xvfb of the test's own and a tiny X client
// that draws a known picture in a titled window; the listing, thumbnails and streams must show it.
#include "apple/x_screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "apple/control.h"
#include "apple/pictures.h"
#include "apple/screen_capture_kit.h"
#include "base/async.h"
#include "base/log.h"
#include "support/xvfb.h"
// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>

#include "support/x_desktop.h"

namespace apple {

// Keeps the stream's last frame as ARGB and counts frames.
class XTestOutput final : public NSObject, public SCStreamOutput {
  APPLE_CLASS(XTestOutput)
 public:
  void stream_didOutputSampleBuffer_ofType(SCStream*, CMSampleBufferRef sample,
                                           SCStreamOutputType) override {
    CVPixelBufferRef image = CMSampleBufferGetImageBuffer(sample);
    auto argb = pictures::to_argb(image);
    if (!argb) return;
    std::lock_guard lock(m_);
    if (to_hold_ > 0) {
      held_.push_back(CVPixelBufferRetain(image));
      --to_hold_;
    }
    if (never_ && never_(*argb)) ++bad_;
    last_ = std::move(*argb);
    ++frames_;
    cv_.notify_all();
  }
  // Counts the frames from now on that `bad` finds fault with.
  void never(std::function<bool(const pictures::Argb&)> bad) {
    std::lock_guard lock(m_);
    never_ = std::move(bad);
  }
  int bad_frames() {
    std::lock_guard lock(m_);
    return bad_;
  }
  pictures::Argb last() {
    std::lock_guard lock(m_);
    return last_;
  }
  // Waits (10 s at most, against a hang) for a frame after the `after`th that `good` accepts.
  bool wait_for(const std::function<bool(const pictures::Argb&)>& good, int after = 0) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return frames_ > after && good(last_); });
  }
  int frames() {
    std::lock_guard lock(m_);
    return frames_;
  }
  // Keeps the buffers of the next `n` frames, as a consumer slow to let go does.
  void hold(int n) {
    std::lock_guard lock(m_);
    to_hold_ = n;
  }
  int held() {
    std::lock_guard lock(m_);
    return int(held_.size());
  }
  void let_go() {
    std::lock_guard lock(m_);
    for (auto* b : held_) CVPixelBufferRelease(b);
    held_.clear();
  }
  ~XTestOutput() override { let_go(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int to_hold_ = 0;
  std::vector<CVPixelBufferRef> held_;
  pictures::Argb last_;
  int frames_ = 0;
  std::function<bool(const pictures::Argb&)> never_;
  int bad_ = 0;
};
APPLE_DEFINE_CLASS(XTestOutput, NSObject, "stream:didOutputSampleBuffer:ofType:")

// Hears the stream stop.
class XTestDelegate final : public NSObject, public SCStreamDelegate {
  APPLE_CLASS(XTestDelegate)
 public:
  void stream_didStopWithError(SCStream*, const NSError& error) override {
    std::lock_guard lock(m_);
    stopped_ = error.localizedDescription.str();
    cv_.notify_all();
  }
  std::optional<std::string> wait_stopped() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_.has_value(); });
    return stopped_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> stopped_;
};
APPLE_DEFINE_CLASS(XTestDelegate, NSObject, "stream:didStopWithError:")

namespace {

// A client of its own that draws a window of two halves, `left` and `right` (0xRRGGBB on the
// 24-bit screen), with the window manager's properties a test asks for.
class TestWindow {
 public:
  struct Props {
    std::optional<std::string> net_name;  // _NET_WM_NAME, UTF-8
    std::optional<std::string> wm_name;   // WM_NAME, Latin-1
    std::optional<std::string> wm_class;
    std::optional<long> pid;
    bool override_redirect = false;  // a menu
  };
  TestWindow(const std::string& display, int x, int y, int w, int h, const Props& p)
      : x_(XOpenDisplay(display.c_str())), w_(w), h_(h) {
    if (!x_) return;
    win_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), x, y, unsigned(w), unsigned(h), 0, 0, 0);
    if (p.override_redirect) {
      XSetWindowAttributes a{};
      a.override_redirect = True;
      XChangeWindowAttributes(x_, win_, CWOverrideRedirect, &a);
    }
    if (p.net_name) {
      XChangeProperty(x_, win_, XInternAtom(x_, "_NET_WM_NAME", False),
                      XInternAtom(x_, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(p.net_name->data()),
                      int(p.net_name->size()));
    }
    if (p.wm_name) XStoreName(x_, win_, p.wm_name->c_str());
    if (p.wm_class) {
      std::string name = "instance", cls = *p.wm_class;
      XClassHint hint{name.data(), cls.data()};
      XSetClassHint(x_, win_, &hint);
    }
    if (p.pid) {
      long pid = *p.pid;
      XChangeProperty(x_, win_, XInternAtom(x_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XSelectInput(x_, win_, ExposureMask);
    XMapRaised(x_, win_);
    XEvent e;
    XWindowEvent(x_, win_, ExposureMask, &e);  // mapped and viewable
    gc_ = XCreateGC(x_, win_, 0, nullptr);
  }
  ~TestWindow() {
    if (!x_) return;
    XFreeGC(x_, gc_);
    XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }
  std::uint32_t id() const { return std::uint32_t(win_); }

  void paint(std::uint32_t left, std::uint32_t right) {
    XSetForeground(x_, gc_, left);
    XFillRectangle(x_, win_, gc_, 0, 0, unsigned(w_ / 2), unsigned(h_));
    XSetForeground(x_, gc_, right);
    XFillRectangle(x_, win_, gc_, w_ / 2, 0, unsigned(w_ - w_ / 2), unsigned(h_));
    XSync(x_, False);
  }
  // One rectangle of the window in one colour.
  void paint_rect(int x, int y, int w, int h, std::uint32_t rgb) {
    XSetForeground(x_, gc_, rgb);
    XFillRectangle(x_, win_, gc_, x, y, unsigned(w), unsigned(h));
    XSync(x_, False);
  }
  void destroy() {
    XDestroyWindow(x_, win_);
    XSync(x_, False);
  }
  void move(int x, int y) {
    XMoveWindow(x_, win_, x, y);
    XSync(x_, False);
  }
  void unmap() {
    XUnmapWindow(x_, win_);
    XSync(x_, False);
  }
  void map() {
    XMapRaised(x_, win_);
    XSync(x_, False);
  }
  void resize(int w, int h) {
    w_ = w;
    h_ = h;
    XResizeWindow(x_, win_, unsigned(w), unsigned(h));
    XSync(x_, False);
  }
  void raise() {
    XRaiseWindow(x_, win_);
    XSync(x_, False);
  }
  Display* connection() const { return x_; }
  // Sets the window manager's stacking list (bottom to top) on the root, as a window manager would.
  void set_stacking(const std::vector<std::uint32_t>& bottom_to_top) {
    std::vector<long> ids(bottom_to_top.begin(), bottom_to_top.end());
    XChangeProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_CLIENT_LIST_STACKING", False),
                    XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()),
                    int(ids.size()));
    XSync(x_, False);
  }

 private:
  Display* x_;
  ::Window win_ = 0;
  GC gc_{};
  int w_, h_;
};

struct Painted {
  pictures::Rect r;
  std::uint32_t rgb;
};
// The screen as it should arrive: the background with windows over it, bottom to top.
pictures::Argb screen_of(int w, int h, const std::function<std::uint32_t(int, int)>& background,
                         const std::vector<Painted>& windows) {
  auto p = pictures::Argb::blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t rgb = background(x, y);
      for (const auto& win : windows) {
        if (x >= win.r.x && y >= win.r.y && x < win.r.x + win.r.w && y < win.r.y + win.r.h)
          rgb = win.rgb;
      }
      std::uint8_t* px = &p.pixels[(std::size_t(y) * w + x) * 4];
      px[0] = rgb & 0xFF;
      px[1] = rgb >> 8 & 0xFF;
      px[2] = rgb >> 16 & 0xFF;
      px[3] = 0xFF;
    }
  }
  return p;
}

// The two-halves picture as it should arrive at w x h.
pictures::Argb halves(int w, int h, std::uint32_t left, std::uint32_t right) {
  return screen_of(w, h, [&](int x, int) { return x < w / 2 ? left : right; }, {});
}

// Peak signal to noise over the three colour channels.
double psnr(const pictures::Argb& a, const pictures::Argb& b) {
  if (a.width != b.width || a.height != b.height) return 0;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(a.pixels[i + c]) - double(b.pixels[i + c]);
      sum += d * d;
      ++n;
    }
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// The content the framework lists now.
Ref<SCShareableContent> content() {
  std::promise<Ref<SCShareableContent>> got;
  SCShareableContent::
      getShareableContentExcludingDesktopWindows_onScreenWindowsOnly_completionHandler(
          true, true, [&](SCShareableContent* c, const NSError*) {
            got.set_value(Ref<SCShareableContent>(c));
          });
  auto f = got.get_future();
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  return f.get();
}

Ref<SCWindow> window_in(const SCShareableContent& c, std::uint32_t id) {
  for (const auto& w : c.windows()) {
    if (w->windowID() == id) return w;
  }
  return {};
}

constexpr std::uint32_t kRed = 0xD02020, kBlue = 0x2040D0, kGreen = 0x20B040, kYellow = 0xE0D020;

// Whether any pixel of the picture is (near) `rgb`.
bool shows(const pictures::Argb& p, std::uint32_t rgb) {
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (support::near(p.rgb_at(x, y), rgb, 16)) return true;
    }
  }
  return false;
}

// The whole screen shared as the program shares it: its own windows excluded.
Ref<SCContentFilter> screen_without_us(const SCShareableContent& c) {
  std::vector<Ref<SCRunningApplication>> us;
  for (const auto& app : c.applications()) {
    if (app->processID() == ::getpid()) us.push_back(app);
  }
  return Ref<SCContentFilter>::adopt(new SCContentFilter(c.displays()[0].get(), us, {}));
}

class XScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_.emplace();
    display_ = xvfb_->start("320x240x24");
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    ASSERT_TRUE(control::use_x_screen(display_));
  }
  void TearDown() override { control::reset_screen_capture(); }

  // A started stream of `filter` at w x h and 30 frames a second.
  struct Running {
    Ref<SCStream> stream;
    Ref<XTestOutput> output;
    Ref<XTestDelegate> delegate;
    dispatch_queue_t queue = nullptr;
    ~Running() {
      if (stream) stream->stopCaptureWithCompletionHandler(nullptr);
      stream = {};
      if (queue) dispatch_release(queue);
    }
  };
  std::unique_ptr<Running> start(SCContentFilter* filter, std::size_t w, std::size_t h,
                                 bool cursor = false, NSInteger depth = 0) {
    auto r = std::make_unique<Running>();
    auto config = Ref<SCStreamConfiguration>::adopt(new SCStreamConfiguration());
    config->setWidth(w);
    config->setHeight(h);
    config->setMinimumFrameInterval(CMTimeMake(1, 30));
    config->setPixelFormat(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    config->setShowsCursor(cursor);
    config->setQueueDepth(depth);
    r->output = make<XTestOutput>();
    r->delegate = make<XTestDelegate>();
    r->queue = dispatch_queue_create("test.screen", DISPATCH_QUEUE_SERIAL);
    r->stream = Ref<SCStream>::adopt(new SCStream(filter, config.get(), r->delegate.get()));
    NSError error;
    EXPECT_TRUE(r->stream->addStreamOutput_type_sampleHandlerQueue_error(
        r->output.get(), SCStreamOutputTypeScreen, r->queue, &error));
    std::promise<bool> started;
    r->stream->startCaptureWithCompletionHandler([&](const NSError* e) { started.set_value(!e); });
    EXPECT_TRUE(started.get_future().get());
    return r;
  }

  // A window of two halves, drawn, and as the framework lists it.
  struct Shown {
    std::unique_ptr<TestWindow> window;
    Ref<SCWindow> listed;
  };
  Shown show(int x, int y, std::uint32_t left, std::uint32_t right) {
    Shown s;
    s.window = std::make_unique<TestWindow>(
        display_, x, y, 160, 120, TestWindow::Props{.wm_name = "Picture", .wm_class = "Painter"});
    if (!s.window->ok()) return s;
    s.window->paint(left, right);
    if (auto c = content()) s.listed = window_in(*c, s.window->id());
    return s;
  }

  // The monitor shared at 160 x 120, once its first frame has arrived; none when not listed.
  std::unique_ptr<Running> share_monitor() {
    auto c = content();
    if (!c || c->displays().empty()) return nullptr;
    auto filter = Ref<SCContentFilter>::adopt(new SCContentFilter(c->displays()[0].get(), {}, {}));
    auto run = start(filter.get(), 160, 120);
    run->output->wait_for([](const pictures::Argb&) { return true; });
    return run;
  }

  // The whole screen shared as the program shares it, at its own size; frames that show kGreen
  // (the program's own windows in these tests) are counted.
  std::unique_ptr<Running> share_without_us() {
    auto c = content();
    if (!c) return nullptr;
    auto run = start(screen_without_us(*c).get(), 320, 240);
    run->output->never([](const pictures::Argb& p) { return shows(p, kGreen); });
    return run;
  }

  // A connection of the test's own that reads the screen, as a stream's does.
  bool connect() {
    auto opened = xscreen::Connection::open(display_);
    if (!opened) return false;
    reader_ = std::move(*opened);
    return true;
  }

  std::optional<support::Xvfb> xvfb_;
  std::string display_;
  std::unique_ptr<xscreen::Connection> reader_;
};

TEST_F(XScreenTest, ListsTheMonitorAndTheWindowsWithTheirTitlesAndPrograms) {
  struct Case {
    TestWindow::Props props;
    std::optional<std::string> title;
    std::optional<std::string> program;
    std::int32_t pid;
  };
  const std::vector<Case> cases = {
      {{"Notes — 中文", "ignored", "Notes", 4242}, "Notes — 中文", "Notes", 4242},
      {{std::nullopt, "Plain title", "XTerm", std::nullopt}, "Plain title", "XTerm", 0},
      {{std::nullopt, std::nullopt, "Untitled", 77}, std::nullopt, "Untitled", 77},
      {{"Ours", std::nullopt, "fenla", ::getpid()}, "Ours", "fenla", ::getpid()},
      {{"Nobody's", std::nullopt, std::nullopt, std::nullopt}, "Nobody's", std::nullopt, 0},
  };
  std::vector<std::unique_ptr<TestWindow>> windows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    windows.push_back(std::make_unique<TestWindow>(display_, 10 + int(i) * 20, 5 + int(i) * 10, 150,
                                                   100, cases[i].props));
    ASSERT_TRUE(windows.back()->ok());
  }
  auto c = content();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->displays().size(), 1u);
  EXPECT_EQ(c->displays()[0]->frame(), CGRectMake(0, 0, 320, 240));
  ASSERT_EQ(c->windows().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].title.value_or("(no title)"));
    // Front to back: the last one mapped is on top.
    const auto w = c->windows()[cases.size() - 1 - i];
    EXPECT_EQ(w->windowID(), windows[i]->id());
    EXPECT_EQ(w->frame(), CGRectMake(10 + int(i) * 20, 5 + int(i) * 10, 150, 100));
    EXPECT_TRUE(w->isOnScreen());
    EXPECT_EQ(w->title(), cases[i].title);
    if (!cases[i].program) {
      EXPECT_EQ(w->owningApplication(), nullptr);
      continue;
    }
    ASSERT_NE(w->owningApplication(), nullptr);
    EXPECT_EQ(w->owningApplication()->processID(), cases[i].pid);
    if (cases[i].pid != ::getpid()) {
      EXPECT_EQ(w->owningApplication()->applicationName(), *cases[i].program);
    }
  }

  // With a window manager's stacking list, its order counts.
  windows[0]->set_stacking({windows[1]->id(), windows[0]->id()});
  c = content();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->windows().size(), 2u);
  EXPECT_EQ(c->windows()[0]->windowID(), windows[0]->id());
  EXPECT_EQ(c->windows()[1]->windowID(), windows[1]->id());
}

TEST_F(XScreenTest, ThumbnailsShowTheWindowAndTheMonitor) {
  auto shown = show(40, 20, kRed, kBlue);
  ASSERT_TRUE(shown.listed);
  auto c = content();
  ASSERT_TRUE(c);
  struct Shot {
    const char* what;
    Ref<SCContentFilter> filter;
    std::size_t width, height;
    std::vector<std::tuple<int, int, std::uint32_t>> pixels;
  };
  const std::vector<Shot> shots = {
      {"window",
       Ref<SCContentFilter>::adopt(new SCContentFilter(shown.listed.get())),
       80,
       60,
       {{10, 30, kRed}, {70, 30, kBlue}}},
      {"monitor",
       Ref<SCContentFilter>::adopt(new SCContentFilter(c->displays()[0].get(), {}, {})),
       160,
       120,
       {{25, 40, kRed}, {90, 40, kBlue}, {5, 5, 0x000000}}},
  };
  for (const auto& s : shots) {
    SCOPED_TRACE(s.what);
    auto config = Ref<SCStreamConfiguration>::adopt(new SCStreamConfiguration());
    config->setWidth(s.width);
    config->setHeight(s.height);
    std::promise<base::Result<pictures::Argb>> got;
    SCScreenshotManager::captureSampleBufferWithFilter_configuration_completionHandler(
        s.filter.get(), config.get(), [&](CMSampleBufferRef sample, const NSError* error) {
          if (!sample) {
            got.set_value(base::Error(error ? error->localizedDescription.str() : "no image"));
            return;
          }
          got.set_value(pictures::to_argb(CMSampleBufferGetImageBuffer(sample)));
        });
    auto picture = got.get_future().get();
    ASSERT_TRUE(picture) << picture.error().to_string();
    EXPECT_EQ(picture->width, int(s.width));
    for (auto [x, y, rgb] : s.pixels) {
      EXPECT_TRUE(support::near(picture->rgb_at(x, y), rgb)) << x << "," << y;
    }
  }
}

// A thumbnail of `filter` at w x h, as the picker takes it; none when the framework gave none.
std::optional<pictures::Argb> thumbnail(SCContentFilter* filter, std::size_t w, std::size_t h) {
  auto config = Ref<SCStreamConfiguration>::adopt(new SCStreamConfiguration());
  config->setWidth(w);
  config->setHeight(h);
  std::promise<std::optional<pictures::Argb>> got;
  SCScreenshotManager::captureSampleBufferWithFilter_configuration_completionHandler(
      filter, config.get(), [&](CMSampleBufferRef sample, const NSError*) {
        std::optional<pictures::Argb> p;
        if (sample) {
          if (auto argb = pictures::to_argb(CMSampleBufferGetImageBuffer(sample)))
            p = std::move(*argb);
        }
        got.set_value(std::move(p));
      });
  return got.get_future().get();
}

// A window's thumbnail is the window's own pixels, not the screen where it stands: a covered
// window (here one that draws only once, as a busy program might) still shows itself, and so
// does one moved off the screen.
TEST_F(XScreenTest, AThumbnailShowsTheWindowWhereverItStands) {
  struct Row {
    const char* name;
    std::function<void(TestWindow&)> act;
  };
  std::unique_ptr<TestWindow> cover;
  const Row rows[] = {
      {"covered",
       [&](TestWindow&) {
         cover = std::make_unique<TestWindow>(
             display_, 0, 0, 320, 240, TestWindow::Props{.wm_name = "Cover", .wm_class = "Cover"});
         cover->paint(kYellow, kYellow);
       }},
      {"off the screen", [](TestWindow& w) { w.move(-400, -300); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto shown = show(40, 20, kRed, kBlue);
    ASSERT_TRUE(shown.listed);
    row.act(*shown.window);
    auto filter = Ref<SCContentFilter>::adopt(new SCContentFilter(shown.listed.get()));
    auto picture = thumbnail(filter.get(), 80, 60);
    ASSERT_TRUE(picture) << "no thumbnail";
    EXPECT_TRUE(support::near(picture->rgb_at(10, 30), kRed)) << "the thumbnail shows the screen";
    EXPECT_TRUE(support::near(picture->rgb_at(70, 30), kBlue));
    cover.reset();
  }
}

// A program that draws its window (two halves) only when the server says it must (Expose), as an
// xterm does: from a thread of its own that answers the server's events.
class ExposeOnly {
 public:
  ExposeOnly(const std::string& display, int x, int y, std::uint32_t left, std::uint32_t right)
      : x_(XOpenDisplay(display.c_str())), left_(left), right_(right) {
    if (!x_ || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    win_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), x, y, 160, 120, 0, 0, 0);
    XStoreName(x_, win_, "Terminal");
    XSelectInput(x_, win_, ExposureMask);
    XMapRaised(x_, win_);
    XEvent e;
    XWindowEvent(x_, win_, ExposureMask, &e);
    draw();
    thread_ = std::thread([this] { answer(); });
  }
  ~ExposeOnly() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "q", 1);
      thread_.join();
    }
    if (x_) XCloseDisplay(x_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  std::uint32_t id() const { return std::uint32_t(win_); }

 private:
  void draw() {
    GC gc = XCreateGC(x_, win_, 0, nullptr);
    XSetForeground(x_, gc, left_);
    XFillRectangle(x_, win_, gc, 0, 0, 80, 120);
    XSetForeground(x_, gc, right_);
    XFillRectangle(x_, win_, gc, 80, 0, 80, 120);
    XFreeGC(x_, gc);
    XFlush(x_);
  }
  void answer() {
    for (;;) {
      while (XPending(x_)) {
        XEvent e;
        XNextEvent(x_, &e);
        if (e.type == Expose && e.xexpose.count == 0) draw();
      }
      pollfd p[2] = {{ConnectionNumber(x_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (p[0].revents & (POLLHUP | POLLERR)) return;
    }
  }

  Display* x_;
  ::Window win_ = 0;
  std::uint32_t left_, right_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The picker's thumbnail of a window that draws only when told to: the window's contents are
// kept off screen from the listing on, and the server has it draw them again there; the
// thumbnail shows them, not a blank window. One that closes meanwhile costs no more than its
// thumbnail.
TEST_F(XScreenTest, AThumbnailOfAWindowThatDrawsOnlyWhenToldShowsItsContents) {
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "closed while it is to draw" : "drawn when told");
    auto window = std::make_unique<ExposeOnly>(display_, 60, 40, kRed, kBlue);
    auto c = content();  // the picker opens: its windows are kept off screen from here on
    ASSERT_TRUE(c);
    auto listed = window_in(*c, window->id());
    ASSERT_TRUE(listed);
    if (closes) window.reset();
    auto filter = Ref<SCContentFilter>::adopt(new SCContentFilter(listed.get()));
    auto picture = thumbnail(filter.get(), 80, 60);
    if (closes) continue;  // a thumbnail or none; the program goes on
    ASSERT_TRUE(picture) << "no thumbnail";
    EXPECT_TRUE(support::near(picture->rgb_at(10, 30), kRed)) << "a blank thumbnail";
    EXPECT_TRUE(support::near(picture->rgb_at(70, 30), kBlue));
    control::reset_screen_capture();  // the next row opens the picker afresh
    ASSERT_TRUE(control::use_x_screen(display_));
  }
}

// Another copy of this program (its windows carry this program's class) is listed by the
// application's name, as macOS names it, under its own process; this process's windows are the
// app's own.
TEST_F(XScreenTest, TheProgramsWindowsAreTheApplicationsByItsName) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string path(exe, std::size_t(n));
  const std::string own_class = path.substr(path.rfind('/') + 1);
  TestWindow other(display_, 10, 10, 150, 100,
                   {.net_name = "Call", .wm_class = own_class, .pid = 4343});
  TestWindow ours(display_, 30, 30, 150, 100,
                  {.net_name = "Capsule", .wm_class = own_class, .pid = ::getpid()});
  ASSERT_TRUE(other.ok() && ours.ok());
  auto c = content();
  ASSERT_TRUE(c);
  struct Want {
    const TestWindow& window;
    std::int32_t pid;
  };
  for (const Want& want : {Want{other, 4343}, Want{ours, ::getpid()}}) {
    SCOPED_TRACE(want.pid);
    auto w = window_in(*c, want.window.id());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->owningApplication());
    EXPECT_EQ(w->owningApplication()->applicationName(), "Fenla");
    EXPECT_EQ(w->owningApplication()->processID(), want.pid);
  }
}

TEST_F(XScreenTest, SharingAWindowDeliversItsPixelsEvenWhenCovered) {
  auto shown = show(20, 20, kGreen, kYellow);
  ASSERT_TRUE(shown.listed);
  auto filter = Ref<SCContentFilter>::adopt(new SCContentFilter(shown.listed.get()));
  auto run = start(filter.get(), 80, 60);
  const auto want = halves(80, 60, kGreen, kYellow);
  auto sharp = [&](const pictures::Argb& got) { return psnr(got, want) > 30; };
  EXPECT_TRUE(run->output->wait_for(sharp)) << "the window's picture arrives";

  // Another window covers it: the share still shows the shared window, and what changes in it
  // while covered.
  TestWindow cover(display_, 0, 0, 320, 240, {.wm_name = "Cover", .wm_class = "Cover"});
  ASSERT_TRUE(cover.ok());
  cover.paint(kRed, kRed);
  shown.window->paint(kYellow, kGreen);
  const auto swapped = halves(80, 60, kYellow, kGreen);
  EXPECT_TRUE(run->output->wait_for([&](const pictures::Argb& got) {
    return psnr(got, swapped) > 30;
  })) << "a change of the covered window reaches the share";
}

// Whether every part lies within the rectangle (x, y, w, h).
bool all_within(const std::vector<pictures::Rect>& parts, int x, int y, int w, int h) {
  for (const auto& p : parts) {
    if (p.x < x || p.y < y || p.x + p.w > x + w || p.y + p.h > y + h) return false;
  }
  return true;
}

// A shared screen or window is read where the X server says it changed, and not at all while
// it is still; the picture kept up to date equals one read whole.
TEST_F(XScreenTest, AnUpToDatePictureReadsOnlyWhatChangedAndNothingWhileStill) {
  TestWindow window(display_, 0, 0, 320, 240, {.wm_name = "Still", .wm_class = "Painter"});
  ASSERT_TRUE(window.ok());
  window.paint(kRed, kRed);
  ASSERT_TRUE(connect());
  xscreen::Connection& x = *reader_;
  struct Row {
    const char* name;
    std::function<xscreen::Grab(pictures::Argb&, std::vector<pictures::Rect>&)> update;
    std::function<xscreen::Grab(pictures::Argb&)> whole;
  };
  const CGRect screen = CGRectMake(0, 0, 320, 240);
  const Row rows[] = {
      {"the screen", [&](auto& p, auto& c) { return x.update_area(screen, p, c); },
       [&](auto& p) { return x.grab_area(screen, p); }},
      {"a window", [&](auto& p, auto& c) { return x.update_window(window.id(), p, c); },
       [&](auto& p) { return x.grab_window(window.id(), p, true); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pictures::Argb picture;
    std::vector<pictures::Rect> changed;
    ASSERT_EQ(row.update(picture, changed), xscreen::Grab::kOk);
    ASSERT_EQ(changed.size(), 1u) << "the first read is not whole";
    EXPECT_TRUE(changed[0].w == 320 && changed[0].h == 240);
    ASSERT_EQ(row.update(picture, changed), xscreen::Grab::kOk);
    EXPECT_TRUE(changed.empty()) << "a still picture was read again";

    window.paint_rect(201, 103, 31, 17, kBlue);
    ASSERT_EQ(row.update(picture, changed), xscreen::Grab::kOk);
    ASSERT_FALSE(changed.empty()) << "the change was not seen";
    EXPECT_TRUE(all_within(changed, 201, 103, 31, 17)) << "more than the change was read";
    pictures::Argb fresh;
    ASSERT_EQ(row.whole(fresh), xscreen::Grab::kOk);
    EXPECT_TRUE(fresh.pixels == picture.pixels) << "the picture kept up to date differs";
    window.paint(kRed, kRed);  // as it was, for the next row
  }

  // Changes wholly within a window kept out (the app's own) are not taken; others are.
  TestWindow own(display_, 0, 0, 160, 240, {.wm_name = "Own", .wm_class = "Ours", .pid = 4242});
  ASSERT_TRUE(own.ok());
  own.paint(kGreen, kGreen);
  pictures::Argb picture;
  std::vector<pictures::Rect> changed;
  const std::vector<std::int32_t> ours = {4242};
  ASSERT_EQ(x.update_area(screen, picture, changed, ours), xscreen::Grab::kOk);
  own.paint_rect(10, 10, 20, 20, kBlue);
  ASSERT_EQ(x.update_area(screen, picture, changed, ours), xscreen::Grab::kOk);
  EXPECT_TRUE(changed.empty()) << "a change within a window kept out was taken";
  window.paint_rect(200, 10, 20, 20, kBlue);
  ASSERT_EQ(x.update_area(screen, picture, changed, ours), xscreen::Grab::kOk);
  EXPECT_FALSE(changed.empty()) << "a change outside was missed";
}

// A screen larger than one read through shared memory arrives whole: each band of rows where
// it lies, whether the whole screen is read or a change spanning bands.
TEST_F(XScreenTest, AScreenLargerThanOneReadArrivesWholeBandByBand) {
  support::Xvfb big;
  const std::string display = big.start("1920x1200x24");
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  TestWindow window(display, 0, 0, 1920, 1200, {.wm_name = "Stripes", .wm_class = "Painter"});
  ASSERT_TRUE(window.ok());
  // Stripes 70 rows high (no band's height divides them) and a column apart, in four colours.
  const std::uint32_t colours[] = {kRed, kBlue, kGreen, kYellow};
  std::vector<Painted> stripes;
  for (int y = 0, i = 0; y < 1200; y += 70, ++i) {
    stripes.push_back({{0, y, 1920, 70}, colours[i % 4]});
  }
  stripes.push_back({{1500, 0, 20, 1200}, kYellow});
  for (const auto& s : stripes) window.paint_rect(s.r.x, s.r.y, s.r.w, s.r.h, s.rgb);
  auto opened = xscreen::Connection::open(display);
  ASSERT_TRUE(opened);
  xscreen::Connection& x = **opened;
  const CGRect screen = CGRectMake(0, 0, 1920, 1200);
  pictures::Argb picture;
  std::vector<pictures::Rect> changed;
  ASSERT_EQ(x.update_area(screen, picture, changed), xscreen::Grab::kOk);
  auto black = [](int, int) -> std::uint32_t { return 0; };
  EXPECT_TRUE(picture.pixels == screen_of(1920, 1200, black, stripes).pixels)
      << "the whole screen read in bands differs";
  // A change from top to bottom, read as a part.
  window.paint_rect(300, 0, 40, 1200, kRed);
  stripes.push_back({{300, 0, 40, 1200}, kRed});
  ASSERT_EQ(x.update_area(screen, picture, changed), xscreen::Grab::kOk);
  ASSERT_FALSE(changed.empty());
  EXPECT_TRUE(picture.pixels == screen_of(1920, 1200, black, stripes).pixels)
      << "a change across the bands differs";
}

// Whether the parts together cover every pixel of (x, y, w, h).
bool cover(const std::vector<pictures::Rect>& parts, int x, int y, int w, int h) {
  for (int py = y; py < y + h; ++py) {
    for (int px = x; px < x + w; ++px) {
      const bool in = std::any_of(parts.begin(), parts.end(), [&](const pictures::Rect& p) {
        return px >= p.x && py >= p.y && px < p.x + p.w && py < p.y + p.h;
      });
      if (!in) return false;
    }
  }
  return true;
}

// A window kept out of a shared screen (the capsule, the share's own view) that moves, or goes,
// never shows, and leaves no picture of itself behind: where it is and where it was are drawn
// from what lies beneath, from the server's notice of the move.
TEST_F(XScreenTest, AKeptOutWindowThatMovesOrGoesLeavesNoGhost) {
  ASSERT_TRUE(connect());
  xscreen::Connection& x = *reader_;
  x.keep_windows_off_screen(true);
  TestWindow desk(display_, 0, 0, 320, 240, {.wm_name = "Desk", .wm_class = "Painter"});
  ASSERT_TRUE(desk.ok());
  desk.paint(kRed, kBlue);
  TestWindow capsule(display_, 20, 30, 60, 40,
                     {.wm_name = "Capsule", .wm_class = "Ours", .pid = 4242});
  ASSERT_TRUE(capsule.ok());
  capsule.paint(kGreen, kGreen);
  const CGRect screen = CGRectMake(0, 0, 320, 240);
  const std::vector<std::int32_t> ours = {4242};
  const auto desk_only = halves(320, 240, kRed, kBlue);
  pictures::Argb picture;
  std::vector<pictures::Rect> changed;
  ASSERT_EQ(x.update_area(screen, picture, changed, ours), xscreen::Grab::kOk);
  EXPECT_TRUE(picture.pixels == desk_only.pixels) << "the capsule shows at first";

  struct Step {
    const char* what;
    std::function<void()> act;
    int x, y;  // the area the capsule left
  };
  const Step steps[] = {
      {"moved", [&] { capsule.move(200, 150); }, 20, 30},
      {"unmapped", [&] { capsule.unmap(); }, 200, 150},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    ASSERT_EQ(x.update_area(screen, picture, changed, ours), xscreen::Grab::kOk);
    EXPECT_TRUE(cover(changed, step.x, step.y, 60, 40)) << "the area it left was not drawn again";
    EXPECT_TRUE(picture.pixels == desk_only.pixels) << "the capsule shows, or its ghost stays";
  }
  // Without it nothing is drawn in its place: the picture equals one read whole.
  pictures::Argb fresh;
  ASSERT_EQ(x.grab_area(screen, fresh), xscreen::Grab::kOk);
  EXPECT_TRUE(fresh.pixels == picture.pixels);
}

// A desktop's background of its own: vertical stripes in a pixmap on the root, published as
// desktops do (_XROOTPMAP_ID) when `publish` says so. Lives as long as its connection.
constexpr std::uint32_t kStripeA = 0x505050, kStripeB = 0xA0A0C0;
class Backdrop {
 public:
  Backdrop(const std::string& display, bool publish) : x_(XOpenDisplay(display.c_str())) {
    if (!x_) return;
    const ::Window root = DefaultRootWindow(x_);
    pixmap_ = XCreatePixmap(x_, root, 320, 240, unsigned(DefaultDepth(x_, DefaultScreen(x_))));
    GC gc = XCreateGC(x_, pixmap_, 0, nullptr);
    for (int x = 0; x < 320; x += 16) {
      XSetForeground(x_, gc, at(x, 0));
      XFillRectangle(x_, pixmap_, gc, x, 0, 16, 240);
    }
    XFreeGC(x_, gc);
    XSetWindowBackgroundPixmap(x_, root, pixmap_);
    XClearWindow(x_, root);
    if (publish) {
      long id = long(pixmap_);
      XChangeProperty(x_, root, XInternAtom(x_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
    }
    XSync(x_, False);
  }
  ~Backdrop() {
    if (x_) XCloseDisplay(x_);
  }
  static std::uint32_t at(int x, int) { return (x / 16) % 2 ? kStripeB : kStripeA; }

 private:
  Display* x_;
  Pixmap pixmap_ = 0;
};

// The program's own window (by process) over another program's window that keeps changing, on
// a patterned desktop: wherever the program's window goes, and whatever it does, the shared
// screen shows the desktop and the other window's newest picture in its place, and not one
// frame shows a pixel of it. A menu of the other program that opens above shows.
TEST_F(XScreenTest, TheProgramsOwnWindowsNeverShowInASharedScreen) {
  Backdrop backdrop(display_, true);
  ASSERT_TRUE(content());  // the picker lists: windows are kept off screen from here on
  TestWindow other(display_, 40, 40, 160, 120,
                   {.wm_name = "Editor", .wm_class = "Editor", .pid = 7777});
  ASSERT_TRUE(other.ok());
  other.paint(kRed, kRed);
  TestWindow ours(display_, 150, 100, 100, 80,
                  {.wm_name = "Capsule", .wm_class = "Ours", .pid = ::getpid()});
  ASSERT_TRUE(ours.ok());
  ours.paint(kGreen, kGreen);
  auto run = share_without_us();
  ASSERT_TRUE(run);

  std::unique_ptr<TestWindow> menu;
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"at first", [] {}},
      {"moved over the other window", [&] { ours.move(60, 60); }},
      {"moved half off the screen", [&] { ours.move(260, 200); }},
      {"moved and made larger",
       [&] {
         ours.move(20, 20);
         ours.resize(220, 160);
       }},
      {"unmapped", [&] { ours.unmap(); }},
      {"mapped again", [&] { ours.map(); }},
      {"under a menu of the other program",
       [&] {
         menu = std::make_unique<TestWindow>(
             display_, 100, 90, 60, 50,
             TestWindow::Props{.wm_name = "Menu", .pid = 7777, .override_redirect = true});
         menu->paint(kYellow, kYellow);
       }},
      {"raised above the menu", [&] { ours.raise(); }},
  };
  const std::uint32_t colours[] = {kRed, kBlue, 0xC06000, 0x00A0A0};
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    ours.paint(kGreen, kGreen);
    const std::uint32_t now = colours[n++ % 4];
    other.paint(now, now);
    std::vector<Painted> windows = {{{40, 40, 160, 120}, now}};
    if (menu) windows.push_back({{100, 90, 60, 50}, kYellow});
    const auto want = screen_of(320, 240, Backdrop::at, windows);
    EXPECT_TRUE(run->output->wait_for([&](const pictures::Argb& got) {
      return psnr(got, want) > 30;
    })) << "the share does not show what lies beneath the program's window";
  }
  EXPECT_EQ(run->output->bad_frames(), 0) << "frames showed the program's own window";
}

// Under a compositing manager the root's picture holds the manager's shadows of the program's
// windows: a shared screen shows, over the program's window and 24 pixels around it, only what
// lies beneath (the desktop and the other window), in every row and column. A manager that
// comes or goes mid-share changes nothing the viewer sees.
TEST_F(XScreenTest, NothingACompositorDrawsForTheProgramsWindowsReachesTheViewer) {
  struct Row {
    const char* name;
    support::XDesktopKind desktop;
  } rows[] = {
      {"a bare server, where a compositor comes and goes", support::XDesktopKind::bare},
      {"openbox with a compositor, which goes and comes back", support::XDesktopKind::compositor},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Backdrop backdrop(display_, true);  // the compositor paints it too
    support::XDesktop desktop;
    std::string why;
    ASSERT_TRUE(desktop.start(display_, row.desktop, why)) << why;
    ASSERT_TRUE(content());  // the picker lists: windows are kept off screen from here on
    // Left alone by the window manager, shadowed by the compositor.
    TestWindow other(display_, 20, 20, 160, 120,
                     {.wm_name = "Editor", .pid = 7777, .override_redirect = true});
    TestWindow ours(display_, 120, 90, 100, 80,
                    {.wm_name = "Capsule", .pid = ::getpid(), .override_redirect = true});
    ASSERT_TRUE(other.ok() && ours.ok());
    other.paint(kRed, kRed);
    ours.paint(kGreen, kGreen);
    auto run = share_without_us();
    ASSERT_TRUE(run);
    // The worst channel's difference from `want` over ours and the ring, row by row and column
    // by column; the first row or column off, if any.
    const pictures::Rect ring{120 - 24, 90 - 24, 100 + 48, 80 + 48};
    auto off_in = [&](const pictures::Argb& got, const pictures::Argb& want) -> std::string {
      for (int y = std::max(0, ring.y); y < std::min(240, ring.y + ring.h); ++y)
        for (int x = std::max(0, ring.x); x < std::min(320, ring.x + ring.w); ++x)
          if (!support::near(got.rgb_at(x, y), want.rgb_at(x, y), 24))
            return "at " + std::to_string(x) + ", " + std::to_string(y) + ": " +
                   std::string(support::near(got.rgb_at(x, y), want.rgb_at(x, y), 24).message());
      return {};
    };
    auto shows_beneath = [&](std::uint32_t other_rgb, const char* when) {
      const auto want = screen_of(320, 240, Backdrop::at, {{{20, 20, 160, 120}, other_rgb}});
      const bool seen = run->output->wait_for(
          [&](const pictures::Argb& got) { return off_in(got, want).empty(); });
      EXPECT_TRUE(seen) << when << ": " << off_in(run->output->last(), want);
    };
    shows_beneath(kRed, "at first");
    const bool composited = row.desktop == support::XDesktopKind::compositor;
    // Twice over, as a compositor that starts and stops every few seconds would.
    for (int round = 0; round < 2; ++round) {
      for (bool running : {!composited, composited}) {
        if (running) {
          ASSERT_TRUE(desktop.start_compositor(why)) << why;
        } else {
          desktop.stop_compositor();
        }
        ours.paint(kGreen, kGreen);
        const std::uint32_t now = running ? kBlue : kRed;
        other.paint(now, now);
        shows_beneath(now, running ? "the compositor started" : "the compositor stopped");
      }
    }
    EXPECT_EQ(run->output->bad_frames(), 0) << "frames showed the program's own window";
  }
}

// Whatever lies beneath the program's window is drawn as it is, and a window that cannot be
// read (gone, or never drawn) is left out without losing the frame.
TEST_F(XScreenTest, WhatLiesBeneathTheProgramsWindowIsDrawnWhateverItIs) {
  struct Row {
    const char* name;
    bool backdrop;  // a published background
    std::function<std::vector<std::unique_ptr<TestWindow>>()> beneath;
    // Pixels under the program's window, with how far they may be off (a lone pixel shares its
    // colour with its neighbours in 4:2:0).
    std::vector<std::tuple<int, int, std::uint32_t, int>> probes;
  };
  auto window = [&](int x, int y, int w, int h, std::optional<std::uint32_t> rgb) {
    auto t = std::make_unique<TestWindow>(display_, x, y, w, h,
                                          TestWindow::Props{.wm_name = "Other", .pid = 7777});
    if (rgb) t->paint(*rgb, *rgb);
    return t;
  };
  const Row rows[] = {
      {"no background published",
       false,
       [] { return std::vector<std::unique_ptr<TestWindow>>(); },
       {{120, 100, 0x000000, 24}}},
      {"a plain root colour, no picture published",
       false,
       [&] {
         Display* d = XOpenDisplay(display_.c_str());
         XSetWindowBackground(d, DefaultRootWindow(d), 0x3A6EA5);
         XClearWindow(d, DefaultRootWindow(d));
         XCloseDisplay(d);
         return std::vector<std::unique_ptr<TestWindow>>();
       },
       {{120, 100, 0x3A6EA5, 24}}},
      {"a 1x1 window",
       true,
       [&] {
         std::vector<std::unique_ptr<TestWindow>> v;
         v.push_back(window(120, 100, 1, 1, kBlue));
         return v;
       },
       {{120, 100, kBlue, 90}, {130, 100, Backdrop::at(130, 100), 24}}},
      {"a 16000-wide window",
       true,
       [&] {
         std::vector<std::unique_ptr<TestWindow>> v;
         v.push_back(window(-8000, 110, 16000, 20, kBlue));
         return v;
       },
       {{120, 120, kBlue, 24}, {120, 100, Backdrop::at(120, 100), 24}}},
      {"a window with nothing drawn yet",
       true,
       [&] {
         std::vector<std::unique_ptr<TestWindow>> v;
         v.push_back(window(110, 90, 40, 40, std::nullopt));
         return v;
       },
       {{170, 140, Backdrop::at(170, 140), 24}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Backdrop> backdrop;
    if (row.backdrop) backdrop.emplace(display_, true);
    ASSERT_TRUE(content());
    auto beneath = row.beneath();
    TestWindow ours(display_, 100, 80, 100, 80,
                    {.wm_name = "Capsule", .wm_class = "Ours", .pid = ::getpid()});
    ASSERT_TRUE(ours.ok());
    ours.paint(kGreen, kGreen);
    auto run = share_without_us();
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->output->wait_for([&](const pictures::Argb& got) {
      return std::all_of(row.probes.begin(), row.probes.end(), [&](const auto& probe) {
        auto [x, y, rgb, off] = probe;
        return bool(support::near(got.rgb_at(x, y), rgb, off));
      });
    })) << "what lies beneath is not drawn";
    // Windows beneath that come and go while they are read: the share goes on.
    for (int i = 0; i < 20; ++i) {
      auto passing = window(90 + i, 70 + i, 60, 60, kBlue);
      ours.paint(kGreen, kGreen);
      passing->destroy();
    }
    const int before = run->output->frames();
    ours.move(110, 90);
    ours.paint(kGreen, kGreen);
    EXPECT_TRUE(run->output->wait_for([](const pictures::Argb&) { return true; }, before))
        << "the share stopped";
    EXPECT_EQ(run->output->bad_frames(), 0) << "frames showed the program's own window";
    EXPECT_EQ(control::streams_running(), 1);
  }
}

// A white 16 x 16 block with its hotspot at its top left corner: the cursor of a window, and
// the pointer moved over it as a user's device moves it (XTest).
class BlockPointer {
 public:
  explicit BlockPointer(TestWindow& window) : d_(window.connection()) {
    bits_ = XCreatePixmap(d_, DefaultRootWindow(d_), 16, 16, 1);
    GC gc = XCreateGC(d_, bits_, 0, nullptr);
    XSetForeground(d_, gc, 1);
    XFillRectangle(d_, bits_, gc, 0, 0, 16, 16);
    XFreeGC(d_, gc);
    XColor white{}, black{};
    white.red = white.green = white.blue = 0xFFFF;
    cursor_ = XCreatePixmapCursor(d_, bits_, bits_, &white, &black, 0, 0);
    XDefineCursor(d_, window.id(), cursor_);
    XSync(d_, False);
  }
  ~BlockPointer() {
    XFreeCursor(d_, cursor_);
    XFreePixmap(d_, bits_);
  }
  void move_to(int x, int y) {
    XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Pixmap bits_;
  ::Cursor cursor_;
};

// Whether the pixel at x, y of a frame is (near) `rgb`.
std::function<bool(const pictures::Argb&)> at(int x, int y, std::uint32_t rgb) {
  return [=](const pictures::Argb& p) { return bool(support::near(p.rgb_at(x, y), rgb)); };
}

// The pointer is drawn where it is, with the image the server gives it, when the configuration
// asks for it; where it was no trace stays; with the cursor off none is drawn.
TEST_F(XScreenTest, ThePointerShowsWhereItIsOnlyWhenAskedFor) {
  TestWindow window(display_, 0, 0, 320, 240, {.wm_name = "Plain", .wm_class = "Painter"});
  ASSERT_TRUE(window.ok());
  window.paint(kBlue, kBlue);
  BlockPointer pointer(window);
  pointer.move_to(100, 80);
  auto c = content();
  ASSERT_TRUE(c);
  {
    SCOPED_TRACE("shown");
    auto filter = Ref<SCContentFilter>::adopt(new SCContentFilter(c->displays()[0].get(), {}, {}));
    auto run = start(filter.get(), 320, 240, true);
    EXPECT_TRUE(run->output->wait_for(at(108, 88, 0xFFFFFF))) << "no pointer where it is";
    pointer.move_to(200, 150);
    EXPECT_TRUE(run->output->wait_for([&](const pictures::Argb& p) {
      return at(208, 158, 0xFFFFFF)(p) && at(108, 88, kBlue)(p);
    })) << "the pointer does not follow, or leaves a trace";
  }
  {
    SCOPED_TRACE("not shown");
    auto filter = Ref<SCContentFilter>::adopt(new SCContentFilter(c->displays()[0].get(), {}, {}));
    auto run = start(filter.get(), 320, 240, false);
    run->output->never([](const pictures::Argb& p) { return shows(p, 0xFFFFFF); });
    ASSERT_TRUE(run->output->wait_for(at(208, 158, kBlue)));
    pointer.move_to(120, 90);
    window.paint_rect(0, 0, 10, 10, kRed);  // a change, so another frame goes out
    EXPECT_TRUE(run->output->wait_for(at(5, 5, kRed)));
    EXPECT_EQ(run->output->bad_frames(), 0) << "a pointer was drawn though the cursor is off";
  }
}

// With the pointer shown, a share and the reading of a window wake when the pointer moves and
// show it where it went; while the screen and the pointer rest they sleep: the server wakes
// them no more and no frame goes out.
TEST_F(XScreenTest, WithThePointerShownAStillScreenSleepsUntilThePointerMoves) {
  TestWindow window(display_, 0, 0, 320, 240, {.wm_name = "Plain", .wm_class = "Painter"});
  ASSERT_TRUE(window.ok());
  window.paint(kBlue, kBlue);
  BlockPointer pointer(window);
  auto c = content();
  ASSERT_TRUE(c);
  struct Row {
    const char* name;
    Ref<SCContentFilter> filter;
  };
  const Row rows[] = {
      {"the screen", Ref<SCContentFilter>::adopt(new SCContentFilter(c->displays()[0].get(), {}, {}))},
      {"a window", Ref<SCContentFilter>::adopt(new SCContentFilter(window_in(*c, window.id()).get()))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.filter->display || row.filter->window);
    pointer.move_to(40, 40);
    auto run = start(row.filter.get(), 320, 240, true);
    ASSERT_TRUE(run->output->wait_for(at(48, 48, 0xFFFFFF)));
    const std::pair<int, int> places[] = {{200, 150}, {60, 180}, {280, 20}, {40, 40}};
    for (auto [x, y] : places) {
      pointer.move_to(x, y);
      EXPECT_TRUE(run->output->wait_for(at(x + 8, y + 8, 0xFFFFFF)))
          << "the pointer moved to " << x << "," << y << " does not show there";
    }
    // At rest: once the reading waits on the server, nothing wakes it while the server serves
    // others (round trips of another client, a window of another client drawn off screen).
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (control::screen_waits() != 1 && std::chrono::steady_clock::now() < guard) {
      std::this_thread::yield();
    }
    ASSERT_EQ(control::screen_waits(), 1) << "the reading does not wait on the server";
    const auto wakeups = control::screen_wakeups();
    const int frames = run->output->frames();
    Display* other = XOpenDisplay(display_.c_str());
    ASSERT_TRUE(other);
    const Pixmap off = XCreatePixmap(other, DefaultRootWindow(other), 64, 64, 24);
    GC gc = XCreateGC(other, off, 0, nullptr);
    for (int i = 0; i < 2000; ++i) {
      XFillRectangle(other, off, gc, 0, 0, 64, 64);
      XSync(other, False);
    }
    XFreeGC(other, gc);
    XFreePixmap(other, off);
    XCloseDisplay(other);
    EXPECT_EQ(control::screen_wakeups(), wakeups) << "a still screen and pointer woke the reading";
    EXPECT_EQ(run->output->frames(), frames) << "a frame went out while nothing moved";
    // The next motion wakes it.
    pointer.move_to(150, 100);
    EXPECT_TRUE(run->output->wait_for(at(158, 108, 0xFFFFFF)));
    EXPECT_GT(control::screen_wakeups(), wakeups);
  }
}

// A test client of its own asks the X server for a window's off-screen contents: 0 when they
// are kept (someone redirects the window), else the server's error (BadMatch).
int name_window_pixmap(const std::string& display, std::uint32_t window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return -1;
  std::atomic<int> error{0};
  xscreen::adopt_connection(d, &error);
  const Pixmap p = XCompositeNameWindowPixmap(d, window);
  XSync(d, False);
  if (!error) XFreePixmap(d, p);
  XSync(d, False);
  xscreen::forget_connection(d);
  XCloseDisplay(d);
  return error.load();
}

// The program redirects nobody's windows until the share picker lists them or a share runs, and
// lets them go once both have ended.
TEST_F(XScreenTest, TheDesktopIsLeftAsItWasFound) {
  TestWindow other(display_, 40, 40, 160, 120,
                   {.wm_name = "Editor", .wm_class = "Editor", .pid = 7777});
  ASSERT_TRUE(other.ok());
  other.paint(kRed, kRed);
  EXPECT_EQ(name_window_pixmap(display_, other.id()), BadMatch) << "redirected before any share";
  auto c = content();
  ASSERT_TRUE(c);
  EXPECT_EQ(name_window_pixmap(display_, other.id()), 0) << "not kept while the picker lists";
  {
    auto run = start(screen_without_us(*c).get(), 160, 120);
    EXPECT_TRUE(run->output->wait_for([](const pictures::Argb&) { return true; }));
  }
  base::async::clock::PauseGuard paused;
  base::async::clock::advance(std::chrono::seconds(11));
  // The picker's thread lets go once it wakes: wait for that (10 s at most, against a hang).
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (name_window_pixmap(display_, other.id()) != BadMatch &&
         std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  EXPECT_EQ(name_window_pixmap(display_, other.id()), BadMatch)
      << "still redirected after the share";
}

TEST_F(XScreenTest, AMonitorShareFollowsAChangeOnScreen) {
  TestWindow window(display_, 0, 0, 320, 240, {.wm_name = "Changing", .wm_class = "Painter"});
  ASSERT_TRUE(window.ok());
  window.paint(kRed, kRed);
  auto c = content();
  ASSERT_TRUE(c);
  auto filter = Ref<SCContentFilter>::adopt(new SCContentFilter(c->displays()[0].get(), {}, {}));
  auto run = start(filter.get(), 160, 120);
  auto shows = [](std::uint32_t rgb) {
    return [rgb](const pictures::Argb& p) { return bool(support::near(p.rgb_at(80, 60), rgb)); };
  };
  EXPECT_TRUE(run->output->wait_for(shows(kRed)));
  window.paint(kBlue, kBlue);
  EXPECT_TRUE(run->output->wait_for(shows(kBlue))) << "the change reaches the share";
}

// A share and the recording of the same screen read it once; each still gets every change at
// its own size and rate, and goes on when the other stops.
TEST_F(XScreenTest, StreamsOfOneScreenShareOneReading) {
  auto shown = show(0, 0, kRed, kRed);  // 160 x 120 at the top left
  ASSERT_TRUE(shown.window && shown.window->ok());
  auto screen = content();
  ASSERT_TRUE(screen && !screen->displays().empty());
  auto whole =
      Ref<SCContentFilter>::adopt(new SCContentFilter(screen->displays()[0].get(), {}, {}));
  auto share = start(whole.get(), 320, 240);
  auto record = start(whole.get(), 160, 120);  // half the size
  EXPECT_TRUE(share->output->wait_for(at(80, 60, kRed)));
  EXPECT_TRUE(record->output->wait_for(at(40, 30, kRed)));
  EXPECT_EQ(control::screen_readings(), 1);

  shown.window->paint_rect(0, 0, 40, 40, kBlue);
  EXPECT_TRUE(share->output->wait_for(at(20, 20, kBlue))) << "the change reaches the share";
  EXPECT_TRUE(record->output->wait_for(at(10, 10, kBlue))) << "and the recording";

  {
    SCOPED_TRACE("another way of showing it is read apart");
    auto with_pointer = start(whole.get(), 320, 240, true);
    EXPECT_TRUE(with_pointer->output->wait_for(at(80, 60, kRed)));
    EXPECT_EQ(control::screen_readings(), 2);
  }
  EXPECT_EQ(control::screen_readings(), 1);

  share.reset();
  shown.window->paint_rect(120, 80, 40, 40, kGreen);
  EXPECT_TRUE(record->output->wait_for(at(70, 50, kGreen))) << "the recording goes on alone";
  record.reset();
  EXPECT_EQ(control::screen_readings(), 0);
}

// A consumer that held many frames for a while (an encoder starting, a writer catching up) leaves
// no screenfuls behind in the queue once it lets go.
TEST_F(XScreenTest, AQueueLetsGoOfTheBuffersItNoLongerNeeds) {
  auto shown = show(0, 0, kRed, kRed);
  ASSERT_TRUE(shown.window && shown.window->ok());
  auto screen = content();
  ASSERT_TRUE(screen && !screen->displays().empty());
  auto whole =
      Ref<SCContentFilter>::adopt(new SCContentFilter(screen->displays()[0].get(), {}, {}));
  auto run = start(whole.get(), 320, 240, false, 5);
  auto buffers = [] { return control::streams().back().buffers; };
  // Each change is a frame: a colour of its own in the corner, waited for.
  int step = 0;
  auto change = [&] {
    const std::uint32_t rgb = (++step % 2) ? kBlue : kGreen;
    shown.window->paint_rect(0, 0, 20, 20, rgb);
    return run->output->wait_for([&](const pictures::Argb& p) {
      return bool(support::near(p.rgb_at(10, 10), rgb));
    });
  };
  run->output->hold(4);
  while (run->output->held() < 4) ASSERT_TRUE(change());
  ASSERT_TRUE(change());
  EXPECT_EQ(buffers(), 5u) << "four held and one to fill";

  run->output->let_go();
  // The frames go on; the buffers left unused go back (one to fill, one the last frame).
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (buffers() > 2 && std::chrono::steady_clock::now() < guard) ASSERT_TRUE(change());
  EXPECT_LE(buffers(), 2u);
  EXPECT_TRUE(change()) << "the stream goes on after letting go";
}

TEST_F(XScreenTest, AWindowThatClosesEndsItsShareWithALogLine) {
  base::log::Capture logs("sim_apple=info");
  auto shown = show(20, 20, kGreen, kGreen);
  ASSERT_TRUE(shown.listed);
  auto filter = Ref<SCContentFilter>::adopt(new SCContentFilter(shown.listed.get()));
  auto run = start(filter.get(), 80, 60);
  ASSERT_TRUE(run->output->wait_for([](const pictures::Argb&) { return true; }));
  shown.window->destroy();
  EXPECT_EQ(run->delegate->wait_stopped(), "The window was closed");
  EXPECT_TRUE(logs.contains(base::log::Level::info, "sim_apple::screen",
                            "screen stream ended: The window was closed"));
  EXPECT_EQ(control::streams_running(), 0);
}

// An error the server sends for a request made before a connection's first shared-memory attach
// (a window that went just before it was read) belongs to that request: the attach still holds,
// and the screen is read through shared memory.
TEST_F(XScreenTest, AnEarlierRequestsErrorLeavesSharedMemoryOn) {
  base::log::Capture logs("sim_apple=info");
  ASSERT_TRUE(connect());
  auto gone = show(20, 20, kGreen, kGreen);
  ASSERT_TRUE(gone.window->ok());
  const auto id = gone.window->id();
  gone.window->destroy();
  // Asked of the window that went, unanswered yet: its error is on its way.
  XSelectInput(reader_->display(), ::Window(id), StructureNotifyMask);
  pictures::Argb picture;
  ASSERT_EQ(reader_->grab_area(CGRectMake(0, 0, 320, 240), picture), xscreen::Grab::kOk);
  EXPECT_FALSE(logs.contains(base::log::Level::info, "sim_apple::screen",
                             "no shared memory with the X server; frames come through the socket"));
}

// An X server nested in the test's Xvfb (Xephyr), whose screen RandR can make larger or smaller
// as a monitor's mode changes (Xvfb keeps one mode).
class Xephyr {
 public:
  ~Xephyr() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The display's name, or empty when it did not start (within 120 s, against a hang).
  std::string start(const std::string& host, const std::string& size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string fd = std::to_string(::dup(fds[1]));
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::setenv("DISPLAY", host.c_str(), 1);
      ::execlp("Xephyr", "Xephyr", "-displayfd", fd.c_str(), "-screen", size.c_str(), "-resizeable",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 120000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
  }

 private:
  pid_t pid_ = -1;
};

// A change of mode keeps a monitor's share going: the monitor's new rectangle is read and scaled
// to the share's size, larger or smaller.
TEST_F(XScreenTest, AMonitorShareFollowsAChangeOfMode) {
  if (!support::have_program("xrandr") || !support::have_program("Xephyr")) {
    GTEST_SKIP() << "xrandr or Xephyr missing (scripts/setup installs them)";
  }
  Xephyr nested;
  const std::string display = nested.start(display_, "320x240");
  ASSERT_FALSE(display.empty()) << "Xephyr did not start";
  ASSERT_TRUE(control::use_x_screen(display));
  TestWindow window(display, 0, 0, 320, 240, {.wm_name = "Halves", .wm_class = "Painter"});
  ASSERT_TRUE(window.ok());
  window.paint(kRed, kBlue);
  auto c = content();
  ASSERT_TRUE(c && !c->displays().empty());
  auto filter = Ref<SCContentFilter>::adopt(new SCContentFilter(c->displays()[0].get(), {}, {}));
  auto run = start(filter.get(), 320, 240);
  ASSERT_TRUE(run->output->wait_for(at(240, 120, kBlue))) << "the right half before the change";
  const std::string xrandr = "env DISPLAY=" + display + " xrandr ";
  struct Step {
    const char* size;
    std::vector<std::tuple<int, int, std::uint32_t>> pixels;
  };
  const Step steps[] = {
      // The window fills the top left quarter of the larger screen, scaled to the share's size.
      {"640x480", {{40, 60, kRed}, {120, 60, kBlue}}},
      // Wider than the share: scaled to 320x200 between black bands, its shapes kept.
      {"640x400", {{40, 80, kRed}, {120, 80, kBlue}, {40, 8, 0x000000}, {40, 232, 0x000000}}},
      {"320x240", {{40, 60, kRed}, {240, 120, kBlue}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.size);
    ASSERT_EQ(support::run_with_limit(xrandr + "-s " + step.size), 0);
    window.paint(kRed, kBlue);  // as a program redraws when the new screen exposes it
    EXPECT_TRUE(run->output->wait_for([&](const pictures::Argb& p) {
      return p.width == 320 &&
             std::all_of(step.pixels.begin(), step.pixels.end(), [&](const auto& px) {
               auto [x, y, rgb] = px;
               return at(x, y, rgb)(p);
             });
    })) << "the new rectangle is not shared";
  }
  window.paint(kYellow, kYellow);
  EXPECT_TRUE(run->output->wait_for(at(160, 120, kYellow))) << "the share does not go on";
  EXPECT_EQ(control::streams_running(), 1);
  run.reset();
  control::use_x_screen(std::nullopt);
}

TEST_F(XScreenTest, TheServerGoingAwayEndsTheShareAndTheSyntheticScreenStandsIn) {
  base::log::Capture logs("sim_apple=info");
  auto run = share_monitor();
  ASSERT_TRUE(run && run->output->frames() > 0);
  xvfb_.reset();  // the server ends
  EXPECT_EQ(run->delegate->wait_stopped(), "The X server went away");
  auto c = content();
  ASSERT_TRUE(c) << "the listing still answers";
  ASSERT_EQ(c->displays().size(), 1u);
  EXPECT_EQ(c->displays()[0]->frame(), control::displays().front().bounds)
      << "the synthetic screen";
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "sim_apple::screen",
                            "the X server went away; the synthetic screen stands in"));
}

}  // namespace
}  // namespace apple
