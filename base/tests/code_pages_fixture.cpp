// A library for the code-pages test: read-only pages that nothing touches until the test does,
// and a global it writes.
#include <array>
#include <cstddef>

namespace {
constexpr std::size_t kBytes = 48 * 4096;
constexpr std::array<unsigned char, kBytes> pattern() {
  std::array<unsigned char, kBytes> a{};
  for (std::size_t i = 0; i < kBytes; ++i) a[i] = static_cast<unsigned char>(i * 31 + 7);
  return a;
}
}  // namespace

extern "C" {
// `extern`: a const object is otherwise the file's own.
__attribute__((visibility("default"))) alignas(
    4096) extern const std::array<unsigned char, kBytes> fenla_code_pages_data = pattern();
__attribute__((visibility("default"))) int fenla_code_pages_counter = 1;
}
