// Per-frame metadata (an application timestamp, a frame number, opaque user data) carried inside
// encoded video frames as a trailer ending in "LKTS": the byte format, and the frame transformer
// that writes it on the sending side and strips and keeps it on the receiving side.
//
// Every trailer byte but the tag is stored inverted (XOR 0xFF): elements (type, length, value),
// the total length, then "LKTS". AV1 frames carry the same bytes in a metadata OBU instead.
//
// Threads: the free functions are pure. PacketTrailerTransformer: Transform on the media threads,
// store_frame_metadata on the capture path, lookups and observer changes on the room client's
// threads; five locks, never two held at once, callbacks made after their lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "webrtc/frame_transformer.h"
#include "webrtc/rtp_transceiver.h"

namespace fenla_rtc {

class PeerConnectionFactory;
class RtcRuntime;
class RtpReceiver;
class RtpSender;

struct TrailerPayload {
  std::uint64_t user_timestamp = 0;  // 0: absent
  std::uint32_t frame_id = 0;        // 0: absent
  std::uint32_t ssrc = 0;            // the stream it arrived on, receiving side only
  std::vector<std::uint8_t> user_data;

  bool operator==(const TrailerPayload&) const = default;
};

// The metadata in `trailer`, which must be exactly one trailer; nothing when it is damaged,
// foreign or holds no known element.
std::optional<TrailerPayload> ParseTrailerPayload(std::span<const std::uint8_t> trailer);

namespace av1 {

// True when the frame's MIME type names AV1, in any letter case.
bool IsAv1Frame(const webrtc::TransformableFrameInterface& frame);

// The temporal unit with `trailer` in a metadata OBU behind its leading sequence headers (at
// offset 0 when there are none, or the unit cannot be walked).
std::vector<std::uint8_t> InsertTrailerObu(std::span<const std::uint8_t> frame,
                                           std::span<const std::uint8_t> trailer);

// The metadata of the first trailer OBU; `payload` gets the unit without that OBU, or the whole
// unit when there is none.
std::optional<TrailerPayload> ExtractTrailer(std::span<const std::uint8_t> frame,
                                             std::vector<std::uint8_t>& payload);

}  // namespace av1

enum class VideoPublishTimingStage : std::int32_t {
  kCaptured = 0,     // a captured frame reached the video source
  kEncoded = 1,      // the encoded frame entered the sender transformer
  kPacketizing = 2,  // the frame, trailer included, goes on to the packetizer
};

enum class VideoSubscribeTimingStage : std::int32_t {
  kTrailerExtracted = 0,
  kToDecoder = 1,
  kRendered = 2,  // reported by the room client
};

struct VideoPublishTimingEvent {
  VideoPublishTimingStage stage;
  std::uint64_t timestamp_us;  // system clock, since the Unix epoch
  std::uint64_t user_timestamp;
  std::uint32_t frame_id;
};

struct VideoSubscribeTimingEvent {
  VideoSubscribeTimingStage stage;
  std::uint64_t timestamp_us;
  std::uint64_t user_timestamp;
  std::uint32_t frame_id;
};

// The room client's observers; called on the media threads.
class VideoPublishTimingObserverWrapper {
 public:
  virtual ~VideoPublishTimingObserverWrapper() = default;
  virtual void on_publish_timing(const VideoPublishTimingEvent& event) = 0;
};

class VideoSubscribeTimingObserverWrapper {
 public:
  virtual ~VideoSubscribeTimingObserverWrapper() = default;
  virtual void on_subscribe_timing(const VideoSubscribeTimingEvent& event) = 0;
};

class PacketTrailerTransformer : public webrtc::FrameTransformerInterface {
 public:
  enum class Direction : std::int32_t { kSend = 0, kReceive = 1 };

  // Entries each table keeps at most.
  static constexpr std::size_t kMaxEntries = 300;

  // The frame with a trailer for the elements that are present (user data that does not fit is
  // left out with a warning); the frame unchanged when none is.
  static std::vector<std::uint8_t> AppendTrailer(std::span<const std::uint8_t> frame,
                                                 std::uint64_t user_timestamp,
                                                 std::uint32_t frame_id,
                                                 std::span<const std::uint8_t> user_data, bool av1);
  // The frame's metadata, `payload` getting the frame without its trailer; without a trailer
  // `payload` is the whole frame.
  static std::optional<TrailerPayload> ExtractTrailer(std::span<const std::uint8_t> frame,
                                                      std::vector<std::uint8_t>& payload, bool av1);

  explicit PacketTrailerTransformer(Direction direction) : direction_(direction) {}
  ~PacketTrailerTransformer() override;

  Direction direction() const { return direction_; }
  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(
      webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(
      webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
      std::uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) override;

  // Keeps a captured frame's metadata under its capture time in whole milliseconds, which is how
  // the encoded frame reports it.
  void store_frame_metadata(std::int64_t capture_time_us, std::uint64_t user_timestamp,
                            std::uint32_t frame_id, std::span<const std::uint8_t> user_data);
  // Takes the received metadata of that RTP timestamp out of the table.
  std::optional<TrailerPayload> lookup_frame_metadata(std::uint32_t rtp_timestamp);

  void set_publish_timing_observer(std::unique_ptr<VideoPublishTimingObserverWrapper> observer);
  void clear_publish_timing_observer();
  void set_subscribe_timing_observer(std::unique_ptr<VideoSubscribeTimingObserverWrapper> observer);
  void clear_subscribe_timing_observer();
  bool has_subscribe_timing_observer() const {
    return subscribe_set_.load(std::memory_order_acquire);
  }

  void emit_publish_timing(VideoPublishTimingStage stage, std::uint64_t user_timestamp,
                           std::uint32_t frame_id);
  void emit_subscribe_timing(VideoSubscribeTimingStage stage, std::uint64_t user_timestamp,
                             std::uint32_t frame_id, std::uint64_t timestamp_us);

 private:
  void TransformSend(std::unique_ptr<webrtc::TransformableFrameInterface> frame);
  void TransformReceive(std::unique_ptr<webrtc::TransformableFrameInterface> frame);
  TrailerPayload LookupSendMetadata(const webrtc::TransformableFrameInterface& frame,
                                    std::uint32_t ssrc, std::uint32_t rtp_timestamp);
  webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_for(std::uint32_t ssrc);

  const Direction direction_;
  std::atomic<bool> enabled_{true};

  std::mutex callback_lock_;
  webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  std::unordered_map<std::uint32_t, webrtc::scoped_refptr<webrtc::TransformedFrameCallback>>
      sink_callbacks_;

  std::mutex send_lock_;
  std::unordered_map<std::int64_t, TrailerPayload> send_table_;
  std::deque<std::int64_t> send_keys_;

  std::mutex receive_lock_;
  std::unordered_map<std::uint32_t, TrailerPayload> receive_table_;
  std::deque<std::uint32_t> receive_keys_;
  std::uint32_t last_ssrc_ = 0;

  std::atomic<bool> publish_set_{false};
  std::mutex publish_lock_;
  std::shared_ptr<VideoPublishTimingObserverWrapper> publish_observer_;

  std::atomic<bool> subscribe_set_{false};
  std::mutex subscribe_lock_;
  std::shared_ptr<VideoSubscribeTimingObserverWrapper> subscribe_observer_;
};

// The room client's handle on one sender's or receiver's trailer transformer.
//
// Threads: any.
class PacketTrailerHandler {
 public:
  explicit PacketTrailerHandler(PacketTrailerTransformer::Direction direction);

  void set_enabled(bool enabled) { transformer_->set_enabled(enabled); }
  // The user timestamp received with that RTP timestamp, or -1; a hit also sets the last-lookup
  // frame id and user data, a miss leaves them.
  std::int64_t lookup_timestamp(std::uint32_t rtp_timestamp);
  std::uint32_t last_lookup_frame_id() const;
  std::vector<std::uint8_t> last_lookup_user_data() const;

  void store_frame_metadata(std::int64_t capture_time_us, std::uint64_t user_timestamp,
                            std::uint32_t frame_id, std::span<const std::uint8_t> user_data) {
    transformer_->store_frame_metadata(capture_time_us, user_timestamp, frame_id, user_data);
  }
  void emit_publish_timing(VideoPublishTimingStage stage, std::uint64_t user_timestamp,
                           std::uint32_t frame_id) {
    transformer_->emit_publish_timing(stage, user_timestamp, frame_id);
  }

  void set_publish_timing_observer(std::unique_ptr<VideoPublishTimingObserverWrapper> observer) {
    transformer_->set_publish_timing_observer(std::move(observer));
  }
  void clear_publish_timing_observer() { transformer_->clear_publish_timing_observer(); }
  void set_subscribe_timing_observer(
      std::unique_ptr<VideoSubscribeTimingObserverWrapper> observer) {
    transformer_->set_subscribe_timing_observer(std::move(observer));
  }
  void clear_subscribe_timing_observer() { transformer_->clear_subscribe_timing_observer(); }
  // Reads the system clock only when an observer is set.
  void emit_subscribe_timing(VideoSubscribeTimingStage stage, std::uint64_t user_timestamp,
                             std::uint32_t frame_id);

  webrtc::scoped_refptr<PacketTrailerTransformer> transformer() const { return transformer_; }

 private:
  friend std::shared_ptr<PacketTrailerHandler> new_packet_trailer_sender(
      webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender);
  friend std::shared_ptr<PacketTrailerHandler> new_packet_trailer_receiver(
      webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver);
  friend std::shared_ptr<PacketTrailerHandler> new_packet_trailer_sender(
      const std::shared_ptr<PeerConnectionFactory>& factory,
      const std::shared_ptr<RtpSender>& sender);
  friend std::shared_ptr<PacketTrailerHandler> new_packet_trailer_receiver(
      const std::shared_ptr<PeerConnectionFactory>& factory,
      const std::shared_ptr<RtpReceiver>& receiver);

  std::shared_ptr<RtcRuntime> runtime_;  // the factory's, kept alive with the handler
  webrtc::scoped_refptr<PacketTrailerTransformer> transformer_;
  webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender_;
  webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
  mutable std::mutex lookup_lock_;
  std::uint32_t last_frame_id_ = 0;
  std::vector<std::uint8_t> last_user_data_;
};

// A handler whose transformer is installed on the sender between encoder and packetizer (on the
// receiver between depacketizer and decoder), in place of what was there; empty for null.
std::shared_ptr<PacketTrailerHandler> new_packet_trailer_sender(
    webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender);
std::shared_ptr<PacketTrailerHandler> new_packet_trailer_receiver(
    webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver);
// The call interface's forms: the handler also keeps the factory's runtime alive. Empty for a
// null factory, sender or receiver.
std::shared_ptr<PacketTrailerHandler> new_packet_trailer_sender(
    const std::shared_ptr<PeerConnectionFactory>& factory,
    const std::shared_ptr<RtpSender>& sender);
std::shared_ptr<PacketTrailerHandler> new_packet_trailer_receiver(
    const std::shared_ptr<PeerConnectionFactory>& factory,
    const std::shared_ptr<RtpReceiver>& receiver);

}  // namespace fenla_rtc
