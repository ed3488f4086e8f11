// VP8 and VP9 through libvpx, tuned for calls: one pass, no look-ahead, constant bit rate (with
// frame dropping under pressure when allowed), error resilience, key frames only at start and on
// request.
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>

#include "base/lazy_link.h"
#include "webrtc/codecs/libraries.h"
#include "webrtc/codecs/codec_base.h"
#include "webrtc/codecs/video.h"

namespace webrtc::codecs {

namespace {

// The limits differ at the edge: exactly 1280x720 gives VP8 one thread but VP9 four, and 640x360
// gives VP9 two. The cores cap the result, so VP9 at 720p on 2 cores gets 2, and it is at least 1
// even for 0 cores.
int threads_for(bool vp8, int width, int height, int cores) {
  // VP8's encoder threads wait for each other by spinning: on a busy machine that costs far more
  // than it gains, so it gets threads only above 720p, where one core falls behind.
  int pixels = width * height;
  int want = vp8 ? (pixels > 1280 * 720 ? 2 : 1)
                 : (pixels >= 1280 * 720 ? 4 : pixels >= 640 * 360 ? 2 : 1);
  return std::max(1, std::min(want, cores));
}

// Serves both codecs, with vp8_ choosing the libvpx interface and the control set. config_ is kept
// after Open so that OnRates can change the bit rate alone and hand the rest back as it was.
class VpxEncoder final : public EncoderBase {
 public:
  VpxEncoder(VideoCodecType type, VideoCodecOptions options)
      : EncoderBase(type, std::move(options)), vp8_(type == kVideoCodecVP8) {}
  // Closes here because the base destructor can no longer reach this class's override.
  ~VpxEncoder() override { Close(); }

 private:
  // Starts a fresh libvpx encoder for this picture size, dropping the one before. The library's
  // defaults must be loaded first, since the lines after them overwrite single fields. pts_ is not
  // reset, so timestamps keep rising across a reopen.
  bool Open(int width, int height) override {
    Close();
    vpx_codec_iface_t* iface = vp8_ ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
    if (vpx_codec_enc_config_default(iface, &config_, 0) != VPX_CODEC_OK) return false;
    config_.g_w = unsigned(width);
    config_.g_h = unsigned(height);
    config_.g_timebase = {1, 90000};
    config_.g_threads = unsigned(threads_for(vp8_, width, height, cores()));
    // No look-ahead: a picture's bytes can be fetched straight after the encode call, which
    // EncodePicture counts on when it takes an empty result for a dropped frame.
    config_.g_lag_in_frames = 0;
    config_.g_pass = VPX_RC_ONE_PASS;
    config_.g_error_resilient = vp8_ ? VPX_ERROR_RESILIENT_DEFAULT : 0;
    config_.rc_end_usage = VPX_CBR;
    // libvpx counts in kilobits per second; the floor of 1 keeps a rate below 1000 bit/s from
    // becoming 0.
    config_.rc_target_bitrate = std::max(1u, bitrate_bps() / 1000);
    // A percentage of the rate control's buffer: frames are dropped when its level falls below
    // this, and 0 turns dropping off.
    config_.rc_dropframe_thresh = frame_drop_enabled() ? 30 : 0;
    config_.rc_resize_allowed = 0;
    config_.rc_min_quantizer = 2;
    config_.rc_max_quantizer = 56;
    config_.rc_undershoot_pct = 100;
    config_.rc_overshoot_pct = 15;
    // These three buffer sizes are in milliseconds of data at the target rate, so they scale with
    // it when OnRates changes the rate.
    config_.rc_buf_initial_sz = 500;
    config_.rc_buf_optimal_sz = 600;
    config_.rc_buf_sz = 1000;
    config_.kf_mode = VPX_KF_DISABLED;  // key frames only at start and on request
    if (vpx_codec_enc_init(&codec_, iface, &config_, 0) != VPX_CODEC_OK) return false;
    // Set only after a successful init, so that Close does not destroy a context that was not set
    // up. The controls below also need the initialized context.
    open_ = true;
    // Caps a key frame at 600 percent of the average frame budget: at 300 kbit/s and 30 fps that
    // is 6 times 10 kbit.
    vpx_codec_control(&codec_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 600);
    if (vp8_) {
      // A negative speed holds VP8 at that fixed level instead of letting it adapt to the time
      // each frame takes.
      vpx_codec_control(&codec_, VP8E_SET_CPUUSED, -8);
      vpx_codec_control(&codec_, VP8E_SET_NOISE_SENSITIVITY, 0);
      vpx_codec_control(&codec_, VP8E_SET_STATIC_THRESHOLD, 1);
      vpx_codec_control(&codec_, VP8E_SET_TOKEN_PARTITIONS, VP8_ONE_TOKENPARTITION);
    } else {
      vpx_codec_control(&codec_, VP8E_SET_CPUUSED, 8);
      vpx_codec_control(&codec_, VP9E_SET_AQ_MODE, 3);
      vpx_codec_control(&codec_, VP9E_SET_ROW_MT, 1);
      // The value is a base-2 logarithm, so 1 asks for two tile columns; with one thread there is
      // nothing to share out.
      vpx_codec_control(&codec_, VP9E_SET_TILE_COLUMNS, config_.g_threads > 1 ? 1 : 0);
      vpx_codec_control(&codec_, VP9E_SET_FRAME_PARALLEL_DECODING, 0);
    }
    return true;
  }

  void Close() override {
    if (open_) vpx_codec_destroy(&codec_);
    open_ = false;
  }

  // Only the bit rate goes to libvpx here; a new frame rate takes effect through the duration that
  // EncodePicture works out for each picture.
  void OnRates() override {
    config_.rc_target_bitrate = std::max(1u, bitrate_bps() / 1000);
    vpx_codec_enc_config_set(&codec_, &config_);
  }

  int EncodePicture(const VideoFrame& frame, const I420BufferInterface& picture,
                    bool key) override {
    vpx_image_t image;
    // Wrapping allocates nothing and derives the plane addresses as if the planes lay in one
    // block. The picture's planes may lie apart with strides of their own, so the real values
    // replace them below.
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, unsigned(picture.width()), unsigned(picture.height()),
                 1, const_cast<std::uint8_t*>(picture.DataY()));
    image.planes[VPX_PLANE_Y] = const_cast<std::uint8_t*>(picture.DataY());
    image.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(picture.DataU());
    image.planes[VPX_PLANE_V] = const_cast<std::uint8_t*>(picture.DataV());
    image.stride[VPX_PLANE_Y] = picture.StrideY();
    image.stride[VPX_PLANE_U] = picture.StrideU();
    image.stride[VPX_PLANE_V] = picture.StrideV();

    // Time runs in RTP units; each frame lasts what the frame rate says.
    auto duration = std::max<unsigned long>(1, static_cast<unsigned long>(90000 / fps()));
    // At 30 fps a frame lasts 90000 / 30 = 3000 units. The rate control budgets by this duration,
    // not by the capture time of the frame.
    if (vpx_codec_encode(&codec_, &image, pts_, duration, key ? VPX_EFLAG_FORCE_KF : 0,
                         VPX_DL_REALTIME) != VPX_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    // Advances for a frame the rate control drops too, but not after a failed encode.
    pts_ += duration;

    std::size_t total = 0;
    bool is_key = false;
    vpx_codec_iter_t iter = nullptr;
    const vpx_codec_cx_pkt_t* pkt;
    // VP8 gives one packet per frame here (one partition); VP9 may give one per layer.
    while ((pkt = vpx_codec_get_cx_data(&codec_, &iter)) != nullptr) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      // Grows to the largest frame so far and is reused; the next picture overwrites the bytes
      // handed to Deliver.
      if (scratch_.size() < total + pkt->data.frame.sz) scratch_.resize(total + pkt->data.frame.sz);
      std::memcpy(scratch_.data() + total, pkt->data.frame.buf, pkt->data.frame.sz);
      total += pkt->data.frame.sz;
      is_key = is_key || (pkt->data.frame.flags & VPX_FRAME_IS_KEY);
    }
    if (total == 0) return Dropped(frame);  // the rate control skipped it
    int qp = -1;
    // The quantizer is on the codec's internal scale, 0 to 127 for VP8 and 0 to 255 for VP9; -1
    // means it is not known.
    if (vpx_codec_control(&codec_, VP8E_GET_LAST_QUANTIZER, &qp) != VPX_CODEC_OK) qp = -1;
    return Deliver(frame, std::span(scratch_.data(), total), is_key, qp);
  }

  base::lazy_link::Hold codecs_{webrtc::codecs::kCodecLibraries};
  bool vp8_;
  bool open_ = false;
  vpx_codec_ctx_t codec_{};
  vpx_codec_enc_cfg_t config_{};
  vpx_codec_pts_t pts_ = 0;
  std::vector<std::uint8_t> scratch_;
};

class VpxDecoder final : public DecoderBase {
 public:
  VpxDecoder(VideoCodecType type, VideoCodecOptions options)
      : DecoderBase(std::move(options)), type_(type) {}
  ~VpxDecoder() override { Close(); }

  // A wrong codec type is refused before Close, so the current decoder stays usable. A failed
  // init, by contrast, leaves the object closed. A new decoder holds no reference pictures, hence
  // key_seen_ starts false again.
  bool Configure(const Settings& settings) override {
    UseGuard guard(busy_);
    if (settings.codec_type != type_) return false;
    Close();
    vpx_codec_dec_cfg_t config{};
    config.threads = unsigned(std::clamp(settings.number_of_cores, 1, 4));
    if (vpx_codec_dec_init(&codec_, iface(), &config, 0) != VPX_CODEC_OK) return false;
    open_ = true;
    key_seen_ = false;
    return true;
  }

  std::int32_t Decode(const EncodedImage& image, bool missing_frames, std::int64_t) override {
    UseGuard guard(busy_);
    if (!open_ || !callback()) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!image.data || image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    const std::uint8_t* data = image.data->data();
    auto size = static_cast<unsigned int>(image.size());

    vpx_codec_stream_info_t si{};
    // libvpx checks this size, so it must be set before the call. If the header cannot be read,
    // the frame counts as a delta frame.
    si.sz = sizeof(si);
    bool key = vpx_codec_peek_stream_info(iface(), data, size, &si) == VPX_CODEC_OK && si.is_kf;
    if (key) {
      // Refuse a picture too large before libvpx allocates its frame buffers for it.
      if (si.w == 0 || si.h == 0 || std::uint64_t(si.w) * si.h > kMaxDecodePixels)
        return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    if (!Admit(key, missing_frames)) return WEBRTC_VIDEO_CODEC_ERROR;
    if (vpx_codec_decode(&codec_, data, size, nullptr, 0) != VPX_CODEC_OK) {
      // A broken frame spoils the references: wait for the next key frame.
      key_seen_ = false;
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    vpx_codec_iter_t iter = nullptr;
    // The planes stay in libvpx's memory, valid only until the next decode call or Close, so
    // Deliver has to be done with them before then.
    vpx_image_t* img = vpx_codec_get_frame(&codec_, &iter);
    if (!img) return WEBRTC_VIDEO_CODEC_ERROR;
    DecodedPlanes planes;
    switch (img->fmt) {
      case VPX_IMG_FMT_I420:
        planes.layout = DecodedPlanes::Layout::kI420;
        break;
      case VPX_IMG_FMT_I422:
        planes.layout = DecodedPlanes::Layout::kI422;
        break;
      case VPX_IMG_FMT_I444:
        planes.layout = DecodedPlanes::Layout::kI444;
        break;
      case VPX_IMG_FMT_I42016:
        planes.layout = DecodedPlanes::Layout::kI010;
        break;
      default:
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    for (int i = 0; i < 3; ++i) {
      planes.data[i] = img->planes[i];
      planes.stride[i] = img->stride[i];
    }
    // The display size, not the coded one: VP8 codes 1080 rows as 1088, in blocks of 16.
    planes.width = int(img->d_w);
    planes.height = int(img->d_h);
    return Deliver(planes, image);
  }

  // Afterwards Decode answers WEBRTC_VIDEO_CODEC_UNINITIALIZED until Configure succeeds again.
  std::int32_t Release() override {
    UseGuard guard(busy_);
    Close();
    return WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  vpx_codec_iface_t* iface() const {
    return type_ == kVideoCodecVP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
  }
  void Close() {
    if (open_) vpx_codec_destroy(&codec_);
    open_ = false;
  }

  base::lazy_link::Hold codecs_{webrtc::codecs::kCodecLibraries};
  VideoCodecType type_;
  vpx_codec_ctx_t codec_{};
  bool open_ = false;
};

}  // namespace

std::unique_ptr<VideoEncoder> CreateVp8Encoder(VideoCodecOptions options) {
  return std::make_unique<VpxEncoder>(kVideoCodecVP8, std::move(options));
}
std::unique_ptr<VideoEncoder> CreateVp9Encoder(VideoCodecOptions options) {
  return std::make_unique<VpxEncoder>(kVideoCodecVP9, std::move(options));
}
std::unique_ptr<VideoDecoder> CreateVp8Decoder(VideoCodecOptions options) {
  return std::make_unique<VpxDecoder>(kVideoCodecVP8, std::move(options));
}
std::unique_ptr<VideoDecoder> CreateVp9Decoder(VideoCodecOptions options) {
  return std::make_unique<VpxDecoder>(kVideoCodecVP9, std::move(options));
}

}  // namespace webrtc::codecs
