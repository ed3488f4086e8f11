// STUN reading: every input parses or is refused without reading past its end; what parses
// writes back to a message that parses to the same attributes, and the integrity check of any
// input never reads out of bounds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "webrtc/net/demux.h"
#include "webrtc/net/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace stun = webrtc::net::stun;
  std::span<const std::uint8_t> in(data, size);
  (void)webrtc::net::Classify(in);
  auto m = stun::Parse(in);
  if (!m.ok()) return 0;
  (void)stun::IntegrityOk(in, *m, "password");
  std::vector<std::uint8_t> out;
  stun::Write(*m, "password", &out);
  auto again = stun::Parse(out);
  if (!again.ok() || again->username != m->username || again->priority != m->priority ||
      again->use_candidate != m->use_candidate || again->xor_mapped != m->xor_mapped ||
      again->ice_controlling != m->ice_controlling || again->transaction != m->transaction ||
      !stun::IntegrityOk(out, *again, "password")) {
    std::abort();
  }
  return 0;
}
