/*
 * Turns a gzip-compressed tar archive held in memory into model parameters, builds a noise
 * suppressor from them, and denoises one-channel sound hop by hop. An archive passes through
 * gunzip, untar and parse_ini into DfParams; DfTract::create checks the networks and sets up
 * speexdsp; DfTract::process then runs a hop, estimates its SNR and blends the result. The
 * suppressor carries state from one hop to the next, so hops must arrive in stream order. The
 * control functions write one process-wide Control, which create and process consult: its numbers
 * are atomics, its texts sit behind a mutex.
 */
#include "deep_filter/deep_filter.h"

#include <fmt/format.h>
#include <speex/speex_preprocess.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "base/async.h"
#include "deep_filter/model_archive.h"

namespace deep_filter {

namespace {

// ---------------------------------------------------------------------------------------------
// Test control, read on every hop.

struct Control {
  std::atomic<bool> pass_through{false};
  std::atomic<bool> force_snr{false};
  std::atomic<float> snr{0.0f};
  std::atomic<std::int64_t> fail_countdown{-1};   // -1: off
  std::atomic<std::int64_t> throw_countdown{-1};  // -1: off
  std::atomic<std::int64_t> hop_time_ns{0};
  std::atomic<int> next_rate{0};
  std::atomic<std::uint64_t> created{0};
  std::mutex m;  // guards the texts below
  std::optional<std::string> fail_next_create;
  std::string hop_failure;
};

Control& ctl() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static auto* c = new Control;  // never destroyed: audio threads may still read it at exit
  return *c;
}

// True when a countdown has run out; otherwise counts one hop down.
bool countdown_expired(std::atomic<std::int64_t>& c) {
  // Starting from 2, two calls return false and every later one returns true, because the value
  // rests at 0. A negative value never expires. The count is shared by the hops of all run-times,
  // hence the compare-and-swap: when another thread gets in first, v is reloaded and the test
  // repeated.
  std::int64_t v = c.load();
  while (v > 0) {
    if (c.compare_exchange_weak(v, v - 1)) return false;
  }
  return v == 0;
}

// ---------------------------------------------------------------------------------------------
// The stored archive.

base::Result<std::vector<unsigned char>> gunzip(std::span<const unsigned char> in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Error("gzip: cannot start inflating");
  std::vector<unsigned char> out;
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  unsigned char chunk[16384];
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // Only the part of the chunk that inflate filled is kept; avail_out says how much was left
    // over.
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Only Z_STREAM_END proves that the whole stream was read and its checksum matched, so input
  // that merely runs out, empty input included, is an error.
  if (rc != Z_STREAM_END) return base::Error("gzip: the archive is damaged or cut short");
  return out;
}

// A ustar reader of a few lines: the archive holds four plain files, which does not call for
// another library.
base::Result<std::map<std::string, std::vector<unsigned char>>> untar(
    const std::vector<unsigned char>& tar) {
  std::map<std::string, std::vector<unsigned char>> files;
  std::size_t at = 0;
  while (at + 512 <= tar.size()) {
    const unsigned char* h = tar.data() + at;
    // A block of zeros marks the end of a tar archive.
    if (std::all_of(h, h + 512, [](unsigned char c) { return c == 0; })) break;
    // The name field is 100 bytes and has no terminator when the name fills it, hence strnlen.
    std::string name(reinterpret_cast<const char*>(h),
                     strnlen(reinterpret_cast<const char*>(h), 100));
    std::string_view size_field(reinterpret_cast<const char*>(h + 124), 12);
    while (!size_field.empty() && (size_field.back() == '\0' || size_field.back() == ' ')) {
      size_field.remove_suffix(1);
    }
    while (!size_field.empty() && size_field.front() == ' ') size_field.remove_prefix(1);
    // The size is octal text: "00000001274" gives 700. An empty field or any stray character is
    // refused, since a wrong size would put every later header in the wrong place.
    std::size_t size = 0;
    auto [end, ec] =
        std::from_chars(size_field.data(), size_field.data() + size_field.size(), size, 8);
    if (ec != std::errc() || end != size_field.data() + size_field.size()) {
      return base::Error(fmt::format("tar: bad size for \"{}\"", name));
    }
    at += 512;
    if (at + size > tar.size()) return base::Error(fmt::format("tar: \"{}\" is cut short", name));
    char type = static_cast<char>(h[156]);
    // Both '0' and a zero byte mean a plain file. Folders and other entries are not stored, but
    // their data is still stepped over below.
    if (type == '0' || type == '\0') {
      auto slash = name.rfind('/');
      std::string base_name = slash == std::string::npos ? name : name.substr(slash + 1);
      // Files are keyed by name without folder, so of two with the same last part the later one
      // replaces the earlier.
      files[base_name].assign(tar.begin() + at, tar.begin() + at + size);
    }
    // Data is padded to whole 512-byte blocks: 700 bytes take 1024, 512 take 512, and an empty
    // file takes none.
    at += (size + 511) / 512 * 512;
  }
  return files;
}

base::Result<int> ini_int(const std::map<std::string, std::string>& ini, const std::string& key) {
  auto it = ini.find(key);
  if (it == ini.end()) return base::Error(fmt::format("config.ini: {} is missing", key));
  int v = 0;
  const auto& s = it->second;
  // The whole value must be a decimal number: "480" passes, "480ms" and "-1" do not. Zero passes
  // here; DfTract::create refuses it where it cannot work.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) {
    return base::Error(fmt::format("config.ini: {} is not a count: \"{}\"", key, s));
  }
  return v;
}

// "section.key" → value.
std::map<std::string, std::string> parse_ini(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string section;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Comments are recognised only at the start of a line; a '#' or ';' after a value stays part
    // of that value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Under [df], the line "sr = 48000" is stored as "df.sr" with "48000". A key ahead of any
    // section gets an empty section name, as in ".sr", and a repeated key keeps its last value.
    out[section + "." + std::string(trim(line.substr(0, eq)))] =
        std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

// The stand-in's networks are small text files: "sim-onnx 1" and the graph's name.
base::Result<void> check_network(const std::vector<unsigned char>& bytes, std::string_view file,
                                 std::string_view graph) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The comparison is exact, down to the final newline, so a network stored under another one's
  // file name is caught too.
  std::string expected = fmt::format("sim-onnx 1\ngraph {}\n", graph);
  if (text != expected) return base::Error(fmt::format("{}: not a {} network", file, graph));
  return base::ok();
}

constexpr float kFullSuppressionDb = 100.0f;
// speexdsp works on 16-bit samples while the network takes floats: the samples keep 12 dB of
// headroom in the 16-bit range for the input gain the denoiser applies before the run-time.
constexpr float kSpeexScale = 8192.0f;
constexpr float kMinSnrDb = -15.0f;
constexpr float kMaxSnrDb = 35.0f;

}  // namespace

base::Result<DfParams> DfParams::stock() {
  return from_archive(internal::model_archive()).context("the stored DeepFilterNet3 model");
}

base::Result<DfParams> DfParams::from_archive(std::span<const unsigned char> targz) {
  auto tar = TRY(gunzip(targz));
  auto files = TRY(untar(tar));
  for (const char* name : {"config.ini", "enc.onnx", "erb_dec.onnx", "df_dec.onnx"}) {
    // Checking presence first matters because files[...] below would quietly add an empty entry
    // for a missing name.
    if (!files.count(name)) return base::Error(fmt::format("the archive holds no {}", name));
  }
  const auto& cfg = files["config.ini"];
  auto ini = parse_ini(std::string_view(reinterpret_cast<const char*>(cfg.data()), cfg.size()));
  DfParams p;
  p.sr = TRY(ini_int(ini, "df.sr"));
  p.fft_size = TRY(ini_int(ini, "df.fft_size"));
  p.hop_size = TRY(ini_int(ini, "df.hop_size"));
  p.nb_erb = TRY(ini_int(ini, "df.nb_erb"));
  p.nb_df = TRY(ini_int(ini, "df.nb_df"));
  p.df_order = TRY(ini_int(ini, "df.df_order"));
  p.df_lookahead = TRY(ini_int(ini, "df.df_lookahead"));
  p.conv_lookahead = TRY(ini_int(ini, "deepfilternet.conv_lookahead"));
  p.encoder = std::move(files["enc.onnx"]);
  p.erb_decoder = std::move(files["erb_dec.onnx"]);
  p.df_decoder = std::move(files["df_dec.onnx"]);
  return p;
}

// ---------------------------------------------------------------------------------------------

struct DfTract::Suppressor {
  SpeexPreprocessState* speex = nullptr;
  std::vector<spx_int16_t> pcm;
  std::vector<spx_int32_t> psd;
  std::vector<spx_int32_t> noise_psd;
  std::vector<float> delayed;  // the previous hop's input, aligned with speexdsp's output
  // The noise-only share that the last hop ended on, 0 or 1; the next fade starts from it.
  float noise_only_weight = 0.0f;

  ~Suppressor() {
    if (speex) speex_preprocess_state_destroy(speex);
  }
};

base::Result<std::unique_ptr<DfTract>> DfTract::create(const DfParams& model,
                                                       const RuntimeParams& params) {
  {
    auto& c = ctl();
    std::lock_guard lock(c.m);
    if (c.fail_next_create) {
      // Moving the text out leaves the optional engaged, so it is reset explicitly; otherwise the
      // following create would fail as well.
      std::string message = std::move(*c.fail_next_create);
      c.fail_next_create.reset();
      return base::Error(std::move(message));
    }
  }
  TRY(check_network(model.encoder, "enc.onnx", "enc"));
  TRY(check_network(model.erb_decoder, "erb_dec.onnx", "erb_dec"));
  TRY(check_network(model.df_decoder, "df_dec.onnx", "df_dec"));
  if (model.sr <= 0 || model.hop_size <= 0 || model.fft_size < model.hop_size) {
    return base::Error(fmt::format("unusable model configuration: {} Hz, hop {}, FFT {}", model.sr,
                                   model.hop_size, model.fft_size));
  }
  if (params.channels != 1) {
    return base::Error(fmt::format("{} channels asked, this run-time has one", params.channels));
  }

  std::unique_ptr<DfTract> df(new DfTract);
  df->sr_ = model.sr;
  df->hop_ = static_cast<std::size_t>(model.hop_size);
  df->fft_ = static_cast<std::size_t>(model.fft_size);
  df->conv_lookahead_ = static_cast<std::size_t>(model.conv_lookahead);
  df->df_lookahead_ = static_cast<std::size_t>(model.df_lookahead);
  df->min_db_thresh_ = params.min_db_thresh;

  auto s = std::make_unique<Suppressor>();
  s->speex = speex_preprocess_state_init(model.hop_size, model.sr);
  if (!s->speex) return base::Error("speexdsp: cannot create the noise suppressor");
  int on = 1;
  int off = 0;
  speex_preprocess_ctl(s->speex, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(s->speex, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(s->speex, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  int psd_size = 0;
  int noise_size = 0;
  speex_preprocess_ctl(s->speex, SPEEX_PREPROCESS_GET_PSD_SIZE, &psd_size);
  speex_preprocess_ctl(s->speex, SPEEX_PREPROCESS_GET_NOISE_PSD_SIZE, &noise_size);
  // process hands these buffers to speexdsp as bare pointers. It reads and writes a full hop of
  // pcm and fills as many spectrum values as it reported, so none may be smaller.
  s->pcm.resize(df->hop_);
  s->psd.resize(static_cast<std::size_t>(std::max(psd_size, 1)));
  s->noise_psd.resize(static_cast<std::size_t>(std::max(noise_size, 1)));
  s->delayed.assign(df->hop_, 0.0f);
  df->suppressor_ = std::move(s);
  // Must follow the move above, as set_atten_lim reaches speexdsp through suppressor_. A limit of
  // 12 dB becomes the factor 10^(-12/20), about 0.251.
  df->set_atten_lim(std::pow(10.0f, -params.atten_lim_db / 20.0f));

  // The exchange takes the scripted rate and clears it in one step, so a single run-time gets it.
  // Only the reported rate changes: speexdsp has already been set up with the model's rate.
  if (int rate = ctl().next_rate.exchange(0)) df->sr_ = rate;
  ctl().created.fetch_add(1);
  return df;
}

// Defined here because unique_ptr can destroy a Suppressor only where that type is complete; the
// header merely declares it.
DfTract::~DfTract() = default;

void DfTract::set_atten_lim(std::optional<float> linear) {
  // The lower bound keeps the logarithm below finite: 1e-5 is exactly 100 dB, the same level as no
  // limit. A factor of 0.251 gives 12 dB and a level of -12.
  if (linear) linear = std::clamp(*linear, 1e-5f, 1.0f);
  atten_lim_ = linear;
  float db = linear ? -20.0f * std::log10(*linear) : kFullSuppressionDb;
  // speexdsp's suppression level is the most it lowers the noise, in whole dB.
  int level = -static_cast<int>(std::lround(std::clamp(db, 0.0f, kFullSuppressionDb)));
  speex_preprocess_ctl(suppressor_->speex, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &level);
}

// Without a limit, noise-only hops fade to complete silence; with one, they keep that fraction of
// the input.
float DfTract::noise_only_gain() const { return atten_lim_ ? *atten_lim_ : 0.0f; }

base::Result<float> DfTract::process(std::span<const float> noisy, std::span<float> enhanced) {
  if (noisy.size() != hop_ || enhanced.size() != hop_) {
    return base::Error(fmt::format("expected hops of {} samples, got {} in and {} out", hop_,
                                   noisy.size(), enhanced.size()));
  }
  auto& c = ctl();
  // Scripted failures come before the pass-through branch, so they act in that mode too. While
  // this one is failing hops, the throw countdown below stands still.
  if (countdown_expired(c.fail_countdown)) {
    std::lock_guard lock(c.m);
    return base::Error(c.hop_failure);
  }
  if (countdown_expired(c.throw_countdown)) throw std::runtime_error("inference aborted");
  if (auto ns = c.hop_time_ns.load(); ns > 0 && base::async::clock::paused()) {
    base::async::clock::advance(base::async::Duration(ns));
  }
  const bool forced = c.force_snr.load();
  const float forced_snr = c.snr.load();

  if (c.pass_through.load()) {
    std::copy(noisy.begin(), noisy.end(), enhanced.begin());
    // Pass-through leaves the suppressor, the delayed hop and the fade weight untouched; they
    // resume from the last hop that was really processed.
    return forced ? forced_snr : 0.0f;
  }

  auto& s = *suppressor_;
  for (std::size_t i = 0; i < hop_; ++i) {
    // Full scale maps to ±8192, so clipping starts only near ±4.0.
    float v = std::nearbyint(noisy[i] * kSpeexScale);
    s.pcm[i] = static_cast<spx_int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
  // Works in place: pcm holds the hop's input before the call and the suppressed output after it.
  // The spectra read next belong to this run.
  speex_preprocess_run(s.speex, s.pcm.data());
  speex_preprocess_ctl(s.speex, SPEEX_PREPROCESS_GET_PSD, s.psd.data());
  speex_preprocess_ctl(s.speex, SPEEX_PREPROCESS_GET_NOISE_PSD, s.noise_psd.data());
  double power = 0;
  double noise = 0;
  // Summed as doubles, since many 32-bit values together could overflow their own type.
  for (auto v : s.psd) power += v;
  for (auto v : s.noise_psd) noise += v;
  float snr;
  // With no noise estimate the ratio cannot be formed, so a hop with any power counts as clear
  // sound and silence as the lowest SNR.
  if (noise <= 0) {
    snr = power > 0 ? kMaxSnrDb : kMinSnrDb;
  } else {
    // Power includes the noise, so that is subtracted first: power 300 over noise 100 leaves 2,
    // about 3 dB. The 1e-6 floor avoids the logarithm of zero, and the clamp then raises its -60
    // dB to -15.
    double excess = std::max(power - noise, 0.0) / noise;
    snr = static_cast<float>(10.0 * std::log10(std::max(excess, 1e-6)));
  }
  snr = std::clamp(snr, kMinSnrDb, kMaxSnrDb);
  // Replaces the estimate before the threshold test, so a forced SNR also decides whether the hop
  // is treated as noise only. It is not clamped.
  if (forced) snr = forced_snr;

  // A noise-only hop is the (delayed) input lowered by the full attenuation limit; the switch
  // between that and the suppressor's output is faded over one hop so that it does not click.
  const float target = snr < min_db_thresh_ ? 1.0f : 0.0f;
  const float from = s.noise_only_weight;
  const float gain = noise_only_gain();
  for (std::size_t i = 0; i < hop_; ++i) {
    // With a hop of 480 the weight moves by 1/480 per sample and reaches the target exactly on the
    // last one. When the target is unchanged, w stays constant.
    float w = from + (target - from) * static_cast<float>(i + 1) / static_cast<float>(hop_);
    float suppressed = static_cast<float>(s.pcm[i]) / kSpeexScale;
    enhanced[i] = (1.0f - w) * suppressed + w * gain * s.delayed[i];
  }
  s.noise_only_weight = target;
  // Done after the loop, which still needs the previous hop. The input is read again here after
  // the output was written, so the two spans must not overlap.
  std::copy(noisy.begin(), noisy.end(), s.delayed.begin());
  return snr;
}

// ---------------------------------------------------------------------------------------------

namespace control {

void reset() {
  auto& c = ctl();
  c.pass_through = false;
  c.force_snr = false;
  c.snr = 0.0f;
  c.fail_countdown = -1;
  c.throw_countdown = -1;
  c.hop_time_ns = 0;
  c.next_rate = 0;
  // Needed for the two texts only. The count of created run-times is left alone, so callers should
  // compare it with an earlier reading.
  std::lock_guard lock(c.m);
  c.fail_next_create.reset();
  c.hop_failure.clear();
}

void fail_next_create(std::string message) {
  auto& c = ctl();
  std::lock_guard lock(c.m);
  c.fail_next_create = std::move(message);
}

void report_next_sample_rate(int hz) { ctl().next_rate = hz; }

std::uint64_t created() { return ctl().created.load(); }

void set_pass_through(bool on) { ctl().pass_through = on; }

void set_local_snr(std::optional<float> db) {
  auto& c = ctl();
  // The value is stored before the flag, and process loads them in the opposite order, so a hop
  // that sees the flag newly set also sees its value.
  c.snr = db.value_or(0.0f);
  c.force_snr = db.has_value();
}

void fail_after_hops(std::uint64_t hops, std::string message) {
  auto& c = ctl();
  {
    std::lock_guard lock(c.m);
    c.hop_failure = std::move(message);
  }
  // Armed last, so that a hop finding the new countdown expired reads the new message. With 0, the
  // very next hop fails.
  c.fail_countdown = static_cast<std::int64_t>(hops);
}

void throw_after_hops(std::uint64_t hops) {
  ctl().throw_countdown = static_cast<std::int64_t>(hops);
}

void set_hop_time(std::chrono::nanoseconds d) { ctl().hop_time_ns = d.count(); }

}  // namespace control

}  // namespace deep_filter
