// A machine's camera through FFmpeg's device input, with FFmpeg's filter-graph input standing in
// for the Video4Linux device: the pictures come at the device's size as full-range '420f' with
// the right colours, a refused size falls back to the device's own, a device that will not open
// says why, a stream that ends ends quietly, and the choice between the device and the simulated
// camera follows /dev and FENLA_FAKE_CAMERA.
#include "apple/device_camera.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "apple/av_foundation.h"

namespace apple {
namespace {

// Plane bytes widened to int, each in the full range 0 to 255.
struct Yuv {
  int y, cb, cr;
};

// The Y, Cb and Cr of the picture's centre.
Yuv centre_of(CVPixelBufferRef p) {
  // The plane addresses hold only while the buffer is locked, so all reads stay between this lock
  // and the unlock, which must pass the same read-only flag.
  EXPECT_EQ(CVPixelBufferLockBaseAddress(p, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  const std::size_t x = CVPixelBufferGetWidth(p) / 2, y = CVPixelBufferGetHeight(p) / 2;
  const auto* luma = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(p, 0));
  const auto* chroma = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(p, 1));
  // '420f' keeps one Cb, Cr byte pair for each 2x2 block of pixels: the row is y / 2 and the pair
  // starts at byte (x / 2) * 2. In a 64x48 picture the centre is (32, 24), so the pair is in
  // chroma row 12 at bytes 32 and 33. Rows are stepped by the buffer's bytes per row, which may be
  // more than the width.
  const std::size_t c = (y / 2) * CVPixelBufferGetBytesPerRowOfPlane(p, 1) + (x / 2) * 2;
  Yuv out{luma[y * CVPixelBufferGetBytesPerRowOfPlane(p, 0) + x], chroma[c], chroma[c + 1]};
  CVPixelBufferUnlockBaseAddress(p, kCVPixelBufferLock_ReadOnly);
  return out;
}

// Each row opens a graph of one flat colour and checks three pictures at their centre. The rows
// that force rgb24 and yuvj422p make the conversion start from other pixel layouts, and the result
// must still be '420f'.
TEST(DeviceCamera, PicturesArriveAtTheDeviceSizeAsFullRangeWithTheirColours) {
  // Full-range BT.601 values; a limited-range picture would give 16..235 for the white and black.
  struct Row {
    const char* graph;
    int width, height;
    // Worked for red: Y = 0.299 * 255 = 76, Cb = 128 - 0.169 * 255 = 85, and Cr = 128 + 0.5 * 255
    // is clamped to 255.
    Yuv want;
  } rows[] = {
      {"color=c=white:size=64x48:rate=30", 64, 48, {255, 128, 128}},
      {"color=c=black:size=320x240:rate=30", 320, 240, {0, 128, 128}},
      {"color=c=red:size=96x64:rate=30", 96, 64, {76, 85, 255}},
      {"color=c=blue:size=64x48:rate=30,format=rgb24", 64, 48, {29, 255, 107}},
      {"color=c=white:size=64x48:rate=30,format=yuvj422p", 64, 48, {255, 128, 128}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.graph);
    auto capture = devicecam::Capture::open({"lavfi", row.graph, {}});
    ASSERT_TRUE(capture.ok()) << capture.error().to_string();
    EXPECT_EQ((*capture)->width(), row.width);
    EXPECT_EQ((*capture)->height(), row.height);
    std::atomic<bool> stop{false};
    for (int i = 0; i < 3; ++i) {
      auto frame = (*capture)->next(stop);
      ASSERT_NE(frame.picture, nullptr) << frame.ended;
      EXPECT_EQ(CVPixelBufferGetPixelFormatType(frame.picture),
                kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
      EXPECT_EQ(CVPixelBufferGetWidth(frame.picture), std::size_t(row.width));
      EXPECT_EQ(CVPixelBufferGetHeight(frame.picture), std::size_t(row.height));
      const Yuv got = centre_of(frame.picture);
      // Two steps of slack take up the rounding of the conversion, yet a limited-range white, 235
      // for 255, still misses by 20.
      EXPECT_NEAR(got.y, row.want.y, 2);
      EXPECT_NEAR(got.cb, row.want.cb, 2);
      EXPECT_NEAR(got.cr, row.want.cr, 2);
      // The picture from next() is the caller's to release, whether or not it was looked at.
      CVPixelBufferRelease(frame.picture);
    }
  }
}

TEST(DeviceCamera, ARefusedAskFallsBackToTheDevicesOwnSizeAndAnUnopenableDeviceSaysWhy) {
  // The filter-graph input fails on a graph file it cannot read, as a device fails on a size it
  // cannot give: the second opening goes without the ask.
  auto fallback = devicecam::Capture::open(
      {"lavfi", "color=c=white:size=64x48:rate=30", {{"graph_file", "/nonexistent/graph"}}});
  ASSERT_TRUE(fallback.ok()) << fallback.error().to_string();
  EXPECT_FALSE((*fallback)->took_ask());
  // 64 is the width in the graph given as the url, so the stream really comes from the opening
  // without the ask.
  EXPECT_EQ((*fallback)->width(), 64);
  std::atomic<bool> stop{false};
  auto frame = (*fallback)->next(stop);
  ASSERT_NE(frame.picture, nullptr);
  CVPixelBufferRelease(frame.picture);

  // The url's graph says 64x48 and the ask's says 32x24. FFmpeg takes the "graph" option before
  // the url, so a width of 32 can only come from the ask.
  auto asked = devicecam::Capture::open({"lavfi", "color=size=64x48", {{"graph", "color=size=32x24"}}});
  ASSERT_TRUE(asked.ok());
  EXPECT_TRUE((*asked)->took_ask());
  EXPECT_EQ((*asked)->width(), 32) << "the ask is what the device is opened with";

  struct Row {
    const char* name;
    devicecam::Source source;
  } rows[] = {
      {"no such input format", {"nosuchformat", "x", {}}},
      {"no such device", devicecam::v4l2("/nonexistent/video0", 1280, 720, 30)},
      {"a graph that cannot be built", {"lavfi", "nosuchfilter", {}}},
      {"a size no device gives", {"lavfi", "color=size=99999x99999", {}}},
  };
  // The rows fail for different reasons: the format's name, the device's path, the graph, the
  // size. Only the presence of an error text is checked, not its wording.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto capture = devicecam::Capture::open(row.source);
    ASSERT_FALSE(capture.ok());
    EXPECT_FALSE(capture.error().to_string().empty());
  }
}

TEST(DeviceCamera, PicturesAreReusedOnceLetGoAndNeverWhileHeld) {
  auto capture = devicecam::Capture::open({"lavfi", "testsrc2=size=64x48:rate=30", {}});
  ASSERT_TRUE(capture.ok()) << capture.error().to_string();
  std::atomic<bool> stop{false};
  auto first = (*capture)->next(stop);
  ASSERT_NE(first.picture, nullptr);
  auto second = (*capture)->next(stop);  // the first still held (by the encoder, the preview)
  ASSERT_NE(second.picture, nullptr);
  EXPECT_NE(second.picture, first.picture) << "a picture still held was written again";
  // Kept as an address to compare with, as second.picture is below; after the releases neither
  // pointer gives the test a hold on its buffer.
  CVPixelBufferRef let_go = first.picture;
  CVPixelBufferRelease(first.picture);
  CVPixelBufferRelease(second.picture);
  // Counted with both buffers let go. The loop expects the same number while it holds one of them,
  // so the count takes in free and held buffers alike and rises only when a new one is made.
  const std::int64_t live = control::live_pixel_buffers();
  for (int n = 0; n < 10; ++n) {
    auto frame = (*capture)->next(stop);
    ASSERT_NE(frame.picture, nullptr);
    EXPECT_TRUE(frame.picture == let_go || frame.picture == second.picture)
        << "a new buffer was made though free ones were there";
    EXPECT_EQ(control::live_pixel_buffers(), live);
    CVPixelBufferRelease(frame.picture);
  }
}

// Half a second at 30 pictures a second gives exactly 15; the next call returns no picture and the
// reason in ended.
TEST(DeviceCamera, AStreamThatEndsSaysSoAndAStopEndsTheWait) {
  auto capture = devicecam::Capture::open({"lavfi", "color=size=64x48:rate=30:duration=0.5", {}});
  ASSERT_TRUE(capture.ok());
  std::atomic<bool> stop{false};
  int pictures = 0;
  devicecam::Capture::Frame frame;
  while ((frame = (*capture)->next(stop)).picture) {
    ++pictures;
    CVPixelBufferRelease(frame.picture);
    // Bounds the loop, which otherwise leaves only on a null picture.
    ASSERT_LT(pictures, 100) << "the stream runs on past its end";
  }
  EXPECT_EQ(pictures, 15);
  EXPECT_EQ(frame.ended, "end of stream");

  auto endless = devicecam::Capture::open({"lavfi", "color=size=64x48:rate=30", {}});
  ASSERT_TRUE(endless.ok());
  // Set before the call, on a stream without an end: next() must come back with no picture, and
  // the empty reason lets a caller tell a stop from a stream that ended.
  stop = true;
  frame = (*endless)->next(stop);
  EXPECT_EQ(frame.picture, nullptr);
  EXPECT_EQ(frame.ended, "") << "a stop is not an end of the stream";
}

// A /dev of the test's own.
class DevDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/fenla-devcam-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    // Either variable, left over in the environment of whoever runs the tests, would turn the
    // choice to the simulated camera.
    unsetenv("FENLA_FAKE_CAMERA");
    unsetenv("LARKMOOT_FAKE_CAMERA");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unsetenv("FENLA_FAKE_CAMERA");
    unsetenv("LARKMOOT_FAKE_CAMERA");
  }
  std::filesystem::path dir_;
};

// Only "video" followed by a number counts, and numbers are compared as numbers: video2 wins over
// video10, which would come first in text order.
TEST_F(DevDir, TheFirstVideoDeviceIsTheCameraUnlessTheFakeOneIsAskedFor) {
  struct Row {
    const char* name;
    std::vector<const char*> files;
    const char* fake_env;  // set to "" when not null
    const char* want;      // the device chosen; null: the simulated camera stays
  } rows[] = {
      {"no device", {"null", "vide", "video"}, nullptr, nullptr},
      {"one device", {"video0", "null"}, nullptr, "video0"},
      {"the lowest number", {"video10", "video2", "videox", "video3"}, nullptr, "video2"},
      {"FENLA_FAKE_CAMERA, even empty", {"video0"}, "FENLA_FAKE_CAMERA", nullptr},
      {"the old name", {"video0"}, "LARKMOOT_FAKE_CAMERA", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty folder; the video0 of an earlier row would otherwise beat the
    // video2 expected later.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // Plain one-byte files are enough, as the choice goes by the names in the folder.
    for (const char* f : row.files) std::ofstream(dir_ / f).put('x');
    unsetenv("FENLA_FAKE_CAMERA");
    unsetenv("LARKMOOT_FAKE_CAMERA");
    if (row.fake_env) setenv(row.fake_env, "", 1);
    auto camera = control::machine_camera(dir_);
    if (!row.want) {
      EXPECT_FALSE(camera);
      continue;
    }
    ASSERT_TRUE(camera);
    ASSERT_TRUE(camera->device);
    EXPECT_EQ(camera->device->format, "v4l2");
    EXPECT_EQ(camera->device->url, (dir_ / row.want).string());
    EXPECT_EQ(camera->name, (dir_ / row.want).string()) << "no driver name outside /dev";
    // Compared as a vector, so the order of the options counts as well as their values.
    const std::vector<std::pair<std::string, std::string>> ask = {{"video_size", "1280x720"},
                                                                  {"framerate", "30"}};
    EXPECT_EQ(camera->device->ask, ask);
  }
}

}  // namespace
}  // namespace apple
