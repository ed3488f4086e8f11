// A summary provider's answers and error texts: the answer text is tidied whatever it holds, a
// stop reason is any JSON, an error text shown to the user never shows the key, and an address's
// origin (which decides where the key may go) is its own origin.
//
// An input: the key up to the first newline, then the provider's text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fenla_core/summarize.h"

namespace {

bool printable_ascii(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace summarize = fenla_core::summarize;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view key = input.substr(0, newline);
  const std::string_view text =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  (void)summarize::tidy(input);
  if (auto value = base::json::parse(text); value.ok()) {
    (void)summarize::stopped_short("m", *value);
  }

  if (auto o = summarize::origin(input)) {
    auto again = summarize::origin(*o);
    if (!again || *again != *o) std::abort();
  }

  summarize::Connection connection;
  connection.key = std::string(key);
  const std::string shown = summarize::scrub(text, connection);
  // Keys are sent as header text, so only printable ones reach a provider to be echoed.
  if (key.size() >= 4 && printable_ascii(key) && shown.find(key) != std::string::npos) {
    std::abort();
  }
  return 0;
}
