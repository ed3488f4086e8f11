/*
 * Sets the fields of the one frame a builder holds, each setter handing back the same builder so
 * that calls chain until build() copies the frame out.
 */
#include "webrtc/video_frame.h"

namespace webrtc {

using Builder = VideoFrame::Builder;

Builder& Builder::set_video_frame_buffer(const scoped_refptr<VideoFrameBuffer>& buffer) {
  frame_.set_video_frame_buffer(buffer);
  return *this;
}

Builder& Builder::set_timestamp_us(std::int64_t timestamp_us) {
  frame_.set_timestamp_us(timestamp_us);
  return *this;
}

Builder& Builder::set_timestamp_ms(std::int64_t timestamp_ms) {
  // Frames store microseconds, so 40 ms is kept as 40000; whichever timestamp setter runs last
  // wins.
  frame_.set_timestamp_us(timestamp_ms * 1000);
  return *this;
}

Builder& Builder::set_rtp_timestamp(std::uint32_t rtp_timestamp) {
  frame_.set_rtp_timestamp(rtp_timestamp);
  return *this;
}

Builder& Builder::set_rotation(VideoRotation rotation) {
  frame_.set_rotation(rotation);
  return *this;
}

Builder& Builder::set_id(std::uint16_t id) {
  frame_.set_id(id);
  return *this;
}

}  // namespace webrtc
