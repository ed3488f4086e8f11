// Encoded frames on their way between encoder and packetizer (or depacketizer and decoder), and
// the transformer interface that may rewrite them there. EncodedFrame is the stand-in's own
// frame: its capture time is kept in whole milliseconds, as the sender's frames carry it.
//
// Threads: a frame belongs to one thread at a time; transformers are called on media threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/scoped_refptr.h"

namespace webrtc {

class Timestamp {
 public:
  static Timestamp Micros(std::int64_t us) { return Timestamp(us); }
  static Timestamp Millis(std::int64_t ms) { return Timestamp(ms * 1000); }
  std::int64_t us() const { return us_; }
  std::int64_t ms() const { return us_ / 1000; }

 private:
  explicit Timestamp(std::int64_t us) : us_(us) {}
  std::int64_t us_;
};

class TransformableFrameInterface {
 public:
  enum class Direction { kUnknown, kReceiver, kSender };

  virtual ~TransformableFrameInterface() = default;
  virtual std::span<const std::uint8_t> GetData() const = 0;
  virtual void SetData(std::span<const std::uint8_t> data) = 0;
  virtual std::uint8_t GetPayloadType() const = 0;
  virtual std::uint32_t GetSsrc() const = 0;
  virtual std::uint32_t GetTimestamp() const = 0;
  virtual Direction GetDirection() const { return Direction::kUnknown; }
  virtual std::string GetMimeType() const = 0;
  virtual std::optional<Timestamp> CaptureTime() const = 0;
};

class TransformableVideoFrameInterface : public TransformableFrameInterface {
 public:
  virtual bool IsKeyFrame() const = 0;
};

class TransformableAudioFrameInterface : public TransformableFrameInterface {};

// The sink of transformed frames: the packetizer or the decoder side.
class TransformedFrameCallback : public RefCountInterface {
 public:
  virtual void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) = 0;
  virtual void StartShortCircuiting() {}
};

class FrameTransformerInterface : public RefCountInterface {
 public:
  virtual void Transform(std::unique_ptr<TransformableFrameInterface> frame) = 0;
  virtual void RegisterTransformedFrameCallback(scoped_refptr<TransformedFrameCallback>) {}
  virtual void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback>,
                                                    std::uint32_t ssrc) {}
  virtual void UnregisterTransformedFrameCallback() {}
  virtual void UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) {}
};

// An encoded audio or video frame as the stand-in's senders and receivers hand it on.
class EncodedFrame final : public TransformableVideoFrameInterface {
 public:
  struct Info {
    Direction direction = Direction::kSender;
    bool video = true;
    std::string mime_type = "video/VP8";
    std::uint8_t payload_type = 96;
    std::uint32_t ssrc = 0;
    std::uint32_t rtp_timestamp = 0;
    bool key_frame = false;
    // Whole milliseconds; absent for frames that came without one.
    std::optional<std::int64_t> capture_time_ms;
    std::optional<std::uint8_t> audio_level;  // -dBov of an audio frame
    std::string rid;        // the simulcast layer, empty without simulcast
    bool top_layer = true;  // the highest layer the sender sends now
  };

  EncodedFrame(Info info, std::vector<std::uint8_t> data)
      : info_(std::move(info)), data_(std::move(data)) {}

  std::span<const std::uint8_t> GetData() const override { return data_; }
  void SetData(std::span<const std::uint8_t> data) override {
    data_.assign(data.begin(), data.end());
  }
  std::uint8_t GetPayloadType() const override { return info_.payload_type; }
  std::uint32_t GetSsrc() const override { return info_.ssrc; }
  std::uint32_t GetTimestamp() const override { return info_.rtp_timestamp; }
  Direction GetDirection() const override { return info_.direction; }
  std::string GetMimeType() const override { return info_.mime_type; }
  std::optional<Timestamp> CaptureTime() const override {
    if (!info_.capture_time_ms) return std::nullopt;
    return Timestamp::Millis(*info_.capture_time_ms);
  }
  bool IsKeyFrame() const override { return info_.key_frame; }

  // Takes the bytes without copying them.
  void TakeData(std::vector<std::uint8_t>&& data) { data_ = std::move(data); }

  bool is_video() const { return info_.video; }
  const Info& info() const { return info_; }
  std::vector<std::uint8_t>& data() { return data_; }

 private:
  Info info_;
  std::vector<std::uint8_t> data_;
};

// Gives the frame new bytes, moving them in when it is one of the stand-in's own frames.
inline void MoveData(TransformableFrameInterface& frame, std::vector<std::uint8_t>&& data) {
  if (auto* own = dynamic_cast<EncodedFrame*>(&frame)) {
    own->TakeData(std::move(data));
  } else {
    frame.SetData(data);
  }
}

}  // namespace webrtc
