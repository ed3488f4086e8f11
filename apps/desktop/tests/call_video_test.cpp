// Video feeds: the range tables, the plane layout of converted pictures, the uncopied path,
// pools and failures, the re-render limit of the own screen preview, quality tiers and the end
// of a slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <chrono>
#include <memory>
#include <vector>

#include "apple/pixel_buffer.h"
#include "base/log.h"
#include "call_fixture.h"
#include "fenla_desktop/call/video_slot.h"
#include "fenla_rtc/video_frame.h"
#include "kiln/render_cairo.h"
#include "kiln/test/test_app.h"
#include "kiln/test/video_surface_peer.h"
#include "kiln/video_surface.h"
#include "livekit/track.h"
#include "livekit/types.h"

namespace fenla_desktop::testing {
namespace {

using video_mac::VideoSink;
using video_mac::VideoSlot;

// An entity for a slot to notify. Tests observe it and count the notifications in their own
// locals.
struct Owner {
  int renders = 0;
};

// A sink whose signals nobody reads (the channel holds one).
std::shared_ptr<VideoSink> bare_sink(const char* name = "test", bool limited = false) {
  // The channel has room for one waiting signal and nothing here takes it out, so a sink made this
  // way must get through many frames with its channel full.
  auto [tx, rx] = base::async::mpsc::bounded<base::async::Unit>(1);
  // Keeps the receiving ends until the program exits. If `rx` died with this call, the sink would
  // hold a sender whose other end is gone.
  static std::vector<base::async::mpsc::Receiver<base::async::Unit>> keep;
  keep.push_back(std::move(rx));
  return std::make_shared<VideoSink>(name, limited, std::move(tx));
}

// Wraps `pixels` as the native buffer of a frame. The extra retain is the frame's own reference,
// so the caller still holds the one it created and must release it itself.
livekit::VideoFrame native(apple::CVPixelBufferRef pixels) {
  livekit::VideoFrame f;
  f.native = fenla_rtc::new_native_buffer_from_platform_image_buffer(
      apple::CVPixelBufferRetain(pixels));
  return f;
}

// Reads one byte of plane 0. Rows are found by the plane's bytes per row, which may be larger than
// the picture's width. The caller must hold the base address lock, since the address is only valid
// while locked.
uint8_t luma_at(apple::CVPixelBufferRef b, size_t x, size_t y) {
  return static_cast<uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(b, 0))
      [y * apple::CVPixelBufferGetBytesPerRowOfPlane(b, 0) + x];
}
// Reads one byte of plane 1, where U and V alternate: pair p has its U at byte 2 * p and its V at
// 2 * p + 1. `byte` therefore counts bytes, not pairs, and the lock is needed as for luma.
uint8_t chroma_at(apple::CVPixelBufferRef b, size_t byte, size_t row) {
  return static_cast<uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(b, 1))
      [row * apple::CVPixelBufferGetBytesPerRowOfPlane(b, 1) + byte];
}

// Luma 16 to 235 is stretched over 0 to 255 and clamped outside: 126 gives (126 - 16) * 255 / 219
// = 128.1, so 128. Chroma is centred on 128, which stays put; 16 lands on 1 rather than 0, and 127
// and 128 both give 128.
TEST(VideoTables, MapVideoRangeToFullRange) {
  struct Row {
    const char* name;
    bool luma;
    uint8_t in, out;
  } rows[] = {
      {"black luma", true, 16, 0},      {"below black", true, 3, 0},
      {"one step up", true, 17, 1},     {"mid grey", true, 126, 128},
      {"white luma", true, 235, 255},   {"above white", true, 250, 255},
      {"low chroma", false, 16, 1},     {"chroma cut toward middle", false, 17, 3},
      {"just below middle", false, 127, 128}, {"middle", false, 128, 128},
      {"high chroma", false, 240, 255}, {"above high", false, 255, 255},
  };
  const auto& t = video_mac::range_tables();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.luma ? t.luma[row.in] : t.chroma[row.in], row.out);
  }
}

// Every value maps as the tables say, in rows of any width and with padded strides, and no
// byte past a row's width is written.
TEST(VideoTables, PlanarCopyMatchesTablesForEveryValueAndKeepsPadding) {
  struct Row {
    const char* name;
    // The pads are extra bytes at the end of each row, so stride and width differ. A copy that
    // steps by width instead of stride shifts the rows after the first and fails here.
    uint32_t w, h, src_pad, dst_pad;
  } rows[] = {
      {"every value across wide rows", 256, 4, 0, 0},
      {"odd width, padded strides", 45, 5, 19, 13},
      {"even width, padded output", 32, 2, 0, 7},
      {"narrow, padded", 15, 3, 1, 1},
  };
  const auto& t = video_mac::range_tables();
  // Fills the output before the copy, so that a byte written past a row's end shows up as a
  // changed value.
  constexpr uint8_t kPad = 0xA5;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Chroma has half the size in both directions, rounded up: 45 x 5 luma samples come with 23 x
    // 3 in each chroma plane.
    const uint32_t cw = (row.w + 1) / 2, ch = (row.h + 1) / 2;
    const size_t sy = row.w + row.src_pad, sc = cw + row.src_pad;
    std::vector<uint8_t> y(sy * row.h), u(sc * ch), v(sc * ch);
    // Each byte value appears in luma and in both chroma planes.
    for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i * 7);
    // The factors 7, 3 and 5 are odd, so each sequence runs through all 256 byte values before it
    // repeats. The 256 x 4 row is the one that gets that far in chroma, with 128 * 2 = 256 samples
    // a plane.
    for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(i * 3 + 1);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(255 - i * 5);
    // An output chroma row holds a U and a V byte for each pair, so at odd widths it is longer
    // than the luma row: width 45 needs 46 bytes, and with a pad of 13 the stride is 59.
    const size_t dy = row.w + row.dst_pad, dc = 2 * cw + row.dst_pad;
    std::vector<uint8_t> luma(dy * row.h, kPad), chroma(dc * ch, kPad);
    video_mac::i420_to_full_range_biplanar({y.data(), sy, u.data(), sc, v.data(), sc}, row.w,
                                           row.h, luma.data(), dy, chroma.data(), dc);
    // Walks the whole stride and not just the width, so the padding is checked along with the
    // samples.
    for (uint32_t r = 0; r < row.h; ++r)
      for (uint32_t x = 0; x < dy; ++x) {
        const uint8_t want = x < row.w ? t.luma[y[r * sy + x]] : kPad;
        ASSERT_EQ(luma[r * dy + x], want) << "luma " << x << "," << r;
      }
    for (uint32_t r = 0; r < ch; ++r)
      for (uint32_t x = 0; x < dc; ++x) {
        // Even bytes come from U and odd ones from V, both at sample x / 2. Past 2 * cw the
        // padding case is chosen first, so the source planes are not read beyond their samples.
        const size_t p = x / 2;
        const uint8_t want =
            x >= 2 * cw ? kPad : t.chroma[(x % 2 == 0 ? u : v)[r * sc + p]];
        ASSERT_EQ(chroma[r * dc + x], want) << "chroma " << x << "," << r;
      }
  }
}

// The pixel buffer controls are global to the process: failure switches and counts outlive a test.
// Resetting on both sides keeps a test that stops at a failed ASSERT from spoiling the next one.
class VideoSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { apple::control::reset_pixel_buffers(); }
  void TearDown() override { apple::control::reset_pixel_buffers(); }
};

TEST_F(VideoSinkTest, OddSizesRoundChromaUpAndKeepEachRowAtItsStride) {
  struct Row {
    const char* name;
    // Each size has at least one odd side, where rounding down would lose the last chroma column
    // or row: 3 x 3 needs 2 x 2 chroma samples, 1 x 2 needs one, and 4 x 1 needs two in a single
    // row.
    uint32_t w, h;
  } rows[] = {{"3 x 3", 3, 3}, {"1 x 2", 1, 2}, {"4 x 1", 4, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sink = bare_sink();
    // Distinct samples: luma 16 + index, U 16 + 2 * index, V 240 - index.
    auto b = std::make_shared<livekit::I420Buffer>();
    b->width = row.w;
    b->height = row.h;
    for (uint32_t i = 0; i < row.w * row.h; ++i) b->y.push_back(uint8_t(16 + i));
    // For 3 x 3 this is 4, giving U 16, 36, 56, 76 and V 240, 220, 200, 180. The values stay
    // inside the video range and differ within a plane, so a misplaced sample is noticed.
    const uint32_t cn = b->chroma_width() * b->chroma_height();
    for (uint32_t i = 0; i < cn; ++i) {
      b->u.push_back(uint8_t(16 + 20 * i));
      b->v.push_back(uint8_t(240 - 20 * i));
    }
    livekit::VideoFrame f;
    f.buffer = b;
    sink->on_frame(f);
    video_mac::HeldFrame out(video_mac::latest_frame(*sink));
    ASSERT_TRUE(out);
    EXPECT_EQ(apple::CVPixelBufferGetPixelFormatType(out.buffer),
              apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    const auto& t = video_mac::range_tables();
    // The plane addresses may be read only between lock and unlock, and the unlock has to pass the
    // same flags as the lock.
    ASSERT_EQ(apple::CVPixelBufferLockBaseAddress(out.buffer, apple::kCVPixelBufferLock_ReadOnly),
              apple::kCVReturnSuccess);
    for (uint32_t y = 0; y < row.h; ++y)
      for (uint32_t x = 0; x < row.w; ++x)
        EXPECT_EQ(luma_at(out.buffer, x, y), t.luma[b->y[y * row.w + x]]) << x << "," << y;
    for (uint32_t r = 0; r < b->chroma_height(); ++r)
      for (uint32_t p = 0; p < b->chroma_width(); ++p) {
        // The source planes are packed without padding, so the index uses the chroma width, while
        // the output is addressed through its own stride.
        const size_t i = r * b->chroma_width() + p;
        EXPECT_EQ(chroma_at(out.buffer, 2 * p, r), t.chroma[b->u[i]]) << "U " << p << "," << r;
        EXPECT_EQ(chroma_at(out.buffer, 2 * p + 1, r), t.chroma[b->v[i]]) << "V " << p << "," << r;
      }
    apple::CVPixelBufferUnlockBaseAddress(out.buffer, apple::kCVPixelBufferLock_ReadOnly);
  }
}

TEST_F(VideoSinkTest, FullRangeBufferIsKeptUncopiedAndOtherFormatsAreConverted) {
  base::log::Capture logs("fenla_desktop::video=debug");
  apple::CVPixelBufferRef pixels = nullptr;
  ASSERT_EQ(apple::CVPixelBufferCreate(nullptr, 64, 36,
                                       apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                       nullptr, &pixels),
            apple::kCVReturnSuccess);
  auto sink = bare_sink("u2/camera");
  {
    auto f = native(pixels);
    // Counted while `f` already holds its reference, so the one added by `on_frame` can only be
    // the sink's.
    const auto before = apple::control::pixel_buffer_retain_count(pixels);
    sink->on_frame(f);
    EXPECT_EQ(apple::control::pixel_buffer_retain_count(pixels), before + 1) << "the sink keeps it";
  }
  video_mac::HeldFrame held(video_mac::latest_frame(*sink));
  // The same address means the same picture: nothing was copied. `f` is gone by now, so the sink
  // cannot be leaning on the frame's reference.
  EXPECT_EQ(held.buffer, pixels);
  EXPECT_TRUE(logs.contains(base::log::Level::info, "fenla_desktop::video",
                            "first frame (zero-copy) track=u2/camera width=64 height=36"));

  apple::CVPixelBufferRef video_range = nullptr;
  ASSERT_EQ(apple::CVPixelBufferCreate(nullptr, 64, 36,
                                       apple::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                       nullptr, &video_range),
            apple::kCVReturnSuccess);
  // This buffer has the same plane layout but video range values, so showing it uncopied would
  // give washed out blacks and whites. It has to go through the conversion.
  sink->on_frame(native(video_range));
  video_mac::HeldFrame converted(video_mac::latest_frame(*sink));
  ASSERT_TRUE(converted);
  EXPECT_NE(converted.buffer, video_range);
  EXPECT_EQ(apple::CVPixelBufferGetPixelFormatType(converted.buffer),
            apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  // Released only after the comparison above. While the test holds it, its address cannot be given
  // to a new buffer and confuse the check.
  apple::CVPixelBufferRelease(video_range);
  apple::CVPixelBufferRelease(pixels);
}

TEST_F(VideoSinkTest, NewSizeMakesNewPoolAndLogsEachSizeButOneFirstFrame) {
  base::log::Capture logs("fenla_desktop::video=debug");
  auto sink = bare_sink("u2/screen");
  // Two frames of one size and then a smaller one: the size is logged when it changes, so twice,
  // while the first frame is logged once for the sink's whole life.
  sink->on_frame(solid_frame(1280, 720, 100, 128, 128));
  sink->on_frame(solid_frame(1280, 720, 110, 128, 128));
  sink->on_frame(solid_frame(640, 360, 120, 128, 128));
  video_mac::HeldFrame out(video_mac::latest_frame(*sink));
  ASSERT_TRUE(out);
  // The picture must have the new frame's size. A buffer from the first pool would still be 1280 x
  // 720.
  EXPECT_EQ(apple::CVPixelBufferGetWidth(out.buffer), 640u);
  EXPECT_EQ(apple::CVPixelBufferGetHeight(out.buffer), 360u);
  EXPECT_EQ(sink->size(), (std::pair<uint32_t, uint32_t>{640, 360}));
  int sizes = 0, firsts = 0;
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("video size")) ++sizes;
    if (line.message.starts_with("first frame")) ++firsts;
  }
  EXPECT_EQ(sizes, 2);
  EXPECT_EQ(firsts, 1);
  EXPECT_TRUE(logs.contains(base::log::Level::info, "fenla_desktop::video",
                            "first frame (converted on CPU) track=u2/screen width=1280 height=720"));
  EXPECT_EQ(sink->frames(), 3u);
}

TEST_F(VideoSinkTest, UnconvertibleFrameKeepsTheLastPicture) {
  struct Row {
    const char* name;
    void (*fail)();
    // The pool case needs a size other than the first frame's 64 x 36, because only a new size
    // makes the sink ask for a new pool. The next two fail in the existing pool or its buffers and
    // so keep the size.
    uint32_t w, h;
  } rows[] = {
      {"no pool for a new size", [] { apple::control::fail_next_pool(-6662); }, 32, 18},
      {"pool gives no buffer", [] { apple::control::exhaust_pools(true); }, 64, 36},
      {"buffer cannot be locked", [] { apple::control::fail_locks(true); }, 64, 36},
      {"empty frame", [] {}, 0, 36},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each case begins without the failure of the one before it, so the first frame converts.
    apple::control::reset_pixel_buffers();
    auto sink = bare_sink();
    sink->on_frame(solid_frame(64, 36, 126, 128, 128));
    video_mac::HeldFrame first(video_mac::latest_frame(*sink));
    ASSERT_TRUE(first);
    // Keep the pool from recycling the first buffer into the failed frame.
    row.fail();
    // Luma 235 would convert to 255, while the first frame's 126 converts to 128. The check of 128
    // below therefore also catches a failed frame that wrote into the kept buffer.
    sink->on_frame(solid_frame(row.w, row.h, 235, 128, 128));
    // The failures must be off again before the check, which locks the buffer itself.
    apple::control::reset_pixel_buffers();
    video_mac::HeldFrame now(video_mac::latest_frame(*sink));
    EXPECT_EQ(now.buffer, first.buffer);
    apple::CVPixelBufferLockBaseAddress(now.buffer, apple::kCVPixelBufferLock_ReadOnly);
    EXPECT_EQ(luma_at(now.buffer, 0, 0), 128);
    apple::CVPixelBufferUnlockBaseAddress(now.buffer, apple::kCVPixelBufferLock_ReadOnly);
  }
}

TEST(VideoSlots, OwnScreenPreviewRendersAtMostFifteenTimesASecondAndHoldsTheNewest) {
  kiln::test::TestApp t("video");
  auto owner = t.app().new_entity(Owner{});
  int renders = 0;
  auto sub = t.app().observe(owner, [&](kiln::Entity<Owner>, kiln::App&) { ++renders; });
  // The fourth argument switches on the re-render limit. It is the difference that matters between
  // this slot and `plain`.
  auto limited = VideoSlot::make("self-screen", nullptr, {}, true, owner.downgrade(), t.app());
  auto plain = VideoSlot::make("self-view", nullptr, {}, false, owner.downgrade(), t.app());
  int plain_renders = 0;
  auto plain_owner = t.app().new_entity(Owner{});
  auto plain_sub =
      t.app().observe(plain_owner, [&](kiln::Entity<Owner>, kiln::App&) { ++plain_renders; });
  // Gives the unlimited slot an entity of its own. On the shared `owner` its notifications would
  // be added to `renders` and hide the limit.
  plain = VideoSlot::make("self-view", nullptr, {}, false, plain_owner.downgrade(), t.app());
  t.run_until_parked();
  // 120 steps of 16.667 ms make two seconds at 60 frames a second. Fifteen renders a second allow
  // 30 in that time, and the lower bound of 28 leaves room for the first and last interval.
  for (int i = 0; i < 120; ++i) {
    t.advance(std::chrono::microseconds(16'667));
    limited.sink->on_frame(solid_frame(16, 16, uint8_t(16 + i), 128, 128));
    plain.sink->on_frame(solid_frame(16, 16, uint8_t(16 + i), 128, 128));
    // Lets the app take the signal of each frame before the next arrives. The unlimited slot can
    // reach 120 only this way, since signals left waiting could merge into one.
    t.run_until_parked();
  }
  EXPECT_LE(renders, 30);
  EXPECT_GE(renders, 28);
  EXPECT_EQ(plain_renders, 120);
  video_mac::HeldFrame newest(video_mac::latest_frame(*limited.sink));
  apple::CVPixelBufferLockBaseAddress(newest.buffer, apple::kCVPixelBufferLock_ReadOnly);
  // The last frame has i = 119 and so luma 135. The limit holds back renders, not pictures: the
  // sink must have the newest one even if its render was skipped.
  EXPECT_EQ(luma_at(newest.buffer, 0, 0), video_mac::range_tables().luma[16 + 119]);
  apple::CVPixelBufferUnlockBaseAddress(newest.buffer, apple::kCVPixelBufferLock_ReadOnly);
}

TEST(VideoSlots, DroppingASlotAbortsDeliveryAndFreesItsPictures) {
  kiln::test::TestApp t("video");
  const auto buffers_before = apple::control::live_pixel_buffers();
  auto owner = t.app().new_entity(Owner{});
  auto rt = std::move(base::async::Runtime::build({.name = "video-test", .workers = 1})).value();
  // Moved into the delivery task below, which then holds the single strong reference. The weak
  // pointer expires when the task's frame is destroyed, which shows the abort from outside.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> delivery = alive;
  std::shared_ptr<VideoSink> engine_ref;
  {
    auto slot = VideoSlot::make("u2/camera", nullptr, "TR_1", false, owner.downgrade(), t.app());
    // The engine's own share of the sink. It outlives the slot, so the end of the delivery has to
    // come from the slot's abort and not from the sink's destruction.
    engine_ref = slot.sink;
    // Delivery as the engine runs it: frames until it is aborted (the paused clock never ends
    // the sleep).
    slot.attach = rt->handle().spawn(
        [](std::shared_ptr<int> hold, std::shared_ptr<VideoSink> sink)
            -> base::async::Task<base::async::Unit> {
          // The task gets its objects as parameters because those are stored in the coroutine's
          // frame. The lambda is a temporary, so captures would dangle after the first suspension.
          sink->on_frame(solid_frame(32, 18, 50, 128, 128));
          co_await base::async::sleep(std::chrono::hours(1));
          co_return base::async::Unit{};
        }(std::move(alive), engine_ref));
    // The frame comes from a worker thread in real time, so the test polls, with five seconds as
    // the limit that turns a hang into a failure.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (engine_ref->frames() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(engine_ref->frames(), 1u) << "the delivery task never ran";
    EXPECT_GT(apple::control::live_pixel_buffers(), buffers_before);
  }
  // An abort takes effect on the worker and not at once when the slot goes, so this too is polled.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!delivery.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(delivery.expired()) << "the delivery was not aborted with its slot";
  // The sink keeps its last picture as long as anyone holds it. This reference must go before the
  // count, or one buffer would still be alive.
  engine_ref.reset();
  rt.reset();
  EXPECT_EQ(apple::control::live_pixel_buffers(), buffers_before);
}

// The views draw a feed from the pictures its sink keeps: a new frame is converted on the
// delivery thread for the size a view drew, repaints reuse it, and a view that stopped drawing
// costs no conversion until it draws again (then with the newest frame).
TEST(VideoSinkPictures, FramesAreConvertedOnDeliveryOnlyForViewsThatDrawThem) {
  // With the clock paused, the time since the last draw moves only through `advance`, however
  // slowly the rendering runs.
  base::async::clock::PauseGuard paused;
  auto sink = bare_sink();
  kiln::CairoRenderer renderer;
  // Draws the feed as a view would: 80 x 45 points at scale 2 is a 160 x 90 image, and the pixel
  // read at 80, 45 is its middle.
  auto draw = [&] {
    OwnedPixelBuffer view = video_mac::view_frame(*sink);
    kiln::Scene scene;
    scene.insert(kiln::SurfacePrimitive{{{0, 0}, {80, 45}}, {}, pixel_buffer_surface(view.get())});
    return kiln::pixel_at(renderer.render(scene, {80, 45}, 2), 80, 45);
  };
  // Chroma 128 is neutral, so red, green and blue agree and green alone gives the grey level.
  auto grey = [](kiln::Rgba c) { return int(std::lround(c.g * 255)); };
  auto figures = [&] { return kiln::VideoSurfaceTestPeer::figures(*sink->pictures()); };
  const auto& full = video_mac::range_tables().luma;
  sink->on_frame(solid_frame(1280, 720, 100, 128, 128));
  ASSERT_TRUE(sink->pictures());
  // No view had drawn when this frame was delivered, so its conversion falls to the draw. That is
  // the one conversion counted on compose, and the count must stay at one later on.
  EXPECT_NEAR(grey(draw()), full[100], 1);
  EXPECT_EQ(figures().converted_on_compose, 1u);

  sink->on_frame(solid_frame(1280, 720, 150, 128, 128));
  // The draw above told the sink the size in use, so the next frame is ready before anyone asks
  // for it.
  EXPECT_EQ(figures().converted_on_delivery, 1u);
  for (int repaint = 0; repaint < 3; ++repaint) EXPECT_NEAR(grey(draw()), full[150], 1);
  EXPECT_EQ(figures().converted_on_compose, 1u)
      << "repaints between frames convert nothing";

  // Nobody draws the feed any more (its bubble tucked away).
  sink->on_frame(solid_frame(1280, 720, 160, 128, 128));
  base::async::clock::advance(kiln::VideoSurface::kKeepConverting * 2);
  // Taken after the frame of luma 160, which may still be converted because the last draw was
  // recent. Only the three frames after the pause must add nothing.
  const auto converted = figures().converted_on_delivery;
  for (uint8_t y : {170, 180, 190}) sink->on_frame(solid_frame(1280, 720, y, 128, 128));
  EXPECT_EQ(figures().converted_on_delivery, converted);
  EXPECT_NEAR(grey(draw()), full[190], 1) << "drawn again: the newest frame at once";
}

// The tier follows height times scale, with steps at 270 and 540 that belong to the upper tier:
// 300 at 2x is 600 and gives 2, 300 at 1x gives 1, and 269 gives 0.
TEST(VideoTiers, DevicePixelsChooseTheTier) {
  struct Row {
    const char* name;
    double height, scale;
    uint8_t tier;
  } rows[] = {
      {"300 pt at 2x", 300, 2, 2}, {"300 pt at 1x", 300, 1, 1}, {"269 at 1x", 269, 1, 0},
      {"270 at 1x", 270, 1, 1},    {"539 at 1x", 539, 1, 1},    {"540 at 1x", 540, 1, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call::video_tier(row.height, row.scale), row.tier);
  }
}

class VideoCallTest : public CallFixture {};

TEST_F(VideoCallTest, QualityIsAskedOncePerChangeOfTier) {
  auto c = connected();
  send(fenla_core::event::ParticipantJoined{"u2:dev", "Ann Lee"});
  send(fenla_core::event::VideoTrackSubscribed{
      "u2:dev", "TR_cam", std::make_shared<livekit::RemoteVideoTrack>("camera", "TR_cam"),
      false});
  ASSERT_TRUE(member(c, 0).camera.has_value());
  EXPECT_EQ(member(c, 0).camera->label, "u2:dev/camera");
  const auto m = read(c).members.at(0);
  script->qualities.clear();  // what the capsule's bubble asked
  // At 2x these are 600, 640, 400 and 200 device pixels, so tiers 2, 2, 1 and 0. The second
  // repeats the tier in force and must send nothing, which leaves three requests.
  for (double h : {300.0, 320.0, 200.0, 100.0})
    with(c, [&](call::Call& call, auto& cx) {
      call.request_video_quality(m, call::video_tier(h, 2), cx);
    });
  EXPECT_EQ(script->qualities,
            (std::vector<std::string>{"u2:dev/TR_cam 2", "u2:dev/TR_cam 1", "u2:dev/TR_cam 0"}));
}

TEST_F(VideoCallTest, RemoteFramesReRenderTheirOwner) {
  auto c = connected();
  send(fenla_core::event::ParticipantJoined{"u2:dev", "Ann Lee"});
  send(fenla_core::event::VideoTrackSubscribed{
      "u2:dev", "TR_scr", std::make_shared<livekit::RemoteVideoTrack>("screen", "TR_scr"), true});
  ASSERT_EQ(read(c).screens.size(), 1u);
  const auto screen = read(c).screens[0];
  int renders = 0;
  // Watches the screen's own entity, not the call, so the count shows that a frame wakes just the
  // owner of its slot.
  auto sub = t.app().observe(screen, [&](kiln::Entity<call::Screen>, kiln::App&) { ++renders; });
  ASSERT_FALSE(script->sinks.empty());
  // Delivers the frame through the sink handed over at subscription, the way the engine would. The
  // owner hears of it once the app has run.
  script->sinks.back()->on_frame(solid_frame(64, 36, 80, 128, 128));
  t.run_until_parked();
  EXPECT_EQ(renders, 1);
  video_mac::HeldFrame pic(video_mac::latest_frame(*screen.read(t.app()).video.sink));
  EXPECT_TRUE(pic);
}

}  // namespace
}  // namespace fenla_desktop::testing
