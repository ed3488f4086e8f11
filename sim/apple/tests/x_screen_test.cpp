// The screen-capture framework on a real X display: an Xvfb of the test's own and a tiny X client
// that draws a known picture in a titled window; the listing, thumbnails and streams must show it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "apple/control.h"
#include "apple/pictures.h"
#include "apple/screen_capture_kit.h"
#include "apple/x_screen.h"
#include "base/log.h"
#include "support/xvfb.h"
// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace apple {

// Keeps the stream's last frame as ARGB and counts frames.
class XTestOutput final : public NSObject, public SCStreamOutput {
  APPLE_CLASS(XTestOutput)
 public:
  void stream_didOutputSampleBuffer_ofType(SCStream*, CMSampleBufferRef sample,
                                           SCStreamOutputType) override {
    auto argb = pictures::to_argb(CMSampleBufferGetImageBuffer(sample));
    if (!argb) return;
    std::lock_guard lock(m_);
    last_ = std::move(*argb);
    ++frames_;
    cv_.notify_all();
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

 private:
  std::mutex m_;
  std::condition_variable cv_;
  pictures::Argb last_;
  int frames_ = 0;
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
  };
  TestWindow(const std::string& display, int x, int y, int w, int h, const Props& p)
      : x_(XOpenDisplay(display.c_str())), w_(w), h_(h) {
    if (!x_) return;
    win_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), x, y, unsigned(w), unsigned(h), 0, 0, 0);
    if (p.net_name) {
      XChangeProperty(x_, win_, XInternAtom(x_, "_NET_WM_NAME", False),
                      XInternAtom(x_, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(p.net_name->data()), int(p.net_name->size()));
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

// The two-halves picture as it should arrive at w x h.
pictures::Argb halves(int w, int h, std::uint32_t left, std::uint32_t right) {
  auto p = pictures::Argb::blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint32_t rgb = x < w / 2 ? left : right;
      std::uint8_t* px = &p.pixels[(std::size_t(y) * w + x) * 4];
      px[0] = rgb & 0xFF;
      px[1] = rgb >> 8 & 0xFF;
      px[2] = rgb >> 16 & 0xFF;
      px[3] = 0xFF;
    }
  }
  return p;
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
  SCShareableContent::getShareableContentExcludingDesktopWindows_onScreenWindowsOnly_completionHandler(
      true, true, [&](SCShareableContent* c, const NSError*) { got.set_value(Ref<SCShareableContent>(c)); });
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
  std::unique_ptr<Running> start(SCContentFilter* filter, std::size_t w, std::size_t h) {
    auto r = std::make_unique<Running>();
    auto config = Ref<SCStreamConfiguration>::adopt(new SCStreamConfiguration());
    config->setWidth(w);
    config->setHeight(h);
    config->setMinimumFrameInterval(CMTimeMake(1, 30));
    config->setPixelFormat(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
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
    s.window = std::make_unique<TestWindow>(display_, x, y, 160, 120,
                                            TestWindow::Props{.wm_name = "Picture", .wm_class = "Painter"});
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
    windows.push_back(std::make_unique<TestWindow>(display_, 10 + int(i) * 20, 5 + int(i) * 10,
                                                   150, 100, cases[i].props));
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
      {"window", Ref<SCContentFilter>::adopt(new SCContentFilter(shown.listed.get())), 80, 60,
       {{10, 30, kRed}, {70, 30, kBlue}}},
      {"monitor", Ref<SCContentFilter>::adopt(new SCContentFilter(c->displays()[0].get(), {}, {})),
       160, 120, {{25, 40, kRed}, {90, 40, kBlue}, {5, 5, 0x000000}}},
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
         cover = std::make_unique<TestWindow>(display_, 0, 0, 320, 240,
                                              TestWindow::Props{.wm_name = "Cover", .wm_class = "Cover"});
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
    auto config = Ref<SCStreamConfiguration>::adopt(new SCStreamConfiguration());
    config->setWidth(80);
    config->setHeight(60);
    std::promise<std::optional<pictures::Argb>> got;
    SCScreenshotManager::captureSampleBufferWithFilter_configuration_completionHandler(
        filter.get(), config.get(), [&](CMSampleBufferRef sample, const NSError*) {
          std::optional<pictures::Argb> p;
          if (sample) {
            if (auto argb = pictures::to_argb(CMSampleBufferGetImageBuffer(sample))) p = std::move(*argb);
          }
          got.set_value(std::move(p));
        });
    auto picture = got.get_future().get();
    ASSERT_TRUE(picture) << "no thumbnail";
    EXPECT_TRUE(support::near(picture->rgb_at(10, 30), kRed)) << "the thumbnail shows the screen";
    EXPECT_TRUE(support::near(picture->rgb_at(70, 30), kBlue));
    cover.reset();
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
  TestWindow other(display_, 10, 10, 150, 100, {.net_name = "Call", .wm_class = own_class, .pid = 4343});
  TestWindow ours(display_, 30, 30, 150, 100, {.net_name = "Capsule", .wm_class = own_class, .pid = ::getpid()});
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
  EXPECT_TRUE(run->output->wait_for([&](const pictures::Argb& got) { return psnr(got, swapped) > 30; }))
      << "a change of the covered window reaches the share";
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
// leaves no picture of itself behind: the area it left is read again, from the server's notice
// of the move, though the repaint under it was dropped while it was there.
TEST_F(XScreenTest, AKeptOutWindowThatMovesOrGoesLeavesNoGhost) {
  TestWindow desk(display_, 0, 0, 320, 240, {.wm_name = "Desk", .wm_class = "Painter"});
  ASSERT_TRUE(desk.ok());
  desk.paint(kRed, kBlue);
  TestWindow capsule(display_, 20, 30, 60, 40,
                     {.wm_name = "Capsule", .wm_class = "Ours", .pid = 4242});
  ASSERT_TRUE(capsule.ok());
  capsule.paint(kGreen, kGreen);
  ASSERT_TRUE(connect());
  xscreen::Connection& x = *reader_;
  const CGRect screen = CGRectMake(0, 0, 320, 240);
  const std::vector<std::int32_t> ours = {4242};
  pictures::Argb picture;
  std::vector<pictures::Rect> changed;
  ASSERT_EQ(x.update_area(screen, picture, changed, ours), xscreen::Grab::kOk);
  ASSERT_EQ(x.kept_out().size(), 1u);
  EXPECT_TRUE(support::near(picture.rgb_at(40, 50), kGreen)) << "the capsule is on the screen at first";

  struct Step {
    const char* what;
    std::function<void()> act;
    int x, y;  // the area the capsule left
    std::size_t kept;
  };
  const Step steps[] = {
      {"moved", [&] { capsule.move(200, 150); }, 20, 30, 1},
      {"unmapped", [&] { capsule.unmap(); }, 200, 150, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    ASSERT_EQ(x.update_area(screen, picture, changed, ours), xscreen::Grab::kOk);
    EXPECT_EQ(x.kept_out().size(), step.kept);
    EXPECT_TRUE(cover(changed, step.x, step.y, 60, 40)) << "the area it left was not read again";
    EXPECT_FALSE(support::near(picture.rgb_at(step.x + 30, step.y + 20), kGreen))
        << "the capsule's ghost stays";
  }
  // Nothing of it anywhere now: the picture equals one read whole.
  pictures::Argb fresh;
  ASSERT_EQ(x.grab_area(screen, fresh), xscreen::Grab::kOk);
  EXPECT_TRUE(fresh.pixels == picture.pixels);
}

// A part that cannot be read loses nothing: no change is reported for it, and the next update
// reads the whole picture again, so every buffer made from it is filled whole.
TEST_F(XScreenTest, AFailedPartReadIsFollowedByAWholeRead) {
  TestWindow window(display_, 0, 0, 320, 240, {.wm_name = "Still", .wm_class = "Painter"});
  ASSERT_TRUE(window.ok());
  window.paint(kRed, kRed);
  ASSERT_TRUE(connect());
  xscreen::Connection& x = *reader_;
  const CGRect screen = CGRectMake(0, 0, 320, 240);
  pictures::Argb picture;
  std::vector<pictures::Rect> changed;
  ASSERT_EQ(x.update_area(screen, picture, changed), xscreen::Grab::kOk);
  window.paint_rect(10, 10, 20, 20, kBlue);
  window.paint_rect(200, 150, 30, 30, kGreen);
  x.fail_part_read_for_test(1);
  EXPECT_EQ(x.update_area(screen, picture, changed), xscreen::Grab::kNothing);
  EXPECT_TRUE(changed.empty()) << "a part reported changed though it was not read";
  ASSERT_EQ(x.update_area(screen, picture, changed), xscreen::Grab::kOk);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].x == 0 && changed[0].y == 0 && changed[0].w == 320 && changed[0].h == 240)
      << "the next update is not whole";
  EXPECT_TRUE(support::near(picture.rgb_at(15, 15), kBlue));
  EXPECT_TRUE(support::near(picture.rgb_at(210, 160), kGreen));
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

// A monitor that goes while it is shared (here a smaller mode shrinks the screen from under the
// shared area) ends the share with a log line, as a display unplugged does, instead of sending
// its last picture on for ever.
TEST_F(XScreenTest, AMonitorThatGoesEndsItsShare) {
  if (!support::have_program("xrandr")) GTEST_SKIP() << "xrandr missing (scripts/setup installs it)";
  base::log::Capture logs("sim_apple=info");
  auto run = share_monitor();
  ASSERT_TRUE(run && run->output->frames() > 0);
  const std::string xrandr = "env DISPLAY=" + display_ + " xrandr ";
  ASSERT_EQ(support::run_with_limit(xrandr + "--newmode tiny 0 160 0 0 0 120 0 0 0"), 0);
  ASSERT_EQ(support::run_with_limit(xrandr + "--addmode screen tiny"), 0);
  ASSERT_EQ(support::run_with_limit(xrandr + "--output screen --mode tiny"), 0);
  EXPECT_EQ(run->delegate->wait_stopped(), "The display was disconnected");
  EXPECT_TRUE(logs.contains(base::log::Level::info, "sim_apple::screen",
                            "screen stream ended: The display was disconnected"));
  EXPECT_EQ(control::streams_running(), 0);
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
  EXPECT_EQ(c->displays()[0]->frame(), control::displays().front().bounds) << "the synthetic screen";
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "sim_apple::screen",
                            "the X server went away; the synthetic screen stands in"));
}

}  // namespace
}  // namespace apple
