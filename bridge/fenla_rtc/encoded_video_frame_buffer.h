// A native frame buffer that carries one access unit encoded elsewhere instead of pixels, with
// the ways back to its producer: a key-frame request flag and a rate request.
//
// Threads: any. The producer's flag is atomic and its rate state has its own lock; the source
// stamp is written by the video track source before the buffer travels on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "webrtc/encoded_image.h"
#include "webrtc/video_frame_buffer.h"

namespace fenla_rtc {

enum class EncodedVideoCodec : std::int32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

// The rate the encoder side asks the producer for.
struct EncodedRateState {
  std::mutex lock;
  bool has_request = false;
  std::uint64_t bitrate_bps = 0;
  double framerate_fps = 0;
};

class EncodedVideoFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  // Null when `data` is null or a size is 0 or less. The producer's flag and rate state are
  // shared with it and may be absent.
  static webrtc::scoped_refptr<EncodedVideoFrameBuffer> Create(
      EncodedVideoCodec codec, bool delta,
      webrtc::scoped_refptr<webrtc::EncodedImageBufferInterface> data, int width, int height,
      std::shared_ptr<std::atomic<bool>> keyframe_request = nullptr,
      std::shared_ptr<EncodedRateState> rate_state = nullptr);

  // The buffer when it is a pre-encoded one, else null (also for other native buffers).
  static EncodedVideoFrameBuffer* FromNative(webrtc::VideoFrameBuffer* buffer);
  static EncodedVideoFrameBuffer* FromNative(
      const webrtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer) {
    return FromNative(buffer.get());
  }

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  // No pixels to give.
  webrtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }

  EncodedVideoCodec codec() const { return codec_; }
  // True for a delta frame, false for a key frame.
  bool delta() const { return delta_; }
  const webrtc::scoped_refptr<webrtc::EncodedImageBufferInterface>& data() const { return data_; }

  // Asks the producer for a key frame; nothing when it left the flag out.
  void request_keyframe() const;
  // Hands the producer a rate target; nothing when it left the rate state out.
  void set_rate_control_request(std::uint64_t bitrate_bps, double framerate_fps) const;

  // Which video track source delivered it, and its sequence number there.
  void set_source(const void* source, std::uint64_t sequence) {
    source_ = source;
    sequence_ = sequence;
  }
  const void* source() const { return source_; }
  std::uint64_t sequence() const { return sequence_; }

 protected:
  EncodedVideoFrameBuffer(EncodedVideoCodec codec, bool delta,
                          webrtc::scoped_refptr<webrtc::EncodedImageBufferInterface> data,
                          int width, int height, std::shared_ptr<std::atomic<bool>> keyframe,
                          std::shared_ptr<EncodedRateState> rate);

 private:
  EncodedVideoCodec codec_;
  bool delta_;
  webrtc::scoped_refptr<webrtc::EncodedImageBufferInterface> data_;
  std::shared_ptr<std::atomic<bool>> keyframe_request_;
  std::shared_ptr<EncodedRateState> rate_state_;
  const void* source_ = nullptr;
  std::uint64_t sequence_ = 0;
  int width_;
  int height_;
};

}  // namespace fenla_rtc
