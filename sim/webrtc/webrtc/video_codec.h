// Video codecs of the media library as the stand-in has them: SDP video formats and how they
// match, the encoder and decoder interfaces, and the factories (the software factory, the
// platform's default factories, the internal H.264 decoder, whose availability a test can
// switch). VP8, VP9 and H.264 are real codecs (libvpx, x264, FFmpeg) under every factory's
// names; AV1 and H.265 pass raw pictures.
//
// Threads: factories are immutable; an encoder or decoder is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/encoded_image.h"
#include "webrtc/environment.h"
#include "webrtc/video_frame.h"
#include "webrtc/yuv_buffers.h"

namespace webrtc {

struct SdpVideoFormat {
  SdpVideoFormat(std::string name, std::map<std::string, std::string> parameters = {},
                 std::vector<std::string> scalability_modes = {})
      : name(std::move(name)),
        parameters(std::move(parameters)),
        scalability_modes(std::move(scalability_modes)) {}

  // Same codec: names equal in any case, and for H.264 the same profile and packetization
  // mode, for VP9 and AV1 the same profile.
  bool IsSameCodec(const SdpVideoFormat& other) const;
  std::string ToString() const;
  // Name, parameters and scalability modes.
  bool operator==(const SdpVideoFormat& other) const = default;

  std::string name;
  std::map<std::string, std::string> parameters;
  std::vector<std::string> scalability_modes;
};

bool IsCodecInList(const SdpVideoFormat& format, const std::vector<SdpVideoFormat>& list);
// The supported format that best fits: the same codec, else one of the same name.
std::optional<SdpVideoFormat> FuzzyMatchSdpVideoFormat(const std::vector<SdpVideoFormat>& supported,
                                                       const SdpVideoFormat& format);

enum VideoCodecType {
  kVideoCodecGeneric = 0,
  kVideoCodecVP8 = 1,
  kVideoCodecVP9 = 2,
  kVideoCodecAV1 = 3,
  kVideoCodecH264 = 4,
  kVideoCodecH265 = 5,
};

enum class VideoFrameType { kEmptyFrame, kVideoFrameKey, kVideoFrameDelta };

constexpr int WEBRTC_VIDEO_CODEC_OK = 0;
constexpr int WEBRTC_VIDEO_CODEC_ERROR = -1;
constexpr int WEBRTC_VIDEO_CODEC_ERR_PARAMETER = -4;
constexpr int WEBRTC_VIDEO_CODEC_UNINITIALIZED = -7;

struct VideoCodec {
  VideoCodecType codecType = kVideoCodecGeneric;
  int width = 0;
  int height = 0;
  std::optional<std::string> scalability_mode;
  // The rate control may skip frames to hold the bit rate (reported by OnFrameDropped).
  bool frame_drop_enabled = false;
};

struct EncodedImage {
  scoped_refptr<EncodedImageBufferInterface> data;
  int encoded_width = 0;
  int encoded_height = 0;
  std::uint32_t rtp_timestamp = 0;
  std::int64_t capture_time_ms = 0;
  VideoFrameType frame_type = VideoFrameType::kVideoFrameDelta;
  VideoRotation rotation = kVideoRotation_0;
  int qp = -1;
  std::size_t size() const { return data ? data->size() : 0; }
};

struct CodecSpecificInfo {
  VideoCodecType codecType = kVideoCodecGeneric;
  std::optional<std::string> scalability_mode;
  bool end_of_picture = true;
  int temporal_index = 0;
  bool non_reference = false;
};

class EncodedImageCallback {
 public:
  struct Result {
    enum Error { OK, ERROR_SEND_FAILED };
    Error error = OK;
  };
  virtual ~EncodedImageCallback() = default;
  virtual Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) = 0;
  virtual void OnFrameDropped(std::uint32_t rtp_timestamp, int spatial_id,
                              bool is_end_of_temporal_unit) {}
};

class VideoEncoder {
 public:
  struct EncoderInfo {
    std::string implementation_name = "unknown";
    bool supports_native_handle = false;
    bool quality_scaling = true;
    bool has_trusted_rate_controller = false;
    bool is_hardware_accelerated = false;
    std::vector<VideoFrameBuffer::Type> preferred_pixel_formats;
  };
  struct RateControlParameters {
    std::uint32_t bitrate_bps = 0;
    double framerate_fps = 0;
  };
  struct Settings {
    int number_of_cores = 1;
  };

  virtual ~VideoEncoder() = default;
  virtual void SetFecControllerOverride(void* override) {}
  virtual int InitEncode(const VideoCodec* codec, const Settings& settings) = 0;
  virtual int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
  virtual int Release() = 0;
  virtual int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) = 0;
  virtual void SetRates(const RateControlParameters& parameters) = 0;
  virtual void OnPacketLossRateUpdate(float packet_loss_rate) {}
  virtual void OnRttUpdate(std::int64_t rtt_ms) {}
  virtual void OnLossNotification(std::uint32_t timestamp_of_last_decodable) {}
  virtual EncoderInfo GetEncoderInfo() const = 0;
};

struct DataRate {
  static DataRate BitsPerSec(std::int64_t bps) { return DataRate{bps}; }
  std::int64_t bps() const { return bps_; }
  std::int64_t bps_ = 0;
};

struct RenderResolution {
  int width = 0;
  int height = 0;
};

class VideoEncoderFactory {
 public:
  struct CodecSupport {
    bool is_supported = false;
    bool is_power_efficient = false;
    bool operator==(const CodecSupport&) const = default;
  };
  // Installed on a sender: told which encoder runs, and asked whether to switch to another
  // format when the bitrate or resolution changes or the encoder breaks.
  class EncoderSelectorInterface {
   public:
    virtual ~EncoderSelectorInterface() = default;
    virtual void OnCurrentEncoder(const SdpVideoFormat& format) = 0;
    virtual std::optional<SdpVideoFormat> OnAvailableBitrate(const DataRate& rate) = 0;
    virtual std::optional<SdpVideoFormat> OnResolutionChange(const RenderResolution&) {
      return std::nullopt;
    }
    virtual std::optional<SdpVideoFormat> OnEncoderBroken() = 0;
  };
  virtual ~VideoEncoderFactory() = default;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
  virtual std::vector<SdpVideoFormat> GetImplementations() const { return GetSupportedFormats(); }
  // Supported when the format is listed (and the scalability mode one of its modes).
  virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format,
                                         std::optional<std::string> scalability_mode) const;
  virtual std::unique_ptr<VideoEncoder> Create(const Environment& env,
                                               const SdpVideoFormat& format) = 0;
};

class DecodedImageCallback {
 public:
  virtual ~DecodedImageCallback() = default;
  virtual std::int32_t Decoded(VideoFrame& decoded_image) = 0;
};

class VideoDecoder {
 public:
  struct Settings {
    int number_of_cores = 1;
    VideoCodecType codec_type = kVideoCodecGeneric;
  };
  virtual ~VideoDecoder() = default;
  virtual bool Configure(const Settings& settings) = 0;
  // WEBRTC_VIDEO_CODEC_ERROR for a delta frame with no key frame before it: ask for one.
  virtual std::int32_t Decode(const EncodedImage& input_image, bool missing_frames,
                              std::int64_t render_time_ms) {
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  virtual std::int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  virtual std::int32_t Release() { return WEBRTC_VIDEO_CODEC_OK; }
  virtual std::string ImplementationName() const = 0;
};

class VideoDecoderFactory {
 public:
  struct CodecSupport {
    bool is_supported = false;
    bool is_power_efficient = false;
    bool operator==(const CodecSupport&) const = default;
  };
  virtual ~VideoDecoderFactory() = default;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
  virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format,
                                         bool reference_scaling) const;
  virtual std::unique_ptr<VideoDecoder> Create(const Environment& env,
                                               const SdpVideoFormat& format) = 0;
};

// The real encoder of the format's codec (VP8, VP9, H.264; raw units for AV1 and H.265), named
// after who made it; null for another codec.
std::unique_ptr<VideoEncoder> CreateSoftwareVideoEncoder(const SdpVideoFormat& format,
                                                         std::string implementation,
                                                         bool hardware);
// The real decoder of one codec (raw units for AV1 and H.265), named after who made it; null for
// another codec.
std::unique_ptr<VideoDecoder> CreateSoftwareVideoDecoder(VideoCodecType type,
                                                         std::string implementation);
// A raw pass-through encoder or decoder of one codec, named after who made it.
std::unique_ptr<VideoEncoder> CreateRawVideoEncoder(VideoCodecType type, std::string implementation,
                                                    bool hardware);
std::unique_ptr<VideoDecoder> CreateRawVideoDecoder(VideoCodecType type,
                                                    std::string implementation);
VideoCodecType PayloadStringToCodecType(const std::string& name);

// The raw codecs' access unit: the I420 picture behind its codec tag, key flag, width and height
// (16 bits each); for AV1 the unit is a temporal delimiter, a sequence header on key frames and a
// frame OBU carrying those bytes.
std::vector<std::uint8_t> EncodeRawPicture(VideoCodecType type, bool key,
                                           const I420BufferInterface& picture);
struct RawPicture {
  scoped_refptr<I420Buffer> picture;
  bool key = false;
};
// Nothing for bytes that are no raw access unit of that codec.
std::optional<RawPicture> DecodeRawPicture(VideoCodecType type, std::span<const std::uint8_t> unit);

// The library's software codecs, in its order: VP8, H.264, AV1, VP9.
std::vector<SdpVideoFormat> SupportedVP8Codecs();
std::vector<SdpVideoFormat> SupportedH264Codecs();
std::vector<SdpVideoFormat> SupportedVP9Codecs();
std::vector<SdpVideoFormat> SupportedVP9DecoderCodecs();
std::vector<std::string> SupportedAv1ScalabilityModes();
std::unique_ptr<VideoEncoderFactory> CreateBuiltinSoftwareVideoEncoderFactory();

class H264Decoder {
 public:
  static bool IsSupported();
  // Null when the stand-in is told so.
  static std::unique_ptr<VideoDecoder> Create();
};

// The platform's default factories (VideoToolbox): H.264 high and baseline, and H.265.
class RTCDefaultVideoEncoderFactory;
class RTCDefaultVideoDecoderFactory;
std::unique_ptr<VideoEncoderFactory> ObjCVideoEncoderFactory();
std::unique_ptr<VideoDecoderFactory> ObjCVideoDecoderFactory();

// Encodes through the factory's encoder for the format (one layer here).
std::unique_ptr<VideoEncoder> CreateSimulcastEncoderAdapter(const Environment& env,
                                                            VideoEncoderFactory* primary,
                                                            const SdpVideoFormat& format);

namespace control {
// The internal H.264 decoder: compiled in, Create gives one, Configure succeeds.
void set_h264_decoder(bool supported, bool creatable, bool configurable);
}  // namespace control

}  // namespace webrtc
