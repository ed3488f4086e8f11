/*
 * Builds and recognises frame buffers that hold encoded data, and carries the encoder side's
 * wishes back to the producer. Requests travel through state shared with the producer: an atomic
 * flag for key frames and a locked struct for the rate.
 */
#include "fenla_rtc/encoded_video_frame_buffer.h"

namespace fenla_rtc {

webrtc::scoped_refptr<EncodedVideoFrameBuffer> EncodedVideoFrameBuffer::Create(
    EncodedVideoCodec codec, bool delta,
    webrtc::scoped_refptr<webrtc::EncodedImageBufferInterface> data, int width, int height,
    std::shared_ptr<std::atomic<bool>> keyframe_request,
    std::shared_ptr<EncodedRateState> rate_state) {
  if (!data || width <= 0 || height <= 0) return nullptr;
  return webrtc::make_ref_counted<EncodedVideoFrameBuffer>(codec, delta, std::move(data), width,
                                                           height, std::move(keyframe_request),
                                                           std::move(rate_state));
}

EncodedVideoFrameBuffer::EncodedVideoFrameBuffer(
    EncodedVideoCodec codec, bool delta,
    webrtc::scoped_refptr<webrtc::EncodedImageBufferInterface> data, int width, int height,
    std::shared_ptr<std::atomic<bool>> keyframe, std::shared_ptr<EncodedRateState> rate)
    : codec_(codec),
      delta_(delta),
      data_(std::move(data)),
      keyframe_request_(std::move(keyframe)),
      rate_state_(std::move(rate)),
      width_(width),
      height_(height) {}

EncodedVideoFrameBuffer* EncodedVideoFrameBuffer::FromNative(webrtc::VideoFrameBuffer* buffer) {
  if (!buffer || buffer->type() != Type::kNative) return nullptr;
  // Other classes can be native buffers too, so the type alone does not prove the cast; a mismatch
  // gives null.
  return dynamic_cast<EncodedVideoFrameBuffer*>(buffer);
}

void EncodedVideoFrameBuffer::request_keyframe() const {
  // Nothing here clears the flag, so requests made before the producer resets it merge into one.
  if (keyframe_request_) keyframe_request_->store(true, std::memory_order_release);
}

void EncodedVideoFrameBuffer::set_rate_control_request(std::uint64_t bitrate_bps,
                                                       double framerate_fps) const {
  if (!rate_state_) return;
  // The lock keeps bitrate and frame rate together as one pair. A newer request overwrites an
  // older one, read or not.
  std::lock_guard lock(rate_state_->lock);
  rate_state_->has_request = true;
  rate_state_->bitrate_bps = bitrate_bps;
  rate_state_->framerate_fps = framerate_fps;
}

}  // namespace fenla_rtc
