/*
 * Encodes and decodes 16-bit PCM with libopus, one packet at a time. Each Create checks its
 * arguments and builds a State that owns the native codec and one output buffer, which later calls
 * reuse. The spans returned by encoding and decoding point into that buffer, so they hold only
 * until the next such call on the same object or its end. For a lost packet the caller uses
 * DecodeFec with the packet after it, or Conceal, before decoding that next packet, because the
 * decoder's state moves forward in playing order. Failures come back as base::Error with libopus's
 * own text.
 */
#include "webrtc/codecs/opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/lazy_link.h"
#include "webrtc/codecs/libraries.h"

namespace webrtc::codecs {

namespace {

// The largest packet libopus makes; also the largest a peer may send us that we take.
constexpr int kMaxPacketBytes = 1500;
// 120 ms at 48 kHz: the longest packet Opus can carry.
constexpr int kMaxFrameSamples = 5760;

base::Error opus_error(const char* what, int code) {
  return base::Error(std::string(what) + ": " + opus_strerror(code));
}

}  // namespace

struct OpusEncoder::State {
  // Declared first so that it is destroyed last: the library must still be loaded when the
  // destructor below calls into it.
  base::lazy_link::Hold codecs{webrtc::codecs::kCodecLibraries};
  ::OpusEncoder* encoder = nullptr;
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kMaxPacketBytes);
  ~State() {
    if (encoder) opus_encoder_destroy(encoder);
  }
};

OpusEncoder::OpusEncoder(std::unique_ptr<State> state, const OpusEncoderConfig& config)
    : state_(std::move(state)), config_(config) {}
// Defined here, where State is a complete type, as the unique_ptr needs to delete it.
OpusEncoder::~OpusEncoder() = default;

// Out-of-range settings are refused here, whereas the setters clamp them: a bit rate of 1000 fails
// in Create but becomes 6000 in SetBitrate.
base::Result<std::unique_ptr<OpusEncoder>> OpusEncoder::Create(const OpusEncoderConfig& config) {
  if (config.channels != 1 && config.channels != 2)
    return base::Error("opus encoder: channels must be 1 or 2");
  if (config.frame_ms != 10 && config.frame_ms != 20)
    return base::Error("opus encoder: frames must be 10 or 20 ms");
  if (config.bitrate_bps < 6000 || config.bitrate_bps > 510000)
    return base::Error("opus encoder: bit rate outside 6 to 510 kbit/s");
  if (config.packet_loss_percent < 0 || config.packet_loss_percent > 100)
    return base::Error("opus encoder: packet loss outside 0 to 100 percent");
  auto state = std::make_unique<State>();
  int err = OPUS_OK;
  // The application tunes the whole encoder: AUDIO for fidelity to the input, VOIP for
  // intelligible speech.
  state->encoder =
      opus_encoder_create(kOpusSampleRate, config.channels,
                          config.music ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || !state->encoder) return opus_error("opus encoder", err);
  // The encoder owns the state from here on, so leaving early on a failed setting below still
  // frees the native encoder.
  std::unique_ptr<OpusEncoder> encoder(new OpusEncoder(std::move(state), config));
  // The scale runs from 0 to 10, more processor time buying better quality at the same bit rate.
  opus_encoder_ctl(encoder->state_->encoder, OPUS_SET_COMPLEXITY(9));
  opus_encoder_ctl(encoder->state_->encoder,
                   OPUS_SET_SIGNAL(config.music ? OPUS_SIGNAL_MUSIC : OPUS_SIGNAL_VOICE));
  TRY(encoder->SetBitrate(config.bitrate_bps));
  TRY(encoder->SetFec(config.fec));
  TRY(encoder->SetDtx(config.dtx));
  TRY(encoder->SetPacketLossPercent(config.packet_loss_percent));
  return encoder;
}

// Samples per channel: at 48 kHz a 20 ms frame is 48 * 20 = 960.
int OpusEncoder::frame_samples() const { return kOpusSampleRate / 1000 * config_.frame_ms; }
int OpusEncoder::channels() const { return config_.channels; }

base::Result<std::span<const std::uint8_t>> OpusEncoder::Encode(
    std::span<const std::int16_t> pcm) {
  // libopus is told only the samples per channel and would read past the end of a short span. A 20
  // ms stereo frame at 48 kHz needs 960 * 2 = 1920 interleaved samples.
  if (pcm.size() != std::size_t(frame_samples()) * config_.channels)
    return base::Error("opus encoder: wrong number of samples for one frame");
  int n = opus_encode(state_->encoder, pcm.data(), frame_samples(), state_->packet.data(),
                      int(state_->packet.size()));
  if (n < 0) return opus_error("opus encode", n);
  return std::span<const std::uint8_t>(state_->packet.data(), std::size_t(n));
}

base::Result<void> OpusEncoder::SetBitrate(int bitrate_bps) {
  config_.bitrate_bps = std::clamp(bitrate_bps, 6000, 510000);
  int err = opus_encoder_ctl(state_->encoder, OPUS_SET_BITRATE(config_.bitrate_bps));
  if (err != OPUS_OK) return opus_error("opus bit rate", err);
  return base::ok();
}

// Lets packets carry a coarser copy of the previous frame's speech for DecodeFec. libopus adds it
// only when the expected loss is above zero, so this works together with SetPacketLossPercent.
base::Result<void> OpusEncoder::SetFec(bool enabled) {
  config_.fec = enabled;
  int err = opus_encoder_ctl(state_->encoder, OPUS_SET_INBAND_FEC(enabled ? 1 : 0));
  if (err != OPUS_OK) return opus_error("opus fec", err);
  return base::ok();
}

// With this on, libopus makes packets of very few bytes during silence, which need not be sent.
base::Result<void> OpusEncoder::SetDtx(bool enabled) {
  config_.dtx = enabled;
  int err = opus_encoder_ctl(state_->encoder, OPUS_SET_DTX(enabled ? 1 : 0));
  if (err != OPUS_OK) return opus_error("opus dtx", err);
  return base::ok();
}

// The loss the encoder should expect, not a measurement: a higher figure makes it spend more bits
// on surviving losses.
base::Result<void> OpusEncoder::SetPacketLossPercent(int percent) {
  config_.packet_loss_percent = std::clamp(percent, 0, 100);
  int err =
      opus_encoder_ctl(state_->encoder, OPUS_SET_PACKET_LOSS_PERC(config_.packet_loss_percent));
  if (err != OPUS_OK) return opus_error("opus packet loss", err);
  return base::ok();
}

struct OpusDecoder::State {
  // First for the same reason as in the encoder's State: the native decoder goes before the
  // library may be unloaded.
  base::lazy_link::Hold codecs{webrtc::codecs::kCodecLibraries};
  ::OpusDecoder* decoder = nullptr;
  int channels = 1;
  std::vector<std::int16_t> pcm;
  ~State() {
    if (decoder) opus_decoder_destroy(decoder);
  }
};

OpusDecoder::OpusDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpusDecoder::~OpusDecoder() = default;

// The channel count is that of the output; libopus converts packets coded as mono or stereo to it.
base::Result<std::unique_ptr<OpusDecoder>> OpusDecoder::Create(int channels) {
  if (channels != 1 && channels != 2) return base::Error("opus decoder: channels must be 1 or 2");
  auto state = std::make_unique<State>();
  int err = OPUS_OK;
  state->decoder = opus_decoder_create(kOpusSampleRate, channels, &err);
  if (err != OPUS_OK || !state->decoder) return opus_error("opus decoder", err);
  state->channels = channels;
  // Sized once for the longest packet, 5760 * 2 = 11520 samples in stereo, so a decode never has
  // to grow it.
  state->pcm.resize(std::size_t(kMaxFrameSamples) * channels);
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(std::move(state)));
}

int OpusDecoder::channels() const { return state_->channels; }

base::Result<std::span<const std::int16_t>> OpusDecoder::Decode(
    std::span<const std::uint8_t> packet) {
  // libopus takes a packet of no bytes as a lost one and would invent sound for it; that is left
  // to Conceal, where the caller gives the duration.
  if (packet.empty()) return base::Error("opus decode: empty packet");
  if (packet.size() > kMaxPacketBytes) return base::Error("opus decode: packet too large");
  int n = opus_decode(state_->decoder, packet.data(), opus_int32(packet.size()),
                      state_->pcm.data(), kMaxFrameSamples, 0);
  if (n < 0) return opus_error("opus decode", n);
  // n counts samples per channel, so 960 in stereo makes a span of 1920.
  return std::span<const std::int16_t>(state_->pcm.data(), std::size_t(n) * state_->channels);
}

// Rebuilds a lost frame from the copy carried in the packet after it. `frame_samples` is the
// length of the gap, per channel; where the packet holds no such copy, libopus conceals instead.
// The same packet still goes to Decode afterwards for its own sound.
base::Result<std::span<const std::int16_t>> OpusDecoder::DecodeFec(
    std::span<const std::uint8_t> next_packet, int frame_samples) {
  // 2.5 ms at 48 kHz is 120 samples, the step libopus accepts here: 960 passes, 1000 leaves 40
  // over and is refused.
  if (frame_samples <= 0 || frame_samples > kMaxFrameSamples || frame_samples % 120 != 0)
    return base::Error("opus fec decode: duration not a multiple of 2.5 ms up to 120 ms");
  if (next_packet.empty() || next_packet.size() > kMaxPacketBytes)
    return base::Error("opus fec decode: bad packet size");
  int n = opus_decode(state_->decoder, next_packet.data(), opus_int32(next_packet.size()),
                      state_->pcm.data(), frame_samples, 1);
  if (n < 0) return opus_error("opus fec decode", n);
  return std::span<const std::int16_t>(state_->pcm.data(), std::size_t(n) * state_->channels);
}

base::Result<std::span<const std::int16_t>> OpusDecoder::Conceal(int frame_samples) {
  if (frame_samples <= 0 || frame_samples > kMaxFrameSamples || frame_samples % 120 != 0)
    return base::Error("opus conceal: duration not a multiple of 2.5 ms up to 120 ms");
  // A null packet tells libopus that one was lost: it extends the sound from its own state for
  // exactly the duration asked.
  int n = opus_decode(state_->decoder, nullptr, 0, state_->pcm.data(), frame_samples, 0);
  if (n < 0) return opus_error("opus conceal", n);
  return std::span<const std::int16_t>(state_->pcm.data(), std::size_t(n) * state_->channels);
}

bool OpusDecoder::HasFec(std::span<const std::uint8_t> packet) {
  // libopus of this release has no query for it: the flag sits in the first SILK frame's header
  // bits, after one voice-activity bit per 20 ms SILK frame, for the mid and the side channel.
  if (packet.empty() || packet.size() > kMaxPacketBytes) return false;
  // The top five bits of the first byte give the mode: 0 to 11 SILK, 12 to 15 hybrid, 16 and up
  // CELT.
  int config = packet[0] >> 3;
  if (config >= 16) return false;  // CELT only: no SILK layer
  // A packet holds at most 48 frames, 120 ms in pieces of 2.5 ms.
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  unsigned char toc = 0;
  int count = opus_packet_parse(packet.data(), opus_int32(packet.size()), &toc, frames, sizes,
                                nullptr);
  // An empty first frame has no header byte to read below.
  if (count <= 0 || sizes[0] <= 0) return false;
  static constexpr int kSilkMs[] = {10, 20, 40, 60};
  // Hybrid configurations alternate 10 and 20 ms, SILK ones cycle through the table: 9 gives 9 % 4
  // = 1, so 20 ms.
  int frame_ms = config >= 12 ? (config % 2 ? 20 : 10) : kSilkMs[config % 4];
  // A 10 ms frame still holds one SILK frame, though 10 / 20 is 0.
  int silk_frames = std::max(1, frame_ms / 20);
  unsigned first = frames[0][0];
  // At 20 ms the mid channel has activity in bit 7 and the flag in bit 6, the side channel bits 5
  // and 4. At 60 ms three activity bits come first, putting the flags in bits 4 and 0. Bit 0x04 of
  // the first packet byte marks stereo; without it there is no side channel.
  bool mid = (first >> (7 - silk_frames)) & 1;
  bool side = (packet[0] & 0x04) && ((first >> (6 - 2 * silk_frames)) & 1);
  return mid || side;
}

// Reads the duration from the packet's headers without decoding or touching decoder state. The
// count is per channel: 960 for 20 ms at 48 kHz.
base::Result<int> OpusDecoder::PacketSamples(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacketBytes)
    return base::Error("opus packet: bad size");
  int n = opus_packet_get_nb_samples(packet.data(), opus_int32(packet.size()), kOpusSampleRate);
  if (n < 0) return opus_error("opus packet", n);
  return n;
}

}  // namespace webrtc::codecs
