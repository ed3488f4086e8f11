// Pixel buffer pools, the test picture, the synthetic screen's size and pace, and frame delivery
// to a recording's sink.
#include "fenla_core/pixel_buffer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <any>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "apple/pixel_buffer.h"
#include "base/async.h"
#include "base/log.h"
#include "fenla_core/screen_mac.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;
using apple::CVPixelBufferRef;

constexpr auto k420f = apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;

// Reads the first byte of a row in plane 0. The offset uses the plane's own bytes per row, because
// rows may be padded beyond the picture's width.
std::uint8_t luma(CVPixelBufferRef b, std::size_t row) {
  return static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(b, 0))
      [row * apple::CVPixelBufferGetBytesPerRowOfPlane(b, 0)];
}
// Plane 1 holds interleaved two-byte pairs, each covering two by two pixels. In a 200 by 200
// picture there are 100 rows of 100 pairs, so row 44 covers picture rows 88 and 89.
std::pair<int, int> chroma(CVPixelBufferRef b, std::size_t row, std::size_t pair = 0) {
  auto* p = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(b, 1)) +
            row * apple::CVPixelBufferGetBytesPerRowOfPlane(b, 1) + 2 * pair;
  return {p[0], p[1]};
}

// The controls are global, and one test ends with exhaust_pools still on, so they are put back
// after each test.
class PixelBufferTest : public ::testing::Test {
 protected:
  void TearDown() override { apple::control::reset_pixel_buffers(); }
};

TEST_F(PixelBufferTest, PoolIsMadeWithTheFiveAttributesAndReusesReleasedBuffers) {
  auto pool = pixel_buffer::PixelBufferPool::with_format(64, 48, k420f);
  ASSERT_TRUE(pool);
  auto attrs = apple::control::pool_attributes(pool->get());
  // The count covers the one attribute that is not looked up by key below.
  EXPECT_EQ(attrs.size(), 5u);
  // any_cast needs the exact stored type, so a width or format kept as another integer type would
  // throw here. The number is the characters 420f packed into 32 bits, high byte first.
  EXPECT_EQ(std::any_cast<std::int32_t>(attrs.at(apple::kCVPixelBufferPixelFormatTypeKey)),
            std::int32_t(875704422));
  EXPECT_EQ(std::any_cast<std::int32_t>(attrs.at(apple::kCVPixelBufferWidthKey)), 64);
  EXPECT_EQ(std::any_cast<std::int32_t>(attrs.at(apple::kCVPixelBufferHeightKey)), 48);
  EXPECT_TRUE(std::any_cast<bool>(attrs.at(apple::kCVPixelBufferMetalCompatibilityKey)));

  CVPixelBufferRef a = pool->create_pixel_buffer();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(apple::CVPixelBufferGetWidth(a), 64u);
  EXPECT_EQ(apple::CVPixelBufferGetPixelFormatType(a), k420f);
  // At least 64, not equal to it: a row may carry padding.
  EXPECT_GE(apple::CVPixelBufferGetBytesPerRowOfPlane(a, 0), 64u);
  apple::CVPixelBufferRelease(a);
  CVPixelBufferRef b = pool->create_pixel_buffer();
  EXPECT_EQ(b, a) << "a released buffer goes back to its pool";
  EXPECT_EQ(apple::control::pool_buffers_made(pool->get()), 1);
  // A buffer still out when the pool goes is freed by its own last release.
  const auto live = apple::control::live_pixel_buffers();
  pool.reset();
  EXPECT_EQ(apple::control::live_pixel_buffers(), live);
  apple::CVPixelBufferRelease(b);
  EXPECT_EQ(apple::control::live_pixel_buffers(), live - 1);
}

TEST_F(PixelBufferTest, PoolFailuresAreLoggedAndGiveNothing) {
  base::log::Capture logs("fenla_core=error");
  // Affects one creation only: the same call succeeds a few lines down, which also shows that a
  // failure is not remembered.
  apple::control::fail_next_pool(apple::kCVReturnAllocationFailed);
  EXPECT_FALSE(pixel_buffer::PixelBufferPool::with_format(64, 48, k420f));
  EXPECT_TRUE(logs.contains(base::log::Level::error, "fenla_core::pixel_buffer",
                            "CVPixelBufferPoolCreate failed status=-6662"));
  auto pool = pixel_buffer::PixelBufferPool::with_format(64, 48, k420f);
  ASSERT_TRUE(pool);
  // The pool itself stays valid here; running out of buffers is reported by a null buffer, not by
  // a missing pool.
  apple::control::exhaust_pools(true);
  EXPECT_EQ(pool->create_pixel_buffer(), nullptr);
}

TEST_F(PixelBufferTest, TestPatternValues) {
  auto pool = pixel_buffer::PixelBufferPool::with_format(200, 200, k420f);
  ASSERT_TRUE(pool);
  CVPixelBufferRef b = pool->create_pixel_buffer();
  pixel_buffer::fill_test_pattern(b, 3, pixel_buffer::kScreenChroma);
  // The luma values here fit (4 * frame + row) / 3 in whole numbers: frame 3 gives 12 / 3 = 4 in
  // row 0 and 15 / 3 = 5 in row 3.
  EXPECT_EQ(luma(b, 0), 4);
  EXPECT_EQ(luma(b, 3), 5);
  pixel_buffer::fill_test_pattern(b, 0, pixel_buffer::kScreenChroma);
  EXPECT_EQ(chroma(b, 0), (std::pair{160, 100}));
  // Row 44 is the last of the first band and pair 99 the last of its row, so the colour holds
  // across the whole width. One row further the first value rises by 24 and the second falls by
  // 24: 160 becomes 184 and 100 becomes 76.
  EXPECT_EQ(chroma(b, 44, 99), (std::pair{160, 100}));
  EXPECT_EQ(chroma(b, 45), (std::pair{184, 76}));
  EXPECT_EQ(chroma(b, 89), (std::pair{184, 76}));
  pixel_buffer::fill_test_pattern(b, 30, pixel_buffer::kScreenChroma);
  // The bands move with the frame number: by frame 30 the second band has reached the top row.
  EXPECT_EQ(chroma(b, 0), (std::pair{184, 76}));
  pixel_buffer::fill_test_pattern(b, 0, pixel_buffer::kCameraChroma);
  EXPECT_EQ(chroma(b, 0), (std::pair{104, 176}));
  // Bands saturate instead of wrapping: frame 90 row 0 is band 3 (f = 72).
  pixel_buffer::fill_test_pattern(b, 90, 0xFFF0);
  EXPECT_EQ(chroma(b, 0), (std::pair{255, 255 - 72}));
  // Row 300 at frame 300 wraps the luma ramp modulo 256.
  EXPECT_EQ(luma(b, 199), std::uint8_t(((4 * 90 + 199) / 3) % 256));

  // A buffer that cannot be locked is left as it was.
  pixel_buffer::fill_test_pattern(b, 0, pixel_buffer::kScreenChroma);
  apple::control::fail_locks(true);
  pixel_buffer::fill_test_pattern(b, 3, pixel_buffer::kScreenChroma);
  apple::control::fail_locks(false);
  // Row 3 still has frame 0's value, 3 / 3 = 1; had the fill gone through, frame 3 would have left
  // 5.
  EXPECT_EQ(luma(b, 3), 1);
  apple::CVPixelBufferRelease(b);
}

// A width of 1 holds no whole chroma pair, so the fill must leave plane 1 alone instead of writing
// a pair for half a column. The zeros are what the new buffer started with.
TEST_F(PixelBufferTest, OnePixelWideBufferGetsLumaOnly) {
  CVPixelBufferRef b = nullptr;
  ASSERT_EQ(apple::CVPixelBufferCreate(nullptr, 1, 4, k420f, nullptr, &b), apple::kCVReturnSuccess);
  pixel_buffer::fill_test_pattern(b, 3, pixel_buffer::kScreenChroma);
  EXPECT_EQ(luma(b, 3), 5);
  EXPECT_EQ(chroma(b, 0), (std::pair{0, 0}));
  apple::CVPixelBufferRelease(b);
}

// Sides are rounded down to even numbers, and one leading plus sign is accepted. If either side is
// unusable the whole text is dropped for 1920x1200, so "1280x" does not become 1280x1200. The
// literal with the multiplication sign is split in two because the digits of 720 would otherwise
// be read as part of the hex escape.
TEST(SyntheticSizeTest, ReadsWidthXHeight) {
  struct Row {
    const char* name;
    const char* value;
    std::uint32_t w, h;
  } rows[] = {
      {"plain", "1280x720", 1280, 720},
      {"odd sides round down", "1281x721", 1280, 720},
      {"plus signs", "+1920x+1080", 1920, 1080},
      {"smallest", "16x16", 16, 16},
      {"too wide", "8194x720", 1920, 1200},
      {"too small", "10x10", 1920, 1200},
      {"no width", "x720", 1920, 1200},
      {"no height", "1280x", 1920, 1200},
      {"multiplication sign", "1280\xC3\x97" "720", 1920, 1200},
      {"words", "abc", 1920, 1200},
      {"empty", "", 1920, 1200},
      {"beyond 32 bits", "99999999999x720", 1920, 1200},
      {"sign twice", "++1280x720", 1920, 1200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(screen_mac::parse_synthetic_size(row.value), (std::pair{row.w, row.h}));
  }
}

TEST(SyntheticSizeTest, EnvironmentWithFallback) {
  // Both names are cleared first, since a value from the shell running the tests would hide the
  // case where there is no synthetic screen at all.
  unsetenv("FENLA_FAKE_SCREEN");
  unsetenv("LARKMOOT_FAKE_SCREEN");
  EXPECT_FALSE(screen_mac::synthetic_size());
  setenv("LARKMOOT_FAKE_SCREEN", "800x600", 1);
  EXPECT_EQ(screen_mac::synthetic_size(), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  // Set but empty still counts as set: it gives the default size, and the 800x600 under the other
  // name is not consulted.
  setenv("FENLA_FAKE_SCREEN", "", 1);
  EXPECT_EQ(screen_mac::synthetic_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1200}));
  // Not UTF-8: the fallback is read.
  setenv("FENLA_FAKE_SCREEN", "\xff\xfe", 1);
  EXPECT_EQ(screen_mac::synthetic_size(), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  unsetenv("FENLA_FAKE_SCREEN");
  unsetenv("LARKMOOT_FAKE_SCREEN");
}

// The size is first multiplied by the scale, then shrunk in proportion if the width exceeds the
// limit. For 1440x900 at scale 2 that is 2880x1800; with a limit of 2560 the height becomes 1800 *
// 2560 / 2880 = 1600. Sides end up even and at least 2, so 641x481 gives 640x480 and a single
// pixel gives 2x2.
TEST(FitSizeTest, LimitsWidthAndNeverScalesUp) {
  struct Row {
    const char* name;
    double w, h, scale, limit;
    std::uint32_t pw, ph;
  } rows[] = {
      {"2880 wide display, text", 1440, 900, 2, 2560, 2560, 1600},
      {"2880 wide display, motion", 1440, 900, 2, 1920, 1920, 1200},
      {"1280 window keeps its size", 1280, 720, 1, 1920, 1280, 720},
      {"one pixel gives two", 1, 1, 1, 400, 2, 2},
      {"odd sides round down", 641, 481, 1, 2560, 640, 480},
      {"thumbnail of a retina window", 800, 600, 2, 320, 320, 240},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(screen_mac::fit_size(row.w, row.h, row.scale, row.limit),
              (std::pair{row.pw, row.ph}));
  }
}

// A recording's sink that keeps what it gets.
class Frames final : public screen_mac::PixelSink {
 public:
  // The sink owns the reference it is handed and must release it, after reading what it needs;
  // otherwise the buffer would never return to its pool. The lock lets the test poll the counts
  // while frames arrive on another thread.
  void on_pixels(CVPixelBufferRef frame) override {
    std::lock_guard lock(m_);
    sizes_.emplace_back(apple::CVPixelBufferGetWidth(frame), apple::CVPixelBufferGetHeight(frame));
    lumas_.push_back(luma(frame, 0));
    apple::CVPixelBufferRelease(frame);
  }
  std::size_t count() const {
    std::lock_guard lock(m_);
    return sizes_.size();
  }
  // Returns a copy, so the caller can index it without holding the lock.
  std::vector<std::uint8_t> lumas() const {
    std::lock_guard lock(m_);
    return lumas_;
  }
  std::pair<std::size_t, std::size_t> size_of_first() const {
    std::lock_guard lock(m_);
    return sizes_.empty() ? std::pair<std::size_t, std::size_t>{} : sizes_.front();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::size_t, std::size_t>> sizes_;
  std::vector<std::uint8_t> lumas_;
};

// Waits (bounded, real time) until `done` holds.
template <class F>
bool holds_within(F done) {
  // Uses the steady clock because the callers pause the async clock, on which this deadline would
  // never arrive.
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The condition is tested before the deadline, so one that comes true during the last sleep
  // still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Frame 0 arrives without any clock movement, and the rest follow the paused clock. Three seconds
// at 30 fps therefore give 1 + 3 * 30 = 91 frames, while 0 fps is paced like 1 fps and gives 4.
TEST(SyntheticScreenTest, PacesFramesOnTheVirtualClockAndStopsWhenDropped) {
  struct Row {
    const char* name;
    std::uint32_t fps;
    std::size_t per_second;
  } rows[] = {{"0 fps: one a second", 0, 1}, {"1 fps", 1, 1}, {"30 fps", 30, 30}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    async::clock::PauseGuard paused;
    base::log::Capture logs("fenla_core=info");
    auto sink = std::make_shared<Frames>();
    auto started = screen_mac::Synthetic::start(64, 48, row.fps, screen_mac::Record{sink});
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(holds_within([&] { return sink->count() >= 1; })) << "the first frame comes at once";
    for (int i = 0; i < 3; ++i) async::clock::advance(1s);
    // Frames are delivered separately from advance, so this waits for the count to be reached
    // before the next check demands that it is exact.
    ASSERT_TRUE(holds_within([&] { return sink->count() >= 1 + 3 * row.per_second; }));
    EXPECT_EQ(sink->count(), 1 + 3 * row.per_second) << "no drift, no extra frames";
    EXPECT_EQ(sink->size_of_first(), (std::pair<std::size_t, std::size_t>{64, 48}));
    auto lumas = sink->lumas();
    EXPECT_EQ(lumas[0], 0);
    // Index 3 exists even in the slowest rows, which collect exactly four frames. The value is 4 *
    // 3 / 3 = 4.
    EXPECT_EQ(lumas[3], 4) << "frame 3's first luma row";
    started->reset();
    // Read only after the handle is gone, so a frame delivered just before that is not mistaken
    // for a late one.
    const auto count = sink->count();
    async::clock::advance(2s);
    EXPECT_EQ(sink->count(), count) << "no frame after the handle is gone";
    // The message must appear once per start, however many frames follow; each row has its own
    // capture, so the count starts from zero.
    int first = 0;
    for (const auto& l : logs.lines()) first += l.message.starts_with("first screen frame");
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(logs.contains(base::log::Level::info, "fenla_core::screen_mac",
                              "first screen frame width=64 height=48"));
  }
}

// A pool failure has to come out of start itself, before there is a handle. No fixture cleans up
// here, but the injected failure is used up by this one start.
TEST(SyntheticScreenTest, FailsWithoutAPool) {
  apple::control::fail_next_pool(apple::kCVReturnAllocationFailed);
  auto started = screen_mac::Synthetic::start(64, 48, 30, screen_mac::Record{std::make_shared<Frames>()});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().to_string(), "pixel buffer pool");
}

}  // namespace
}  // namespace fenla_core
