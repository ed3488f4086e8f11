// The movie writer's encoder threads: a few while it writes, none once the file is finished or
// the writing cancelled, however often a recording starts and stops.
#include "apple/av_asset_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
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
        // The encoder's threads end with the file, before the owner lets go of the writer.
        EXPECT_LE(threads_down_to(before + 1), before + 1);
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

}  // namespace
}  // namespace apple
