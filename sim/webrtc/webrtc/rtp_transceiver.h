// RTP senders and receivers as far as frame transformers see them: a sender hands each encoded
// frame through its transformer (when one is installed) to the packetizer, a receiver hands each
// depacketized frame through its transformer to the decoder. Installing a transformer replaces
// the one before and registers the sender's or receiver's own callback with it.
//
// Threads: any; the transformer slot has its own lock, frames go on on the calling thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/frame_transformer.h"
#include "webrtc/media_stream_interface.h"
#include "webrtc/rtc_error.h"
#include "webrtc/rtp_parameters.h"
#include "webrtc/scoped_refptr.h"
#include "webrtc/video_codec.h"

namespace webrtc {

class RtpSenderInterface : public RefCountInterface {
 public:
  virtual scoped_refptr<MediaStreamTrackInterface> track() const = 0;
  virtual void SetEncoderToPacketizerFrameTransformer(
      scoped_refptr<FrameTransformerInterface> transformer) = 0;
  virtual MediaType media_type() const = 0;
  virtual std::uint32_t ssrc() const { return 0; }
  virtual std::vector<std::string> stream_ids() const { return {}; }
  virtual RtpParameters GetParameters() const { return {}; }
  // Refused unless the transaction id is the one the last GetParameters gave.
  virtual RTCError SetParameters(const RtpParameters& parameters) { return RTCError::OK(); }
  // Null clears it. The sender owns it from then on.
  virtual void SetEncoderSelector(
      std::unique_ptr<VideoEncoderFactory::EncoderSelectorInterface> selector) {}
};

class RtpReceiverInterface : public RefCountInterface {
 public:
  virtual scoped_refptr<MediaStreamTrackInterface> track() const = 0;
  virtual void SetDepacketizerToDecoderFrameTransformer(
      scoped_refptr<FrameTransformerInterface> transformer) = 0;
  virtual std::vector<scoped_refptr<MediaStreamInterface>> streams() const { return {}; }
  virtual RtpParameters GetParameters() const { return {}; }
};

// One direction of encoded frames: through the installed transformer, if any, to the output.
class EncodedFramePath {
 public:
  // Without `output`, frames that come out wait in a queue for TakeOutput.
  explicit EncodedFramePath(
      std::function<void(std::unique_ptr<TransformableFrameInterface>)> output = nullptr);
  ~EncodedFramePath();

  void SetTransformer(scoped_refptr<FrameTransformerInterface> transformer);
  scoped_refptr<FrameTransformerInterface> transformer() const;
  void Push(std::unique_ptr<TransformableFrameInterface> frame);
  // Frames that came out, oldest first.
  std::vector<std::unique_ptr<TransformableFrameInterface>> TakeOutput();

 private:
  class Sink;
  mutable std::mutex lock_;
  scoped_refptr<FrameTransformerInterface> transformer_;
  scoped_refptr<Sink> sink_;
};

namespace control {

// A track of a kind, for senders and receivers made by tests.
scoped_refptr<MediaStreamTrackInterface> make_track(std::string kind, std::string id);

// A sender or receiver whose frames tests push and collect; `track` may be null.
class TestRtpSender : public RtpSenderInterface {
 public:
  explicit TestRtpSender(scoped_refptr<MediaStreamTrackInterface> track)
      : track_(std::move(track)) {}
  scoped_refptr<MediaStreamTrackInterface> track() const override { return track_; }
  void SetEncoderToPacketizerFrameTransformer(
      scoped_refptr<FrameTransformerInterface> transformer) override {
    path.SetTransformer(std::move(transformer));
  }
  // Video unless its track is an audio track.
  MediaType media_type() const override {
    return track_ && track_->kind() == MediaStreamTrackInterface::kAudioKind ? MediaType::AUDIO
                                                                             : MediaType::VIDEO;
  }
  void SetEncoderSelector(
      std::unique_ptr<VideoEncoderFactory::EncoderSelectorInterface> s) override {
    std::lock_guard lock(selector_lock);
    selector = std::move(s);
  }
  EncodedFramePath path;
  std::mutex selector_lock;
  std::unique_ptr<VideoEncoderFactory::EncoderSelectorInterface> selector;

 private:
  scoped_refptr<MediaStreamTrackInterface> track_;
};

class TestRtpReceiver : public RtpReceiverInterface {
 public:
  explicit TestRtpReceiver(scoped_refptr<MediaStreamTrackInterface> track)
      : track_(std::move(track)) {}
  scoped_refptr<MediaStreamTrackInterface> track() const override { return track_; }
  void SetDepacketizerToDecoderFrameTransformer(
      scoped_refptr<FrameTransformerInterface> transformer) override {
    path.SetTransformer(std::move(transformer));
  }
  EncodedFramePath path;

 private:
  scoped_refptr<MediaStreamTrackInterface> track_;
};

}  // namespace control

}  // namespace webrtc
