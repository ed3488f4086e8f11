// The pass-through encoder: frames that arrive already encoded (EncodedVideoFrameBuffer) go to
// the packetizer as they are, with key-frame requests and rate targets passed back to their
// producer, and delta frames after a gap held back until the next key frame. AV1 access units
// are first brought into the form the RTP packetizer takes (bare low-overhead OBUs).
//
// Threads: Encode and InitEncode on the encoder's thread; SetRates may come from another, under
// the rate lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/video_codec.h"

namespace fenla_rtc {

namespace av1 {

struct Obu {
  std::uint64_t offset = 0;  // of its header
  std::uint64_t size = 0;    // header, size field and payload
  std::int32_t type = 0;
  bool has_size_field = false;
};

// The OBUs of a temporal unit without temporal delimiters, tile lists and padding; empty when
// the bytes cannot be walked to the end.
std::vector<Obu> ParseObus(std::span<const std::uint8_t> bytes);
bool ExtractSequenceHeaderObu(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
void EnsureSequenceHeaderOnKeyframe(std::vector<std::uint8_t>& frame,
                                    const std::vector<std::uint8_t>& cached);
void StripIvfFrameHeaderIfPresent(std::vector<std::uint8_t>& bytes);
void ConvertAnnexBToLowOverheadIfPresent(std::vector<std::uint8_t>& bytes);
void StripNonTransferObusIfPresent(std::vector<std::uint8_t>& bytes);
void NormalizeForRtp(std::vector<std::uint8_t>& bytes);
bool IsWebRtcParseable(std::span<const std::uint8_t> bytes);

}  // namespace av1

// Exact names: "VP8" 1, "VP9" 2, "AV1" 3, "H264" 4, "H265" and "HEVC" 5, others 0.
webrtc::VideoCodecType passthrough_codec_type(const std::string& name);

class PassthroughVideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::vector<webrtc::SdpVideoFormat> GetImplementations() const override {
    return GetSupportedFormats();
  }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 std::optional<std::string> scalability_mode) const override;
  std::unique_ptr<webrtc::VideoEncoder> Create(const webrtc::Environment& env,
                                               const webrtc::SdpVideoFormat& format) override;
};

class PassthroughVideoEncoder : public webrtc::VideoEncoder {
 public:
  PassthroughVideoEncoder(const webrtc::Environment& env, webrtc::SdpVideoFormat format);

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override;
  int RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int Release() override;
  void SetRates(const RateControlParameters& parameters) override;
  int Encode(const webrtc::VideoFrame& frame,
             const std::vector<webrtc::VideoFrameType>* frame_types) override;
  EncoderInfo GetEncoderInfo() const override;

 private:
  webrtc::Environment env_;
  webrtc::SdpVideoFormat format_;
  webrtc::VideoCodecType type_;
  webrtc::VideoCodec settings_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::vector<std::uint8_t> sequence_header_;

  std::mutex rate_lock_;
  std::uint32_t bitrate_bps_ = 0;
  double framerate_fps_ = 0;
  bool rates_pending_ = false;

  bool chain_intact_ = false;
  bool have_last_ = false;
  const void* last_source_ = nullptr;
  std::uint64_t last_sequence_ = 0;
};

}  // namespace fenla_rtc
