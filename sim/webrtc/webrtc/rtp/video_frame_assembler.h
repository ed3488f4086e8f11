// The receive side of one video stream: packets in any order become whole frames, handed out
// in decode order. A frame is whole when every sequence number from its first packet to the one
// with the marker bit is there; it is decodable when it is a key frame or follows the last frame
// handed out without a gap. Missing packets are asked for (NACK list); when nothing decodable
// has come for 200 ms, retransmission gave up, or the decoder asks, a key frame is asked for
// (PLI), at most once per 200 ms. A complete key frame ends any wait: everything before it is
// dropped.
//
// Bounded: a fixed number of packet slots by sequence number (a packet too far ahead evicts the
// oldest), a bounded NACK list, one frame buffer reused.
//
// Time comes from the injected clock, so tests drive it without sleeping.
//
// Threads: one, the receiving thread (checked in debug builds). The frame callback runs on it,
// inside insert(), and must not call back into the assembler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/thread_checker.h"
#include "webrtc/rtp/nack_tracker.h"
#include "webrtc/rtp/payload_format.h"
#include "webrtc/rtp/rtp_packet.h"

namespace webrtc::rtp {

class VideoFrameAssembler {
 public:
  struct Config {
    size_t max_packets = 1024;          // packet slots
    size_t max_payload = 1500;          // a larger payload is dropped
    int64_t key_frame_after_ms = 200;   // no decodable frame this long: ask for a key frame
    int64_t key_frame_repeat_ms = 200;  // between two requests
    NackTracker::Config nack;
  };
  struct Frame {
    std::span<const uint8_t> data;  // valid during the callback
    uint32_t timestamp = 0;
    bool key_frame = false;
    uint16_t first_sequence = 0;
    uint16_t last_sequence = 0;
    std::optional<uint16_t> picture_id;
  };
  struct Stats {
    uint64_t frames = 0;              // handed out
    uint64_t key_frames = 0;
    uint64_t malformed_packets = 0;   // refused by the depacketiser or oversized
    uint64_t duplicate_packets = 0;   // already held, or of a frame already handed out
    uint64_t dropped_packets = 0;     // held but never part of a frame handed out
    uint64_t broken_frames = 0;       // whole, but the depacketiser refused to join them
    uint64_t key_frame_requests = 0;
  };
  using Clock = std::function<int64_t()>;  // milliseconds
  using FrameCallback = std::function<void(const Frame&)>;

  VideoFrameAssembler(std::unique_ptr<Depacketizer> depacketizer, Clock clock,
                      FrameCallback on_frame, Config config);
  VideoFrameAssembler(std::unique_ptr<Depacketizer> depacketizer, Clock clock,
                      FrameCallback on_frame)
      : VideoFrameAssembler(std::move(depacketizer), std::move(clock), std::move(on_frame),
                            Config{}) {}
  ~VideoFrameAssembler();

  // A packet of the stream; whole decodable frames go to the callback before this returns.
  void insert(uint16_t sequence_number, uint32_t timestamp, bool marker,
              std::span<const uint8_t> payload);

  // Appends the sequence numbers to ask for now.
  void nack_list(std::vector<uint16_t>& out);
  // True when a key frame should be asked for now; the request is then counted as made.
  bool take_key_frame_request();
  // The decoder cannot go on (a frame failed to decode): ask for a key frame.
  void request_key_frame();
  void set_rtt(int64_t rtt_ms);
  // Nothing to ask for until another packet comes: none missing, no frame waited for, no key
  // frame wanted. A receiver's feedback timer may sleep while every stream is quiet.
  bool quiet() const;

  const Stats& stats() const { return stats_; }
  const NackTracker::Counters& nack_counters() const { return nack_.counters(); }

 private:
  struct Slot {
    bool used = false;
    int64_t seq = 0;  // unwrapped
    uint32_t timestamp = 0;
    bool marker = false;
    PayloadInfo info;
    std::vector<uint8_t> payload;
  };

  Slot* slot(int64_t seq);
  // Whether the held packet `seq` begins its frame for sure.
  bool certain_start(int64_t seq);
  std::optional<int64_t> frame_end(int64_t start);
  void assemble();
  void emit(int64_t start, int64_t end);
  void release_before(int64_t seq);

  std::unique_ptr<Depacketizer> depacketizer_;
  Clock clock_;
  FrameCallback on_frame_;
  Config config_;
  NackTracker nack_;
  SequenceUnwrapper unwrapper_;
  std::vector<Slot> slots_;
  size_t held_ = 0;  // slots in use
  std::optional<int64_t> newest_;
  std::optional<int64_t> last_emitted_end_;
  bool decodable_chain_ = false;  // a key frame has been handed out and nothing lost since
  std::vector<int64_t> key_starts_;  // first packets of key frames held, a few at most
  std::vector<uint8_t> frame_;
  std::optional<int64_t> waiting_since_ms_;  // packets came, no decodable frame since
  std::optional<int64_t> last_key_request_ms_;
  bool decoder_asked_ = false;
  Stats stats_;
  [[no_unique_address]] base::ThreadChecker thread_;
};

}  // namespace webrtc::rtp
