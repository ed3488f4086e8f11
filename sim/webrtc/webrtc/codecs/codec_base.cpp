/*
 * Wraps each codec library's own calls in the bookkeeping that the video encoders and decoders
 * share. A frame enters Encode, is brought to I420, makes the library open again if its size
 * changed, and goes to the subclass's EncodePicture, which ends in Deliver or Dropped and so in
 * the callback. Encode needs both InitEncode and a registered callback first. On the decoding
 * side, Deliver turns a library's planes into a pooled I420 picture and passes it on with the
 * encoded image's timestamp and rotation.
 */
#include "webrtc/codecs/codec_base.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <cstring>

namespace webrtc::codecs {

int EncoderBase::InitEncode(const VideoCodec* codec, const Settings& settings) {
  UseGuard guard(busy_);
  // Refused before anything is closed, so an encoder already running carries on as it was.
  if (!codec || codec->codecType != type_) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  if (open_) Close();
  open_ = false;
  cores_ = std::max(1, settings.number_of_cores);
  frame_drop_ = codec->frame_drop_enabled;
  // The size may be left open: the first frame decides it.
  if (codec->width > 0 && codec->height > 0) {
    if (!Open(codec->width, codec->height)) return WEBRTC_VIDEO_CODEC_ERROR;
    open_ = true;
    width_ = codec->width;
    height_ = codec->height;
    first_ = true;
  }
  initialized_ = true;
  return WEBRTC_VIDEO_CODEC_OK;
}

// The callback is kept as a bare pointer and must outlive its use here. Release clears it, so an
// encoder started again needs it registered again.
int EncoderBase::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int EncoderBase::Release() {
  UseGuard guard(busy_);
  if (open_) Close();
  open_ = false;
  initialized_ = false;
  callback_ = nullptr;
  return WEBRTC_VIDEO_CODEC_OK;
}

int EncoderBase::Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* types) {
  UseGuard guard(busy_);
  if (!initialized_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  auto buffer = frame.video_frame_buffer();
  auto picture = buffer ? buffer->ToI420() : nullptr;
  if (!picture) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  // Tested before the size check: a skipped frame neither reopens the library nor reaches the
  // callback.
  if (SkipFrame(types)) return WEBRTC_VIDEO_CODEC_OK;
  // A change from 640x480 to 320x240 closes the library and opens it anew. If Open fails, open_
  // stays false and the next frame tries again.
  if (!open_ || picture->width() != width_ || picture->height() != height_) {
    if (open_) Close();
    open_ = false;
    if (!Open(picture->width(), picture->height())) return WEBRTC_VIDEO_CODEC_ERROR;
    open_ = true;
    width_ = picture->width();
    height_ = picture->height();
    first_ = true;
  }
  // Only Deliver clears first_, so when the first picture is dropped or fails, the next is asked
  // for as a key frame too.
  return EncodePicture(frame, *picture, first_ || WantsKeyFrame(types));
}

// Values out of range leave the old ones standing: a bit rate of 0 or a frame rate below 1 changes
// nothing, while 240 fps becomes 120. Before the library is open the rates are only stored, for
// Open to read.
void EncoderBase::SetRates(const RateControlParameters& parameters) {
  UseGuard guard(busy_);
  if (parameters.bitrate_bps > 0) bitrate_bps_ = parameters.bitrate_bps;
  if (parameters.framerate_fps >= 1) fps_ = std::min(parameters.framerate_fps, 120.0);
  if (open_) OnRates();
}

VideoEncoder::EncoderInfo EncoderBase::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = options_.implementation_name;
  info.is_hardware_accelerated = options_.hardware;
  info.preferred_pixel_formats = {VideoFrameBuffer::Type::kI420};
  return info;
}

int EncoderBase::Deliver(const VideoFrame& frame, std::span<const std::uint8_t> bytes, bool key,
                         int qp) {
  first_ = false;
  // The bytes are copied into a pooled buffer, so the image does not depend on the memory the
  // subclass passed in.
  auto data = pool_.Take(bytes.size());
  std::memcpy(data->data(), bytes.data(), bytes.size());
  EncodedImage out;
  out.data = data;
  out.encoded_width = width_;
  out.encoded_height = height_;
  out.rtp_timestamp = frame.rtp_timestamp();
  out.capture_time_ms = frame.render_time_ms();
  out.rotation = frame.rotation();
  out.frame_type = key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
  out.qp = qp;
  CodecSpecificInfo info;
  info.codecType = type_;
  return callback_->OnEncodedImage(out, &info).error == EncodedImageCallback::Result::OK
             ? WEBRTC_VIDEO_CODEC_OK
             : WEBRTC_VIDEO_CODEC_ERROR;
}

// A drop counts as success, and first_ is left alone so that a pending key frame stays pending.
int EncoderBase::Dropped(const VideoFrame& frame) {
  callback_->OnFrameDropped(frame.rtp_timestamp(), 0, true);
  return WEBRTC_VIDEO_CODEC_OK;
}

std::int32_t DecoderBase::Deliver(const DecodedPlanes& p, const EncodedImage& image) {
  if (p.width <= 0 || p.height <= 0) return WEBRTC_VIDEO_CODEC_ERROR;
  auto picture = pictures_.CreateBuffer(p.width, p.height);
  if (!picture) return WEBRTC_VIDEO_CODEC_ERROR;
  std::uint8_t* y = picture->MutableDataY();
  std::uint8_t* u = picture->MutableDataU();
  std::uint8_t* v = picture->MutableDataV();
  int sy = picture->StrideY(), su = picture->StrideU(), sv = picture->StrideV();
  // Stays -1 for a layout no case handles, which then fails below like a failed conversion.
  int rc = -1;
  switch (p.layout) {
    case DecodedPlanes::Layout::kI420:
      rc = libyuv::I420Copy(p.data[0], p.stride[0], p.data[1], p.stride[1], p.data[2], p.stride[2],
                            y, sy, u, su, v, sv, p.width, p.height);
      break;
    case DecodedPlanes::Layout::kI422:
      rc = libyuv::I422ToI420(p.data[0], p.stride[0], p.data[1], p.stride[1], p.data[2],
                              p.stride[2], y, sy, u, su, v, sv, p.width, p.height);
      break;
    case DecodedPlanes::Layout::kI444:
      rc = libyuv::I444ToI420(p.data[0], p.stride[0], p.data[1], p.stride[1], p.data[2],
                              p.stride[2], y, sy, u, su, v, sv, p.width, p.height);
      break;
    case DecodedPlanes::Layout::kI010: {
      auto plane = [&](int i) { return reinterpret_cast<const std::uint16_t*>(p.data[i]); };
      // Strides arrive in bytes but libyuv counts 16-bit samples here: 2560 bytes are 1280
      // samples.
      rc = libyuv::I010ToI420(plane(0), p.stride[0] / 2, plane(1), p.stride[1] / 2, plane(2),
                              p.stride[2] / 2, y, sy, u, su, v, sv, p.width, p.height);
      break;
    }
  }
  if (rc != 0) return WEBRTC_VIDEO_CODEC_ERROR;
  auto frame = DecodedFrame(picture, image);
  callback_->Decoded(frame);
  return WEBRTC_VIDEO_CODEC_OK;
}

VideoFrame DecodedFrame(scoped_refptr<VideoFrameBuffer> picture, const EncodedImage& image) {
  // RTP ticks of 90 kHz become microseconds: 3000 ticks give 33333. Widening comes first because
  // the product outgrows 32 bits after about 48 seconds of ticks, and multiplying before dividing
  // keeps the fraction that 3000 / 90 would lose.
  return VideoFrame::Builder()
      .set_video_frame_buffer(picture)
      .set_timestamp_us(std::int64_t(image.rtp_timestamp) * 1000 / 90)
      .set_rtp_timestamp(image.rtp_timestamp)
      .set_rotation(image.rotation)
      .build();
}

}  // namespace webrtc::codecs
