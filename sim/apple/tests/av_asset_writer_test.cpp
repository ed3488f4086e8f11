// The movie writer's encoder threads: a few while it writes, none once the file is finished or
// the writing cancelled, however often a recording starts and stops; the pictures it is handed
// are in the file, and their buffers go back to their producer once encoded.
#include "apple/av_asset_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace apple {
namespace {

namespace fs = std::filesystem;

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The thread count once it is at most `expected`: a joined thread leaves /proc a moment after
// its joiner goes on. Gives up (answering the count) after five seconds.
int threads_down_to(int expected) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = thread_count();
  while (n > expected && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}

CVPixelBufferRef grey(int w, int h, std::uint8_t luma) {
  CVPixelBufferRef b = nullptr;
  CVPixelBufferCreate(nullptr, std::size_t(w), std::size_t(h),
                      kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &b);
  CVPixelBufferLockBaseAddress(b, 0);
  for (std::size_t plane = 0; plane < 2; ++plane) {
    auto* p = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, plane));
    std::fill(
        p,
        p + CVPixelBufferGetBytesPerRowOfPlane(b, plane) * CVPixelBufferGetHeightOfPlane(b, plane),
        plane ? std::uint8_t(128) : luma);
  }
  CVPixelBufferUnlockBaseAddress(b, 0);
  return b;
}

class WriterThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenla-writer-threads-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A first recording starts what stays in the process after it (FFmpeg's libraries, the
    // frame memory's keeper thread): none of it is a writer's.
    std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor> adaptor;
    auto writer = start("warm-up.mp4", 1280, 720, &adaptor);
    ASSERT_TRUE(writer);
    frames(*adaptor, 1280, 720, 2);
    finish(*writer);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A writer of a screen of w x h, writing; its adaptor in `adaptor`.
  std::shared_ptr<AVAssetWriter> start(
      const std::string& name, int w, int h,
      std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor>* adaptor) {
    NSError err;
    auto writer = AVAssetWriter::assetWriterWithURL_fileType_error(
        NSURL::fileURLWithPath((fs::path(dir_) / name).string()), AVFileTypeMPEG4, &err);
    if (!writer) return nullptr;
    NSDictionary settings{{AVVideoCodecKey, NSString(AVVideoCodecTypeH264)},
                          {AVVideoWidthKey, NSNumber::numberWithUnsignedInt(unsigned(w))},
                          {AVVideoHeightKey, NSNumber::numberWithUnsignedInt(unsigned(h))}};
    auto input = AVAssetWriterInput::assetWriterInputWithMediaType_outputSettings(AVMediaTypeVideo,
                                                                                  settings);
    writer->addInput(input);
    *adaptor = AVAssetWriterInputPixelBufferAdaptor::
        assetWriterInputPixelBufferAdaptorWithAssetWriterInput_sourcePixelBufferAttributes(input,
                                                                                           nullptr);
    if (!writer->startWriting()) return nullptr;
    return writer;
  }

  static void frames(AVAssetWriterInputPixelBufferAdaptor& adaptor, int w, int h, int n) {
    for (int i = 0; i < n; ++i) {
      CVPixelBufferRef b = grey(w, h, std::uint8_t(16 + i * 8));
      EXPECT_TRUE(adaptor.appendPixelBuffer_withPresentationTime(b, CMTimeMake(i, 15)));
      CVPixelBufferRelease(b);
    }
  }

  // Finishes and waits for the handler.
  static void finish(AVAssetWriter& writer) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    writer.finishWritingWithCompletionHandler([&] {
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }

  std::string dir_;
};

TEST_F(WriterThreads, AScreenIsEncodedOnAFewThreads) {
  std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor> adaptor;
  const int before = thread_count();
  auto writer = start("screen.mp4", 1920, 1200, &adaptor);
  ASSERT_TRUE(writer);
  frames(*adaptor, 1920, 1200, 4);
  writer->control_wait_idle();
  // The writer's own thread, two slices and x264's lookahead; not one slice per core.
  EXPECT_LE(thread_count() - before, 4);
  finish(*writer);
  EXPECT_EQ(writer->status(), AVAssetWriterStatusCompleted);
}

TEST_F(WriterThreads, RecordingsBegunAndStoppedTenTimesLeaveNoThreadBehind) {
  const int before = thread_count();
  enum class End { finished, cancelled, dropped };
  struct Row {
    const char* name;
    End end;
  };
  const Row rows[] = {{"finished", End::finished},
                      {"cancelled", End::cancelled},
                      {"dropped while writing", End::dropped}};
  for (int round = 0; round < 10; ++round) {
    const Row& row = rows[round % 3];
    SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
    std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor> adaptor;
    auto writer = start("take-" + std::to_string(round) + ".mp4", 1280, 720, &adaptor);
    ASSERT_TRUE(writer);
    frames(*adaptor, 1280, 720, 3);
    switch (row.end) {
      case End::finished:
        finish(*writer);
        EXPECT_EQ(writer->status(), AVAssetWriterStatusCompleted);
        // The encoder's threads and the writer's own end with the file, before the owner lets
        // go of the writer.
        EXPECT_EQ(threads_down_to(before), before);
        // A second finish finds the file complete; nothing appended after it is taken.
        finish(*writer);
        EXPECT_EQ(writer->status(), AVAssetWriterStatusCompleted);
        {
          CVPixelBufferRef late = grey(1280, 720, 0);
          EXPECT_FALSE(adaptor->appendPixelBuffer_withPresentationTime(late, CMTimeMake(9, 15)));
          CVPixelBufferRelease(late);
        }
        break;
      case End::cancelled:
        writer->cancelWriting();
        EXPECT_EQ(threads_down_to(before), before);
        break;
      case End::dropped:
        break;
    }
    writer.reset();
    adaptor.reset();
    EXPECT_EQ(threads_down_to(before), before);
  }
}

// A finish asked for before the writer fails still answers, with the writer failed: a recording
// waiting for its file to end would otherwise wait for ever.
TEST_F(WriterThreads, AFinishQueuedBeforeAFailureStillAnswers) {
  std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor> adaptor;
  auto writer = start("fails.mp4", 320, 240, &adaptor);
  ASSERT_TRUE(writer);
  writer->control_hold_jobs(true);
  frames(*adaptor, 320, 240, 2);
  bool answered = false;
  writer->finishWritingWithCompletionHandler([&] { answered = true; });
  writer->control_fail("D", 7);
  EXPECT_TRUE(answered) << "the finish queued before the failure never answered";
  EXPECT_EQ(writer->status(), AVAssetWriterStatusFailed);
  writer->control_hold_jobs(false);
  // A finish asked for after the failure answers at once.
  answered = false;
  writer->finishWritingWithCompletionHandler([&] { answered = true; });
  EXPECT_TRUE(answered);
}

// A picture of four quarters, each with its own luma and chroma, at a width whose rows the
// buffer pads: a plane or a row length taken wrongly shows in every quarter.
TEST_F(WriterThreads, ThePicturesAreWrittenFromTheirBuffersWhichGoBackOnceEncoded) {
  constexpr int kW = 330, kH = 240;
  struct Quarter {
    std::uint8_t y, u, v;
  };
  const std::array<Quarter, 4> quarters = {
      {{40, 90, 160}, {200, 160, 90}, {120, 60, 200}, {80, 200, 60}}};
  auto quarter_of = [&](int x, int y) { return quarters[(y >= kH / 2) * 2 + (x >= kW / 2)]; };
  CVPixelBufferRef b = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, kW, kH, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                nullptr, &b),
            kCVReturnSuccess);
  CVPixelBufferLockBaseAddress(b, 0);
  auto* luma = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 0));
  auto* chroma = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 1));
  const std::size_t luma_row = CVPixelBufferGetBytesPerRowOfPlane(b, 0);
  const std::size_t chroma_row = CVPixelBufferGetBytesPerRowOfPlane(b, 1);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) luma[std::size_t(y) * luma_row + x] = quarter_of(x, y).y;
  }
  for (int y = 0; y < kH / 2; ++y) {
    for (int x = 0; x < kW / 2; ++x) {
      chroma[std::size_t(y) * chroma_row + 2 * x] = quarter_of(2 * x, 2 * y).u;
      chroma[std::size_t(y) * chroma_row + 2 * x + 1] = quarter_of(2 * x, 2 * y).v;
    }
  }
  CVPixelBufferUnlockBaseAddress(b, 0);

  std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor> adaptor;
  auto writer = start("quarters.mp4", kW, kH, &adaptor);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(adaptor->appendPixelBuffer_withPresentationTime(b, CMTimeMake(i, 15)));
    writer->control_wait_idle();
    EXPECT_EQ(control::pixel_buffer_retain_count(b), 1) << "the writer still holds frame " << i;
  }
  finish(*writer);
  ASSERT_EQ(writer->status(), AVAssetWriterStatusCompleted);
  CVPixelBufferRelease(b);

  // The file's first picture, decoded by the ffmpeg program.
  const std::string cmd = "ffmpeg -nostdin -v error -i '" + dir_ +
                          "/quarters.mp4' -frames:v 1 -vf scale=in_range=full:out_range=full -f "
                          "rawvideo -pix_fmt nv12 -";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::uint8_t> raw(std::size_t(kW) * kH * 3 / 2);
  const std::size_t got = std::fread(raw.data(), 1, raw.size(), p);
  ::pclose(p);
  ASSERT_EQ(got, raw.size()) << "ffmpeg could not decode the file";
  const std::uint8_t* uv = raw.data() + std::size_t(kW) * kH;
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE("quarter " + std::to_string(q));
    // Each quarter's middle, away from the edges the encoder blurs.
    const int x = ((q % 2) * kW / 2 + kW / 4) & ~1, y = ((q / 2) * kH / 2 + kH / 4) & ~1;
    EXPECT_NEAR(raw[std::size_t(y) * kW + x], quarters[q].y, 4);
    EXPECT_NEAR(uv[std::size_t(y / 2) * kW + x], quarters[q].u, 4);
    EXPECT_NEAR(uv[std::size_t(y / 2) * kW + x + 1], quarters[q].v, 4);
  }
}

}  // namespace
}  // namespace apple
