// fenla-sim-say TEXT...: each TEXT spoken by the test voice, with a second of silence after it,
// written to standard output as raw 16-bit little-endian mono at 48 kHz (what `pacat --raw`
// plays). For scripts that play speech into a sound server; exit status 2 without text.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "speech/test_voice.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: fenla-sim-say TEXT...\n", stderr);
    return 2;
  }
  std::vector<std::int16_t> out;
  for (int i = 1; i < argc; ++i) {
    auto voice = speech::test_voice::speak_48k(argv[i]);
    auto quiet = speech::test_voice::silence_48k(1.0);
    voice.insert(voice.end(), quiet.begin(), quiet.end());
    for (float v : voice) out.push_back(std::int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767)));
  }
  const auto* bytes = reinterpret_cast<const char*>(out.data());
  for (std::size_t at = 0, n = out.size() * 2; at < n;) {
    const ssize_t w = ::write(STDOUT_FILENO, bytes + at, n - at);
    if (w <= 0) return 1;
    at += std::size_t(w);
  }
  return 0;
}
