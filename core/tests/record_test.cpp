/*
 * Checks the recording pipeline from its parts up to the whole. Voice frames go through the Mixer,
 * which turns them into blocks of 480 samples, 10 ms each, under one shared gain, while screen
 * frames go through a bounded queue to a MediaWriter. VoiceThread takes the per-voice shares of
 * each block with the block's index and writes one file per speaker. The Recorder tests run it all
 * on a real thread, fed through a hub and driven by a paused clock that the test advances one
 * block at a time. Each test that writes files does so in its own temporary folder.
 */
#include "fenla_core/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "media_probe.h"

namespace fenla_core::record {
namespace {

namespace fs = std::filesystem;
namespace async = base::async;
using audio_tap::Speaker;
using audio_tap::VoiceFrame;
using namespace std::chrono_literals;

// A frame of one constant value makes every mixed sample predictable: after the lead-in, a block's
// output is that value times the gain, or the sum of the voices' values times the gain.
VoiceFrame frame_of(Speaker who, std::size_t n, float value) {
  return VoiceFrame{std::vector<float>(n, value), std::move(who)};
}

// ---------------------------------------------------------------------------------------------
// Mixer

TEST(Mixer, AFirstFrameWaitsBehindItsLeadIn) {
  // The lead-in is 2880 samples of silence put before the voice, so the backlog is 2880 + 480 =
  // 3360. Six blocks of 480 use up the silence and the seventh carries the frame. The exact
  // comparison with 0.25 also shows that a quiet voice is not scaled at all.
  Mixer m;
  m.push(frame_of(Speaker::local(), 480, 0.25f));
  EXPECT_EQ(m.backlog(), 3360u);
  Block out;
  for (int i = 0; i < 6; ++i) {
    m.mix(out.data(), nullptr);
    EXPECT_EQ(out, Block{}) << "block " << i;
  }
  m.mix(out.data(), nullptr);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[479], 0.25f);
  EXPECT_EQ(m.backlog(), 0u);
}

TEST(Mixer, APiledUpVoiceJumpsBackToTheNewestSixtyMilliseconds) {
  Mixer m;
  // The lead-in counts towards the backlog, so a ramp of 19000 - 2880 = 16120 samples brings it to
  // exactly 19000, which is still left alone. The next 480 samples would make 19480, and that push
  // cuts the queue to 2880.
  std::vector<float> ramp(19000 - kLeadIn);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
  m.push(VoiceFrame{ramp, Speaker::local()});
  ASSERT_EQ(m.backlog(), 19000u);
  std::vector<float> last(480);
  for (std::size_t i = 0; i < last.size(); ++i) last[i] = 100000.0f + float(i);
  m.push(VoiceFrame{last, Speaker::local()});
  ASSERT_EQ(m.backlog(), 2880u);
  // The newest 2880: the end of what was queued, then the whole new frame.
  VoiceBlocks voices;
  Block out;
  m.mix(out.data(), &voices);
  // Of the 2880 samples kept, 480 are the new frame and 2400 are the ramp's tail, so the first is
  // ramp[16120 - 2400], or 13720. A value this far above the ceiling arrives unchanged because the
  // voices' shares are taken before the gain is applied.
  EXPECT_EQ(voices[Speaker::local()][0], float(ramp.size() - 2400));
  // The mix above played the first 480 of the ramp's 2400 samples. Four of these five play the
  // other 1920, and the fifth reaches the new frame.
  for (int i = 0; i < 5; ++i) m.mix(out.data(), &voices);
  EXPECT_EQ(voices[Speaker::local()][0], 100000.0f);
}

TEST(Mixer, ABlockAtTheCeilingIsLeftAlone) {
  Mixer m;
  // The first six of the seven mixes are the lead-in, so only the last one carries sound. A peak
  // of exactly 0.98 must not start the limiter, which is why the sample is compared for equality.
  m.push(frame_of(Speaker::local(), 480 * 7, 0.98f));
  Block out;
  for (int i = 0; i < 7; ++i) m.mix(out.data(), nullptr);
  EXPECT_FALSE(m.limiting());
  EXPECT_EQ(out[0], 0.98f);
}

TEST(Mixer, TwoLoudVoicesHoldOneGainBelowTheCeilingThenRecoverSmoothly) {
  Mixer m;
  const Speaker a = Speaker::local(), b = Speaker::remote("bob");
  Block out;
  for (int i = 0; i < 6; ++i) m.mix(out.data(), nullptr);  // nothing yet
  m.push(frame_of(a, 480 * 20, 0.6f));
  m.push(frame_of(b, 480 * 20, 0.6f));
  for (int i = 0; i < 6; ++i) m.mix(out.data(), nullptr);  // the lead-in
  // The two voices add up to 1.2, so the gain that brings the sum to the 0.98 ceiling is 0.98 /
  // 1.2, about 0.8167. It has to apply from the first sample of the first loud block: a gradual
  // drop would let that block's early samples go over the ceiling.
  const float held = 0.98f / 1.2f;
  for (int block = 1; block <= 20; ++block) {
    m.mix(out.data(), nullptr);
    SCOPED_TRACE(block);
    EXPECT_NEAR(m.gain(), held, 1e-6);
    for (float v : out) ASSERT_LE(v, 0.98f + 1e-6f);
  }
  // Silence: the gain climbs by 1.12 a block until it is back at 1.
  m.mix(out.data(), nullptr);
  // About 0.8167 * 1.12 gives 0.9147 after one silent block. Another step would give 1.0244, which
  // is capped at 1, so the second silent block ends the limiting.
  EXPECT_NEAR(m.gain(), held * 1.12f, 1e-6);
  m.mix(out.data(), nullptr);
  EXPECT_FALSE(m.limiting());
  EXPECT_EQ(m.gain(), 1.0f);
}

TEST(Mixer, RecoveryIsTwelvePercentPerBlockRampedWithinIt) {
  Mixer m;
  m.push(frame_of(Speaker::local(), 480, 1.96f));  // halves the gain
  Block out;
  for (int i = 0; i < 7; ++i) m.mix(out.data(), nullptr);
  ASSERT_NEAR(m.gain(), 0.5f, 1e-6);
  // The first voice has run dry by now, so this push gets a lead-in of its own. That gives six
  // silent blocks in which the gain can climb without any sound to hold it down.
  m.push(frame_of(Speaker::local(), 480, 0.01f));
  for (int i = 0; i < 6; ++i) {  // the lead-in: silence while the gain climbs
    const float before = m.gain();
    m.mix(out.data(), nullptr);
    EXPECT_NEAR(m.gain(), std::min(before * 1.12f, 1.0f), 1e-6);
  }
  // Six steps from 0.5 give 0.5 * 1.12^6, about 0.987, so there is still a little left to recover
  // when the voice comes in. The seventh step is capped at 1.
  const float prev = m.gain();
  ASSERT_LT(prev, 1.0f);
  m.mix(out.data(), nullptr);
  EXPECT_EQ(m.gain(), 1.0f);
  EXPECT_NEAR(out[0], 0.01f * prev, 1e-7);
  // Within a block, sample i is scaled by prev + i * (1 - prev) / 480. The first sample therefore
  // continues at the old gain, and the last stops one step short of the new one, so no jump is
  // heard where two blocks meet.
  EXPECT_NEAR(out[479], 0.01f * (prev + 479.0f * (1.0f - prev) / 480.0f), 1e-7);
}

TEST(Mixer, VoicesGetTheirShareZeroPaddedAndOnlyWhenAsked) {
  Mixer m;
  // The frame holds 100 samples, less than a block. Its share must still be a full block, with
  // samples 100 to 479 set to zero, and the short block must leave nothing in the backlog.
  m.push(frame_of(Speaker::remote("ann"), 100, 0.5f));
  Block out;
  VoiceBlocks voices;
  for (int i = 0; i < 6; ++i) m.mix(out.data(), &voices);
  m.mix(out.data(), &voices);
  const Block& share = voices.at(Speaker::remote("ann"));
  EXPECT_EQ(share[99], 0.5f);
  EXPECT_EQ(share[100], 0.0f);
  EXPECT_EQ(m.backlog(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Screen frames

apple::CVPixelBufferRef pixels() {
  // The caller gets the one reference that the create call returns. Handing the buffer to
  // on_pixels() gives that reference away, so a test that wants to look at the buffer later must
  // retain it first.
  apple::CVPixelBufferRef b = nullptr;
  apple::CVPixelBufferCreate(nullptr, 64, 64, apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                             nullptr, &b);
  return b;
}

TEST(FrameQueue, NineFramesBetweenPassesDropTheNinthAppendTheEighthReleaseSeven) {
  char tmpl[] = "/tmp/fenla-frames-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The count of live buffers covers the whole process, so it is compared with its value before
  // the test. The inner scope destroys the writer, the queue and the receiver first, as each of
  // them may still hold a frame.
  const std::int64_t alive_before = apple::control::live_pixel_buffers();
  {
    auto writer = record_mac::MediaWriter::create(dir + "/s.mp4", record_mac::VideoSettings{64, 64, 30, 1000000});
    ASSERT_TRUE(writer.ok());
    auto [tx, rx] = async::mpsc::bounded<FrameMessage>(kFrameQueue);
    FrameQueue queue(std::move(tx));
    std::vector<apple::CVPixelBufferRef> sent;
    const auto start = async::clock::now() - 1s;
    for (int i = 0; i < 9; ++i) {
      sent.push_back(pixels());
      apple::CVPixelBufferRetain(sent.back());  // the test's own look at it
      // This passes on the reference from pixels(), and the test keeps the extra one. A retain
      // count of 1 later therefore means that the queue or the append has let go of the frame. The
      // queue has room for eight, so the ninth is refused.
      queue.on_pixels(sent.back());
    }
    // The ninth was refused and released by the queue.
    EXPECT_EQ(apple::control::pixel_buffer_retain_count(sent[8]), 1);
    ASSERT_TRUE(append_newest_frame(&rx, *writer, start).ok());
    // Frames 0 to 6 were passed over for the newer frame 7 and must be released at once. Frame 7
    // is not checked here, because the writer may still be holding it until it is idle.
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(apple::control::pixel_buffer_retain_count(sent[i]), 1) << "frame " << i;
    }
    EXPECT_TRUE(writer->last_frame_us().has_value());
    // Frames are written in the background, so the count is only settled once the writer is idle.
    writer->platform()->control_wait_idle();
    EXPECT_EQ(writer->platform()->control_frames_written(), 1);
    for (auto b : sent) apple::CVPixelBufferRelease(b);
  }
  EXPECT_EQ(apple::control::live_pixel_buffers(), alive_before);
  fs::remove_all(dir);
}

TEST(FrameQueue, AFrameFromBeforeTheStartIsStampedAtTheLeadIn) {
  char tmpl[] = "/tmp/fenla-frames-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto writer = record_mac::MediaWriter::create(dir + "/s.mp4", record_mac::VideoSettings{64, 64, 30, 1000000});
  ASSERT_TRUE(writer.ok());
  auto [tx, rx] = async::mpsc::bounded<FrameMessage>(kFrameQueue);
  FrameQueue queue(std::move(tx));
  queue.on_pixels(pixels());
  // A start one second in the future puts the frame before the recording began. It gets 60000 µs,
  // the length of the 2880-sample lead-in, and not a negative time.
  ASSERT_TRUE(append_newest_frame(&rx, *writer, async::clock::now() + 1s).ok());
  EXPECT_EQ(writer->last_frame_us(), 60000);
  fs::remove_all(dir);
}

TEST(FrameQueue, BitRatesFollowMotionAndFrameRate) {
  struct Row {
    const char* name;
    std::uint32_t fps;
    bool motion;
    std::uint32_t bit_rate;
  };
  // Each pair sits on either side of a step: the rate rises above 30 frames per second with motion
  // and above 5 without. A limit moved by one frame fails one of the rows.
  for (const Row& row : {Row{"motion 30", 30, true, 4000000}, Row{"motion 31", 31, true, 6000000},
                         Row{"text 5", 5, false, 1000000}, Row{"text 6", 6, false, 2000000}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(screen_bit_rate(row.fps, row.motion), row.bit_rate);
  }
}

// ---------------------------------------------------------------------------------------------
// Voices' file names

TEST(VoiceFileStem, NamesBecomeSafeStems) {
  struct Row {
    const char* name;
    std::string in;
    std::string fallback;
    std::string out;
  };
  // Each forbidden character becomes one dash, even when it takes two bytes in UTF-8, as the C1
  // control does. A name of spaces only counts as blank and gives way to the fallback, and
  // "Someone" is used when that is empty too.
  for (const Row& row : {
           Row{"slash and colon", "a/b:c", "x", "a-b-c"},
           Row{"backslash and control", "a\\b\tc\x7f", "x", "a-b-c-"},
           Row{"C1 control", "a\xc2\x85z", "x", "a-z"},
           Row{"blank takes the identity", "   ", "alice-id", "alice-id"},
           Row{"both blank", "", "", "Someone"},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(voice_file_stem(row.in, row.fallback), row.out);
  }
}

TEST(VoiceFileStem, ALongNameIsCutBetweenCharactersToFitAFileName) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xc3\xa9";  // é, two bytes each
  const std::string stem = voice_file_stem(name, "x");
  // The suffix stands for the longest number and extension added to a stem. It takes 10 of the 255
  // bytes, which leaves 245 for the name. As é has two bytes, an odd length would mean that a
  // character was cut in half.
  EXPECT_LE((stem + " 99999.m4a").size(), 255u);
  EXPECT_EQ(stem.size() % 2, 0u);
}

// ---------------------------------------------------------------------------------------------
// The voices' thread

class VoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenla-voices-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    folder_ = dir_ + "/talk voices";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Naming names(std::map<std::string, std::string> by_identity) {
    // The map is captured by value because the voices' thread calls this after names() has
    // returned. A speaker without an identity is looked up as the empty string, and whoever is not
    // in the map is called "Me".
    return [by_identity](const Speaker& s) {
      const std::string* id = s.identity();
      auto it = by_identity.find(id ? *id : "");
      return it == by_identity.end() ? std::string("Me") : it->second;
    };
  }
  static VoiceBlocks blocks(std::initializer_list<std::pair<Speaker, float>> voices) {
    VoiceBlocks b;
    for (const auto& [who, value] : voices) {
      Block block;
      block.fill(value);
      b[who] = block;
    }
    return b;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(folder_)) return out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted by their bytes: a space comes before
    // a dot, and capitals before small letters. Hidden files are listed too, so an exact match
    // also rules out an .incomplete marker.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::string folder_;
};

TEST_F(VoicesTest, AVoiceHeardLateStartsWithSilenceAndNamesAreUniqueIgnoringCase) {
  fs::create_directories(folder_);
  { std::ofstream(folder_ + "/Anna.m4a") << "someone else's"; }
  auto v = VoiceThread::start(folder_, names({{"n1", "Name"}, {"n2", "name"}, {"a", "Anna"},
                                              {"c", "a/b:c"}}));
  ASSERT_TRUE(v.ok());
  for (std::uint64_t i = 0; i < 1000; ++i) {  // 10 s
    // The index gives each batch its place in time, 10 ms per step. The other three voices first
    // appear at index 500, which is 5 s in, and their files still have to be as long as the first
    // one.
    if (i < 500) {
      v->send(blocks({{Speaker::remote("n1"), 0.1f}}), i);
    } else {
      v->send(blocks({{Speaker::remote("n1"), 0.1f}, {Speaker::remote("n2"), 0.2f},
                      {Speaker::remote("a"), 0.3f}, {Speaker::remote("c"), 0.4f}}),
              i);
    }
  }
  std::move(*v).finish();
  EXPECT_EQ(files(), (std::vector<std::string>{"Anna 2.m4a", "Anna.m4a", "Name.m4a", "a-b-c.m4a",
                                                "name 2.m4a"}));
  for (const char* f : {"Name.m4a", "name 2.m4a"}) {
    EXPECT_NEAR(fenla_test::probe(folder_ + "/" + f).duration(), 10.0, 0.05) << f;
  }
  // name 2 was first heard at 5 s: its first 5 s are silence.
  const std::string quiet = fenla_test::run_command(
      "ffmpeg -nostdin -v error -t 4.9 -i '" + folder_ + "/name 2.m4a' -af volumedetect -f null - 2>&1 "
      "-v info | grep max_volume");
  // ffmpeg's volumedetect reports about -91 dB as the peak of digital silence. Only 4.9 s are
  // read, to stay clear of the voice that starts at 5 s.
  EXPECT_NE(quiet.find("-91"), std::string::npos) << quiet;
}

TEST_F(VoicesTest, NamesThatDifferOnlyInCaseClashInEveryScript) {
  struct Row {
    const char* name;
    std::string first, second;
    std::vector<std::string> files;
  };
  const Row rows[] = {
      {"accented Latin", "\u00C4rger", "\u00E4rger", {"\u00C4rger.m4a", "\u00E4rger 2.m4a"}},
      {"sharp s folds to ss", "STRASSE", "stra\u00DFe", {"STRASSE.m4a", "stra\u00DFe 2.m4a"}},
      {"Greek final sigma",
       "\u039F\u039B\u0391\u03A3",
       "\u03BF\u03BB\u03B1\u03C2",
       {"\u039F\u039B\u0391\u03A3.m4a", "\u03BF\u03BB\u03B1\u03C2 2.m4a"}},
      {"Cyrillic",
       "\u041E\u043B\u044F",
       "\u043E\u043B\u044F",
       {"\u041E\u043B\u044F.m4a", "\u043E\u043B\u044F 2.m4a"}},
      {"an accent is no case", "Jose", "Jos\u00E9", {"Jose.m4a", "Jos\u00E9.m4a"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Files left from the row before would count as taken names and change the numbering, so each
    // row starts without the folder.
    fs::remove_all(folder_);
    auto v = VoiceThread::start(folder_, names({{"one", row.first}, {"two", row.second}}));
    ASSERT_TRUE(v.ok());
    v->send(blocks({{Speaker::remote("one"), 0.1f}}), 0);  // heard first: the plain name
    for (std::uint64_t i = 1; i < 10; ++i) {
      v->send(blocks({{Speaker::remote("one"), 0.1f}, {Speaker::remote("two"), 0.2f}}), i);
    }
    std::move(*v).finish();
    auto want = row.files;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files(), want);
  }
}

TEST_F(VoicesTest, DroppedBatchesBecomeSilenceOfTheirLengthAndMarkTheFolder) {
  base::log::Capture logs("trace");
  auto v = VoiceThread::start(folder_, names({{"bob", "Bob"}}));
  ASSERT_TRUE(v.ok());
  // Batches sent faster than one voice can be encoded: some are dropped.
  std::uint64_t i = 0;
  // The indexes keep counting while batches are dropped, so the gaps can be filled. Whatever is
  // lost, 3000 blocks of 10 ms must still give a file of 30 s.
  for (; i < 3000; ++i) v->send(blocks({{Speaker::remote("bob"), 0.1f}}), i);
  std::move(*v).finish();
  EXPECT_TRUE(fs::exists(folder_ + "/.incomplete"));
  EXPECT_NEAR(fenla_test::probe(folder_ + "/Bob.m4a").duration(), 30.0, 0.05);
  bool warned = false;
  for (const auto& line : logs.lines()) {
    // Only the start of the message is compared, since the number of lost frames depends on how
    // fast the encoder ran.
    warned |= line.message.starts_with(
                  "the voices' files fell behind the mix: silence in their place frames=");
  }
  EXPECT_TRUE(warned);
}

TEST_F(VoicesTest, NobodyHeardMakesNoFolder) {
  auto v = VoiceThread::start(folder_, names({}));
  ASSERT_TRUE(v.ok());
  for (std::uint64_t i = 0; i < 100; ++i) v->send({}, i);
  std::move(*v).finish();
  EXPECT_FALSE(fs::exists(folder_));
}

// ---------------------------------------------------------------------------------------------
// The recorder

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenla-recorder-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Inputs inputs(const std::string& name, bool voices = false) {
    Inputs in{dir_ + "/" + name, audio_tap::listen(hub_), std::nullopt, std::nullopt, nullptr};
    // The recording thread calls this with its total of mixed blocks, and step() waits for that
    // total. The counter is captured as a shared pointer, so it stays valid for as long as the
    // hook exists.
    in.after_pass = [mixed = mixed_](std::uint64_t blocks) {
      mixed->store(blocks);
      mixed->notify_all();
    };
    if (voices) in.voices = VoicesInput{dir_ + "/talk voices", [](const Speaker&) { return "Me"; }};
    return in;
  }
  // Steps the clock 10 ms at a time, waiting for the recording thread to mix each block.
  void step(int passes, const std::function<void(int)>& each = nullptr) {
    for (int i = 0; i < passes; ++i) {
      // This runs before the clock moves, so a frame sent here is already in the hub when its
      // block is mixed.
      if (each) each(i);
      async::clock::advance(10ms);
      // The target is a total over all calls of step(), just as the hook reports a total. A
      // fixture can therefore step only one recorder.
      const std::uint64_t want = ++stepped_;
      // The deadline needs a real clock, as the paused one moves only when a test advances it. A
      // failed ASSERT leaves step() alone, and the test itself goes on.
      const auto guard = std::chrono::steady_clock::now() + 30s;  // against a hang only
      while (mixed_->load() < want) {
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << "block " << want << " never mixed";
        std::this_thread::sleep_for(100us);
      }
    }
  }

  std::string dir_;
  std::shared_ptr<audio_tap::Hub> hub_ = std::make_shared<audio_tap::Hub>();
  // Blocks the recording thread has mixed, and the clock steps taken.
  std::shared_ptr<std::atomic<std::uint64_t>> mixed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t stepped_ = 0;
};

TEST_F(RecorderTest, ARecordingCountsOneBlockPerTenMillisecondsEvenInSilence) {
  async::clock::PauseGuard paused;
  auto r = Recorder::start(inputs("sub/talk.m4a"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Nobody speaks, yet each step must add a block: 25 steps of 10 ms make the 250 ms. The folder
  // "sub" does not exist beforehand, so the start has to create it.
  step(25);
  auto saved = r->stop();
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_EQ(saved->duration, 250ms);
  EXPECT_EQ(saved->bytes, fs::file_size(dir_ + "/sub/talk.m4a"));
  auto again = r->stop();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "already stopped");
}

TEST_F(RecorderTest, QueuedSpeechIsDrainedIntoTheFileAfterTheStop) {
  async::clock::PauseGuard paused;
  auto r = Recorder::start(inputs("talk.m4a"));
  ASSERT_TRUE(r.ok());
  step(10);
  hub_->send(frame_of(Speaker::local(), 14400, 0.2f), true);  // 300 ms
  auto saved = r->stop();
  ASSERT_TRUE(saved.ok());
  // 10 passes, then the lead-in and the 300 ms drained: 36 more blocks.
  EXPECT_EQ(saved->duration, 460ms);
}

TEST_F(RecorderTest, StoppingBeforeAnyBlockRecordsNothing) {
  async::clock::PauseGuard paused;
  auto r = Recorder::start(inputs("nothing.m4a"));
  ASSERT_TRUE(r.ok());
  auto saved = r->stop();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "nothing was recorded");
  EXPECT_FALSE(fs::exists(dir_ + "/nothing.m4a"));
}

TEST_F(RecorderTest, AnExistingFileFailsTheStart) {
  { std::ofstream(dir_ + "/taken.m4a") << "x"; }
  auto r = Recorder::start(inputs("taken.m4a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), dir_ + "/taken.m4a already exists");
  // The inputs were already listening to the hub when the start failed. Their listener must go
  // with them, or the hub would keep a listener that nobody reads.
  EXPECT_EQ(hub_->listener_count(), 0u);
}

TEST_F(RecorderTest, AFailingWriterEndsTheRecordingThroughItsHook) {
  base::log::Capture logs("trace");
  async::clock::PauseGuard paused;
  auto in = inputs("broken.m4a");
  // The hook runs on another thread, hence the atomic. It is declared before the recorder so that
  // it outlives it, because the hook holds a reference to it.
  std::atomic<int> hooked{0};
  in.on_failure = [&] { ++hooked; };
  auto r = Recorder::start(std::move(in));
  ASSERT_TRUE(r.ok());
  apple::control::last_asset_writer()->control_fail("D", 5);
  // The recording ends at its failure, so there is no pass to wait for: the clock moves on
  // until the hook ran (a busy recording thread may have slept through any number of steps).
  const auto guard = std::chrono::steady_clock::now() + 60s;  // against a hang only
  while (hooked == 0 && std::chrono::steady_clock::now() < guard) {
    async::clock::advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(hooked, 1);
  // stop() hands the failure to the caller even though the hook has already run. The hook must
  // have run exactly once.
  auto saved = r->stop();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "the encoder failed (D 5)");
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "fenla_core::record",
                            "recording failed: the encoder failed (D 5)"));
}

TEST_F(RecorderTest, DiscardRemovesOnlyWhatTheRecordingMade) {
  async::clock::PauseGuard paused;
  fs::create_directories(dir_ + "/talk voices");
  { std::ofstream(dir_ + "/talk voices/notes.txt") << "mine"; }
  auto r = Recorder::start(inputs("talk.m4a", /*voices=*/true));
  ASSERT_TRUE(r.ok());
  step(5, [&](int) { hub_->send(frame_of(Speaker::local(), 480, 0.2f), true); });
  // Five frames and the lead-in make 2400 + 2880 = 5280 samples, or 11 blocks. With ten more
  // passes, 15 in all, the speech is fully mixed before the discard, so there is a voice to clean
  // up.
  step(10);
  Recorder::discard(std::move(*r));
  EXPECT_FALSE(fs::exists(dir_ + "/talk.m4a"));
  EXPECT_FALSE(fs::exists(dir_ + "/talk voices/Me.m4a"));
  // The folder was there before the recording and holds a file of the user's, so both must
  // survive. When the recording created the folder itself, as in the next test, the folder goes
  // too.
  EXPECT_TRUE(fs::exists(dir_ + "/talk voices/notes.txt"));
}

TEST_F(RecorderTest, DiscardRemovesAFolderItMadeOnce) {
  async::clock::PauseGuard paused;
  auto r = Recorder::start(inputs("talk.m4a", /*voices=*/true));
  ASSERT_TRUE(r.ok());
  step(5, [&](int) { hub_->send(frame_of(Speaker::local(), 480, 0.2f), true); });
  step(10);
  Recorder::discard(std::move(*r));
  EXPECT_FALSE(fs::exists(dir_ + "/talk voices"));
}

}  // namespace
}  // namespace fenla_core::record
