// A video frame: a reference to its buffer, a capture time, an RTP timestamp and a rotation.
// Copies share the buffer.
//
// Threads: any; a frame is a value, its buffer is shared read-only.
#pragma once

#include <cstdint>

#include "webrtc/video_frame_buffer.h"

namespace webrtc {

enum VideoRotation {
  kVideoRotation_0 = 0,
  kVideoRotation_90 = 90,
  kVideoRotation_180 = 180,
  kVideoRotation_270 = 270,
};

// Width and height are not stored but read from the buffer, so replacing the buffer changes them
// at once.
class VideoFrame {
 public:
  class Builder;

  VideoFrame() = default;

  // 0 without a buffer.
  int width() const { return buffer_ ? buffer_->width() : 0; }
  int height() const { return buffer_ ? buffer_->height() : 0; }
  // Counts luma samples, not bytes: 640 x 480 gives 307200. The factors are made unsigned first,
  // so a huge product wraps instead of overflowing a signed int.
  std::uint32_t size() const { return std::uint32_t(width()) * std::uint32_t(height()); }
  std::uint16_t id() const { return id_; }
  void set_id(std::uint16_t id) { id_ = id; }

  std::int64_t timestamp_us() const { return timestamp_us_; }
  void set_timestamp_us(std::int64_t us) { timestamp_us_ = us; }
  // Division truncates toward zero: 33366 us gives 33 ms.
  std::int64_t render_time_ms() const { return timestamp_us_ / 1000; }
  // The RTP timestamp (90 kHz).
  std::uint32_t timestamp() const { return rtp_timestamp_; }
  // Reads the same field as timestamp(), so either setter changes what both getters answer.
  std::uint32_t rtp_timestamp() const { return rtp_timestamp_; }
  void set_timestamp(std::uint32_t rtp) { rtp_timestamp_ = rtp; }
  void set_rtp_timestamp(std::uint32_t rtp) { rtp_timestamp_ = rtp; }

  VideoRotation rotation() const { return rotation_; }
  void set_rotation(VideoRotation rotation) { rotation_ = rotation; }

  // Hands out a reference of its own, which keeps the buffer alive after the frame is changed or
  // gone; null when no buffer was set.
  scoped_refptr<VideoFrameBuffer> video_frame_buffer() const { return buffer_; }
  void set_video_frame_buffer(const scoped_refptr<VideoFrameBuffer>& buffer) { buffer_ = buffer; }

 private:
  scoped_refptr<VideoFrameBuffer> buffer_;
  std::int64_t timestamp_us_ = 0;
  std::uint32_t rtp_timestamp_ = 0;
  VideoRotation rotation_ = kVideoRotation_0;
  std::uint16_t id_ = 0;
};

// Fields that no setter touches keep the defaults of VideoFrame: no buffer, zero times and id, no
// rotation.
class VideoFrame::Builder {
 public:
  Builder& set_video_frame_buffer(const scoped_refptr<VideoFrameBuffer>& buffer);
  Builder& set_timestamp_us(std::int64_t timestamp_us);
  Builder& set_timestamp_ms(std::int64_t timestamp_ms);
  Builder& set_rtp_timestamp(std::uint32_t rtp_timestamp);
  Builder& set_timestamp_rtp(std::uint32_t rtp_timestamp) {
    return set_rtp_timestamp(rtp_timestamp);
  }
  Builder& set_rotation(VideoRotation rotation);
  Builder& set_id(std::uint16_t id);
  // Copies the frame, so the builder can go on to build more; those frames share one buffer until
  // another is set.
  VideoFrame build() const { return frame_; }

 private:
  VideoFrame frame_;
};

}  // namespace webrtc
