/*
 * Tests the audio sinks, track wrappers, runtime, log sink and captured-video source by feeding
 * them made-up input and comparing what comes out. Small wrapper objects handed to the native
 * sinks append each delivery to a vector owned by the test, which must outlive the sink. Audio
 * goes in through a sink's OnData or a library track's Deliver, and pictures through
 * on_captured_frame, where a scripted adaptation decides whether they are passed, scaled or
 * dropped. Deliveries are checked right after the call that causes them, with no waiting.
 */
#include "fenla_rtc/media_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "fenla_rtc/audio_track.h"
#include "fenla_rtc/encoded_video_frame_buffer.h"
#include "fenla_rtc/packet_trailer.h"
#include "fenla_rtc/webrtc.h"
#include "webrtc/environment.h"
#include "webrtc/yuv_buffers.h"

namespace fenla_rtc {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// One delivery, copied out of the caller's span so that it can be read after the call. `frames`
// counts per channel, so `samples` holds channels * frames values, interleaved.
struct Block {
  std::vector<std::int16_t> samples;
  std::int32_t rate;
  std::size_t channels;
  std::size_t frames;
};

struct Blocks : AudioSinkWrapper {
  explicit Blocks(std::vector<Block>* out) : out(out) {}
  void on_data(std::span<const std::int16_t> samples, std::int32_t rate, std::size_t channels,
               std::size_t frames) override {
    out->push_back({{samples.begin(), samples.end()}, rate, channels, frames});
  }
  std::vector<Block>* out;
};

// A 440 Hz sine of amplitude 8000, the same on all channels. `start` keeps the phase running from
// block to block: 480 frames at 48 kHz are 4.4 cycles, so restarting at zero would put a jump at
// each joint and disturb a resampler.
std::vector<std::int16_t> tone(int rate, std::size_t channels, std::size_t frames,
                               std::size_t start) {
  std::vector<std::int16_t> out(channels * frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double t = double(start + f) / rate;
    for (std::size_t c = 0; c < channels; ++c) {
      out[f * channels + c] = std::int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * t));
    }
  }
  return out;
}

// Whole cycles of a sine of amplitude 8000 give 8000 / sqrt(2), about 5657. An empty vector would
// give 0 / 0, so the caller checks the size first.
double rms(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (auto s : samples) sum += double(s) * s;
  return std::sqrt(sum / double(samples.size()));
}

TEST(AudioSinks, DeliverTheAskedFormat) {
  struct Row {
    const char* name;
    int sink_rate, sink_channels;
    int in_rate;
    std::size_t in_channels, in_frames;
    int out_rate;
    std::size_t out_channels, out_frames;
  } rows[] = {
      {"same format passes unchanged", 48000, 2, 48000, 2, 480, 48000, 2, 480},
      {"44.1 kHz mono to 48 kHz stereo", 48000, 2, 44100, 1, 441, 48000, 2, 480},
      {"48 kHz stereo to 16 kHz mono", 16000, 1, 48000, 2, 480, 16000, 1, 160},
      {"mono stays mono for four channels", 48000, 4, 48000, 1, 480, 48000, 1, 480},
  };
  // Each input block is 10 ms long: 441 frames at 44.1 kHz must come out as 480 at 48 kHz. The
  // four-channel row shows that the sink's channel count is not forced on mono input.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Block> got;
    auto sink =
        new_native_audio_sink(std::make_unique<Blocks>(&got), row.sink_rate, row.sink_channels);
    ASSERT_TRUE(sink);
    std::vector<std::int16_t> last;
    // Only the last of five blocks is judged, so a resampler's start-up from silence does not
    // lower the measured level.
    for (std::size_t i = 0; i < 5; ++i) {
      last = tone(row.in_rate, row.in_channels, row.in_frames, i * row.in_frames);
      sink->OnData(last.data(), 16, row.in_rate, row.in_channels, row.in_frames);
    }
    ASSERT_EQ(got.size(), 5u);
    const Block& b = got.back();
    EXPECT_EQ(b.rate, row.out_rate);
    EXPECT_EQ(b.channels, row.out_channels);
    EXPECT_EQ(b.frames, row.out_frames);
    ASSERT_EQ(b.samples.size(), row.out_channels * row.out_frames);
    // Only the row without conversion can be compared sample by sample.
    if (std::string(row.name) == "same format passes unchanged") {
      EXPECT_EQ(b.samples, last);
    }
    // The tone survives conversion (its level within a few per cent), on every channel alike.
    EXPECT_NEAR(rms(b.samples), 8000 / std::sqrt(2.0), 400);
    if (b.channels == 2) {
      for (std::size_t f = 0; f < b.frames; ++f) {
        ASSERT_EQ(b.samples[2 * f], b.samples[2 * f + 1]);
      }
    }
  }
}

// Refusal is a null sink. The cases fit a limit on the samples in 10 ms: 48000 / 100 * 16 = 7680
// is accepted, while 17 channels give 8160 and 96000 / 100 * 9 gives 8640, both refused. A rate or
// channel count of zero is refused as well.
TEST(AudioSinks, FormatsBeyondOneConversionBlockAreRefused) {
  std::vector<Block> got;
  EXPECT_FALSE(new_native_audio_sink(std::make_unique<Blocks>(&got), 0, 1));
  EXPECT_FALSE(new_native_audio_sink(std::make_unique<Blocks>(&got), 48000, 0));
  EXPECT_FALSE(new_native_audio_sink(std::make_unique<Blocks>(&got), 48000, 17));
  EXPECT_FALSE(new_native_audio_sink(std::make_unique<Blocks>(&got), 96000, 9));
  EXPECT_TRUE(new_native_audio_sink(std::make_unique<Blocks>(&got), 48000, 16));
}

class Runtime : public testing::Test {
 protected:
  // A test's own locals go before this member does, so wrappers held there are released while the
  // runtime still lives.
  std::shared_ptr<RtcRuntime> runtime = RtcRuntime::create();
};

TEST_F(Runtime, EachLibraryTrackHasOneWrapperWhileItLives) {
  auto audio = webrtc::AudioTrack::Create("mic", nullptr);
  auto video = webrtc::VideoTrack::Create("cam", nullptr);
  auto a1 = runtime->get_or_create_media_stream_track(audio);
  auto a2 = runtime->get_or_create_audio_track(audio);
  EXPECT_EQ(a1, a2);
  EXPECT_TRUE(media_to_audio(a1));
  EXPECT_FALSE(media_to_video(a1));

  auto v = runtime->get_or_create_media_stream_track(video);
  EXPECT_TRUE(media_to_video(v));
  EXPECT_FALSE(media_to_audio(v));
  EXPECT_EQ(v->kind(), "video");

  const MediaStreamTrack* old = a1.get();
  a1.reset();
  a2.reset();
  auto again = runtime->get_or_create_audio_track(audio);
  EXPECT_NE(again, nullptr);
  (void)old;
  // Wrappers that are gone leave the registry.
  v.reset();
  again.reset();
  // Each wrapper here dies at the end of its statement. A registry that kept dead entries would
  // hold 50 or more; the bound leaves room for one not yet swept out.
  for (int i = 0; i < 50; ++i) {
    runtime->get_or_create_media_stream_track(webrtc::AudioTrack::Create("t", nullptr));
  }
  EXPECT_LE(runtime->registry_size(), 1u);
}

TEST_F(Runtime, TrackSinksAreAttachedOnceListedAndDetachedWithTheWrapper) {
  auto library = webrtc::AudioTrack::Create("mic", nullptr);
  auto track = runtime->get_or_create_audio_track(library);
  std::vector<Block> got;
  auto sink = new_native_audio_sink(std::make_unique<Blocks>(&got), 48000, 1);
  track->add_sink(sink);
  // Adding the same sink again must not list it twice, or the one block below would arrive as two.
  track->add_sink(sink);
  auto block = tone(48000, 1, 480, 0);
  library->Deliver(block.data(), 48000, 1, 480);
  EXPECT_EQ(got.size(), 1u);
  track->remove_sink(sink);
  library->Deliver(block.data(), 48000, 1, 480);
  EXPECT_EQ(got.size(), 1u);

  track->add_sink(sink);
  EXPECT_EQ(library->sink_count(), 1u);
  // The library track and the sink both outlive the wrapper, so the wrapper's going has to undo
  // the attachment.
  track.reset();
  EXPECT_EQ(library->sink_count(), 0u);
}

TEST_F(Runtime, ThreadsRunUnderTheirNames) {
  // Linux keeps 15 characters of a thread name plus the closing null, so the 16 of
  // signaling_thread lose the last one.
  struct Row {
    webrtc::Thread* thread;
    const char* name;
  } rows[] = {{runtime->network_thread(), "network_thread"},
              {runtime->worker_thread(), "worker_thread"},
              {runtime->signaling_thread(), "signaling_threa"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // pthread_self gives the calling thread, so the name has to be read in a call run on the
    // thread itself.
    std::string name = row.thread->BlockingCall([] {
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
      return std::string(buffer);
    });
    EXPECT_EQ(name, row.name);
    EXPECT_TRUE(row.thread->BlockingCall([&] { return row.thread->IsCurrent(); }));
  }
}

TEST(RuntimeSsl, IsSetUpOnceForTwoRuntimesAndCleanedUpAfterTheLast) {
  // The counters run for the whole process and earlier tests may have moved them, so differences
  // are compared. The +1 needs no other runtime to be alive at this point.
  int set_up = webrtc::control::ssl_initializations();
  int cleaned = webrtc::control::ssl_cleanups();
  auto first = RtcRuntime::create();
  auto second = RtcRuntime::create();
  EXPECT_EQ(webrtc::control::ssl_initializations(), set_up + 1);
  // The second runtime still needs SSL, so nothing may be cleaned up yet.
  first.reset();
  EXPECT_EQ(webrtc::control::ssl_cleanups(), cleaned);
  second.reset();
  EXPECT_EQ(webrtc::control::ssl_cleanups(), cleaned + 1);
}

// A runtime still held when the process exits (a track wrapper kept somewhere) keeps its threads
// busy with OpenSSL; the exit must stop them before OpenSSL frees its state under them.
void exit_with_busy_runtime() {
  // Never freed, as a wrapper held by a leaked object would keep it: held from statics that are
  // never destroyed, so the leak checker sees them reachable.
  static auto* kept = new std::shared_ptr<RtcRuntime>(RtcRuntime::create());
  auto* thread = (*kept)->network_thread();
  // The function is leaked as well: the thread may be calling it while the exit destroys statics.
  static auto* spin = new std::function<void()>;
  *spin = [thread] {
    unsigned char bytes[16];
    (void)RAND_bytes(bytes, sizeof bytes);
    // Each run posts the next, so the thread still has work at the moment of exit.
    thread->PostTask(*spin);
  };
  thread->PostTask(*spin);
  // Until the thread is in its loop.
  for (int i = 0; i < 1000; ++i) (void)thread->BlockingCall([] { return true; });
  // std::exit runs exit handlers and static destructors in this thread while the network thread
  // goes on, which is the overlap under test.
  std::exit(0);
}

TEST(RuntimeSsl, AProcessExitingWithARuntimeStillBusyExitsCleanly) {
  // Runs in a child process, so the exit does not end the test program; a crash would show as a
  // signal instead of code 0.
  EXPECT_EXIT(exit_with_busy_runtime(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeThreads, ACallToAStoppedThreadStillGetsItsResult) {
  // A call made while a runtime stops (its process exiting) must get a result that was made.
  auto thread = webrtc::Thread::Create();
  ASSERT_TRUE(thread->Start());
  EXPECT_EQ(thread->BlockingCall([] { return std::string("on the thread"); }), "on the thread");
  thread->Stop();
  // With the thread stopped, the function must still run before the call returns; a skipped one
  // would leave no string to hand back.
  EXPECT_EQ(thread->BlockingCall([] { return std::string("after the stop"); }), "after the stop");
  int runs = 0;
  thread->BlockingCall([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(RuntimeServices, LogSinkGetsEveryLineAsValidText) {
  std::vector<std::pair<std::string, LoggingSeverity>> lines;
  {
    auto sink = new_log_sink([&](const std::string& line, LoggingSeverity severity) {
      lines.emplace_back(line, severity);
    });
    RTC_LOG(LS_VERBOSE) << "quiet";
    // 0xFF occurs nowhere in UTF-8; it must arrive as U+FFFD, whose bytes are EF BF BD, with the
    // text around it kept.
    RTC_LOG(LS_ERROR) << "bad \xff byte";
  }
  RTC_LOG(LS_ERROR) << "after";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].first, HasSubstr("quiet"));
  EXPECT_EQ(lines[0].second, LoggingSeverity::Verbose);
  EXPECT_THAT(lines[1].first, HasSubstr("bad \xEF\xBF\xBD byte"));
  EXPECT_EQ(lines[1].second, LoggingSeverity::Error);
}

// The 4 that opens the third group is the version, and the 8, 9, a or b that opens the fourth is
// the variant, its top bits being 10.
TEST(RuntimeServices, RandomUuidsAreVersion4) {
  std::string a = create_random_uuid(), b = create_random_uuid();
  EXPECT_THAT(a, ::testing::MatchesRegex(
                     "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(a, b);
}

// --- video source -----------------------------------------------------------------------------

struct Frames : VideoSinkWrapper {
  explicit Frames(std::vector<std::unique_ptr<VideoFrame>>* out) : out(out) {}
  void on_frame(std::unique_ptr<VideoFrame> frame) override { out->push_back(std::move(frame)); }
  void on_discarded_frame() override {}
  void on_constraints_changed(const VideoTrackSourceConstraints&) override {}
  std::vector<std::unique_ptr<VideoFrame>>* out;
};

struct Captured : VideoPublishTimingObserverWrapper {
  explicit Captured(std::vector<VideoPublishTimingEvent>* out) : out(out) {}
  void on_publish_timing(const VideoPublishTimingEvent& e) override { out->push_back(e); }
  std::vector<VideoPublishTimingEvent>* out;
};

std::unique_ptr<VideoFrame> picture(int width, int height, std::int64_t time_us) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      buffer->MutableDataY()[y * buffer->StrideY() + x] = std::uint8_t(x + y);
  }
  // One index serves both chroma planes, which relies on U and V having the same stride.
  for (int i = 0; i < buffer->ChromaHeight() * buffer->StrideU(); ++i) {
    buffer->MutableDataU()[i] = 90;
    buffer->MutableDataV()[i] = 160;
  }
  return std::make_unique<VideoFrame>(webrtc::VideoFrame::Builder()
                                          .set_video_frame_buffer(buffer)
                                          .set_timestamp_us(time_us)
                                          .build());
}

class Source : public testing::Test {
 protected:
  void attach(VideoTrackSource& source) { source.get()->AddOrUpdateSink(sink.get(), {}); }
  std::vector<std::unique_ptr<VideoFrame>> frames;
  // Declared behind `frames`, which it writes to, so it is destroyed first.
  std::shared_ptr<NativeVideoSink> sink = new_native_video_sink(std::make_unique<Frames>(&frames));
};

TEST_F(Source, ResolutionComesFromTheFirstFrameUnlessGiven) {
  // A size of 0 x 0 is filled in from the first frame; a given size stays, even when a frame of
  // another size arrives.
  auto open = new_video_track_source({0, 0}, false);
  auto fixed = new_video_track_source({1280, 720}, true);
  EXPECT_TRUE(open->on_captured_frame(*picture(64, 48, 1000), {}));
  EXPECT_TRUE(fixed->on_captured_frame(*picture(64, 48, 1000), {}));
  EXPECT_EQ(open->video_resolution(), (VideoResolution{64, 48}));
  EXPECT_EQ(fixed->video_resolution(), (VideoResolution{1280, 720}));
  EXPECT_TRUE(fixed->get()->is_screencast());
}

TEST_F(Source, FramesReachTheSinksExactlyOrAdaptedAsScripted) {
  auto source = new_video_track_source({0, 0}, false);
  attach(*source);
  auto original = picture(64, 48, 5000);
  ASSERT_TRUE(source->on_captured_frame(*original, {}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->timestamp_us(), 5000);
  // The very same buffer, so an unadapted frame is not copied on its way.
  EXPECT_EQ(frames[0]->video_frame_buffer()->get(), original->video_frame_buffer()->get());

  // 33 and 25 are not multiples of 4, so the rounding down to 32 and 24 shows.
  source->get()->control_adaptation({.drop = false, .width = 33, .height = 25});
  ASSERT_TRUE(source->on_captured_frame(*picture(64, 48, 6000), {}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->video_frame_buffer()->width(), 32);  // aligned to 4
  EXPECT_EQ(frames[1]->video_frame_buffer()->height(), 24);

  source->get()->control_adaptation({.drop = true});
  EXPECT_FALSE(source->on_captured_frame(*picture(64, 48, 7000), {}));
  EXPECT_EQ(frames.size(), 2u);
}

TEST_F(Source, MetadataIsStoredBeforeAnyDropAndTheCapturedPointEmitted) {
  auto source = new_video_track_source({0, 0}, false);
  attach(*source);
  auto sender = webrtc::make_ref_counted<webrtc::control::TestRtpSender>(
      webrtc::control::make_track("video", "v"));
  auto handler = new_packet_trailer_sender(sender);
  std::vector<VideoPublishTimingEvent> timing;
  handler->set_publish_timing_observer(std::make_unique<Captured>(&timing));
  source->set_packet_trailer_handler(handler);

  source->get()->control_adaptation({.drop = true});
  FrameMetadata metadata{true, 99, 7, {1, 2}};
  // 8'000'400 us falls in millisecond 8000, the capture time given to the encoded frame below. The
  // call returns false for the drop, yet the metadata must already be stored by then.
  EXPECT_FALSE(source->on_captured_frame(*picture(16, 16, 8'000'400), metadata));
  EXPECT_TRUE(timing.empty());

  // The encoder's frame of that capture millisecond carries the metadata.
  webrtc::EncodedFrame::Info info;
  info.capture_time_ms = 8'000;
  // Going through the sender's path runs the handler's transformer, which appends the trailer for
  // that capture time.
  sender->path.Push(std::make_unique<webrtc::EncodedFrame>(info, std::vector<std::uint8_t>(10)));
  auto sent = sender->path.TakeOutput();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::uint8_t> payload;
  auto found = PacketTrailerTransformer::ExtractTrailer(sent[0]->GetData(), payload, false);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (TrailerPayload{99, 7, 0, {1, 2}}));

  // Without metadata nothing is stored, and the captured point carries zeros.
  timing.clear();
  source->get()->control_adaptation({});
  EXPECT_TRUE(source->on_captured_frame(*picture(16, 16, 9'000'000), {}));
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing.back().stage, VideoPublishTimingStage::kCaptured);
  EXPECT_EQ(timing.back().user_timestamp, 0u);
  EXPECT_EQ(timing.back().frame_id, 0u);
}

TEST_F(Source, PreEncodedFramesGoOnUnadaptedWithTheirSequence) {
  auto source = new_video_track_source({0, 0}, false);
  attach(*source);
  // A drop is scripted, and the frames below must get through all the same: later encoded units
  // may refer to an earlier one, so a decoder cannot do without it.
  source->get()->control_adaptation({.drop = true});
  std::vector<const EncodedVideoFrameBuffer*> seen;
  for (int i = 0; i < 3; ++i) {
    auto unit = EncodedVideoFrameBuffer::Create(EncodedVideoCodec::H264, i > 0,
                                                webrtc::EncodedImageBuffer::Create(100), 640, 480);
    auto frame = std::make_unique<VideoFrame>(
        webrtc::VideoFrame::Builder().set_video_frame_buffer(unit).set_timestamp_us(1).build());
    EXPECT_TRUE(source->on_captured_frame(*frame, {}));
    // The source stamps the buffer itself, numbering from 0 in order of capture, and leaves its
    // own address in it.
    EXPECT_EQ(unit->sequence(), std::uint64_t(i));
    EXPECT_EQ(unit->source(), source->get().get());
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2]->video_frame_buffer()->width(), 640);
}

}  // namespace
}  // namespace fenla_rtc
