// The product server's answer to a join names the media server's address and the access token:
// any answer is read or refused, and an address read is one the room client can connect to as
// read (host, port and room written back out read the same again).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fenla_core/http.h"
#include "livekit/internal/signal.h"

namespace {

void check_url(std::string_view url) {
  using livekit::internal::parse_url;
  auto endpoint = parse_url(url);
  if (!endpoint.ok()) return;
  if (endpoint->host.empty() || endpoint->port.empty()) std::abort();
  if (endpoint->port.find_first_not_of("0123456789") != std::string::npos) std::abort();
  if (endpoint->room.find_first_of("/?#") != std::string::npos) std::abort();
  std::string again_text = "ws://" + endpoint->host + ":" + endpoint->port;
  if (!endpoint->room.empty()) again_text += "/" + endpoint->room;
  auto again = parse_url(again_text);
  if (!again.ok() || again->host != endpoint->host || again->port != endpoint->port ||
      again->room != endpoint->room) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Addresses come inside the answer, but the address reader takes any text on its own too.
  check_url(text);
  auto value = base::json::parse(text);
  if (!value.ok()) return 0;
  auto info = fenla_core::http::read_join_info(*value);
  if (!info.ok()) return 0;
  check_url(info->url);
  (void)livekit::internal::token_chars_ok(info->token);
  return 0;
}
