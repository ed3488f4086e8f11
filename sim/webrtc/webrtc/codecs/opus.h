// Opus speech and music coding at 48 kHz through libopus: an encoder of 10 or 20 ms frames of
// interleaved 16-bit samples, and a decoder that also rebuilds a lost packet from the in-band
// FEC data of the next one, or conceals it.
//
// Threads: each encoder or decoder is used by one thread at a time (the audio send or receive
// path); the spans they return point into buffers of their own, valid until the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace webrtc::codecs {

constexpr int kOpusSampleRate = 48000;

struct OpusEncoderConfig {
  int channels = 1;                 // 1 or 2
  int frame_ms = 20;                // 10 or 20
  int bitrate_bps = 32000;          // 6000 to 510000
  bool fec = false;                 // in-band forward error correction
  bool dtx = false;                 // discontinuous transmission in silence
  int packet_loss_percent = 0;      // expected loss, 0 to 100: tunes how much FEC data goes out
  bool music = false;               // tune for music rather than speech
};

class OpusEncoder {
 public:
  // An error for a configuration outside the ranges above.
  static base::Result<std::unique_ptr<OpusEncoder>> Create(const OpusEncoderConfig& config);
  ~OpusEncoder();
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  // Samples per channel in one frame (480 for 10 ms, 960 for 20 ms).
  int frame_samples() const;
  int channels() const;

  // Encodes exactly one frame (frame_samples() * channels() interleaved samples). With DTX on,
  // frames of silence come out as 1 or 2 bytes (or empty), which need not be sent.
  base::Result<std::span<const std::uint8_t>> Encode(std::span<const std::int16_t> pcm);

  // Changes take effect from the next frame; values are clamped to the ranges above.
  base::Result<void> SetBitrate(int bitrate_bps);
  base::Result<void> SetFec(bool enabled);
  base::Result<void> SetDtx(bool enabled);
  base::Result<void> SetPacketLossPercent(int percent);
  const OpusEncoderConfig& config() const { return config_; }

 private:
  struct State;
  OpusEncoder(std::unique_ptr<State> state, const OpusEncoderConfig& config);
  std::unique_ptr<State> state_;
  OpusEncoderConfig config_;
};

class OpusDecoder {
 public:
  // channels: 1 or 2, the layout of what Decode gives back (any packet decodes into it).
  static base::Result<std::unique_ptr<OpusDecoder>> Create(int channels);
  ~OpusDecoder();
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  int channels() const;

  // Decodes one packet into interleaved samples. A malformed packet gives an error, and the
  // decoder stays usable.
  base::Result<std::span<const std::int16_t>> Decode(std::span<const std::uint8_t> packet);
  // Rebuilds the packet lost just before `next_packet` from its FEC data: `frame_samples`
  // samples per channel (the lost packet's duration). Without FEC data in `next_packet` this
  // conceals instead, so it always gives audio for a well-formed packet.
  base::Result<std::span<const std::int16_t>> DecodeFec(std::span<const std::uint8_t> next_packet,
                                                        int frame_samples);
  // Conceals one lost packet of `frame_samples` samples per channel (a multiple of 2.5 ms).
  base::Result<std::span<const std::int16_t>> Conceal(int frame_samples);
  // Whether `packet` carries FEC data for the packet before it.
  static bool HasFec(std::span<const std::uint8_t> packet);
  // Samples per channel in a packet; an error for a malformed one.
  static base::Result<int> PacketSamples(std::span<const std::uint8_t> packet);

 private:
  struct State;
  explicit OpusDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace webrtc::codecs
