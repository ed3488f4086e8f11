/*
 * Fits an Opus decoder to the decoder interface of the audio jitter buffer. Each result is a span
 * in the decoder's own buffer, valid until its next call, so Copy moves it at once into the
 * buffer's memory and gives samples per channel. Every failure comes out as -1.
 */
#pragma once

// Opus behind a jitter buffer: decoding, concealment and in-band FEC as the buffer asks for them.

#include <algorithm>
#include <memory>
#include <span>

#include "webrtc/codecs/opus.h"
#include "webrtc/rtp/audio_jitter_buffer.h"

namespace webrtc::codecs {

class OpusForBuffer final : public rtp::AudioDecoder {
 public:
  explicit OpusForBuffer(std::unique_ptr<OpusDecoder> opus) : opus_(std::move(opus)) {}
  int duration(std::span<const std::uint8_t> payload) const override {
    auto n = OpusDecoder::PacketSamples(payload);
    return n.ok() ? *n : -1;
  }
  int decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> pcm) override {
    return Copy(opus_->Decode(payload), pcm);
  }
  int conceal(int samples, std::span<std::int16_t> pcm) override {
    return Copy(opus_->Conceal(samples), pcm);
  }
  bool has_fec() const override { return true; }
  int decode_fec(std::span<const std::uint8_t> next, int samples,
                 std::span<std::int16_t> pcm) override {
    // Without FEC data DecodeFec would conceal and still succeed, so the -1 here tells the buffer
    // that nothing was rebuilt.
    if (!OpusDecoder::HasFec(next)) return -1;
    return Copy(opus_->DecodeFec(next, samples), pcm);
  }

 private:
  int Copy(const base::Result<std::span<const std::int16_t>>& decoded,
           std::span<std::int16_t> pcm) {
    // Sizes count interleaved samples: 20 ms of stereo is 1920 samples and returns 960. A result
    // that does not fit is refused whole, not cut short.
    if (!decoded.ok() || decoded->size() > pcm.size()) return -1;
    std::copy(decoded->begin(), decoded->end(), pcm.begin());
    return int(decoded->size()) / opus_->channels();
  }
  std::unique_ptr<OpusDecoder> opus_;
};

}  // namespace webrtc::codecs
