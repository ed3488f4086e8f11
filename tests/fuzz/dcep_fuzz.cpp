// DCEP messages arrive from the peer on any stream: any bytes. What parses must encode back to
// a message that parses to the same thing.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "webrtc/sctp/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = webrtc::sctp::parse_dcep(std::span<const uint8_t>(data, size));
  if (!parsed.ok()) return 0;
  std::vector<uint8_t> again;
  webrtc::sctp::write_dcep(*parsed, again);
  auto reparsed = webrtc::sctp::parse_dcep(again);
  if (!reparsed.ok() || !(*reparsed == *parsed)) std::abort();
  return 0;
}
