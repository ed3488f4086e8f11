/*
 * Makes test speech with Flite, converts its rate with libsoxr, and scores recognised words
 * against spoken ones. speak_48k() builds on speak_16k(), and word_error_rate() compares lists
 * such as words() makes. Failures in synthesis or conversion are thrown as std::runtime_error.
 */
#include "speech/test_voice.h"

#include <flite/flite.h>
#include <soxr.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

extern "C" cst_voice* register_cmu_us_rms(const char* voxdir);

namespace speech::test_voice {

namespace {
// Flite keeps global state; one synthesis at a time.
std::mutex g_flite;

std::vector<float> resample(const std::vector<float>& in, int from, int to) {
  // Room for the scaled length plus some slack, cut to what was really written: 16000 samples from
  // 16 to 48 kHz get 48064 places.
  std::vector<float> out(in.size() * static_cast<size_t>(to) / static_cast<size_t>(from) + 64);
  size_t done = 0;
  soxr_error_t error = soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(),
                                    out.size(), &done, nullptr, nullptr, nullptr);
  if (error) throw std::runtime_error(error);
  out.resize(done);
  return out;
}

}  // namespace

std::vector<float> speak_16k(std::string_view text) {
  std::lock_guard lock(g_flite);
  // Set up once, on the first call and under the lock, then kept for later ones.
  static cst_voice* voice = [] {
    flite_init();
    return register_cmu_us_rms(nullptr);
  }();
  // Flite needs a terminating zero, which a string_view does not promise.
  std::string owned(text);
  cst_wave* wave = flite_text_to_wave(owned.c_str(), voice);
  if (!wave) throw std::runtime_error("flite could not speak");
  // Flite's own resampler copies between overlapping buffers, so libsoxr converts instead.
  const int rate = cst_wave_sample_rate(wave);
  std::vector<float> native(static_cast<size_t>(cst_wave_num_samples(wave)));
  // Maps 16-bit samples to -1.0 up to just under 1.0.
  for (size_t i = 0; i < native.size(); ++i) native[i] = cst_wave_samples(wave)[i] / 32768.0f;
  delete_wave(wave);
  return rate == 16000 ? native : resample(native, rate, 16000);
}

// Raised from 16 kHz, so it carries no speech above 8 kHz.
std::vector<float> speak_48k(std::string_view text) { return resample(speak_16k(text), 16000, 48000); }

std::vector<float> silence_48k(double seconds) {
  return std::vector<float>(static_cast<size_t>(seconds * 48000), 0.0f);
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    // Apostrophes stay inside words, hyphens split them: "Don't re-do" gives "don't", "re", "do".
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Edit distance kept in a single row. "a b c" heard as "a c" is one deletion, 1/3; extra words can
// push the rate above 1.
double word_error_rate(const std::vector<std::string>& said,
                       const std::vector<std::string>& heard) {
  if (said.empty()) return heard.empty() ? 0.0 : 1.0;
  std::vector<size_t> row(heard.size() + 1);
  for (size_t j = 0; j <= heard.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= said.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= heard.size(); ++j) {
      // Saves the previous row's value before it is overwritten; the next column needs it as its
      // diagonal.
      size_t up = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (said[i - 1] == heard[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return static_cast<double>(row[heard.size()]) / static_cast<double>(said.size());
}

}  // namespace speech::test_voice
