// H.264 for calls: x264 encodes (zero latency, no B-frames, Annex B, parameter sets before every
// IDR) and FFmpeg's decoder decodes, one access unit in, one picture out.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <x264.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/lazy_link.h"
#include "webrtc/codecs/libraries.h"
#include "webrtc/codecs/codec_base.h"
#include "webrtc/codecs/video.h"

namespace webrtc::codecs {

namespace {

// Where the decoder's pictures go back. FFmpeg counts the references to a picture's buffers
// with atomics of its own, out of sight of a race checker, and frees or reuses a buffer on
// whichever thread lets go last: a view that read the picture on its thread and then let go
// would leave nothing between its reads and the decoder's reuse. So the pictures handed on are
// let go on the decoder's thread (at its next use, under this lock), and once the decoder is
// gone, one at a time under the lock.
struct PictureReturns {
  std::mutex lock;
  std::vector<AVFrame*> frames;  // guarded by lock
  bool closed = false;           // guarded by lock

  // The decoder's thread: lets go of what came back. Lock held.
  void free_returned() {
    for (AVFrame*& f : frames) av_frame_free(&f);
    frames.clear();
  }
};

// An I420 picture held in FFmpeg's frame (a new reference to its buffers, which FFmpeg's pool
// does not hand out again while it lives). It may outlive its decoder: it keeps FFmpeg loaded
// until it is freed.
class AvFrameBuffer : public I420BufferInterface {
 public:
  AvFrameBuffer(const AVFrame* frame, std::shared_ptr<PictureReturns> returns)
      : frame_(av_frame_alloc()), returns_(std::move(returns)) {
    if (frame_ && av_frame_ref(frame_, frame) < 0) av_frame_free(&frame_);
  }
  ~AvFrameBuffer() override {
    if (!frame_) return;
    std::lock_guard lock(returns_->lock);
    if (returns_->closed) {
      av_frame_free(&frame_);
    } else {
      returns_->frames.push_back(frame_);
    }
  }
  bool ok() const { return frame_ != nullptr; }
  int width() const override { return frame_->width; }
  int height() const override { return frame_->height; }
  int StrideY() const override { return frame_->linesize[0]; }
  int StrideU() const override { return frame_->linesize[1]; }
  int StrideV() const override { return frame_->linesize[2]; }
  const std::uint8_t* DataY() const override { return frame_->data[0]; }
  const std::uint8_t* DataU() const override { return frame_->data[1]; }
  const std::uint8_t* DataV() const override { return frame_->data[2]; }

 private:
  base::lazy_link::Hold ffmpeg_{"FFmpeg"};  // first: the library outlives the frame's release
  AVFrame* frame_;
  std::shared_ptr<PictureReturns> returns_;
};

// Slices within one RTP packet when the peer cannot take fragmented NAL units.
constexpr int kSingleNalSliceBytes = 1100;

std::string format_param(const SdpVideoFormat& f, const char* key, const char* fallback) {
  auto it = f.parameters.find(key);
  return it == f.parameters.end() ? fallback : it->second;
}

class X264Encoder final : public EncoderBase {
 public:
  X264Encoder(const SdpVideoFormat& format, VideoCodecOptions options)
      : EncoderBase(kVideoCodecH264, std::move(options)),
        high_(format_param(format, "profile-level-id", "42e01f").starts_with("64")),
        single_nal_(format_param(format, "packetization-mode", "0") == "0") {}
  ~X264Encoder() override { Close(); }

 private:
  void ApplyRates() {
    int kbps = int(std::max<std::uint32_t>(1, bitrate_bps() / 1000));
    param_.rc.i_rc_method = X264_RC_ABR;
    param_.rc.i_bitrate = kbps;
    param_.rc.i_vbv_max_bitrate = kbps;
    param_.rc.i_vbv_buffer_size = std::max(1, kbps / 2);  // half a second of buffer
    param_.i_fps_num = unsigned(std::lround(fps() * 1000));
    param_.i_fps_den = 1000;
  }

  bool Open(int width, int height) override {
    Close();
    // 4:2:0 needs even sides; x264 would refuse the others too, but its failed open leaks what
    // it had set up, and a source of odd pictures tries again with every frame.
    if (width % 2 || height % 2) return false;
    if (x264_param_default_preset(&param_, "ultrafast", "zerolatency") < 0) return false;
    param_.i_csp = X264_CSP_I420;
    param_.i_width = width;
    param_.i_height = height;
    param_.i_threads = width * height >= 1280 * 720 ? std::min(cores(), 4) : 1;
    param_.b_sliced_threads = param_.i_threads > 1;
    // x264 gives each slice a lookahead thread too; with no lookahead to fill (zero latency) the
    // one picture's cost estimate is done on one of them.
    param_.i_lookahead_threads = 1;
    param_.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // IDR only at start and on request
    param_.b_repeat_headers = 1;
    param_.b_annexb = 1;
    param_.b_vfr_input = 0;
    param_.i_log_level = X264_LOG_NONE;
    if (single_nal_) param_.i_slice_max_size = kSingleNalSliceBytes;
    ApplyRates();
    if (x264_param_apply_profile(&param_, high_ ? "high" : "baseline") < 0) return false;
    encoder_ = x264_encoder_open(&param_);
    return encoder_ != nullptr;
  }

  void Close() override {
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
  }

  void OnRates() override {
    ApplyRates();
    x264_encoder_reconfig(encoder_, &param_);
  }

  int EncodePicture(const VideoFrame& frame, const I420BufferInterface& picture,
                    bool key) override {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = const_cast<std::uint8_t*>(picture.DataY());
    in.img.plane[1] = const_cast<std::uint8_t*>(picture.DataU());
    in.img.plane[2] = const_cast<std::uint8_t*>(picture.DataV());
    in.img.i_stride[0] = picture.StrideY();
    in.img.i_stride[1] = picture.StrideU();
    in.img.i_stride[2] = picture.StrideV();
    in.i_pts = pts_++;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder_, &nals, &nal_count, &in, &out);
    if (size < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    if (size == 0 || nal_count == 0) return Dropped(frame);
    // x264 lays the NAL units of one picture back to back, start codes included.
    return Deliver(frame, std::span<const std::uint8_t>(nals[0].p_payload, std::size_t(size)),
                   out.b_keyframe, out.i_qpplus1 - 1);
  }

  base::lazy_link::Hold codecs_{webrtc::codecs::kCodecLibraries};
  bool high_;
  bool single_nal_;
  x264_param_t param_{};
  x264_t* encoder_ = nullptr;
  std::int64_t pts_ = 0;
};

// Whether an Annex B access unit holds an IDR slice.
bool has_idr(std::span<const std::uint8_t> unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      if ((unit[i + 3] & 0x1F) == 5) return true;
      i += 2;
    }
  }
  return false;
}

class FfmpegH264Decoder final : public DecoderBase {
 public:
  explicit FfmpegH264Decoder(VideoCodecOptions options) : DecoderBase(std::move(options)) {}
  ~FfmpegH264Decoder() override { Close(); }

  bool Configure(const Settings& settings) override {
    UseGuard guard(busy_);
    if (settings.codec_type != kVideoCodecH264) return false;
    // Broken units from the network are counted by the caller; FFmpeg's own lines about each
    // would flood standard error. Only its default level is lowered, a level set on purpose
    // stays.
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_FATAL);
    Close();
    returns_ = std::make_shared<PictureReturns>();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_) {
      Close();
      return false;
    }
    // One picture out for every access unit in: no frame threading, no reordering delay.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->max_pixels = kMaxDecodePixels;
    if (avcodec_open2(context_, codec, nullptr) < 0) {
      Close();
      return false;
    }
    key_seen_ = false;
    return true;
  }

  std::int32_t Decode(const EncodedImage& image, bool missing_frames, std::int64_t) override {
    UseGuard guard(busy_);
    if (!context_ || !callback()) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    {
      std::lock_guard lock(returns_->lock);
      returns_->free_returned();
    }
    if (!image.data || image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    std::span<const std::uint8_t> unit(image.data->data(), image.size());
    if (!Admit(has_idr(unit), missing_frames)) return WEBRTC_VIDEO_CODEC_ERROR;
    // The decoder reads a little past the end: keep zeroed padding behind the bytes.
    input_.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(input_.data(), unit.data(), unit.size());
    std::memset(input_.data() + unit.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->data = input_.data();
    packet_->size = int(unit.size());
    int rc = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (rc >= 0) rc = avcodec_receive_frame(context_, frame_);
    if (rc < 0) {
      // The references are gone: start over at the next IDR.
      avcodec_flush_buffers(context_);
      key_seen_ = false;
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    DecodedPlanes planes;
    switch (frame_->format) {
      case AV_PIX_FMT_YUV420P:
      case AV_PIX_FMT_YUVJ420P:
        if (frame_->width > 0 && frame_->height > 0 && frame_->buf[0]) {
          // The decoder's own picture goes on as it is: a reference to its pooled buffers.
          auto picture = make_ref_counted<AvFrameBuffer>(frame_, returns_);
          if (picture->ok()) {
            av_frame_unref(frame_);
            return Deliver(scoped_refptr<VideoFrameBuffer>(std::move(picture)), image);
          }
        }
        planes.layout = DecodedPlanes::Layout::kI420;
        break;
      case AV_PIX_FMT_YUV422P:
      case AV_PIX_FMT_YUVJ422P:
        planes.layout = DecodedPlanes::Layout::kI422;
        break;
      case AV_PIX_FMT_YUV444P:
      case AV_PIX_FMT_YUVJ444P:
        planes.layout = DecodedPlanes::Layout::kI444;
        break;
      default:
        av_frame_unref(frame_);
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    for (int i = 0; i < 3; ++i) {
      planes.data[i] = frame_->data[i];
      planes.stride[i] = frame_->linesize[i];
    }
    planes.width = frame_->width;
    planes.height = frame_->height;
    std::int32_t result = Deliver(planes, image);
    av_frame_unref(frame_);
    return result;
  }

  std::int32_t Release() override {
    UseGuard guard(busy_);
    Close();
    return WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  void Close() {
    {
      // The pictures still out are let go where they are from now on.
      std::lock_guard lock(returns_->lock);
      returns_->free_returned();
      returns_->closed = true;
      if (context_) avcodec_free_context(&context_);
    }
    if (frame_) av_frame_free(&frame_);
    if (packet_) av_packet_free(&packet_);
  }

  base::lazy_link::Hold ffmpeg_{"FFmpeg"};  // first: FFmpeg stays loaded until Close has run
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<std::uint8_t> input_;
  std::shared_ptr<PictureReturns> returns_ = std::make_shared<PictureReturns>();
};

}  // namespace

std::unique_ptr<VideoEncoder> CreateH264Encoder(const SdpVideoFormat& format,
                                                VideoCodecOptions options) {
  return std::make_unique<X264Encoder>(format, std::move(options));
}

std::unique_ptr<VideoDecoder> CreateH264Decoder(VideoCodecOptions options) {
  return std::make_unique<FfmpegH264Decoder>(std::move(options));
}

}  // namespace webrtc::codecs
