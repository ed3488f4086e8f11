/*
 * Drives the noise suppressor from stored model to cleaned sound: an archive is parsed into
 * parameters, the parameters build a run-time, and the run-time takes hops of 480 samples. Small
 * archives packed in memory exercise the parser's refusals, and synthetic noise and voice,
 * measured in dB, exercise the signal path. The control switches belong to no object, so the
 * fixture resets them around each test; otherwise a scripted failure could leak into the next one.
 * The random generators have fixed seeds, so the measured levels repeat.
 */
#include "deep_filter/deep_filter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/async.h"
#include "deep_filter/model_archive.h"

namespace deep_filter {
namespace {

using namespace std::chrono_literals;

// A gzip-compressed ustar archive of `files`, as pack.sh makes them.
std::vector<unsigned char> make_archive(const std::map<std::string, std::string>& files) {
  std::vector<unsigned char> tar;
  for (const auto& [name, content] : files) {
    unsigned char h[512] = {};
    // Copying at most 99 bytes leaves a NUL from the zeroed header at the end of the 100-byte name
    // field. A longer name is cut.
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 99));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
    // Sizes are octal text: the 21 bytes of enc.onnx become "00000000025", and the NUL fills the
    // twelfth byte.
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011zo", content.size());
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
    h[156] = '0';
    // The six bytes include the string's NUL, which is part of the magic; the version "00" after
    // it has none.
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is defined over the header with its own field read as spaces, so they must be
    // in place before the sum and after the other fields are written.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL take seven bytes; the eighth keeps its space, as the format expects.
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    tar.insert(tar.end(), h, h + 512);
    tar.insert(tar.end(), content.begin(), content.end());
    // Contents are padded to whole 512-byte blocks: a first file of 21 bytes brings the tar to 533
    // bytes, rounded up to 1024.
    tar.resize((tar.size() + 511) / 512 * 512, 0);
  }
  // Two zero blocks mark the end of a tar archive.
  tar.resize(tar.size() + 1024, 0);

  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked after the initialisation. With that
  // much room a single Z_FINISH call can write the whole stream.
  std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(tar.size())) + 64);
  z.next_in = tar.data();
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The smallest set of files the parser accepts. Each call returns a new map, so a test can erase
// or replace one entry without affecting another.
std::map<std::string, std::string> model_files() {
  return {
      {"DeepFilterNet3_onnx/config.ini",
       "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\n"
       "df_order = 5\ndf_lookahead = 2\n\n[deepfilternet]\nconv_lookahead = 2\n"},
      {"DeepFilterNet3_onnx/enc.onnx", "sim-onnx 1\ngraph enc\n"},
      {"DeepFilterNet3_onnx/erb_dec.onnx", "sim-onnx 1\ngraph erb_dec\n"},
      {"DeepFilterNet3_onnx/df_dec.onnx", "sim-onnx 1\ngraph df_dec\n"},
  };
}

class DeepFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { control::reset(); }
  void TearDown() override { control::reset(); }

  std::unique_ptr<DfTract> make() {
    auto model = DfParams::stock();
    // ASSERT_* needs a function returning void, so this helper records its failures with EXPECT_*
    // instead.
    EXPECT_TRUE(model.ok()) << model.error().to_string();
    auto df = DfTract::create(*model, RuntimeParams{});
    EXPECT_TRUE(df.ok()) << df.error().to_string();
    return std::move(df).value();
  }
};

TEST_F(DeepFilterTest, StockParametersComeFromTheStoredArchive) {
  auto archive = internal::model_archive();
  // A gzip file has at least a 10-byte header and an 8-byte trailer.
  ASSERT_GT(archive.size(), 18u);
  ASSERT_EQ(archive[0], 0x1f);
  ASSERT_EQ(archive[1], 0x8b);
  // Flag bit 0x08 says that a NUL-terminated file name is present; without an extra field it
  // starts right after the header, at offset 10.
  ASSERT_TRUE(archive[3] & 0x08) << "no name in the gzip header";
  EXPECT_STREQ(reinterpret_cast<const char*>(archive.data() + 10), "DeepFilterNet3_onnx.tar");

  auto p = DfParams::stock();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->sr, 48000);
  EXPECT_EQ(p->fft_size, 960);
  EXPECT_EQ(p->hop_size, 480);
  EXPECT_EQ(p->nb_erb, 32);
  EXPECT_EQ(p->nb_df, 96);
  EXPECT_EQ(p->df_order, 5);
  EXPECT_EQ(p->df_lookahead, 2);
  EXPECT_EQ(p->conv_lookahead, 2);

  auto df = make();
  EXPECT_EQ(df->sample_rate(), 48000);
  EXPECT_EQ(df->hop_size(), 480u);
  EXPECT_EQ(df->fft_size(), 960u);
  EXPECT_EQ(df->conv_lookahead(), 2u);
  EXPECT_EQ(df->df_lookahead(), 2u);
  ASSERT_TRUE(df->atten_lim());
  // The limit is kept as an amplitude factor: 10^(-100/20) = 1e-5.
  EXPECT_NEAR(*df->atten_lim(), 1e-5f, 1e-9f) << "100 dB from the run-time parameters";
  EXPECT_EQ(df->min_db_thresh(), -10.0f);
}

TEST_F(DeepFilterTest, ArchivesThatCannotBeReadAreRefused) {
  auto good = make_archive(model_files());
  // Shows that the packed archive is readable as such, so each row below fails for its own change
  // and not for the packing.
  ASSERT_TRUE(DfParams::from_archive(good).ok());

  struct Row {
    const char* name;
    std::vector<unsigned char> archive;
    const char* error;
  };
  auto without = [](const char* file) {
    auto f = model_files();
    f.erase(std::string("DeepFilterNet3_onnx/") + file);
    return make_archive(f);
  };
  auto with_config = [](const char* config) {
    auto f = model_files();
    f["DeepFilterNet3_onnx/config.ini"] = config;
    return make_archive(f);
  };
  const Row rows[] = {
      {"cut short", std::vector<unsigned char>(good.begin(), good.begin() + long(good.size() / 2)),
       "gzip: the archive is damaged or cut short"},
      {"not gzip", std::vector<unsigned char>(64, 'x'),
       "gzip: the archive is damaged or cut short"},
      {"no decoder", without("df_dec.onnx"), "the archive holds no df_dec.onnx"},
      {"no configuration", without("config.ini"), "the archive holds no config.ini"},
      {"no hop size", with_config("[df]\nsr = 48000\nfft_size = 960\n"),
       "config.ini: df.hop_size is missing"},
      {"a hop size that is no count",
       with_config("[df]\nsr = 48000\nfft_size = 960\nhop_size = half\n"),
       "config.ini: df.hop_size is not a count: \"half\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = DfParams::from_archive(row.archive);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().to_string(), row.error);
  }
}

TEST_F(DeepFilterTest, CreateChecksTheNetworksAndTheChannels) {
  struct Row {
    const char* name;
    std::function<void(DfParams&, RuntimeParams&)> change;
    const char* error;
  };
  // Each change is made to a fresh stock model. With the decoders swapped both are wrong, and the
  // error names erb_dec.
  const Row rows[] = {
      {"a damaged encoder", [](auto& m, auto&) { m.encoder.clear(); },
       "enc.onnx: not a enc network"},
      {"decoders swapped", [](auto& m, auto&) { std::swap(m.erb_decoder, m.df_decoder); },
       "erb_dec.onnx: not a erb_dec network"},
      {"two channels", [](auto&, auto& r) { r.channels = 2; },
       "2 channels asked, this run-time has one"},
      {"a hop longer than the FFT", [](auto& m, auto&) { m.hop_size = 2000; },
       "unusable model configuration: 48000 Hz, hop 2000, FFT 960"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto model = DfParams::stock();
    ASSERT_TRUE(model.ok());
    RuntimeParams params;
    row.change(*model, params);
    auto df = DfTract::create(*model, params);
    ASSERT_FALSE(df.ok());
    EXPECT_EQ(df.error().to_string(), row.error);
  }
}

TEST_F(DeepFilterTest, HopsOfAnotherLengthAreRefused) {
  auto df = make();
  std::vector<float> in(479);
  std::vector<float> out(480);
  auto r = df->process(in, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "expected hops of 480 samples, got 479 in and 480 out");
}

// Runs `seconds` of hops made by `fill` (hop index, samples at ±1.0) through `df`; returns the
// output and the local SNR of each hop.
struct Run {
  // Hops are joined end to end, so the output of hop h starts at sample h * 480.
  std::vector<float> out;
  std::vector<float> snr;
};
Run run(DfTract& df, int hops, const std::function<void(int, std::span<float>)>& fill) {
  Run r;
  std::vector<float> in(480);
  std::vector<float> out(480);
  for (int h = 0; h < hops; ++h) {
    // The same input buffer serves all hops, so `fill` must write each sample or the last hop's
    // values remain.
    fill(h, in);
    auto snr = df.process(in, out);
    EXPECT_TRUE(snr.ok());
    r.out.insert(r.out.end(), out.begin(), out.end());
    // A failed hop still adds an entry, which keeps the index equal to the hop number.
    r.snr.push_back(snr.ok() ? *snr : 0.0f);
  }
  return r;
}

// Mean power of [from, to) in dB relative to 1.0: an RMS of 0.01 gives −40. The range must not be
// empty. The tiny addend keeps silence finite, at −200 dB.
double level_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
  return 10 * std::log10(s / double(to - from) + 1e-20);
}

TEST_F(DeepFilterTest, TheAttenuationLimitBoundsHowMuchNoiseGoes) {
  struct Row {
    const char* name;
    std::optional<float> limit_db;
    double least_drop;
    double most_drop;
  };
  // Without a limit the output may be fully silent; level_db then gives −200, a drop of 160 dB,
  // still under the bound of 200.
  const Row rows[] = {{"6 dB", 6, 4, 7},
                      {"12 dB", 12, 10, 13},
                      {"24 dB", 24, 20, 25},
                      {"no limit", std::nullopt, 30, 200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto df = make();
    // Turns dB into the amplitude factor the run-time takes: 6 dB becomes about 0.5.
    df->set_atten_lim(row.limit_db ? std::optional<float>(std::pow(10.0f, -*row.limit_db / 20))
                                   : std::nullopt);
    // Seeded inside the loop, so the rows hear the same noise and differ only in their limit.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.01f);  // −40 dBFS
    // 300 hops are three seconds; the level and the SNR are both judged on the last 100 hops.
    auto r = run(*df, 300, [&](int, std::span<float> in) {
      for (auto& v : in) v = noise(rng);
    });
    // The last second, once the suppressor has learned the noise.
    const double drop = -40.0 - level_db(r.out, r.out.size() - 48000, r.out.size());
    EXPECT_GE(drop, row.least_drop);
    EXPECT_LE(drop, row.most_drop);
    // Noise alone is recognised as such: the local SNR stays low.
    std::vector<float> late(r.snr.begin() + 200, r.snr.end());
    // Only the middle element has to be in its sorted place, and a median ignores a few outlying
    // hops.
    std::nth_element(late.begin(), late.begin() + long(late.size() / 2), late.end());
    EXPECT_LT(late[late.size() / 2], -5.0f) << "median local SNR of noise";
  }
}

TEST_F(DeepFilterTest, AVoiceOverNoiseKeepsItsLevelOneHopLater) {
  auto df = make();
  df->set_atten_lim(std::pow(10.0f, -30.0f / 20));
  std::mt19937 rng(2);
  std::normal_distribution<float> noise(0.0f, 0.001f);  // −60 dBFS
  // From hop 150 on, 300 ms of a voice-like sound at −20 dBFS: 150 Hz with falling harmonics,
  // modulated at syllable rate (a steady tone would be learned as noise).
  double harmonics = 0;
  // A sine of amplitude 1/h has mean power 0.5/h², and the powers of different harmonics add up,
  // here to about 0.746.
  for (int h = 1; h <= 6; ++h) harmonics += 0.5 / (h * h);
  // Scales the voice to an RMS of 0.1, which is −20 dBFS. The last divisor undoes the modulation's
  // gain, whose mean square is 1 + 0.3²/2 = 1.045; the result is about 0.113.
  const double scale = 0.1 / std::sqrt(harmonics) / std::sqrt(1 + 0.3 * 0.3 / 2);
  auto r = run(*df, 200, [&](int hop, std::span<float> in) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Time counts from the start of the run, not of the hop, so the sines continue without a
      // jump at hop borders.
      const double t = double(hop * 480 + int(i)) / 48000;
      double voice = 0;
      if (hop >= 150 && hop < 180) {
        for (int h = 1; h <= 6; ++h) voice += std::sin(2 * std::numbers::pi * 150 * h * t) / h;
        voice *= scale * (1 + 0.3 * std::sin(2 * std::numbers::pi * 4 * t));
      }
      in[i] = noise(rng) + static_cast<float>(voice);
    }
  });
  EXPECT_LT(level_db(r.out, 150 * 480, 151 * 480), -50.0) << "the voice came out without delay";
  // Starts at hop 152 because the voice's first hop comes out in hop 151, leaving the onset out of
  // the average.
  EXPECT_NEAR(level_db(r.out, 152 * 480, 180 * 480), -20.0, 1.0);
  for (std::size_t h = 152; h < 180; ++h) ASSERT_GT(r.snr[h], 10.0f) << "hop " << h;
  // Noise at −60 dBFS lowered by the 30 dB limit lies near −90, which leaves 10 dB of margin.
  EXPECT_LT(level_db(r.out, 190 * 480, 200 * 480), -80.0) << "the noise came back after the voice";
}

TEST_F(DeepFilterTest, ControlScriptsTheRunTime) {
  auto df = make();
  std::vector<float> in(480, 0.25f);
  std::vector<float> out(480);

  control::set_pass_through(true);
  control::set_local_snr(7.5f);
  auto snr = df->process(in, out);
  ASSERT_TRUE(snr.ok());
  EXPECT_EQ(*snr, 7.5f);
  EXPECT_EQ(out, in);

  control::fail_after_hops(2, "inference failed");
  EXPECT_TRUE(df->process(in, out).ok());
  EXPECT_TRUE(df->process(in, out).ok());
  // Asked twice because the failure must last until the reset, not strike a single hop.
  for (int i = 0; i < 2; ++i) {
    auto r = df->process(in, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "inference failed");
  }
  control::reset();

  control::throw_after_hops(1);
  EXPECT_TRUE(df->process(in, out).ok());
  EXPECT_THROW((void)df->process(in, out), std::runtime_error);
  control::reset();

  // Compared as a difference, so the run-time made at the top does not count. The two make() calls
  // and the last create give three; the refused create adds none.
  const auto created = control::created();
  control::report_next_sample_rate(44100);
  EXPECT_EQ(make()->sample_rate(), 44100);
  EXPECT_EQ(make()->sample_rate(), 48000) << "the reported rate is for the next run-time only";
  control::fail_next_create("no ONNX session");
  auto model = DfParams::stock();
  auto failed = DfTract::create(*model, RuntimeParams{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "no ONNX session");
  EXPECT_TRUE(DfTract::create(*model, RuntimeParams{}).ok());
  EXPECT_EQ(control::created() - created, 3u);
}

TEST_F(DeepFilterTest, HopTimeMovesThePausedClock) {
  auto df = make();
  std::vector<float> in(480);
  std::vector<float> out(480);
  control::set_hop_time(2500us);
  {
    // With the clock paused only the scripted hop time moves it, so two hops of 2.5 ms give
    // exactly 5 ms.
    base::async::clock::PauseGuard paused;
    const auto t0 = base::async::clock::now();
    ASSERT_TRUE(df->process(in, out).ok());
    ASSERT_TRUE(df->process(in, out).ok());
    EXPECT_EQ(base::async::clock::now() - t0, 5ms);
  }
}

}  // namespace
}  // namespace deep_filter
