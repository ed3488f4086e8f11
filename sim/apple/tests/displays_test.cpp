/*
 * Checks the simulated displays and what draws on them: the display table, display links, the
 * layer tree and Metal drawables. Tests script the state through control functions, make the
 * ordinary API calls and compare the results. That state is shared by the whole program, so the
 * fixture resets it after each test. Ticks are mostly fired by hand: a display link's callback has
 * run when the tick call returns, while a Metal link's update is queued and reaches its delegate
 * once the main loop turns. Two tests let real threads tick, with waits of at most 5 s.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "apple/core_graphics.h"
#include "apple/core_video.h"
#include "apple/quartz_core.h"
#include "base/async.h"

namespace apple {
namespace {

class Displays : public ::testing::Test {
 protected:
  // The table, scripted statuses, links and system version outlive a test's own objects, so one
  // left changed would reach the next test. 15.3.0 is the version the other tests run under.
  void TearDown() override {
    control::reset_displays();
    control::reset_core_video();
    control::reset_quartz_core();
    control::set_os_version({15, 3, 0});
  }
};

TEST_F(Displays, ActiveListHonoursCapacityCountQueryAndScriptedFailure) {
  std::vector<control::Display> table;
  // Gives ids 10, 20 and 30, side by side from left to right: the third starts at x = 1920 * 2 =
  // 3840.
  for (CGDirectDisplayID id = 1; id <= 3; ++id) {
    control::Display d;
    d.id = id * 10;
    d.bounds = CGRectMake(1920.0 * (id - 1), 0, 1920, 1080);
    table.push_back(d);
  }
  control::set_displays(table);
  std::uint32_t count = 0;
  // With no room and no array the call reports how many displays there are, 3. With room for two,
  // below, count is the number written, 2, and not the total.
  ASSERT_EQ(CGGetActiveDisplayList(0, nullptr, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 3u);
  CGDirectDisplayID ids[2] = {};
  ASSERT_EQ(CGGetActiveDisplayList(2, ids, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 10u);
  EXPECT_EQ(ids[1], 20u);
  EXPECT_EQ(CGMainDisplayID(), 10u);
  EXPECT_EQ(CGDisplayBounds(30), CGRectMake(3840, 0, 1920, 1080));
  // An id outside the table gives an empty rectangle and no error, so callers have to look at the
  // result.
  EXPECT_EQ(CGDisplayBounds(99), CGRectZero);

  CGDirectDisplayID room[32] = {};
  control::set_display_list_error(kCGErrorCannotComplete);
  EXPECT_EQ(CGGetActiveDisplayList(32, room, &count), kCGErrorCannotComplete);
  // The scripted error is taken back by hand here, unlike fail_next further down, which is used up
  // by one call.
  control::set_display_list_error(kCGErrorSuccess);
  EXPECT_EQ(CGGetActiveDisplayList(32, room, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 3u);
}

TEST_F(Displays, UuidAndModeFollowTheTableAndCanBeMissing) {
  control::Display a;
  a.id = 1;
  a.refresh_rate = 120;
  control::Display b;
  b.id = 2;
  // A display can be in the table and still have no UUID; the caller gets null for it just as for
  // id 3, which is not in the table.
  b.uuid.reset();
  b.refresh_rate = 0;  // some external displays report none
  control::set_displays({a, b});

  CFUUIDRef uuid = CGDisplayCreateUUIDFromDisplayID(1);
  ASSERT_NE(uuid, nullptr);
  EXPECT_EQ(CFUUIDGetUUIDBytes(uuid), *a.uuid);
  // Create and Copy calls hand over a reference, which the caller has to release.
  CFRelease(uuid);
  EXPECT_EQ(CGDisplayCreateUUIDFromDisplayID(2), nullptr);
  EXPECT_EQ(CGDisplayCreateUUIDFromDisplayID(3), nullptr);

  CGDisplayModeRef mode = CGDisplayCopyDisplayMode(1);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(CGDisplayModeGetRefreshRate(mode), 120);
  // Width is in points and pixel width in pixels: 3840 / 1920 is a scale of 2.
  EXPECT_EQ(CGDisplayModeGetWidth(mode), 1920u);
  EXPECT_EQ(CGDisplayModeGetPixelWidth(mode), 3840u);
  CGDisplayModeRelease(mode);
  mode = CGDisplayCopyDisplayMode(2);
  // A rate of 0 comes from a mode that exists, so it must be told apart from the null mode of an
  // unknown display; dividing by it for a frame time would go wrong.
  EXPECT_EQ(CGDisplayModeGetRefreshRate(mode), 0);
  CGDisplayModeRelease(mode);
  EXPECT_EQ(CGDisplayCopyDisplayMode(3), nullptr);
}

struct Ticks {
  std::vector<std::uintptr_t> contexts;
};

// Adds one entry per call to the Ticks behind ctx, so the list's size is the number of ticks. The
// output time is that of a frame still to be shown and has to lie after now.
CVReturn on_output(CVDisplayLinkRef, const CVTimeStamp* now, const CVTimeStamp* out, CVOptionFlags,
                   CVOptionFlags*, void* ctx) {
  EXPECT_GT(out->videoTime, now->videoTime);
  static_cast<Ticks*>(ctx)->contexts.push_back(reinterpret_cast<std::uintptr_t>(ctx));
  return kCVReturnSuccess;
}

TEST_F(Displays, DisplayLinkTicksOnlyWhileRunningAndReportsItsStatuses) {
  Ticks ticks;
  CVDisplayLinkRef link = nullptr;
  ASSERT_EQ(CVDisplayLinkCreateWithActiveCGDisplays(&link), kCVReturnSuccess);
  // A link needs its callback before it can start; this refusal leaves it stopped, so the start
  // below still succeeds.
  EXPECT_EQ(CVDisplayLinkStart(link), kCVReturnDisplayLinkCallbacksNotSet);
  ASSERT_EQ(CVDisplayLinkSetOutputCallback(link, on_output, &ticks), kCVReturnSuccess);
  EXPECT_EQ(CVDisplayLinkSetCurrentCGDisplay(link, 77), kCVReturnInvalidDisplay);
  ASSERT_EQ(CVDisplayLinkSetCurrentCGDisplay(link, 1), kCVReturnSuccess);
  EXPECT_EQ(CVDisplayLinkGetCurrentCGDisplay(link), 1u);

  EXPECT_EQ(control::tick_display_links(), 0);
  ASSERT_EQ(CVDisplayLinkStart(link), kCVReturnSuccess);
  EXPECT_EQ(CVDisplayLinkStart(link), kCVReturnDisplayLinkAlreadyRunning);
  // The argument picks the display: the link is on display 1, so a tick of display 2 calls nobody.
  // The result is the number of links called.
  EXPECT_EQ(control::tick_display_links(1), 1);
  EXPECT_EQ(control::tick_display_links(2), 0);
  EXPECT_EQ(ticks.contexts.size(), 1u);
  ASSERT_EQ(CVDisplayLinkStop(link), kCVReturnSuccess);
  EXPECT_EQ(CVDisplayLinkStop(link), kCVReturnDisplayLinkNotRunning);
  EXPECT_EQ(control::tick_display_links(), 0);
  auto infos = control::display_links();
  ASSERT_EQ(infos.size(), 1u);
  // Only calls that took effect are counted: one of the three starts and one of the two stops.
  EXPECT_EQ(infos[0].starts, 1);
  EXPECT_EQ(infos[0].stops, 1);
  CVDisplayLinkRelease(link);
  EXPECT_TRUE(control::display_links().empty());
}

TEST_F(Displays, ScriptedStatusesFailOneCallEach) {
  struct Row {
    const char* name;
    control::CVCall call;
  };
  for (Row row : {Row{"create", control::CVCall::create},
                  Row{"callback", control::CVCall::set_output_callback},
                  Row{"display", control::CVCall::set_current_display},
                  Row{"start", control::CVCall::start}}) {
    SCOPED_TRACE(row.name);
    Ticks ticks;
    // Scripted before the link is made, so that the create row can fail too; the status waits for
    // its own call and leaves the others alone.
    control::fail_next(row.call, kCVReturnError);
    CVDisplayLinkRef link = nullptr;
    std::vector<CVReturn> got;
    got.push_back(CVDisplayLinkCreateWithActiveCGDisplays(&link));
    if (got.back() != kCVReturnSuccess) {
      // A failed create leaves no link to go on with. The script is used up by then, so the second
      // try must succeed; its status stays out of the list.
      ASSERT_EQ(CVDisplayLinkCreateWithActiveCGDisplays(&link), kCVReturnSuccess);
    }
    got.push_back(CVDisplayLinkSetOutputCallback(link, on_output, &ticks));
    got.push_back(CVDisplayLinkSetCurrentCGDisplay(link, 1));
    got.push_back(CVDisplayLinkStart(link));
    // In the start row the list is three successes and then the error; in the create row the error
    // comes first. Two errors would mean that the script was not cleared after its call.
    EXPECT_EQ(std::count(got.begin(), got.end(), kCVReturnError), 1);
    CVDisplayLinkRelease(link);
  }
}

TEST_F(Displays, RealTicksReachTheCallbackFromTheirOwnThread) {
  control::set_real_display_ticks(true);
  // Atomic because the link's own thread adds to it while the test reads it.
  std::atomic<int> n{0};
  CVDisplayLinkRef link = nullptr;
  ASSERT_EQ(CVDisplayLinkCreateWithActiveCGDisplays(&link), kCVReturnSuccess);
  CVDisplayLinkSetOutputCallback(
      link,
      [](CVDisplayLinkRef, const CVTimeStamp*, const CVTimeStamp*, CVOptionFlags, CVOptionFlags*,
         void* ctx) -> CVReturn {
        static_cast<std::atomic<int>*>(ctx)->fetch_add(1);
        return kCVReturnSuccess;
      },
      &n);
  ASSERT_EQ(CVDisplayLinkStart(link), kCVReturnSuccess);
  // A real wait, bounded: the 60 Hz thread is the thing under test.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // At 60 Hz three ticks take about 50 ms; the 5 s are there for a slow machine.
  while (n.load() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(n.load(), 3) << "the display link thread never ticked three times in 5 s";
  ASSERT_EQ(CVDisplayLinkStop(link), kCVReturnSuccess);
  // Read after the stop: a callback that still came later would change the number. The stop also
  // has to come before n, a local the callback points to, goes away.
  int after = n.load();
  EXPECT_EQ(control::tick_display_links(), 0);
  EXPECT_EQ(n.load(), after);
  CVDisplayLinkRelease(link);
}

TEST_F(Displays, LayerTreeKeepsOrderParentsAndFilters) {
  auto root = CALayer::layer();
  auto a = CALayer::layer();
  auto b = CALayer::layer();
  root->addSublayer(a.get());
  // Index 0 puts b ahead of a, so the order is b, a although a was added first.
  root->insertSublayer_atIndex(b.get(), 0);
  ASSERT_EQ(root->sublayers().size(), 2u);
  EXPECT_EQ(root->sublayers()[0], b);
  EXPECT_EQ(b->superlayer(), root.get());
  // Moving a layer takes it out of its old parent.
  a->addSublayer(b.get());
  EXPECT_EQ(root->sublayers().size(), 1u);
  EXPECT_EQ(b->superlayer(), a.get());
  b->removeFromSuperlayer();
  EXPECT_TRUE(a->sublayers().empty());
  // Only the local reference is left: the tree gave up its own when the layer was removed.
  EXPECT_EQ(b->retainCount(), 1u);

  EXPECT_FALSE(a->filters());
  a->setFilters(std::vector<Ref<NSObject>>{make<CAFilter>("colorSaturate"),
                                           make<CAFilter>("gaussianBlur")});
  EXPECT_EQ((*a->filters())[1]->description(), "gaussianBlur");
  EXPECT_EQ(make<CAMetalLayer>()->className(), "CAMetalLayer");
  EXPECT_EQ(make<CAChameleonLayer>()->className(), "CAChameleonLayer");
  EXPECT_TRUE(make<CAMetalLayer>()->isKindOfClass(CALayer::class_object()));
}

TEST_F(Displays, DrawablesArePresentedAtOnceOrWithTheTransaction) {
  auto layer = CAMetalLayer::layer();
  EXPECT_FALSE(layer->nextDrawable());  // no size yet
  layer->setDrawableSize(CGSizeMake(201, 100));
  auto d = layer->nextDrawable();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->texture()->width(), 201u);
  // 201 pixels of 4 bytes make 804, so rows have no padding, even at an odd width.
  EXPECT_EQ(d->texture()->bytesPerRow(), 804u);
  d->texture()->contents()[0] = 0xAB;
  int observed = 0;
  layer->set_present_observer([&](CAMetalLayer*) { ++observed; });
  d->present();
  EXPECT_EQ(layer->presents(), 1);
  // The byte written into the drawable's texture shows up in the layer's last presented frame.
  EXPECT_EQ(layer->last_presented()->pixels()[0], 0xAB);

  layer->setPresentsWithTransaction(true);
  CATransaction::begin();
  layer->nextDrawable()->present();
  // With the transaction flag set, present() only marks the drawable; the count and the observer
  // move at the commit.
  EXPECT_EQ(layer->presents(), 1);
  CATransaction::commit();
  EXPECT_EQ(layer->presents(), 2);
  EXPECT_EQ(observed, 2);
  EXPECT_EQ(control::open_transactions(), 0);
}

// The layer keeps maximumDrawableCount textures and hands one out again only once nobody else
// holds it: not a drawable in flight, not the last presented frame, not a presenter's copy.
TEST_F(Displays, DrawablesComeFromAPoolOfTexturesNobodyElseHolds) {
  auto layer = CAMetalLayer::layer();
  layer->setDrawableSize(CGSizeMake(64, 48));
  std::set<MTLTexture*> seen;
  for (int frame = 0; frame < 20; ++frame) {
    auto d = layer->nextDrawable();
    ASSERT_TRUE(d);
    EXPECT_NE(d->texture(), layer->last_presented().get()) << "the shown frame is drawn over";
    seen.insert(d->texture());
    d->present();
  }
  // The pool may get by with fewer textures than its limit. The next check asks that every texture
  // made was also handed out.
  EXPECT_LE(layer->textures_made(), int(layer->maximumDrawableCount()));
  EXPECT_EQ(seen.size(), size_t(layer->textures_made()));

  // Drawables held at once each get their own texture; one held outside keeps its pixels.
  auto a = layer->nextDrawable(), b = layer->nextDrawable(), c = layer->nextDrawable();
  std::set<MTLTexture*> distinct{a->texture(), b->texture(), c->texture(),
                                 layer->last_presented().get()};
  // Three drawables in flight and the frame last shown: none of the four may share a texture.
  EXPECT_EQ(distinct.size(), 4u);
  // Once its drawable is reset, this reference alone keeps the texture out of the pool. The six
  // frames that follow would draw over the 0x5A mark if the layer looked only at its own
  // drawables.
  Ref<MTLTexture> kept(a->texture());
  kept->contents()[0] = 0x5A;
  a.reset(), b.reset(), c.reset();
  for (int frame = 0; frame < 6; ++frame) {
    auto d = layer->nextDrawable();
    EXPECT_NE(d->texture(), kept.get());
    d->present();
  }
  EXPECT_EQ(kept->pixels()[0], 0x5A);

  // A new size: textures of the old one are not handed out.
  layer->setDrawableSize(CGSizeMake(32, 24));
  auto small = layer->nextDrawable();
  EXPECT_EQ(small->texture()->width(), 32u);
  EXPECT_EQ(small->texture()->height(), 24u);
}

// Notes the drawable's size for each update, or a zero size if the update has none. It needs no
// lock, since updates are delivered on the main thread.
class Recorder : public CAMetalDisplayLinkDelegate {
 public:
  void metalDisplayLink_needsUpdate(CAMetalDisplayLink*, CAMetalDisplayLinkUpdate* u) override {
    sizes.push_back(u->drawable() ? CGSizeMake(u->drawable()->texture()->width(),
                                               u->drawable()->texture()->height())
                                  : CGSize{});
  }
  std::vector<CGSize> sizes;
};

TEST_F(Displays, MetalDisplayLinkUpdatesOnlyWhileInARunLoopAndNotPaused) {
  base::async::clock::PauseGuard paused;
  auto layer = CAMetalLayer::layer();
  layer->setDrawableSize(CGSizeMake(200, 100));
  Recorder rec;
  auto link = CAMetalDisplayLink::initWithMetalLayer(layer.get());
  link->setDelegate(&rec);
  EXPECT_EQ(control::fire_metal_display_links(), 0);
  link->addToRunLoop_forMode(NSRunLoop::mainRunLoop(), NSRunLoopCommonModes);
  EXPECT_EQ(control::fire_metal_display_links(), 1);
  // Changed after the first update was queued but before it is delivered. The first still reports
  // 200x100 below, so the size is settled when the link fires and not when the delegate runs.
  control::set_metal_texture_size(CGSizeMake(400, 200));
  EXPECT_EQ(control::fire_metal_display_links(), 1);
  EXPECT_TRUE(rec.sizes.empty());  // updates arrive through the main run loop
  control::run_until_idle();
  EXPECT_EQ(rec.sizes, (std::vector<CGSize>{{200, 100}, {400, 200}}));

  link->setPaused(true);
  EXPECT_EQ(control::fire_metal_display_links(), 0);
  link->setPaused(false);
  control::fire_metal_display_links();
  // An update has just been queued for the delegate; the count stays at 2 because invalidating
  // drops it.
  link->invalidate();  // a queued update is dropped
  control::run_until_idle();
  EXPECT_EQ(rec.sizes.size(), 2u);
  EXPECT_EQ(control::metal_display_links_active(), 0);
}

TEST_F(Displays, RealMetalTicksUpdateThroughTheRunningMainLoop) {
  auto layer = CAMetalLayer::layer();
  layer->setDrawableSize(CGSizeMake(8, 8));
  struct StopAfterThree : CAMetalDisplayLinkDelegate {
    int n = 0;
    void metalDisplayLink_needsUpdate(CAMetalDisplayLink*, CAMetalDisplayLinkUpdate*) override {
      // Equality, so that the loop is stopped once, at the third update, and not again by those
      // that follow.
      if (++n == 3) CFRunLoopStop(CFRunLoopGetMain());
    }
  } delegate;
  auto link = CAMetalDisplayLink::initWithMetalLayer(layer.get());
  link->setDelegate(&delegate);
  link->addToRunLoop_forMode(NSRunLoop::mainRunLoop(), NSRunLoopCommonModes);
  control::set_real_metal_ticks(true);
  // A real wait, bounded: the ticking thread is the thing under test.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) CFRunLoopStop(CFRunLoopGetMain());
  });
  CFRunLoopRun();
  done = true;
  watchdog.join();
  EXPECT_GE(delegate.n, 3) << "the main loop never got three Metal updates in 5 s";
  // A paused link (an idle window) lets the ticks sleep; unpaused, they come again.
  EXPECT_FALSE(control::real_metal_ticks_asleep());
  link->setPaused(true);
  // Turns the main loop between looks, as updates reach the delegate only through it, and gives up
  // after 500 rounds of at least 10 ms, about 5 s.
  auto until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      control::run_until_idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  EXPECT_TRUE(until([] { return control::real_metal_ticks_asleep(); }))
      << "the ticks go on with every link paused";
  // Read once the ticks are asleep, so a higher number later can only come from the link being
  // unpaused.
  const int before = delegate.n;
  link->setPaused(false);
  EXPECT_TRUE(until([&] { return delegate.n > before; })) << "an unpaused link gets no update";
  // The ticks are turned off first, then the link is invalidated and the loop emptied, so that no
  // update is left for the delegate, a local of this test.
  control::set_real_metal_ticks(false);
  link->invalidate();
  control::run_until_idle();
}

TEST_F(Displays, MetalDisplayLinkClassExistsFromMacOS14) {
  control::set_os_version({12, 0, 0});
  // The class lookup gives null on a system older than 14, which is how a program can tell at run
  // time that it must do without this link.
  EXPECT_EQ(objc_getClass("CAMetalDisplayLink"), nullptr);
  control::set_os_version({14, 0, 0});
  EXPECT_EQ(objc_getClass("CAMetalDisplayLink"), CAMetalDisplayLink::class_object());
}

}  // namespace
}  // namespace apple
