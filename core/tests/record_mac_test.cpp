/*
 * Tests MediaWriter by recording synthetic tones and flat grey frames, then probing and decoding
 * the files that result. A test creates a writer, appends audio and sometimes frames, and finishes
 * it, which consumes the writer and yields the byte count. Handles on the platform object hold
 * back, fail or stall the encoder, and an automatically advancing clock makes the timeouts pass
 * quickly. Surviving a kill is tested by running this same binary again as a child process.
 */
#include "fenla_core/record_mac.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "media_probe.h"

extern char** environ;

namespace fenla_core::record_mac {
namespace {

namespace fs = std::filesystem;
namespace async = base::async;
using namespace std::chrono_literals;

// The sample index `from` sets the phase, so a chunk made with from = 4800 continues the wave of
// the first 4800 samples without a click at the join.
std::vector<float> tone(std::size_t n, double hz, float amp = 0.5f, std::size_t from = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amp * float(std::sin(2 * M_PI * hz * double(i + from) / 48000.0));
  }
  return v;
}

// The caller owns the returned buffer and must release it. Only plane 0 is filled, over bytes per
// row times height, so that padding does not shift the rows.
apple::CVPixelBufferRef frame(std::size_t w, std::size_t h, std::uint8_t luma) {
  apple::CVPixelBufferRef b = nullptr;
  apple::CVPixelBufferCreate(nullptr, w, h, apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                             nullptr, &b);
  apple::CVPixelBufferLockBaseAddress(b, 0);
  auto* y = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(b, 0));
  std::fill(y, y + apple::CVPixelBufferGetBytesPerRowOfPlane(b, 0) * h, luma);
  apple::CVPixelBufferUnlockBaseAddress(b, 0);
  return b;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenla-writer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // Setting the variable to anything, even an empty value, keeps the files for inspection.
    if (!std::getenv("FENLA_KEEP_TEST_FILES")) fs::remove_all(dir_);
  }
  std::string path(const char* name) const { return (fs::path(dir_) / name).string(); }

  // Writes `seconds` of a tone in 100 ms chunks.
  static void write_tone(MediaWriter& w, double seconds, double hz = 440) {
    const std::size_t total = std::size_t(seconds * 48000);
    for (std::size_t at = 0; at < total; at += 4800) {
      // The last chunk is cut to what remains, and `at` carries the phase over from chunk to
      // chunk. Four seconds are 192000 samples, or 40 full chunks.
      auto chunk = tone(std::min<std::size_t>(4800, total - at), hz, 0.5f, at);
      ASSERT_TRUE(w.append_audio(chunk).ok());
    }
  }

  std::string dir_;
};

TEST_F(WriterTest, AnAudioOnlyRecordingIsAnM4AWithOneAacTrack) {
  auto w = MediaWriter::create(path("talk.m4a"), std::nullopt);
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  write_tone(*w, 4.0);
  // finish runs on an rvalue, so the writer must not be used afterwards. The size it returns has
  // to match the finished file on disk.
  auto bytes = std::move(*w).finish();
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, fs::file_size(path("talk.m4a")));

  auto p = fenla_test::probe(path("talk.m4a"));
  EXPECT_EQ(p.format["major_brand"], "M4A ");
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_EQ(p.streams[0]["codec_name"], "aac");
  EXPECT_EQ(p.streams[0]["sample_rate"], "48000");
  EXPECT_EQ(p.streams[0]["channels"], "1");
  const double rate = std::stod(p.streams[0]["bit_rate"]);
  // Allows ten percent either way, since the encoder's average varies with the sound.
  EXPECT_NEAR(rate, 64000, 6400);
  EXPECT_NEAR(p.duration(), 4.0, 0.05);
  EXPECT_EQ(fenla_test::decode_errors(path("talk.m4a")), "");
}

TEST_F(WriterTest, AScreenRecordingHasAacFirstThenH264HighAtTheCaptureSize) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> last_frame_us;  // none: no frames
    double duration;
  };
  // The longer track sets the duration: one second of audio alone gives 1.0, while a last frame at
  // 1500000 us stretches the file to 1.5. Without any frame the file must still have an H.264
  // track of the requested size, though its profile is not checked.
  for (const Case& row : {Case{"audio ends last", std::nullopt, 1.0},
                          Case{"a later frame ends it", 1500000, 1.5}}) {
    SCOPED_TRACE(row.name);
    const std::string file = path(row.last_frame_us ? "screen.mp4" : "still.mp4");
    auto w = MediaWriter::create(file, VideoSettings{320, 240, 30, 1000000});
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    write_tone(*w, 1.0);
    w->platform()->control_wait_idle();  // no frame is skipped for an encoder still busy
    if (row.last_frame_us) {
      // Steps of 100 ms up to and including 1.5 s give 16 frames, with luma rising from 0 to 150
      // so that they differ.
      for (std::int64_t t = 0; t <= *row.last_frame_us; t += 100000) {
        auto b = frame(320, 240, std::uint8_t(t / 10000));
        ASSERT_TRUE(append_frame(*w, b, t).ok());
        // The test drops its own reference straight after the append, while the encoder may still
        // be at work.
        apple::CVPixelBufferRelease(b);
      }
    }
    auto bytes = std::move(*w).finish();
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    auto p = fenla_test::probe(file);
    ASSERT_EQ(p.streams.size(), 2u);
    EXPECT_EQ(p.streams[0]["codec_name"], "aac");
    EXPECT_EQ(p.streams[1]["codec_name"], "h264");
    if (row.last_frame_us) {
      EXPECT_EQ(p.streams[1]["profile"], "High");
    }
    EXPECT_EQ(p.streams[1]["width"], "320");
    EXPECT_EQ(p.streams[1]["height"], "240");
    EXPECT_NEAR(p.duration(), row.duration, 0.05);
  }
}

TEST_F(WriterTest, AnExistingFileIsRefusedAndLeftAlone) {
  { std::ofstream(path("mine.m4a")) << "keep"; }
  // The stream above was a temporary in its own block, so its text is already written and the file
  // closed when create looks at the path.
  auto w = MediaWriter::create(path("mine.m4a"), std::nullopt);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), path("mine.m4a") + " already exists");
  std::ifstream in(path("mine.m4a"));
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");
}

// Audio decides whether there is a recording. The frame is accepted, yet finish reports an error
// and removes the file that create had started.
TEST_F(WriterTest, FinishingWithoutAudioLeavesNoFileEvenWithFrames) {
  auto w = MediaWriter::create(path("empty.mp4"), VideoSettings{64, 64, 5, 1000000});
  ASSERT_TRUE(w.ok());
  auto b = frame(64, 64, 10);
  ASSERT_TRUE(append_frame(*w, b, 0).ok());
  apple::CVPixelBufferRelease(b);
  auto bytes = std::move(*w).finish();
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().to_string(), "nothing was recorded");
  EXPECT_FALSE(fs::exists(path("empty.mp4")));
}

TEST_F(WriterTest, FramesThatAreNotLaterThanTheLastAreNotWritten) {
  auto w = MediaWriter::create(path("frames.mp4"), VideoSettings{64, 64, 30, 1000000});
  ASSERT_TRUE(w.ok());
  auto b = frame(64, 64, 10);
  // All three appends succeed, but the repeated and the earlier time are quietly skipped, so the
  // last time stays at 100000.
  for (std::int64_t t : {100000, 100000, 50000}) ASSERT_TRUE(append_frame(*w, b, t).ok());
  EXPECT_EQ(w->last_frame_us(), 100000);
  // Frames are written in the background, so the count is read only once that work has settled.
  w->platform()->control_wait_idle();
  EXPECT_EQ(w->platform()->control_frames_written(), 1);
  apple::CVPixelBufferRelease(b);
}

TEST_F(WriterTest, AnEncoderHeldBackPastHalfASecondCostsTheChunkNotTheTimeline) {
  base::log::Capture logs("trace");
  async::clock::PauseGuard paused(/*auto_advance=*/true);
  auto w = MediaWriter::create(path("late.m4a"), std::nullopt);
  ASSERT_TRUE(w.ok());
  // With the encoder never ready, the append waits on a clock that jumps ahead by itself, so more
  // than half a second passes there without a real delay.
  w->platform()->control_hold_ready(true);
  const auto before = async::clock::now();
  ASSERT_TRUE(w->append_audio(tone(4800, 440)).ok());
  EXPECT_GT(async::clock::now() - before, 500ms);
  // The skipped chunk still counts as 4800 samples. That keeps later audio at its proper time: the
  // next chunk starts at 0.1 s, and the file lasts 9600 / 48000 = 0.2 s.
  EXPECT_EQ(w->samples(), 4800u);
  EXPECT_TRUE(w->fell_behind());
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "fenla_core::record_mac",
                            "recording: the encoder fell behind, skipping a chunk"));
  // The encoder's real work must not race a clock that jumps by itself.
  async::clock::set_auto_advance(false);
  w->platform()->control_hold_ready(false);
  ASSERT_TRUE(w->append_audio(tone(4800, 440)).ok());
  EXPECT_EQ(w->samples(), 9600u);
  auto bytes = std::move(*w).finish();
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  EXPECT_NEAR(fenla_test::probe(path("late.m4a")).duration(), 0.2, 0.05);
}

// The returned error carries just the domain and code, while the underlying error and its text go
// to the log.
TEST_F(WriterTest, AFailedPlatformWriterNamesItsDomainAndCode) {
  base::log::Capture logs("trace");
  auto w = MediaWriter::create(path("broken.m4a"), std::nullopt);
  ASSERT_TRUE(w.ok());
  w->platform()->control_fail("D", 7, apple::NSError::errorWithDomain_code("U", 3, "disk full"));
  auto r = w->append_audio(tone(480, 440));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the encoder failed (D 7)");
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "fenla_core::record_mac",
                            "AVAssetWriter failed: D 7 underlying=U 3 (disk full) reason="));
}

// Without the automatic clock this test would sit through the whole timeout for real.
TEST_F(WriterTest, AFinishThatNeverCompletesGivesUpAfterTenSeconds) {
  async::clock::PauseGuard paused(/*auto_advance=*/true);
  auto w = MediaWriter::create(path("stuck.m4a"), std::nullopt);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->append_audio(tone(4800, 440)).ok());
  w->platform()->control_never_finish();
  auto r = std::move(*w).finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain().front(), "finishing the file took too long");
}

// The child half of the crash test: writes 12.5 s, says so on fd 3, and waits to be killed.
TEST(WriterChild, WritesAndWaitsToBeKilled) {
  const char* out = std::getenv("FENLA_TEST_WRITER_CHILD");
  if (!out) GTEST_SKIP() << "run by CrashSafety";
  auto w = MediaWriter::create(out, std::nullopt);
  ASSERT_TRUE(w.ok());
  // In whole numbers 48000 * 125 / 10 is 600000 samples, sent as 125 chunks of 4800.
  for (std::size_t at = 0; at < 48000 * 125 / 10; at += 4800) {
    ASSERT_TRUE(w->append_audio(tone(4800, 300, 0.5f, at)).ok());
  }
  // The parent kills the child once it reads the byte, so the audio must have reached the encoder
  // before it is sent.
  w->platform()->control_wait_idle();
  (void)::write(3, "w", 1);
  // pause returns after a handled signal, hence the loop; the process must stay alive with the
  // writer unfinished until SIGKILL.
  for (;;) ::pause();
}

// The child is this same test binary, filtered down to the one writer test and told through its
// environment where to write. It reports over a pipe, is killed without a chance to finish the
// file, and the parent then probes what is left.
TEST_F(WriterTest, AKilledRecordingLosesAtMostItsLastFragment) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string file = path("killed.m4a");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's side writes to descriptor 3, so the pipe's write end has to be placed there.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back("FENLA_TEST_WRITER_CHILD=" + file);
  // Pointers are taken only after the last string is added, since growth of env_s could move the
  // strings and leave them dangling. The list must end in a null pointer.
  std::vector<char*> env;
  for (auto& s : env_s) env.push_back(s.data());
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=WriterChild.WritesAndWaitsToBeKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Bounded: the child writes 12.5 s of audio, a second or two of work.
  pollfd pfd{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the child never finished writing";
  char c;
  // With the parent's write end closed, a child that dies early also wakes the poll, but read then
  // returns 0 and the test fails here instead of hanging.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  // The child is reaped before probing, so nothing is still writing to the file.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  auto p = fenla_test::probe(file);
  // Of the 12.5 s written, at most 2.5 s may be missing, and what remains must decode without
  // errors.
  EXPECT_GE(p.duration(), 10.0);
  EXPECT_EQ(fenla_test::decode_errors(file), "");
}

}  // namespace
}  // namespace fenla_core::record_mac
