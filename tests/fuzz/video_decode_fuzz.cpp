// Video units from the network into the VP8, VP9 and H.264 decoders: decoded or refused with an
// error code, never a crash, a read past the end or a picture beyond the size limit. The first
// byte picks the decoder; then units follow, each behind a 16-bit big-endian length.
#include <cstdint>
#include <memory>

#include "webrtc/codecs/video.h"

namespace {

struct Sink : webrtc::DecodedImageCallback {
  std::int32_t Decoded(webrtc::VideoFrame& frame) override {
    if (std::int64_t(frame.width()) * frame.height() > webrtc::codecs::kMaxDecodePixels) __builtin_trap();
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::unique_ptr<webrtc::VideoDecoder> decoder;
  webrtc::VideoCodecType type;
  switch (data[0] % 3) {
    case 0:
      decoder = webrtc::codecs::CreateVp8Decoder();
      type = webrtc::kVideoCodecVP8;
      break;
    case 1:
      decoder = webrtc::codecs::CreateVp9Decoder();
      type = webrtc::kVideoCodecVP9;
      break;
    default:
      decoder = webrtc::codecs::CreateH264Decoder();
      type = webrtc::kVideoCodecH264;
      break;
  }
  Sink sink;
  if (!decoder->Configure({.number_of_cores = 1, .codec_type = type})) return 0;
  decoder->RegisterDecodeCompleteCallback(&sink);
  size_t pos = 1;
  while (pos + 2 <= size) {
    size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    webrtc::EncodedImage image;
    image.data = webrtc::EncodedImageBuffer::Create(data + pos, n);
    (void)decoder->Decode(image, false, 0);
    pos += n;
  }
  return 0;
}
