/*
 * Checks the stages between fed audio and recognition one at a time and without threads: the
 * segmenter, the resampler, the probability of a chunk, the utterance queue and the intake. Feeder
 * drives a Segmenter with made-up probabilities at a steady 32 ms per chunk, so the tests can
 * count chunks exactly and compare ids, starts and lengths. The detector test instead loads a
 * small VAD model file and counts how many chunks reach it.
 */
#include "fenla_stt/segment.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/log.h"
#include "fenla_stt/listen.h"
#include "fenla_stt/queue.h"
#include "speech/control.h"

namespace fenla_stt {
namespace {

using namespace std::chrono_literals;
using segment::Instant;
using segment::kChunk;
using segment::Segmenter;
using segment::Utterance;

// Feeds chunks to a segmenter, one probability each, 32 ms apart, collecting what comes out.
struct Feeder {
  Segmenter segmenter;
  // Incremented before use, so the first utterance gets id 101.
  uint64_t next = 100;
  size_t chunks = 0;
  std::vector<float> chunk = std::vector<float>(kChunk, 0.1f);
  std::vector<Utterance> out;

  explicit Feeder(bool partials) : segmenter(partials) {}
  // Instants come from the chunk number and not from a clock, so a start can be compared exactly.
  static Instant at(size_t n) { return Instant{} + 1s + n * 32ms; }
  void push(float probability, size_t times = 1) {
    for (size_t i = 0; i < times; ++i) {
      if (auto u = segmenter.push(chunk, probability, at(chunks++), [&] { return ++next; })) {
        out.push_back(std::move(*u));
      }
    }
  }
  void finish() {
    if (auto u = segmenter.finish()) out.push_back(std::move(*u));
  }
};

TEST(SegmenterTest, LongSpeechIsCutBeforeTwentyFiveSecondsAndGoesOnUnderTheNextId) {
  Feeder f(false);
  // Integer division gives 937 chunks: the first 781 fill the forced cut and the other 156 go on
  // under id 102.
  f.push(0.9f, 30 * 16000 / kChunk);  // 30 s
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].samples.size(), 399872u);
  EXPECT_EQ(f.out[0].id, 101u);
  EXPECT_TRUE(f.out[0].done);
  EXPECT_EQ(f.out[0].start, Feeder::at(0));
  f.finish();
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_EQ(f.out[1].id, 102u);
  // The cut falls on chunk 780, counted from 0, and the continuation starts kContinuationGap after
  // it: 2 ns later than the instant of chunk 781.
  EXPECT_EQ(f.out[1].start, Feeder::at(780) + std::chrono::nanoseconds(32000002));
}

TEST(SegmenterTest, ThreeSecondsGivePartialsNearEachSecondThenTheTrimmedFinal) {
  Feeder f(true);
  f.push(0.0f, 4);   // pre-roll
  f.push(0.9f, 93);  // about 3 s of speech
  f.push(0.1f, 19);  // silence that ends it
  // The opening chunk does not count towards a partial, so partials come at speech chunks 32 and
  // 63; a third would need chunk 94, one more than was fed. The 19th silent chunk exceeds
  // kEndAfter and brings the final.
  ASSERT_EQ(f.out.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(f.out[i].done);
    EXPECT_EQ(f.out[i].id, 101u);
    // The start is that of the oldest pre-roll chunk, not of the first speech chunk.
    EXPECT_EQ(f.out[i].start, Feeder::at(0));
  }
  EXPECT_EQ(f.out[0].samples.size(), (4 + 32) * kChunk);  // about 1 s after the speech began
  EXPECT_EQ(f.out[1].samples.size(), (4 + 63) * kChunk);  // about 2 s
  EXPECT_TRUE(f.out[2].done);
  EXPECT_EQ(f.out[2].id, 101u);
  EXPECT_EQ(f.out[2].samples.size(), (4 + 93 + 6) * kChunk) << "six trailing chunks kept";
}

TEST(SegmenterTest, ShortSpeechIsDroppedOrWithdrawsItsPartial) {
  {
    SCOPED_TRACE("no partial: nothing");
    Feeder f(true);
    // Seven speech chunks are one short of kMinSpeech.
    f.push(0.9f, 7);
    f.push(0.1f, 19);
    EXPECT_TRUE(f.out.empty());
  }
  {
    SCOPED_TRACE("a partial, then too little speech: an empty final");
    Feeder f(true);
    f.push(0.0f, 10);
    f.push(0.9f);  // opens
    for (int i = 0; i < 2; ++i) {
      // 18 quiet chunks are the most that do not end an utterance. After two rounds 38 chunks have
      // followed the opening one, enough for a partial, but only 3 of them all count as speech.
      f.push(0.1f, 18);
      f.push(0.9f);
    }
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_FALSE(f.out[0].done);
    f.push(0.1f, 19);
    ASSERT_EQ(f.out.size(), 2u);
    EXPECT_TRUE(f.out[1].done);
    EXPECT_TRUE(f.out[1].samples.empty());
    EXPECT_EQ(f.out[1].id, f.out[0].id);
  }
  {
    SCOPED_TRACE("finish of a short utterance after a partial");
    Feeder f(true);
    f.push(0.0f, 10);
    f.push(0.9f);
    f.push(0.1f, 18);
    f.push(0.9f);
    // The utterance is still open here with 3 speech chunks, so finish() has to apply the same
    // minimum as an end by silence.
    f.push(0.1f, 18);
    f.push(0.9f);
    f.finish();
    ASSERT_EQ(f.out.size(), 2u);
    EXPECT_TRUE(f.out[1].samples.empty());
  }
}

TEST(ResamplerTest, ThreeInOneOutWithTheFilterHistoryFirst) {
  std::vector<float> out;
  Resampler one;
  one.push(std::vector<float>{0.5f}, out);
  EXPECT_EQ(out.size(), 1u) << "63 samples of history and one new fill the filter";

  out.clear();
  Resampler second;
  second.push(std::vector<float>(48000, 0.25f), out);
  EXPECT_EQ(out.size(), 16000u);
  // 31 * 512 = 15872, so one second at 16 kHz leaves 128 samples over and does not end on a chunk
  // boundary.
  EXPECT_EQ(out.size() / kChunk, 31u);
  EXPECT_EQ(out.size() % kChunk, 128u);
  EXPECT_NEAR(out.back(), 0.25f, 1e-5f) << "unity gain for a constant";
}

TEST(ResamplerTest, PassesSpeechBandAndStopsWhatWouldFoldBack) {
  auto level = [](double hz) {
    Resampler r;
    std::vector<float> in(48000), out;
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000));
    }
    r.push(in, out);
    double peak = 0;
    // Skips the first 1000 outputs, well past the start-up in which the 63 samples of history are
    // replaced by real input.
    for (size_t i = 1000; i < out.size(); ++i) peak = std::max(peak, std::fabs(double(out[i])));
    return peak;
  };
  EXPECT_NEAR(level(1000), 1.0, 0.02);
  // At 16 kHz a 12 kHz tone would fold back to 4 kHz, inside the speech band, so the filter has to
  // remove it before two of three samples are dropped.
  EXPECT_LT(level(12000), 0.01);
}

TEST(ChunkProbabilityTest, NearSilenceNeverReachesTheDetector) {
  speech::control::reset();
  const std::string path = ::testing::TempDir() + "/vad-prob.gguf";
  ASSERT_TRUE(speech::control::write_model_file(path, "silero-vad").ok());
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), &lp, &model), TRANSCRIBE_OK);
  transcribe_vad_session_params vp;
  transcribe_vad_session_params_init(&vp);
  transcribe_vad_session* vad = nullptr;
  ASSERT_EQ(transcribe_vad_session_init(model, &vp, &vad), TRANSCRIBE_OK);

  EXPECT_EQ(chunk_probability(vad, std::vector<float>(kChunk, 0.0f)), 0.0f);
  // The limit lies between 0.0009 and 0.0011. Below it the answer is 0 and the feed count stays at
  // zero.
  EXPECT_EQ(chunk_probability(vad, std::vector<float>(kChunk, 0.0009f)), 0.0f);
  EXPECT_EQ(speech::control::vad_feeds(), 0u);
  (void)chunk_probability(vad, std::vector<float>(kChunk, 0.0011f));
  EXPECT_EQ(speech::control::vad_feeds(), 1u);

  std::vector<float> broken(kChunk, 0.1f);
  broken[3] = NAN;
  base::log::Capture logs("fenla_stt=warn");
  // A detector error is logged and read as probability 0, which the segmenter takes for silence.
  EXPECT_EQ(chunk_probability(vad, broken), 0.0f);
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "fenla_stt",
                            "VAD: samples that are not finite numbers (status 6)"));
  transcribe_vad_session_free(vad);
  transcribe_model_free(model);
}

// The sample count tells versions of one utterance apart. The start is fixed at 2 s, so a base of
// 1 s gives an offset of 1 s.
Utterance said(uint64_t id, bool done, size_t samples = 16) {
  return Utterance{std::vector<float>(samples, 0.1f), Instant{} + 2s, id, done};
}

TEST(QueueTest, FinalsGoFirstAndReplaceTheirWaitingPartials) {
  Queue q;
  const Instant base = Instant{} + 1s;
  q.push(base, "a", said(1, false));
  q.push(base, "b", said(2, false));
  q.push(base, "c", said(3, true));
  std::vector<uint64_t> order;
  for (int i = 0; i < 3; ++i) order.push_back(q.pop()->id);
  // The final overtakes both partials although it was pushed last; the partials keep their own
  // order.
  EXPECT_EQ(order, (std::vector<uint64_t>{3, 1, 2}));

  q.push(base, "a", said(4, false, 16));
  q.push(base, "a", said(4, false, 32));
  // One job is left of three pushes: the 48 samples of the final, with neither partial ahead of
  // it.
  q.push(base, "a", said(4, true, 48));
  auto job = q.pop();
  EXPECT_TRUE(job->done);
  EXPECT_EQ(job->samples.size(), 48u);
  EXPECT_EQ(job->offset, 1s);
  EXPECT_EQ(*job->voice, "a");

  // The base is 5 s and the start 2 s, so the difference would be -3 s.
  q.push(Instant{} + 5s, "a", said(5, true));
  EXPECT_EQ(q.pop()->offset, 0s) << "a start before the base counts from the base";
}

TEST(QueueTest, AfterTheCloseOnlyFinalsComeOutThenTheEnd) {
  Queue q;
  q.push(Instant{}, "a", said(1, false));
  q.push(Instant{}, "a", said(2, true));
  q.push(Instant{}, "b", said(3, false));
  q.push(Instant{}, "b", said(4, true));
  q.close();
  // Closing discards the waiting partials 1 and 3 but still hands out both finals; the empty
  // result after them is what ends the recognition loop.
  EXPECT_EQ(q.pop()->id, 2u);
  EXPECT_EQ(q.pop()->id, 4u);
  EXPECT_FALSE(q.pop());
}

TEST(IntakeTest, TheThousandAndFirstWaitingBlockIsDropped) {
  Intake intake;
  auto rx = intake.take_receiver();
  for (size_t i = 0; i < Intake::kCapacity; ++i) {
    ASSERT_TRUE(intake.offer(Block{"a", {float(i)}, {}})) << i;
  }
  // The refusal comes back at once as false, so the feeding side does not wait for the reader.
  EXPECT_FALSE(intake.offer(Block{"a", {}, {}}));
  ASSERT_TRUE(rx.blocks.try_recv());
  EXPECT_TRUE(intake.offer(Block{"a", {}, {}})) << "room again once the reader caught up";
  intake.close();
  EXPECT_FALSE(intake.offer(Block{"a", {}, {}}));
}

}  // namespace
}  // namespace fenla_stt
