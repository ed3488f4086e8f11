// RTCP compounds from the network: parsed or refused, never read past the end, and whatever
// parses writes back out.
#include <cstdint>
#include <vector>

#include "webrtc/rtp/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = webrtc::rtp::parse_rtcp({data, size});
  if (!parsed.ok()) return 0;
  std::vector<uint8_t> out;
  for (const auto& p : parsed->packets) (void)webrtc::rtp::write_rtcp(p, out);
  return 0;
}
