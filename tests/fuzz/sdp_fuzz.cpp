// Session descriptions come from the other side of a call: any text is read or refused with an
// error, and a description read writes out to text that reads again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webrtc/jsep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the kind, as an offer and an answer are read alike but checked apart.
  const auto type = data[0] % 2 ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer;
  const std::string sdp(reinterpret_cast<const char*>(data + 1), size - 1);
  webrtc::SdpParseError error;
  auto description = webrtc::CreateSessionDescription(type, sdp, &error);
  if (description) {
    std::string out;
    if (description->ToString(&out)) {
      webrtc::SdpParseError again;
      if (!webrtc::CreateSessionDescription(type, out, &again)) std::abort();
    }
  }
  for (size_t at = 0, end; at < sdp.size(); at = end + 1) {
    end = sdp.find('\n', at);
    if (end == std::string::npos) end = sdp.size();
    const std::string line = sdp.substr(at, end - at);
    if (line.rfind("a=candidate:", 0) == 0 || line.rfind("candidate:", 0) == 0) {
      (void)webrtc::ParseCandidate(line, &error);
      (void)webrtc::CreateIceCandidate("0", 0, line, &error);
    }
  }
  return 0;
}
