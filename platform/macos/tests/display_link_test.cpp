/*
 * Drives frame pacing by hand and checks when a window is asked for a frame. start_for_window()
 * looks at the window's visibility, display and layer, then starts, moves or stops its link; the
 * tests call it again after each such change. A tick or a fired update leads to request_frame()
 * once the main queue has been drained, so run_until_idle() comes before the counts are read.
 * CoreVideo links are shared per display through a registry, while a Metal link belongs to one
 * window's slot and brings its own drawable. The last test runs the same path through a real kiln
 * app.
 */
#include "kiln_macos/display_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "apple/control.h"
#include "apple/snapshots.h"
#include "base/async.h"
#include "base/log.h"
#include "kiln/app.h"
#include "kiln/div.h"
#include "kiln/window.h"
#include "kiln_macos/platform.h"
#include "kiln_macos/window.h"

namespace kiln_macos::display_link {
namespace {

using namespace apple;

// A window as frame pacing sees it: a real NSWindow and view of the stand-ins, a Metal layer,
// and a frame callback that counts (and, when asked, draws into the pending drawable).
class FakeWindow final : public FrameHost {
 public:
  // initial_slot() settles the kind of pacing at construction, so a test that changes the OS
  // version must do it before making a window. On 12.0 the slot starts empty; in the Metal tests
  // it already holds frames, though no link yet.
  explicit FakeWindow(NSRect content) : slot(initial_slot()) {
    window = make<NSWindow>();
    window->initWithContentRect_styleMask_backing_defer_screen(content, 15, NSBackingStoreBuffered,
                                                               false, nullptr);
    view = make<NSView>(NSRect{});
    window->setContentView(view.get());
    layer = CAMetalLayer::layer();
    // Twice the content size, as on a 2x screen: 400 x 300 points give the 800 x 600 drawable that
    // the size mismatch test counts on.
    layer->setDrawableSize(CGSizeMake(content.size.width * 2, content.size.height * 2));
    // Presents only when a drawable was handed over. CoreVideo ticks bring none, so there a frame
    // is counted and nothing is presented.
    callback = [this](kiln::RequestFrameOptions) {
      ++frames;
      if (!draws) return;
      if (auto d = take_pending_drawable()) d->present();
    };
  }
  ~FakeWindow() override {
    // The slot goes first, while the window, view and layer it was started with still exist; the
    // members are released after this body.
    dispose(slot);
    window->close();
  }

  NSWindow* native_window() override { return window.get(); }
  NSView* native_view() override { return view.get(); }
  DisplayLinkSlot& display_link_slot() override { return slot; }
  CAMetalLayer* metal_layer() override { return layer.get(); }
  bool fed_by_display_link() override { return fed; }
  // A drawable left over from the link must not be drawn into once the link has stopped feeding
  // the window, so turning this off drops it.
  void set_fed_by_display_link(bool f) override {
    fed = f;
    if (!f) pending.reset();
  }
  void set_pending_drawable(Ref<CAMetalDrawable> d) override { pending = std::move(d); }
  Ref<CAMetalDrawable> take_pending_drawable() override { return std::exchange(pending, nullptr); }
  // The callback is moved out while it runs, so a nested request finds none and returns false
  // instead of recursing. It is put back afterwards, which also means that a callback assigned
  // during the call would be overwritten.
  bool request_frame(kiln::RequestFrameOptions options) override {
    auto cb = std::exchange(callback, nullptr);
    if (!cb) return false;
    cb(options);
    callback = std::move(cb);
    return true;
  }
  std::string log_name() override { return "WindowId(7)"; }

  Ref<NSWindow> window;
  Ref<NSView> view;
  Ref<CAMetalLayer> layer;
  DisplayLinkSlot slot;
  bool fed = false;
  Ref<CAMetalDrawable> pending;
  std::function<void(kiln::RequestFrameOptions)> callback;
  int frames = 0;
  bool draws = true;
};

class Pacing : public ::testing::Test {
 protected:
  Pacing() {
    ::setenv("SIM_APPLE_HEADLESS", "1", 0);
    // The registry outlives a single test, so it is cleared along with the simulated system;
    // otherwise links and subscriber counts would carry over into the next test.
    control::reset_all();
    testing::reset_registry();
  }
  ~Pacing() override {
    // Queued frames run before the registry and the simulated system are reset, so none of them
    // meets state that was already torn down.
    control::run_until_idle();
    testing::reset_registry();
    control::reset_all();
  }

  // A window shown (visible, on the screen under its frame).
  std::shared_ptr<FakeWindow> shown(NSRect content = NSMakeRect(100, 100, 400, 300)) {
    auto w = std::make_shared<FakeWindow>(content);
    w->window->orderFront(nullptr);
    return w;
  }
  // Counts over the links of all displays, so a link left running on a display the window has
  // moved away from shows up too.
  static int running_links() {
    auto links = control::display_links();
    return int(std::count_if(links.begin(), links.end(), [](auto& l) { return l.running; }));
  }

  base::async::clock::PauseGuard paused_;
};

// Without CAMetalDisplayLink every window goes to its display's CVDisplayLink.
class CoreVideoPacing : public Pacing {
 protected:
  // Runs after Pacing's constructor, whose reset_all() therefore cannot undo the version, and
  // before the test body makes its first window.
  CoreVideoPacing() { control::set_os_version({12, 0, 0}); }
};

TEST_F(CoreVideoPacing, WindowsOnOneDisplayShareALinkThatRunsWhileAnyIsSubscribed) {
  auto a = shown(), b = shown();
  ASSERT_TRUE(a->slot.is_none());
  start_for_window(a);
  start_for_window(b);
  EXPECT_EQ(control::display_links_created(), 1);
  EXPECT_EQ(running_links(), 1);
  auto entry = testing::registry_entry(1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->subscribers, 2u);

  // Three refreshes before the main queue turns merge into one frame per window.
  control::tick_display_links();
  control::tick_display_links();
  control::tick_display_links();
  control::run_until_idle();
  EXPECT_EQ(a->frames, 1);
  EXPECT_EQ(b->frames, 1);

  // The link stops with its last subscriber: after a is disposed b still needs it, and after b
  // nobody does.
  dispose(a->slot);
  EXPECT_EQ(running_links(), 1);
  dispose(b->slot);
  EXPECT_EQ(running_links(), 0);
  EXPECT_TRUE(testing::registry_entry(1));  // kept, stopped

  // A disposed window's source is cancelled: a tick reaches nobody.
  control::tick_display_links();
  control::run_until_idle();
  EXPECT_EQ(a->frames + b->frames, 2);

  auto c = shown();
  start_for_window(c);
  EXPECT_EQ(control::display_links_created(), 1);
  ASSERT_EQ(control::display_links().size(), 1u);
  // One start for a and one for c. Window b joined a link that was already running, and c
  // restarted the kept one, so the number created stays at 1.
  EXPECT_EQ(control::display_links()[0].starts, 2);
  control::tick_display_links();
  control::run_until_idle();
  EXPECT_EQ(c->frames, 1);
}

TEST_F(CoreVideoPacing, AnOccludedWindowGetsNothingAndHidingStopsTheLink) {
  auto w = std::make_shared<FakeWindow>(NSMakeRect(100, 100, 400, 300));  // never shown
  start_for_window(w);
  EXPECT_TRUE(w->slot.is_none());
  EXPECT_EQ(control::display_links_created(), 0);

  w->window->orderFront(nullptr);
  start_for_window(w);
  ASSERT_TRUE(w->slot.core_video());
  EXPECT_TRUE(w->slot.core_video()->running);
  // An occlusion state of 0 lacks the visible bit. The change alone is not what is tested: the
  // following start_for_window() sees it and unsubscribes, leaving the slot on CoreVideo with
  // nothing running.
  control::set_occlusion_state(w->window.get(), 0);
  start_for_window(w);
  EXPECT_FALSE(w->slot.core_video()->running);
  EXPECT_EQ(running_links(), 0);
}

TEST_F(CoreVideoPacing, MovingToAnotherDisplayMovesTheSubscription) {
  NSScreen::Spec left = control::default_screen(), right = control::default_screen();
  right.frame = NSMakeRect(1920, 0, 1920, 1080);
  right.visibleFrame = right.frame;
  right.number = 2;
  control::set_screens({left, right});
  auto w = shown();
  start_for_window(w);
  EXPECT_EQ(testing::registry_entry(1)->subscribers, 1u);

  // The second display covers x from 1920 to 3840, so a 400 wide window at 2300 lies wholly on it.
  // The old subscription has to end as the new one begins, or display 1 would keep ticking for a
  // window that left.
  w->window->setFrameOrigin(NSMakePoint(2300, 100));
  start_for_window(w);
  EXPECT_EQ(w->slot.core_video()->running->display, 2u);
  EXPECT_EQ(testing::registry_entry(1)->subscribers, 0u);
  EXPECT_FALSE(testing::registry_entry(1)->running);
  EXPECT_TRUE(testing::registry_entry(2)->running);
  EXPECT_EQ(running_links(), 1);
}

TEST_F(CoreVideoPacing, FailingCoreVideoCallsLeaveTheWindowStoppedWithOneErrorLine) {
  struct Row {
    const char* name;
    control::CVCall call;
    const char* line;
  };
  const Row rows[] = {
      {"create", control::CVCall::create, "could not create display link, code: -6660"},
      {"callback", control::CVCall::set_output_callback,
       "could not set output callback, code: -6660"},
      {"display", control::CVCall::set_current_display,
       "could not assign display to display link, code: -6660"},
      {"start", control::CVCall::start, "could not start display link, code: -6660"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A kept link would be reused without calling create again, and the failure armed for that row
    // would not be met. Each row therefore starts with an empty registry.
    testing::reset_registry();
    auto w = shown();
    // Made anew for each row, so the comparison with exactly one line is not upset by the errors
    // of earlier rows.
    base::log::Capture capture("kiln_macos::window=error");
    control::fail_next(row.call, kCVReturnError);
    start_for_window(w);
    ASSERT_TRUE(w->slot.core_video());
    EXPECT_FALSE(w->slot.core_video()->running);
    EXPECT_EQ(
        capture.lines(),
        (std::vector<base::log::Entry>{{base::log::Level::error, "kiln_macos::window", row.line}}));
    EXPECT_EQ(running_links(), 0);
    // Whether a failed start leaves an entry behind is left open. If there is one, it must have no
    // subscriber and must not count as running, or the retry below could take it for a working
    // link.
    if (auto entry = testing::registry_entry(1)) {
      EXPECT_EQ(entry->subscribers, 0u);
      EXPECT_FALSE(entry->running);
    }
    // The next start works.
    start_for_window(w);
    EXPECT_TRUE(w->slot.core_video()->running);
  }
}

class MetalPacing : public Pacing {};

TEST_F(MetalPacing, UpdatesHandTheDrawableToTheFrameAndAnIdleLinkPausesUntilWoken) {
  auto w = shown();
  auto frames = w->slot.metal();
  ASSERT_TRUE(frames);
  start_for_window(w);
  ASSERT_TRUE(frames->link());
  EXPECT_TRUE(w->fed);
  EXPECT_EQ(control::metal_display_links_active(), 1);

  // The return value is the number of links that delivered an update. It is 1 here and 0 once the
  // link is paused, which is how the tests tell an idle link from one whose frame drew nothing.
  EXPECT_EQ(control::fire_metal_display_links(), 1);
  control::run_until_idle();
  EXPECT_EQ(w->frames, 1);
  EXPECT_EQ(w->layer->presents(), 1);
  EXPECT_FALSE(frames->link()->isPaused());

  // A frame that draws nothing pauses the link.
  w->draws = false;
  control::fire_metal_display_links();
  control::run_until_idle();
  EXPECT_EQ(w->frames, 2);
  EXPECT_TRUE(frames->link()->isPaused());
  EXPECT_EQ(control::fire_metal_display_links(), 0);

  // Waking does two things: it unpauses the link and records the request in frame_requested, so
  // the next update knows that a frame was asked for.
  auto wake = frame_waker(frames);
  ASSERT_TRUE(wake);
  wake();
  EXPECT_FALSE(frames->link()->isPaused());
  EXPECT_TRUE(frames->frame_requested);

  // A frame asked for during the callback keeps the link going although nothing was drawn.
  w->callback = [&](kiln::RequestFrameOptions) {
    ++w->frames;
    schedule_frame(frames);
  };
  control::fire_metal_display_links();
  control::run_until_idle();
  EXPECT_FALSE(frames->link()->isPaused());

  // The waker outlives the frames quietly.
  dispose(w->slot);
  w->slot.v = std::monostate{};
  frames.reset();
  wake();
  EXPECT_EQ(control::metal_display_links_active(), 0);
  EXPECT_FALSE(frame_waker(nullptr));
}

TEST_F(MetalPacing, RepeatedSizeMismatchesAskForAnAppKitDrawThenFallBackToCoreVideo) {
  auto w = shown();
  start_for_window(w);
  auto frames = w->slot.metal();
  control::set_metal_texture_size(CGSizeMake(640, 480));  // the layer wants 800 x 600
  // The queue is drained after every update, so each mismatch is judged on its own before the next
  // one arrives.
  auto fire = [&](int n) {
    for (int i = 0; i < n; ++i) {
      control::fire_metal_display_links();
      control::run_until_idle();
    }
  };
  auto draws_asked = [&] {
    auto sel = control::appkit_selectors(w->view.get());
    return std::count(sel.begin(), sel.end(), "setNeedsDisplay:");
  };
  base::log::Capture capture("kiln_macos::window=debug");

  // Five mismatches in a row are the limit. Four pass without a draw request, the matching update
  // clears the count, four more pass again, and the fifth asks AppKit to draw. A mismatched update
  // brings no frame, so frames stays at 0 until the matching one.
  fire(4);
  EXPECT_EQ(draws_asked(), 0);
  EXPECT_EQ(w->frames, 0);
  // A matching update in between starts the count again.
  control::set_metal_texture_size(std::nullopt);
  fire(1);
  EXPECT_EQ(w->frames, 1);
  control::set_metal_texture_size(CGSizeMake(640, 480));
  fire(4);
  EXPECT_EQ(draws_asked(), 0);
  fire(1);
  EXPECT_EQ(draws_asked(), 1);
  EXPECT_TRUE(capture.contains(base::log::Level::debug, "kiln_macos::window",
                               "window WindowId(7): requesting an AppKit draw after Metal returned "
                               "(640, 480) for (800, 600)"));
  EXPECT_TRUE(w->slot.metal());

  // The request begins a second round of five. When those mismatch as well, the slot changes from
  // Metal to CoreVideo and the window is no longer fed by the Metal link.
  fire(5);
  EXPECT_TRUE(capture.contains(base::log::Level::warn, "kiln_macos::window",
                               "window WindowId(7): Metal still returned (640, 480) for (800, 600) "
                               "after requesting a redraw, using CVDisplayLink"));
  ASSERT_TRUE(w->slot.core_video());
  EXPECT_TRUE(w->slot.core_video()->running);
  EXPECT_FALSE(w->fed);
  EXPECT_EQ(control::metal_display_links_active(), 0);
  // The test still holds the old frames, so this shows that the link itself was released and not
  // merely dropped with the slot.
  EXPECT_FALSE(frames->link());

  // For good: starting again stays on CoreVideo, and its ticks bring frames.
  start_for_window(w);
  EXPECT_TRUE(w->slot.core_video());
  int before = w->frames;
  control::tick_display_links();
  control::run_until_idle();
  EXPECT_EQ(w->frames, before + 1);
}

TEST_F(MetalPacing, HidingInvalidatesTheLinkAndGoneWindowsIgnoreUpdates) {
  auto w = shown();
  start_for_window(w);
  auto frames = w->slot.metal();
  // A reference of its own keeps the link alive after the frames let go of it, so that its
  // invalidation can still be checked.
  Ref<CAMetalDisplayLink> link(frames->link());
  control::set_occlusion_state(w->window.get(), 0);
  start_for_window(w);
  EXPECT_TRUE(link->invalidated());
  EXPECT_FALSE(frames->link());
  EXPECT_FALSE(w->fed);

  // An update for a window whose state is gone does nothing.
  control::set_occlusion_state(w->window.get(), NSWindowOcclusionStateVisible);
  start_for_window(w);
  // The update is fired while the window lives and the queue is drained after it is gone. The weak
  // pointer must expire in between: neither the link nor the waiting update may own the window,
  // and the update has to cope with its absence.
  std::weak_ptr<FrameHost> weak = w;
  control::fire_metal_display_links();
  w.reset();
  EXPECT_TRUE(weak.expired());
  control::run_until_idle();
}

TEST_F(MetalPacing, AWindowWithoutALayerWaits) {
  auto w = shown();
  // With no layer there is nothing to attach a link to. The start leaves the slot on Metal without
  // a link and does not fall back to CoreVideo.
  w->layer.reset();
  start_for_window(w);
  EXPECT_FALSE(w->slot.metal()->link());
  EXPECT_EQ(control::metal_display_links_active(), 0);
}

// End to end: a notify in a kiln view makes the window dirty; the next Metal display-link
// update asks kiln for the frame, which is drawn into the link's drawable and presented.
struct Swatch {
  kiln::Rgba color = kiln::rgb(0x141519);
  kiln::AnyElement render(kiln::Window&, kiln::Context<Swatch>&) {
    return kiln::div().size_full().bg(color);
  }
};

// The presented texture's pixel at (x, y) as 0xRRGGBB.
std::uint32_t shown_rgb(CAMetalLayer* layer, std::size_t x, std::size_t y) {
  auto t = layer->last_presented();
  if (!t) return 0;
  const std::uint8_t* p = t->pixels().data() + y * t->bytesPerRow() + x * 4;
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

TEST_F(Pacing, ANotifyInAKilnViewReachesTheScreenThroughTheDisplayLink) {
  // A folder of its own: window numbers restart in every test program.
  std::filesystem::path dir = std::filesystem::path(KILN_SNAPSHOT_DIR) / "kiln_macos" / "frames";
  std::filesystem::create_directories(dir);
  ::setenv("SIM_APPLE_SNAPSHOTS", dir.c_str(), 1);
  auto platform = platform::MacPlatform::create(true);
  auto app = kiln::App::create(platform);
  kiln::WindowOptions options;
  // At two pixels per point 320 x 200 becomes 640 x 400, so (320, 200) below is the middle of the
  // texture and (639, 399) its last pixel.
  options.window_bounds = kiln::WindowBounds::windowed({{100, 100}, {320, 200}});
  kiln::Entity<Swatch> swatch;
  auto handle = app->open_window<Swatch>(options, [&](kiln::Window&, kiln::App& a) {
    swatch = a.new_entity(Swatch{});
    return swatch;
  });
  ASSERT_TRUE(handle.ok());
  control::run_until_idle();
  kiln::Window* window = app->window(handle->window_id());
  ASSERT_TRUE(window);
  // The cast holds because the app was created on a MacPlatform, whose windows are MacWindows.
  auto& mac = static_cast<MacWindow&>(window->platform_window());
  CAMetalLayer* layer = mac.state()->metal_layer();
  ASSERT_TRUE(layer);
  ASSERT_EQ(control::metal_display_links_active(), 1) << "a visible window has its link";
  control::fire_metal_display_links();
  control::run_until_idle();
  EXPECT_EQ(shown_rgb(layer, 320, 200), 0x141519u);
  // Opening the window may have presented more than once, so the later checks compare with this
  // count and not with a fixed number.
  int presents = layer->presents();

  // Nothing changed: an update draws nothing, and the idle link pauses.
  control::fire_metal_display_links();
  control::run_until_idle();
  EXPECT_EQ(layer->presents(), presents);
  EXPECT_EQ(control::fire_metal_display_links(), 0);

  swatch.update(*app, [](Swatch& s, kiln::Context<Swatch>& cx) {
    s.color = kiln::rgb(0x2266CC);
    cx.notify();
  });
  control::run_until_idle();
  // The notify woke the link; its next update carries the new frame.
  ASSERT_EQ(control::fire_metal_display_links(), 1);
  control::run_until_idle();
  EXPECT_EQ(layer->presents(), presents + 1);
  EXPECT_EQ(shown_rgb(layer, 0, 0), 0x2266CCu);
  EXPECT_EQ(shown_rgb(layer, 639, 399), 0x2266CCu);

  std::string path = snapshots::path_for(dir.string(), mac.native_window());
  auto png = snapshots::read_png(path);
  ::unsetenv("SIM_APPLE_SNAPSHOTS");
  ASSERT_TRUE(png.has_value()) << path;
  // The mask drops the top byte and leaves the colour, read in the middle column ten rows above
  // the bottom edge.
  EXPECT_EQ(png->pixel(png->width / 2, png->height - 10) & 0xFFFFFF, 0x2266CCu);

  // The window closes and its work drains while the app still exists; then the app goes and the
  // queue is drained again, all before the fixture resets the registry.
  window->remove_window();
  control::run_until_idle();
  app.reset();
  control::run_until_idle();
}

}  // namespace
}  // namespace kiln_macos::display_link
