// Stand-in for the DeepFilterNet3 run-time on the ONNX inference engine.
//
// It offers the run-time's operations (stock parameters from the stored model archive, create,
// the model's rates and sizes, one hop in and one enhanced hop out with a local SNR, the
// attenuation limit and the noise-only threshold) and really lowers noise: behind it runs
// speexdsp's spectral noise suppressor, with the attenuation limit as its suppression level and
// the local SNR estimated from its noise spectrum.
//
// Its second face, deep_filter::control, lets tests script it: fail the next create, report
// another rate, fail or throw after a number of hops, pass hops through, force the local SNR,
// or make each hop take time on the shared virtual clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace deep_filter {

// The model's parameters: its configuration and its three networks.
struct DfParams {
  int sr = 0;
  int fft_size = 0;
  int hop_size = 0;
  int nb_erb = 0;
  int nb_df = 0;
  int df_order = 0;
  int df_lookahead = 0;
  int conv_lookahead = 0;
  std::vector<unsigned char> encoder;
  std::vector<unsigned char> erb_decoder;
  std::vector<unsigned char> df_decoder;

  // The parameters of the DeepFilterNet3 model stored in the program.
  static base::Result<DfParams> stock();
  // Reads a gzip-compressed tar archive holding config.ini, enc.onnx, erb_dec.onnx and
  // df_dec.onnx (in any folder of the archive).
  static base::Result<DfParams> from_archive(std::span<const unsigned char> targz);
};

// How the masks of several channels are combined; without effect on one channel.
enum class ReduceMask { none, max, mean };

// The caller's choices for one run-time.
struct RuntimeParams {
  std::size_t channels = 1;
  bool post_filter = false;
  float post_filter_beta = 0.02f;
  float atten_lim_db = 100.0f;
  float min_db_thresh = -10.0f;
  float max_db_erb_thresh = 30.0f;
  float max_db_df_thresh = 20.0f;
  ReduceMask reduce_mask = ReduceMask::none;
};

// One run-time: the networks with their state between hops. Used by one thread at a time.
class DfTract {
 public:
  static base::Result<std::unique_ptr<DfTract>> create(const DfParams& model,
                                                       const RuntimeParams& params);
  ~DfTract();
  DfTract(const DfTract&) = delete;
  DfTract& operator=(const DfTract&) = delete;

  int sample_rate() const { return sr_; }
  std::size_t hop_size() const { return hop_; }
  std::size_t fft_size() const { return fft_; }
  std::size_t conv_lookahead() const { return conv_lookahead_; }
  std::size_t df_lookahead() const { return df_lookahead_; }

  // Enhances one hop (channels × hop samples, full scale ±1.0) into `enhanced` and returns the
  // hop's local SNR in dB. The output lags the input by one hop.
  base::Result<float> process(std::span<const float> noisy, std::span<float> enhanced);

  // Absent: full suppression; otherwise the noise is lowered by at most this factor, in (0, 1].
  void set_atten_lim(std::optional<float> linear);
  std::optional<float> atten_lim() const { return atten_lim_; }

  // Hops whose local SNR is below this are treated as noise only.
  void set_min_db_thresh(float db) { min_db_thresh_ = db; }
  float min_db_thresh() const { return min_db_thresh_; }

 private:
  struct Suppressor;
  DfTract() = default;
  float noise_only_gain() const;

  int sr_ = 0;
  std::size_t hop_ = 0;
  std::size_t fft_ = 0;
  std::size_t conv_lookahead_ = 0;
  std::size_t df_lookahead_ = 0;
  std::optional<float> atten_lim_;
  float min_db_thresh_ = -10.0f;
  std::unique_ptr<Suppressor> suppressor_;
};

// Test control. Process-wide; every switch is read on every hop of every run-time, so it acts on a
// run-time already created. Production code never calls these.
namespace control {

// Back to the real suppressor: no failures, no forced values, no hop time.
void reset();
// The next DfTract::create fails with `message`.
void fail_next_create(std::string message);
// The next run-time created reports this sample rate.
void report_next_sample_rate(int hz);
// Run-times created since the process started.
std::uint64_t created();

// Hops come back as they went in (no suppression, no delay).
void set_pass_through(bool on);
// Every hop reports this local SNR; absent: the suppressor's estimate.
void set_local_snr(std::optional<float> db);
// After `hops` more successful hops, each hop fails with `message`.
void fail_after_hops(std::uint64_t hops, std::string message);
// After `hops` more successful hops, each hop throws, as a crashing network would.
void throw_after_hops(std::uint64_t hops);
// Each hop moves the shared clock forward by `d` while it is paused (base::async::clock), so that
// a slow machine can be measured without sleeping. The caller must not be a runtime worker.
void set_hop_time(std::chrono::nanoseconds d);

}  // namespace control

}  // namespace deep_filter
