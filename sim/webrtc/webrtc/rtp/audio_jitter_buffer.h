// The receive buffer of one audio stream: packets go in as they arrive, 10 ms of 48 kHz audio
// comes out on every pull. It holds audio back by a delay that follows the measured jitter
// (between the configured minimum and maximum, 20-80 ms by default), conceals what is missing
// through the decoder (or recovers it from the next packet's FEC), drops packets that arrive
// after their turn, and stays bounded: a fixed number of packet slots and PCM buffers reserved
// up front.
//
// Delay: how long after its earliest possible arrival a sample plays, measured against the
// smallest transit time (arrival minus RTP time) of the packets of the last 1.5 s. The target
// is the largest recent extra transit plus one pull; 5 ms below it (at the low point of each of
// the last 30 turns of pulls: the speakers take blocks in uneven turns, several at once) the
// buffer stretches (10 ms of concealment at a packet boundary), 5 ms above it (likewise) it
// takes out 10 ms: a quiet 10 ms (all samples below -40 dBFS) whole, else the next 20 ms played
// as 10 with a fade from one into the other, so a short sound (a click, a syllable's start) is
// never cut out. The newest packet is never dropped as late when the buffer starts: late against every transit
// measured means the measure is stale (a sender's clock running slow, a sender that stalled).
//
// Threads: insert() and pull() may come from different threads (network and audio device); an
// internal lock guards the state, held only for a packet copy or one pull's decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "webrtc/audio_mutex.h"
#include "webrtc/rtp/rtp_packet.h"

namespace webrtc::rtp {

// The codec behind the buffer (the codec layer's Opus). duration() is called on the inserting
// thread, the others on the pulling thread; always with the buffer's lock held, so never two at
// once.
class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  // Samples per channel the payload decodes to, or a value <= 0 when it cannot tell.
  virtual int duration(std::span<const uint8_t> payload) const = 0;
  // Decodes into `pcm` (interleaved; room for the longest frame); returns samples per channel
  // written, or a value <= 0 on a payload it refuses.
  virtual int decode(std::span<const uint8_t> payload, std::span<int16_t> pcm) = 0;
  // Writes `samples` per channel of concealment (continuing the sound of what came before);
  // returns samples per channel written.
  virtual int conceal(int samples, std::span<int16_t> pcm) = 0;
  // Whether decode_fec() can recover lost audio from the packet after the loss.
  virtual bool has_fec() const { return false; }
  // Recovers the `samples` per channel just before `next_payload` from its redundancy; returns
  // samples per channel written, or a value <= 0 when the payload carries none.
  virtual int decode_fec(std::span<const uint8_t> next_payload, int samples,
                         std::span<int16_t> pcm) {
    return -1;
  }
};

class AudioJitterBuffer {
 public:
  struct Config {
    int channels = 1;
    int min_delay_ms = 20;
    int max_delay_ms = 80;
    size_t max_packets = 64;         // packet slots; the oldest goes when a new one needs room
    size_t max_payload = 1500;       // a larger payload is dropped
    int max_frame_samples = 5760;    // 120 ms, the longest Opus frame
    int idle_after_ms = 300;         // concealing this long with nothing buffered: fall silent
  };
  struct Stats {
    uint64_t concealed_samples = 0;  // per channel: losses, stretches and underruns
    uint64_t fec_samples = 0;        // per channel, recovered from FEC
    uint64_t removed_samples = 0;    // per channel, dropped to shorten the delay
    uint64_t late_packets = 0;       // arrived after their turn
    uint64_t dropped_packets = 0;    // duplicates, oversized, refused by the decoder, overflow
    int current_delay_ms = 0;
    int target_delay_ms = 0;
    size_t buffered_packets = 0;
  };

  static constexpr int kSampleRate = 48000;
  static constexpr int kPullSamples = 480;  // per channel, 10 ms
  static constexpr size_t kDelayWindowPulls = 30;  // turns of pulls: 300 ms or more

  AudioJitterBuffer(std::unique_ptr<AudioDecoder> decoder, Config config);
  explicit AudioJitterBuffer(std::unique_ptr<AudioDecoder> decoder)
      : AudioJitterBuffer(std::move(decoder), Config{}) {}
  ~AudioJitterBuffer();

  // A packet of the stream (RTP timestamp in 48 kHz units) arrived at `now_ms`.
  void insert(uint16_t sequence_number, uint32_t rtp_timestamp, std::span<const uint8_t> payload,
              int64_t now_ms);
  // An earlier frame carried again (a RED block, at the packet's timestamp minus the block's
  // offset): kept only where its own packet is missing and not yet due; otherwise it is ignored
  // without counting as late or dropped, and it does not enter the jitter measure. Insert the
  // packet's primary frame first, then its blocks.
  void insert_redundant(uint32_t rtp_timestamp, std::span<const uint8_t> payload, int64_t now_ms);
  // Writes the next 10 ms (kPullSamples per channel, interleaved) into `out`; silence before the
  // stream starts and after it has been idle. `out` must hold kPullSamples * channels.
  void pull(int64_t now_ms, std::span<int16_t> out);

  Stats stats() const;

 private:
  struct Packet {
    bool used = false;
    int64_t timestamp = 0;  // unwrapped
    int duration = 0;
    std::vector<uint8_t> payload;
  };
  enum class State { kWaiting, kPlaying };

  void store(int64_t timestamp, std::span<const uint8_t> payload);
  Packet* find(int64_t timestamp);
  Packet* earliest_after(int64_t timestamp);
  Packet* oldest();
  void release(Packet& p);
  void update_window(int64_t transit, int64_t now_ms);
  int64_t delay_samples(int64_t now_ms) const;
  bool try_start(int64_t now_ms);
  // Decodes (or conceals) until the fifo holds `want` samples per channel.
  void refill(int64_t now_ms, int want = kPullSamples);
  void append(std::span<const int16_t> pcm, int samples);
  void consume(int samples, std::span<int16_t> out);
  bool quiet(int samples) const;  // the next `samples` of the fifo
  // The delay at the start of each recent turn of pulls (those at one instant), at its lowest;
  // the highest or lowest of them.
  void note_delay(int64_t delay, int64_t now_ms);
  int64_t recent_delay(bool highest) const;

  std::unique_ptr<AudioDecoder> decoder_;
  const Config config_;
  mutable AudioMutex mutex_;  // the speakers' thread waits for it
  TimestampUnwrapper unwrapper_;
  std::vector<Packet> packets_;
  size_t buffered_ = 0;
  // Recent transits (arrival in samples minus RTP time), a ring; the newest transit_count_ are
  // the last 1.5 s.
  struct Transit {
    int64_t arrival_ms = 0;
    int64_t transit = 0;
  };
  std::vector<Transit> transits_;
  size_t transit_next_ = 0;
  size_t transit_count_ = 0;
  int64_t min_transit_ = 0;
  int64_t peak_extra_ = 0;
  // Decoded and concealed audio waiting to be played.
  std::vector<int16_t> fifo_;
  size_t fifo_read_ = 0;
  std::vector<int16_t> scratch_;
  State state_ = State::kWaiting;
  int64_t playout_ts_ = 0;  // RTP time of the next sample to decode
  int64_t underrun_ = 0;    // samples concealed in a row with nothing buffered
  bool after_silence_ = false;  // the last audio appended was digital silence
  int64_t recent_delays_[kDelayWindowPulls] = {};
  size_t recent_next_ = 0, recent_count_ = 0;
  int64_t recent_at_ms_ = 0;  // the instant of the latest turn
  Stats stats_;
};

}  // namespace webrtc::rtp
