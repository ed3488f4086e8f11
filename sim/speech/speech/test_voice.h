// Test speech: English sentences spoken by Flite's "cmu_us_rms" voice at test time, and the word
// error rate of what a recogniser heard. For tests and benchmarks only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace speech::test_voice {

// `text` spoken at 16 kHz, mono floats in -1…1.
std::vector<float> speak_16k(std::string_view text);
// The same raised to 48 kHz with libsoxr.
std::vector<float> speak_48k(std::string_view text);
// 48 kHz silence of `seconds`.
std::vector<float> silence_48k(double seconds);

// Word-level edit distance between `heard` and `said` over the words said; case and
// punctuation are ignored.
double word_error_rate(const std::vector<std::string>& said, const std::vector<std::string>& heard);
// The lower-case words of `text`.
std::vector<std::string> words(std::string_view text);

}  // namespace speech::test_voice
