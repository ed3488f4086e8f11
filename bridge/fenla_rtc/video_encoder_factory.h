// The video encoder and decoder factories the media library gets from the bridge: they choose
// the platform's codecs, the library's software codecs or, for frames that arrive encoded, the
// pass-through encoder, steered per sender by the format parameter
// "x-fenla-video-encoder-backend".
//
// Threads: any; nothing changes after construction but the guard's once-only warning flag and
// the decoder factory's H.264 answer, found once on first need.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenla_rtc/rtp_sender.h"
#include "webrtc/video_codec.h"

namespace fenla_rtc {

inline constexpr char kEncoderBackendParameter[] = "x-fenla-video-encoder-backend";

// The backend a format asks for: exact names only; missing, "auto" or anything else is none.
std::optional<VideoEncoderBackend> encoder_backend_of(const webrtc::SdpVideoFormat& format);
const char* encoder_backend_name(VideoEncoderBackend backend);
// The format without the backend parameter.
webrtc::SdpVideoFormat strip_backend(webrtc::SdpVideoFormat format);

std::unique_ptr<webrtc::VideoEncoderFactory> CreateObjCVideoEncoderFactory();
std::unique_ptr<webrtc::VideoDecoderFactory> CreateObjCVideoDecoderFactory();

// Forwards to its encoder, except pre-encoded frames, which it drops (warning once per process).
class EncodedFrameGuardEncoder : public webrtc::VideoEncoder {
 public:
  explicit EncodedFrameGuardEncoder(std::unique_ptr<webrtc::VideoEncoder> inner)
      : inner_(std::move(inner)) {}
  void SetFecControllerOverride(void* o) override { inner_->SetFecControllerOverride(o); }
  int InitEncode(const webrtc::VideoCodec* c, const Settings& s) override {
    return inner_->InitEncode(c, s);
  }
  int RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* cb) override {
    return inner_->RegisterEncodeCompleteCallback(cb);
  }
  int Release() override { return inner_->Release(); }
  void SetRates(const RateControlParameters& p) override { inner_->SetRates(p); }
  void OnPacketLossRateUpdate(float r) override { inner_->OnPacketLossRateUpdate(r); }
  void OnRttUpdate(std::int64_t rtt) override { inner_->OnRttUpdate(rtt); }
  void OnLossNotification(std::uint32_t t) override { inner_->OnLossNotification(t); }
  EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }
  int Encode(const webrtc::VideoFrame& frame,
             const std::vector<webrtc::VideoFrameType>* types) override;
  webrtc::VideoEncoder* inner() const { return inner_.get(); }

 private:
  std::unique_ptr<webrtc::VideoEncoder> inner_;
};

class VideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  class InternalFactory : public webrtc::VideoEncoderFactory {
   public:
    InternalFactory();
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override;
    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                   std::optional<std::string> scalability_mode) const override;
    std::unique_ptr<webrtc::VideoEncoder> Create(const webrtc::Environment& env,
                                                 const webrtc::SdpVideoFormat& format) override;

   private:
    struct Listed {
      VideoEncoderBackend kind;
      std::unique_ptr<webrtc::VideoEncoderFactory> factory;
    };
    bool serves(const Listed& listed, const webrtc::SdpVideoFormat& stripped) const;
    std::vector<Listed> factories_;
    std::unique_ptr<webrtc::VideoEncoderFactory> software_;
  };

  VideoEncoderFactory() : internal_(std::make_unique<InternalFactory>()) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return internal_->GetSupportedFormats();
  }
  std::vector<webrtc::SdpVideoFormat> GetImplementations() const override {
    return internal_->GetImplementations();
  }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 std::optional<std::string> scalability_mode) const override {
    return internal_->QueryCodecSupport(format, std::move(scalability_mode));
  }
  std::unique_ptr<webrtc::VideoEncoder> Create(const webrtc::Environment& env,
                                               const webrtc::SdpVideoFormat& format) override;

 private:
  std::unique_ptr<InternalFactory> internal_;
};

class VideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  VideoDecoderFactory();
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 bool reference_scaling) const override;
  std::unique_ptr<webrtc::VideoDecoder> Create(const webrtc::Environment& env,
                                               const webrtc::SdpVideoFormat& format) override;
  // Whether the library's own H.264 decoder works; found out once, on the first call.
  bool internal_h264() const;

 private:
  std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> platform_;
  mutable std::once_flag h264_checked_;
  mutable bool h264_ = false;  // written once under h264_checked_
};

}  // namespace fenla_rtc
