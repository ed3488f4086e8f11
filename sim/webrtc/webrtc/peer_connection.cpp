#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "webrtc/audio_mutex.h"
#include "webrtc/audio_processing.h"
#include "webrtc/codecs/opus.h"
#include "webrtc/codecs/opus_for_buffer.h"
#include "webrtc/rtp/loss_based_rate.h"
#include "webrtc/logging.h"
#include "webrtc/peer_connection_interface.h"
#include "base/async.h"
#include "webrtc/rtp/audio_jitter_buffer.h"
#include "webrtc/rtp/payload_format.h"
#include "webrtc/rtp/red.h"
#include "webrtc/rtp_link.h"
#include "webrtc/sctp/association.h"
#include "webrtc/yuv_buffers.h"

namespace webrtc {

namespace {

std::atomic<bool> fail_next_pc{false};

std::string random_text(std::size_t n) { return net::RandomIceText(n); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool sends(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::kSendRecv || d == RtpTransceiverDirection::kSendOnly;
}
bool receives(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::kSendRecv || d == RtpTransceiverDirection::kRecvOnly;
}
RtpTransceiverDirection make_direction(bool send, bool recv) {
  if (send && recv) return RtpTransceiverDirection::kSendRecv;
  if (send) return RtpTransceiverDirection::kSendOnly;
  if (recv) return RtpTransceiverDirection::kRecvOnly;
  return RtpTransceiverDirection::kInactive;
}

// --- codecs -------------------------------------------------------------------------------------
//
// Video goes through the encoders and decoders of the factories the peer-connection factory was
// given (raw pass-through codecs behind every name). Audio units are the 16-bit samples behind
// their rate, channel count and frame count.

// The cores a video encoder may use, as the stream's encoder tells its codec: the machine's, up
// to four (the codecs decide how many of them a picture's size is worth).
int EncoderCores() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

const std::vector<std::string> kVideoFeedback = {"goog-remb", "transport-cc", "ccm fir", "nack",
                                                 "nack pli"};

std::vector<SdpCodec> supported_codecs(const std::string& kind) {
  if (kind == "audio") {
    // RED (its fmtp names the codec of its blocks) only where a preference asks for it first.
    return {{111, "opus", 48000, 2, {{"minptime", "10"}, {"useinbandfec", "1"}}, {"transport-cc"}},
            {63, "red", 48000, 2, {{"111/111", ""}}, {}}};
  }
  return {
      {96, "VP8", 90000, 0, {}, kVideoFeedback},
      {98, "VP9", 90000, 0, {{"profile-id", "0"}}, kVideoFeedback},
      {102,
       "H264",
       90000,
       0,
       {{"level-asymmetry-allowed", "1"},
        {"packetization-mode", "1"},
        {"profile-level-id", "42e01f"}},
       kVideoFeedback},
      {45, "AV1", 90000, 0, {{"level-idx", "5"}, {"profile", "0"}, {"tier", "0"}}, kVideoFeedback},
  };
}

// Header extensions the stand-in offers, with their ids.
std::vector<std::pair<int, std::string>> supported_extensions(const std::string& kind) {
  std::vector<std::pair<int, std::string>> out = {
      {1, "urn:ietf:params:rtp-hdrext:sdes:mid"},
      {3, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"},
  };
  if (kind == "audio") {
    out.emplace_back(4, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
  } else {
    out.emplace_back(10, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id");
    out.emplace_back(13, "urn:3gpp:video-orientation");
  }
  return out;
}

bool is_red(const SdpCodec& c) { return lower(c.name) == "red"; }

std::optional<RtcpFeedback> feedback_of(const std::string& text) {
  static const std::pair<const char*, RtcpFeedback> kKnown[] = {
      {"goog-remb", {RtcpFeedbackType::REMB, std::nullopt}},
      {"transport-cc", {RtcpFeedbackType::TRANSPORT_CC, std::nullopt}},
      {"ccm fir", {RtcpFeedbackType::CCM, RtcpFeedbackMessageType::FIR}},
      {"nack", {RtcpFeedbackType::NACK, RtcpFeedbackMessageType::GENERIC_NACK}},
      {"nack pli", {RtcpFeedbackType::NACK, RtcpFeedbackMessageType::PLI}},
      {"goog-lntf", {RtcpFeedbackType::LNTF, std::nullopt}},
  };
  for (const auto& [name, feedback] : kKnown) {
    if (text == name) return feedback;
  }
  return std::nullopt;
}

const char* kind_text(MediaType type) { return type == MediaType::AUDIO ? "audio" : "video"; }

RtpCodecParameters codec_parameters(const SdpCodec& c, MediaType kind) {
  RtpCodecParameters p;
  p.name = c.name;
  p.kind = kind;
  p.payload_type = c.payload_type;
  p.clock_rate = c.clock_rate;
  if (c.channels) p.num_channels = c.channels;
  p.parameters = c.parameters;
  for (const auto& f : c.feedback) {
    if (auto fb = feedback_of(f)) p.rtcp_feedback.push_back(*fb);
  }
  return p;
}

// The video formats the media's codecs are made for.
struct Codecs {
  std::optional<Environment> env;
  std::shared_ptr<VideoEncoderFactory> encoders;
  std::shared_ptr<VideoDecoderFactory> decoders;
  // Remote audio blocks, mixed into the device's playout.
  std::shared_ptr<class PlayoutMixer> playout;
  // The device, whose playout starts with the first remote audio, on the worker thread.
  scoped_refptr<AudioDeviceModule> adm;
  Thread* worker = nullptr;
};

// Remote audio waiting to be played: each receiver's Opus packets in a jitter buffer, pulled
// 10 ms at a time when the device asks and converted to what it pulls.
class PlayoutMixer {
 public:
  static constexpr int kChannels = 2;

  // A packet of `source` (48 kHz RTP time); the source's buffer is made on its first packet.
  void Insert(const void* source, std::uint16_t seq, std::uint32_t timestamp,
              std::span<const std::uint8_t> payload) {
    std::unique_lock lock(lock_);
    if (auto it = sources_.find(source); it == sources_.end() || !it->second.buffer) {
      // The source's buffer and decoder are made without the lock: the speakers' thread waits
      // for it.
      lock.unlock();
      auto opus = codecs::OpusDecoder::Create(kChannels);
      if (!opus.ok()) return;
      rtp::AudioJitterBuffer::Config config;
      config.channels = kChannels;
      auto buffer = std::make_unique<rtp::AudioJitterBuffer>(
          std::make_unique<codecs::OpusForBuffer>(std::move(*opus)), config);
      Source made;
      made.buffer = std::move(buffer);
      made.pcm.reserve(4 * rtp::AudioJitterBuffer::kPullSamples * kChannels);
      lock.lock();
      auto& s = sources_[source];
      if (!s.buffer) s = std::move(made);
    }
    sources_[source].buffer->insert(seq, timestamp, payload, NowMs());
  }
  void Remove(const void* source) {
    std::lock_guard lock(lock_);
    sources_.erase(source);
  }
  // What the source's buffer concealed (per channel), none before its first packet.
  std::uint64_t ConcealedSamples(const void* source) {
    std::lock_guard lock(lock_);
    auto it = sources_.find(source);
    return it == sources_.end() || !it->second.buffer ? 0
                                                      : it->second.buffer->stats().concealed_samples;
  }
  // Mixes `frames` of every source into `out` (interleaved, `channels` wide, at `rate`), nearest
  // sample conversion of rate and channels.
  void Mix(std::int16_t* out, std::size_t frames, std::size_t channels, int rate) {
    std::size_t want = frames * std::size_t(rtp::AudioJitterBuffer::kSampleRate) / std::size_t(rate);
    {
      std::lock_guard lock(lock_);
      auto& sum = sum_;  // kept: a block allocates nothing once the first has sized it
      sum.assign(frames * channels, 0);
      std::int64_t now = NowMs();
      for (auto& [source, s] : sources_) {
        while (s.pcm.size() / kChannels < want) {
          std::size_t at = s.pcm.size();
          s.pcm.resize(at + rtp::AudioJitterBuffer::kPullSamples * kChannels);
          s.buffer->pull(now, std::span(s.pcm.data() + at,
                                        rtp::AudioJitterBuffer::kPullSamples * kChannels));
        }
        for (std::size_t f = 0; f < frames; ++f) {
          std::size_t from = f * std::size_t(rtp::AudioJitterBuffer::kSampleRate) / std::size_t(rate);
          for (std::size_t c = 0; c < channels; ++c) {
            sum[f * channels + c] += s.pcm[from * kChannels + std::min<std::size_t>(c, kChannels - 1)];
          }
        }
        s.pcm.erase(s.pcm.begin(), s.pcm.begin() + std::ptrdiff_t(want * kChannels));
        s.played += want;
      }
      ReportEveryTenSeconds(want);
      for (std::size_t i = 0; i < sum.size(); ++i)
        out[i] = std::int16_t(std::clamp(sum[i], -32768, 32767));
    }
  }

 private:
  static std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               base::async::clock::now().time_since_epoch())
        .count();
  }
  struct Source {
    std::unique_ptr<rtp::AudioJitterBuffer> buffer;
    std::vector<std::int16_t> pcm;  // pulled, not yet played (48 kHz stereo)
    std::uint64_t played = 0;       // samples per channel, since the last report
    rtp::AudioJitterBuffer::Stats reported;
  };
  // Under lock_: every ten seconds of playout, what each voice's buffer did in that time (in
  // 10 ms blocks): played, made up (losses, late or missing packets: the speakers ran dry of
  // it), dropped to catch up; and the delay it keeps.
  void ReportEveryTenSeconds(std::size_t pulled) {
    since_report_ += pulled;
    if (since_report_ < 10 * std::size_t(rtp::AudioJitterBuffer::kSampleRate)) return;
    since_report_ = 0;
    constexpr std::uint64_t kBlock = rtp::AudioJitterBuffer::kPullSamples;
    for (auto& [source, s] : sources_) {
      const auto now = s.buffer->stats();
      RTC_LOG(LS_INFO) << "speakers: " << now.current_delay_ms << " ms buffered (target "
                       << now.target_delay_ms << " ms); " << s.played / kBlock
                       << " blocks played, "
                       << (now.concealed_samples - s.reported.concealed_samples) / kBlock
                       << " made up, "
                       << (now.removed_samples - s.reported.removed_samples) / kBlock
                       << " dropped, " << now.late_packets - s.reported.late_packets
                       << " packets late";
      s.reported = now;
      s.played = 0;
    }
  }
  // Shared with the speakers' thread, which must not wait behind the network's.
  AudioMutex lock_;
  std::map<const void*, Source> sources_;
  std::size_t since_report_ = 0;
  std::vector<std::int32_t> sum_;  // the mix being made (the speakers' thread, under lock_)
};

// --- transport ----------------------------------------------------------------------------------

// One peer connection's link, shared by its senders, receivers and channels. The link goes
// before the peer connection does, so a sender that outlives it sends nothing.
struct Transport {
  std::shared_ptr<RtpLink> get() {
    std::lock_guard lock(m);
    return link;
  }
  void set(std::shared_ptr<RtpLink> l) {
    std::lock_guard lock(m);
    link = std::move(l);
  }
  bool connected() {
    auto l = get();
    return l && l->connected();
  }
 private:
  std::mutex m;
  std::shared_ptr<RtpLink> link;
};

// --- senders, receivers, transceivers -----------------------------------------------------------

class RemoteVideoSource : public VideoTrackSourceInterface {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return true; }
  bool is_screencast() const override { return false; }
  std::optional<bool> needs_denoising() const override { return std::nullopt; }
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override {
    broadcaster_.AddOrUpdateSink(sink, wants);
  }
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override { broadcaster_.RemoveSink(sink); }
  void Deliver(const VideoFrame& frame) { broadcaster_.OnFrame(frame); }

 private:
  VideoBroadcaster broadcaster_;
};

// What one simulcast layer (or the single encoding) sent, for the stats.
struct LayerCounters {
  std::uint32_t ssrc = 0;
  std::string rid;
  std::atomic<std::uint64_t> bytes{0}, frames{0}, key_frames{0};
  std::atomic<int> width{0}, height{0};

  void set_implementation(std::string name) {
    std::lock_guard lock(m);
    implementation = std::move(name);
  }
  std::string get_implementation() {
    std::lock_guard lock(m);
    return implementation;
  }
  // The share of its configured rate the other side's loss reports leave this layer, and the
  // loss they tell of.
  void on_loss_report(double fraction_lost) {
    std::lock_guard lock(m);
    loss.on_report(fraction_lost);
  }
  std::pair<double, int> loss_state() {
    std::lock_guard lock(m);
    return {loss.scale(), loss.loss_percent()};
  }
  std::atomic<int> target_bps{0};  // what the encoder was last told to send

  std::mutex m;
  std::string implementation;  // the encoder's name
  rtp::LossBasedRate loss;
};

class SimRtpSender : public RtpSenderInterface,
                     public VideoSinkInterface<VideoFrame>,
                     public AudioTrackSinkInterface {
 public:
  SimRtpSender(MediaType kind, std::shared_ptr<Transport> transport, std::vector<std::string> ids,
               std::vector<RtpEncodingParameters> encodings, Codecs codecs)
      : kind_(kind),
        transport_(std::move(transport)),
        stream_ids_(std::move(ids)),
        codecs_(std::move(codecs)),
        path_([this](std::unique_ptr<TransformableFrameInterface> f) { Packetize(std::move(f)); }) {
    if (encodings.empty()) encodings.emplace_back();
    for (auto& e : encodings) {
      e.ssrc = random_u32();
      auto counters = std::make_shared<LayerCounters>();
      counters->ssrc = *e.ssrc;
      counters->rid = e.rid;
      counters_.push_back(std::move(counters));
    }
    encodings_ = std::move(encodings);
    layers_.resize(encodings_.size());
  }
  ~SimRtpSender() override { SetTrack(nullptr); }

  scoped_refptr<MediaStreamTrackInterface> track() const override {
    std::lock_guard lock(lock_);
    return track_;
  }
  void SetEncoderToPacketizerFrameTransformer(
      scoped_refptr<FrameTransformerInterface> transformer) override {
    path_.SetTransformer(std::move(transformer));
  }
  MediaType media_type() const override { return kind_; }
  std::uint32_t ssrc() const override { return *encodings_[0].ssrc; }
  std::vector<std::string> stream_ids() const override { return stream_ids_; }

  RtpParameters GetParameters() const override {
    std::lock_guard lock(lock_);
    RtpParameters p;
    p.transaction_id = transaction_ = random_text(12);
    p.mid = mid_;
    for (const auto& c : negotiated_) p.codecs.push_back(codec_parameters(c, kind_));
    for (const auto& [id, uri] : extensions_) p.header_extensions.push_back({uri, id, false});
    p.encodings = encodings_;
    p.rtcp.ssrc = *encodings_[0].ssrc;
    p.rtcp.cname = "fenla";
    p.rtcp.reduced_size = true;
    p.rtcp.mux = true;
    p.degradation_preference = degradation_;
    return p;
  }

  RTCError SetParameters(const RtpParameters& p) override {
    std::vector<std::uint32_t> paused;
    bool started = false;
    RTCError result = Apply(p, &paused, &started);
    if (started) RefreshSource();
    // A paused layer says goodbye, so a receiver goes over to the next layer down at once.
    if (auto link = transport_->get()) {
      for (auto ssrc : paused) link->SendBye(ssrc);
    }
    return result;
  }

  RTCError Apply(const RtpParameters& p, std::vector<std::uint32_t>* paused, bool* started) {
    std::lock_guard lock(lock_);
    if (transaction_.empty()) {
      return RTCError(RTCErrorType::INVALID_STATE,
                      "Failed to set parameters since getParameters() has never been called on "
                      "this sender");
    }
    if (p.transaction_id != transaction_) {
      return RTCError(RTCErrorType::INVALID_MODIFICATION,
                      "Failed to set parameters since the transaction_id doesn't match the last "
                      "value returned from getParameters()");
    }
    if (p.mid != mid_ || p.encodings.size() != encodings_.size()) {
      return RTCError(RTCErrorType::INVALID_MODIFICATION,
                      "Attempted to set an unmodifiable parameter of RtpParameters.");
    }
    for (std::size_t i = 0; i < p.encodings.size(); ++i) {
      const auto& e = p.encodings[i];
      if (e.ssrc != encodings_[i].ssrc || e.rid != encodings_[i].rid) {
        return RTCError(RTCErrorType::INVALID_MODIFICATION,
                        "Attempted to set an unmodifiable parameter of RtpParameters.");
      }
      if (e.bitrate_priority <= 0) {
        return RTCError(RTCErrorType::INVALID_RANGE,
                        "Attempted to set RtpParameters bitrate_priority to an invalid number. "
                        "bitrate_priority must be > 0.");
      }
      if (e.scale_resolution_down_by && *e.scale_resolution_down_by < 1.0) {
        return RTCError(RTCErrorType::INVALID_RANGE,
                        "Attempted to set RtpParameters scale_resolution_down_by to an invalid "
                        "value. scale_resolution_down_by must be >= 1.0");
      }
      if (e.min_bitrate_bps && e.max_bitrate_bps && *e.min_bitrate_bps > *e.max_bitrate_bps) {
        return RTCError(RTCErrorType::INVALID_RANGE,
                        "Attempted to set RtpParameters min bitrate larger than max bitrate.");
      }
    }
    for (std::size_t i = 0; i < p.encodings.size(); ++i) {
      // Layers starting or stopping start with a key frame, so receivers can switch at once.
      if (p.encodings[i].active != encodings_[i].active) key_request_ = true;
      if (!p.encodings[i].active && encodings_[i].active) paused->push_back(*encodings_[i].ssrc);
      if (p.encodings[i].active && !encodings_[i].active) *started = true;
    }
    encodings_ = p.encodings;
    degradation_ = p.degradation_preference;
    transaction_.clear();  // each set needs a fresh get
    rates_changed_ = true;
    return RTCError::OK();
  }

  void SetEncoderSelector(
      std::unique_ptr<VideoEncoderFactory::EncoderSelectorInterface> selector) override {
    std::lock_guard lock(encode_lock_);
    selector_ = std::move(selector);
    rates_changed_ = true;
  }

  void SetTrack(scoped_refptr<MediaStreamTrackInterface> track) {
    scoped_refptr<MediaStreamTrackInterface> old;
    {
      std::lock_guard lock(lock_);
      old = std::exchange(track_, track);
    }
    if (old && old->kind() == MediaStreamTrackInterface::kVideoKind) {
      static_cast<VideoTrackInterface*>(old.get())->RemoveSink(this);
      if (old != track) {
        // A sender left without its picture lets its encoders go, x264's slice threads with
        // them; the next track's first frame sets them up again.
        std::lock_guard lock(encode_lock_);
        for (auto& layer : layers_) layer = Layer();
        format_.reset();
      }
    } else if (old) {
      static_cast<AudioTrackInterface*>(old.get())->RemoveSink(this);
    }
    if (track && track->kind() == MediaStreamTrackInterface::kVideoKind) {
      static_cast<VideoTrackInterface*>(track.get())->AddOrUpdateSink(this, VideoSinkWants());
    } else if (track) {
      static_cast<AudioTrackInterface*>(track.get())->AddSink(this);
    }
  }
  void Negotiated(std::string mid, std::vector<SdpCodec> codecs,
                  std::vector<std::pair<int, std::string>> extensions, bool sending) {
    std::lock_guard lock(lock_);
    mid_ = std::move(mid);
    bool changed = negotiated_.empty() != codecs.empty() ||
                   (!codecs.empty() && !(codecs[0] == negotiated_[0]));
    negotiated_ = std::move(codecs);
    extensions_ = std::move(extensions);
    sending_ = sending;
    if (changed) reset_encoders_ = true;
    audio_send_.reset();
    if (const SdpCodec* send = SendCodec(); send && kind_ == MediaType::AUDIO) {
      // The other side asks for discontinuous transmission with usedtx=1.
      auto dtx = send->parameters.find("usedtx");
      audio_send_ = AudioSend{OpusFrameMs(*send),
                              dtx != send->parameters.end() && dtx->second == "1",
                              std::make_shared<const std::string>("audio/" + send->name)};
    }
  }
  // Network thread: the key frame is made from the next picture, which a still screen would not
  // send for a long while; its source is asked for the picture again.
  void RequestKeyFrame() {
    key_request_ = true;
    RefreshSource();
  }
  void RefreshSource() {
    auto track = this->track();
    if (track && track->kind() == MediaStreamTrackInterface::kVideoKind)
      static_cast<VideoTrackInterface*>(track.get())->RequestRefreshFrame();
  }
  // Network thread: a receiver report on one of our layers; the encoders follow at their next
  // frame.
  void OnLossReport(std::uint32_t ssrc, double fraction_lost) {
    for (const auto& layer : counters_) {
      if (layer->ssrc != ssrc) continue;
      layer->on_loss_report(fraction_lost);
      rates_changed_ = true;
    }
  }
  std::string mid() const {
    std::lock_guard lock(lock_);
    return mid_;
  }
  const std::vector<std::shared_ptr<LayerCounters>>& counters() const { return counters_; }
  // The negotiated codec the sender sends, as a MIME type.
  std::string mime() const {
    std::lock_guard lock(lock_);
    const SdpCodec* codec = SendCodec();
    if (!codec) return "";
    return std::string(kind_ == MediaType::VIDEO ? "video/" : "audio/") + codec->name;
  }

  // Frames of the local video track.
  void OnFrame(const VideoFrame& frame) override {
    SdpCodec codec;
    std::vector<RtpEncodingParameters> encodings;
    if (!ready(&codec, &encodings)) return;
    std::lock_guard lock(encode_lock_);
    if (reset_encoders_.exchange(false)) {
      for (auto& layer : layers_) layer = Layer();
      format_.reset();
    }
    if (!format_) {
      format_ = SdpVideoFormat(codec.name, codec.parameters);
      if (selector_) selector_->OnCurrentEncoder(*format_);
    }
    auto buffer = frame.video_frame_buffer();
    if (!buffer) return;
    // The selector may steer the sender onto another encoder before this frame.
    bool rates_changed = rates_changed_.exchange(false);
    if (selector_) {
      std::optional<SdpVideoFormat> wanted;
      if (buffer->width() != width_ || buffer->height() != height_) {
        width_ = buffer->width();
        height_ = buffer->height();
        wanted = selector_->OnResolutionChange({width_, height_});
      }
      if (!wanted && rates_changed) {
        wanted = selector_->OnAvailableBitrate(DataRate::BitsPerSec(LayerBitrate(encodings, 0)));
      }
      if (wanted) SwitchTo(*wanted);
    }
    if (rates_changed) {
      for (std::size_t i = 0; i < layers_.size() && i < encodings.size(); ++i) {
        if (layers_[i].encoder) layers_[i].encoder->SetRates(RatesOf(i, encodings));
      }
    }
    bool key = key_request_.exchange(false);
    std::size_t top = encodings.size();
    for (std::size_t i = encodings.size(); i-- > 0;) {
      if (encodings[i].active) {
        top = i;
        break;
      }
    }
    // The picture is read once (a platform buffer converted into a picture of the sender's
    // own) and each smaller layer is scaled from the nearest larger one, into pictures the
    // layers keep: no new buffer per frame.
    if (layers_.size() < encodings.size()) layers_.resize(encodings.size());
    auto full = PooledI420(*buffer, converted_);
    if (!full) {
      // A native buffer that is no picture (units encoded elsewhere) reaches the full-size
      // layers as it came: only their encoder knows how to read it.
      if (buffer->type() != VideoFrameBuffer::Type::kNative) return;
      for (std::size_t i = 0; i < encodings.size(); ++i) {
        if (!encodings[i].active || ScaleOf(encodings, i) > 1.0) continue;
        Encode(i, i == top, LayerFrame(frame, buffer), key, encodings);
      }
      return;
    }
    std::vector<scoped_refptr<I420BufferInterface>> pictures(encodings.size());
    for (std::size_t i = encodings.size(); i-- > 0;) {
      if (!encodings[i].active) continue;
      double scale = ScaleOf(encodings, i);
      if (scale <= 1.0) {
        pictures[i] = full;
        continue;
      }
      int w = std::max(1, int(buffer->width() / scale));
      int h = std::max(1, int(buffer->height() / scale));
      // From the smallest picture made so far that is still at least this large.
      scoped_refptr<I420BufferInterface> from = full;
      for (const auto& p : pictures) {
        if (p && p->width() >= w && p->height() >= h &&
            p->width() * p->height() < from->width() * from->height()) {
          from = p;
        }
      }
      pictures[i] = from->width() == w && from->height() == h
                        ? from
                        : ScaledI420(*from, w, h, layers_[i].pictures);
    }
    for (std::size_t i = 0; i < encodings.size(); ++i) {
      if (!pictures[i]) continue;
      Encode(i, i == top, LayerFrame(frame, pictures[i]), key, encodings);
    }
  }
  // `frame`'s times and rotation around a layer's picture.
  static VideoFrame LayerFrame(const VideoFrame& frame, scoped_refptr<VideoFrameBuffer> picture) {
    return VideoFrame::Builder()
        .set_video_frame_buffer(std::move(picture))
        .set_timestamp_us(frame.timestamp_us())
        .set_rtp_timestamp(std::uint32_t(frame.timestamp_us() * 90 / 1000))
        .set_rotation(frame.rotation())
        .build();
  }

  // Blocks of the local audio track.
  void OnData(const void* data, int bits, int rate, std::size_t channels,
              std::size_t frames) override {
    if (bits != 16 || (channels != 1 && channels != 2) || rate <= 0 || !transport_->connected())
      return;
    // What the encoder needs of the negotiated codec, worked out when it was negotiated: a
    // block costs no search of the codecs and their parameters.
    AudioSend send;
    std::optional<int> max_bitrate;
    {
      std::lock_guard lock(lock_);
      if (!sending_ || !audio_send_) return;
      send = *audio_send_;
      if (!encodings_.empty()) max_bitrate = encodings_[0].max_bitrate_bps;
    }
    const int frame_ms = send.frame_ms;
    const bool dtx = send.dtx;
    // The encoding's ceiling, or speech's usual rate: with 20 ms frames and their headers this
    // stays under 40 kbit/s on the wire.
    auto [scale, loss_percent] = counters_[0]->loss_state();
    int bitrate = std::clamp(int(max_bitrate.value_or(kSpeechBitrate) * scale), 6000, 510000);
    std::lock_guard lock(audio_lock_);
    if (!opus_ || opus_->channels() != int(channels) || opus_->config().frame_ms != frame_ms) {
      codecs::OpusEncoderConfig config;
      config.channels = int(channels);
      config.frame_ms = frame_ms;
      config.bitrate_bps = bitrate;
      config.fec = true;
      config.dtx = dtx_ = dtx;
      auto made = codecs::OpusEncoder::Create(config);
      if (!made.ok()) {
        RTC_LOG(LS_ERROR) << "Opus encoder not made: " << made.error().to_string();
        return;
      }
      opus_ = std::move(*made);
      rest_packet_.clear();
      RTC_LOG(LS_INFO) << "Audio encoder: opus, " << channels << " channel(s), " << frame_ms
                       << " ms frames, " << bitrate << " bps" << (config.dtx ? ", DTX" : "")
                       << ", FEC";
      pcm_.clear();
    } else if (opus_->config().bitrate_bps != bitrate) {
      (void)opus_->SetBitrate(bitrate);
    }
    // In-band FEC carries as much as the reported loss calls for.
    if (opus_->config().packet_loss_percent != loss_percent)
      (void)opus_->SetPacketLossPercent(loss_percent);
    counters_[0]->target_bps = opus_->config().bitrate_bps;
    // Opus codes 48 kHz: other rates are converted, and whole frames go out.
    const auto* samples = static_cast<const std::int16_t*>(data);
    if (rate == codecs::kOpusSampleRate) {
      pcm_.insert(pcm_.end(), samples, samples + channels * frames);
    } else {
      std::size_t out_frames = frames * std::size_t(codecs::kOpusSampleRate) / std::size_t(rate);
      std::size_t at = pcm_.size();
      pcm_.resize(at + out_frames * channels);
      ResampleBlock(resampler_, samples, frames, rate, pcm_.data() + at, out_frames,
                    codecs::kOpusSampleRate, int(channels));
    }
    std::size_t frame = std::size_t(opus_->frame_samples()) * channels;
    std::size_t used = 0;
    for (; pcm_.size() - used >= frame; used += frame) {
      // A muted track hands over digital silence. Its first frames go out (the other side hears
      // the voice end), as DTX would send them; after that DTX would send nothing, so nothing is
      // encoded and the encoder sleeps while the microphone is muted.
      const bool zero = dtx_ && std::all_of(pcm_.begin() + std::ptrdiff_t(used),
                                            pcm_.begin() + std::ptrdiff_t(used + frame),
                                            [](std::int16_t v) { return v == 0; });
      zero_frames_ = zero ? zero_frames_ + 1 : 0;
      if (!zero) rest_packet_.clear();
      // While it rests, a frame every 400 ms still goes out, as DTX's updates do: their time
      // step tells the other side (and the server's speaker detection) of the quiet between.
      bool update = false;
      if (zero_frames_ > kZeroFramesSent) {
        const int every = std::max(1, 19200 / std::max(1, opus_->frame_samples()));
        update = (zero_frames_ - kZeroFramesSent) % every == 0;
        if (!update) {
          audio_rtp_ += std::uint32_t(opus_->frame_samples());
          continue;
        }
      }
      // Every update of one rest codes the same silence: the first one's packet serves the
      // rest. Coding it again from a cold encoder cost a muted call a fifth of its sound thread.
      auto packet = update && !rest_packet_.empty()
                        ? base::Result<std::span<const std::uint8_t>>(std::span(rest_packet_))
                        : opus_->Encode(std::span(pcm_.data() + used, frame));
      if (!packet.ok()) continue;
      if (update && rest_packet_.empty()) rest_packet_.assign(packet->begin(), packet->end());
      if (dtx_ && packet->size() <= 2 && !update) {
        // Silence under DTX: nothing goes out, and the RTP time moves on over the pause.
        audio_rtp_ += std::uint32_t(opus_->frame_samples());
        continue;
      }
      EncodedFrame::Info info;
      info.direction = TransformableFrameInterface::Direction::kSender;
      info.video = false;
      info.mime_type = *send.mime;
      info.ssrc = counters_[0]->ssrc;
      info.rtp_timestamp = audio_rtp_ += std::uint32_t(opus_->frame_samples());
      info.capture_time_ms = TimeMicros() / 1000;
      info.top_layer = true;
      info.audio_level = LevelOf(std::span(pcm_.data() + used, frame));
      counters_[0]->frames++;
      path_.Push(std::make_unique<EncodedFrame>(
          std::move(info), std::vector<std::uint8_t>(packet->begin(), packet->end())));
    }
    pcm_.erase(pcm_.begin(), pcm_.begin() + std::ptrdiff_t(used));
  }

 private:
  // One layer's encoder, and where its output goes.
  class Output : public EncodedImageCallback {
   public:
    Output(SimRtpSender* sender, std::size_t layer) : sender_(sender), layer_(layer) {}
    Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*) override {
      sender_->Encoded(layer_, image);
      return Result();
    }
    bool top = false;
    std::string mime;

   private:
    SimRtpSender* sender_;
    std::size_t layer_;
  };
  struct Layer {
    std::unique_ptr<VideoEncoder> encoder;
    std::unique_ptr<Output> output;
    I420BufferPool pictures{3};  // the layer's scaled pictures
  };

  // The layer's configured rate, lowered while the other side reports heavy loss.
  VideoEncoder::RateControlParameters RatesOf(std::size_t i,
                                              const std::vector<RtpEncodingParameters>& e) {
    auto target = std::uint32_t(LayerBitrate(e, i) * counters_[i]->loss_state().first);
    counters_[i]->target_bps = int(target);
    return {target, e[i].max_framerate.value_or(30.0)};
  }
  // The level of a block in -dBov, 0 loudest to 127 for silence.
  static std::uint8_t LevelOf(std::span<const std::int16_t> pcm) {
    double sum = 0;
    for (auto x : pcm) sum += double(x) * double(x);
    double rms = pcm.empty() ? 0 : std::sqrt(sum / double(pcm.size())) / 32768.0;
    if (rms <= 0) return 127;
    return std::uint8_t(std::clamp(-20 * std::log10(rms), 0.0, 127.0));
  }
  // How much smaller than the picture a layer is: as asked, else halved for each layer below the
  // top one.
  static double ScaleOf(const std::vector<RtpEncodingParameters>& e, std::size_t i) {
    return e[i].scale_resolution_down_by.value_or(double(1 << (e.size() - 1 - i)));
  }
  // A layer's ceiling: as asked, else its share of a camera's usual 1.7 Mbit/s, shared by size
  // as simulcast layers usually are (9:26:100 for a quarter, a half and the full picture).
  static int LayerBitrate(const std::vector<RtpEncodingParameters>& e, std::size_t i) {
    constexpr double kDefaultTrackBitrate = 1'700'000;
    if (e[i].max_bitrate_bps) return *e[i].max_bitrate_bps;
    auto weight = [&](std::size_t j) {
      double scale = ScaleOf(e, j);
      return scale <= 1.0 ? 100.0 : scale <= 2.0 ? 26.0 : 9.0;
    };
    double total = 0;
    for (std::size_t j = 0; j < e.size(); ++j) total += weight(j);
    return int(kDefaultTrackBitrate * weight(i) / total);
  }

  bool ready(SdpCodec* codec, std::vector<RtpEncodingParameters>* encodings,
             std::optional<int>* max_bitrate = nullptr) {
    if (!transport_->connected()) return false;
    std::lock_guard lock(lock_);
    const SdpCodec* send = SendCodec();
    if (!sending_ || !send) return false;
    *codec = *send;
    if (encodings) *encodings = encodings_;
    if (max_bitrate && !encodings_.empty()) *max_bitrate = encodings_[0].max_bitrate_bps;
    return true;
  }

  // Lock held. The codec the frames are encoded in: the first negotiated one, or the one after
  // RED when RED comes first (it wraps that codec's frames, with the one before each).
  const SdpCodec* SendCodec() const {
    auto it = std::find_if_not(negotiated_.begin(), negotiated_.end(), is_red);
    return it == negotiated_.end() ? nullptr : &*it;
  }

  // The Opus frame the other side lets us send: 20 ms (half the packets, so half the header and
  // SRTP bytes of 10 ms frames) unless its maxptime or ptime asks for less.
  static int OpusFrameMs(const SdpCodec& codec) {
    for (const char* key : {"maxptime", "ptime"}) {
      auto it = codec.parameters.find(key);
      if (it == codec.parameters.end()) continue;
      int ms = std::atoi(it->second.c_str());
      if (ms > 0 && ms < 20) return 10;
    }
    return 20;
  }

  // Encode lock held.
  void SwitchTo(const SdpVideoFormat& format) {
    format_ = format;
    for (auto& layer : layers_) layer = Layer();
    if (selector_) selector_->OnCurrentEncoder(format);
  }

  // Encode lock held.
  void Encode(std::size_t i, bool top, const VideoFrame& frame, bool key,
              const std::vector<RtpEncodingParameters>& encodings) {
    Layer& layer = layers_[i];
    if (!layer.encoder) {
      auto factory = codecs_.encoders;
      if (!factory)
        factory = std::shared_ptr<VideoEncoderFactory>(CreateBuiltinSoftwareVideoEncoderFactory());
      codecs_.encoders = factory;
      Environment env = codecs_.env ? *codecs_.env : EnvironmentFactory().Create();
      layer.encoder = factory->Create(env, *format_);
      if (!layer.encoder) {
        RTC_LOG(LS_WARNING) << "No encoder for " << format_->name;
        return;
      }
      layer.output = std::make_unique<Output>(this, i);
      layer.output->mime = "video/" + format_->name;
      VideoCodec settings;
      settings.codecType = PayloadStringToCodecType(format_->name);
      settings.width = frame.video_frame_buffer()->width();
      settings.height = frame.video_frame_buffer()->height();
      settings.scalability_mode = encodings[i].scalability_mode;
      layer.encoder->RegisterEncodeCompleteCallback(layer.output.get());
      if (layer.encoder->InitEncode(&settings, {.number_of_cores = EncoderCores()}) !=
          WEBRTC_VIDEO_CODEC_OK) {
        layer.encoder.reset();
        BrokenEncoder();
        return;
      }
      layer.encoder->SetRates(RatesOf(i, encodings));
      counters_[i]->set_implementation(layer.encoder->GetEncoderInfo().implementation_name);
      key = true;
    }
    layer.output->top = top;
    std::vector<VideoFrameType> types = {key ? VideoFrameType::kVideoFrameKey
                                             : VideoFrameType::kVideoFrameDelta};
    int result = layer.encoder->Encode(frame, &types);
    if (result != WEBRTC_VIDEO_CODEC_OK) BrokenEncoder();
  }

  void BrokenEncoder() {
    if (!selector_) return;
    if (auto wanted = selector_->OnEncoderBroken()) SwitchTo(*wanted);
  }

  // Encode lock held (the encoders call back inside Encode).
  void Encoded(std::size_t i, const EncodedImage& image) {
    Output& out = *layers_[i].output;
    EncodedFrame::Info info;
    info.direction = TransformableFrameInterface::Direction::kSender;
    info.mime_type = out.mime;
    info.ssrc = counters_[i]->ssrc;
    info.rid = counters_[i]->rid;
    info.rtp_timestamp = image.rtp_timestamp;
    info.key_frame = image.frame_type == VideoFrameType::kVideoFrameKey;
    info.capture_time_ms = image.capture_time_ms;  // whole milliseconds
    info.top_layer = out.top;
    counters_[i]->frames++;
    if (info.key_frame) counters_[i]->key_frames++;
    counters_[i]->width = image.encoded_width;
    counters_[i]->height = image.encoded_height;
    std::vector<std::uint8_t> bytes;
    if (image.data) bytes.assign(image.data->data(), image.data->data() + image.size());
    path_.Push(std::make_unique<EncodedFrame>(std::move(info), std::move(bytes)));
  }

  void Packetize(std::unique_ptr<TransformableFrameInterface> frame) {
    auto data = frame->GetData();
    bool key = false;
    if (auto* video = dynamic_cast<TransformableVideoFrameInterface*>(frame.get())) {
      key = video->IsKeyFrame();
    }
    std::string rid;
    for (auto& c : counters_) {
      if (c->ssrc != frame->GetSsrc()) continue;
      c->bytes += data.size();
      rid = c->rid;
    }
    auto link = transport_->get();
    if (!link) return;
    std::string mid;
    int payload_type = 0;
    std::optional<int> red_payload_type;
    {
      std::lock_guard lock(lock_);
      mid = mid_;
      std::string mime = frame->GetMimeType();
      std::string name = lower(mime.substr(mime.find('/') + 1));
      for (const auto& c : negotiated_) {
        if (lower(c.name) == name) payload_type = c.payload_type;
      }
      if (!payload_type && !negotiated_.empty()) payload_type = negotiated_[0].payload_type;
      if (kind_ == MediaType::AUDIO && !negotiated_.empty() && is_red(negotiated_[0]))
        red_payload_type = negotiated_[0].payload_type;
    }
    MediaFrame out;
    out.mid = mid;
    out.rid = rid;
    out.ssrc = frame->GetSsrc();
    out.payload_type = std::uint8_t(payload_type);
    out.timestamp = frame->GetTimestamp();
    out.key_frame = key;
    out.data = data;
    if (auto* encoded = dynamic_cast<EncodedFrame*>(frame.get()))
      out.audio_level = encoded->info().audio_level;
    std::lock_guard lock(red_lock_);
    if (red_payload_type) {
      // The frame as it leaves (encrypted, where a cryptor sits) with the one before it.
      if (!red_.encode(out.payload_type, out.timestamp, data, rtp::kDefaultMaxPayload, red_wire_)
               .ok())
        return;
      out.payload_type = std::uint8_t(*red_payload_type);
      out.data = red_wire_;
    }
    link->SendFrame(out);
  }

  const MediaType kind_;
  std::shared_ptr<Transport> transport_;
  std::vector<std::string> stream_ids_;
  std::vector<std::shared_ptr<LayerCounters>> counters_;
  mutable std::mutex lock_;
  scoped_refptr<MediaStreamTrackInterface> track_;
  std::string mid_;
  std::vector<SdpCodec> negotiated_;
  std::vector<std::pair<int, std::string>> extensions_;
  std::vector<RtpEncodingParameters> encodings_;
  std::optional<DegradationPreference> degradation_;
  mutable std::string transaction_;
  bool sending_ = false;
  std::atomic<bool> key_request_{false};
  // What an audio sender's encoder needs of the send codec, set with it.
  struct AudioSend {
    int frame_ms = 20;
    bool dtx = false;
    std::shared_ptr<const std::string> mime;
  };
  std::optional<AudioSend> audio_send_;

  static constexpr int kSpeechBitrate = 20000;
  // Audio encoding: the audio lock.
  std::mutex audio_lock_;
  std::unique_ptr<codecs::OpusEncoder> opus_;
  bool dtx_ = false;  // guarded by audio_lock_, as opus_
  // Frames of digital silence in a row (audio lock), and how many of them are still sent: about
  // what DTX sends before it falls quiet.
  int zero_frames_ = 0;
  static constexpr int kZeroFramesSent = 10;
  std::vector<std::uint8_t> rest_packet_;  // the current rest's update, once coded
  std::vector<std::int16_t> pcm_;  // 48 kHz samples not yet coded
  std::unique_ptr<BlockResampler> resampler_;  // other rates to 48 kHz
  std::uint32_t audio_rtp_ = 0;
  // RED wrapping, as frames leave in order: the red lock.
  std::mutex red_lock_;
  rtp::RedEncoder red_{1};
  std::vector<std::uint8_t> red_wire_;

  // Encoding state: the encode lock.
  std::mutex encode_lock_;
  Codecs codecs_;
  std::unique_ptr<VideoEncoderFactory::EncoderSelectorInterface> selector_;
  std::optional<SdpVideoFormat> format_;
  std::vector<Layer> layers_;
  I420BufferPool converted_{3};  // captured pictures read as I420 (encode lock)
  int width_ = 0, height_ = 0;
  std::atomic<bool> reset_encoders_{false}, rates_changed_{true};
  EncodedFramePath path_;
};

class SimRtpReceiver : public RtpReceiverInterface, public DecodedImageCallback {
 public:
  SimRtpReceiver(MediaType kind, std::string track_id, std::shared_ptr<Transport> transport,
                 Codecs codecs)
      : kind_(kind),
        transport_(std::move(transport)),
        codecs_(std::move(codecs)),
        path_([this](std::unique_ptr<TransformableFrameInterface> f) { Decode(std::move(f)); }) {
    if (kind == MediaType::VIDEO) {
      video_source_ = make_ref_counted<RemoteVideoSource>();
      track_ = VideoTrack::Create(track_id, video_source_);
    } else {
      audio_track_ = AudioTrack::Create(track_id, nullptr);
      track_ = audio_track_;
    }
  }
  ~SimRtpReceiver() override {
    if (codecs_.playout) codecs_.playout->Remove(this);
  }

  scoped_refptr<MediaStreamTrackInterface> track() const override { return track_; }
  void SetDepacketizerToDecoderFrameTransformer(
      scoped_refptr<FrameTransformerInterface> transformer) override {
    path_.SetTransformer(std::move(transformer));
  }
  std::vector<scoped_refptr<MediaStreamInterface>> streams() const override {
    std::lock_guard lock(lock_);
    return streams_;
  }
  RtpParameters GetParameters() const override {
    std::lock_guard lock(lock_);
    RtpParameters p;
    p.mid = mid_;
    for (const auto& c : negotiated_) p.codecs.push_back(codec_parameters(c, kind_));
    for (const auto& [id, uri] : extensions_) p.header_extensions.push_back({uri, id, false});
    for (auto ssrc : remote_ssrcs_) {
      RtpEncodingParameters e;
      e.ssrc = ssrc;
      p.encodings.push_back(e);
    }
    p.rtcp.cname = "fenla";
    p.rtcp.reduced_size = true;
    return p;
  }
  void SetStreams(std::vector<scoped_refptr<MediaStreamInterface>> streams) {
    std::lock_guard lock(lock_);
    streams_ = std::move(streams);
  }
  void Negotiated(std::string mid, std::vector<SdpCodec> codecs,
                  std::vector<std::pair<int, std::string>> extensions,
                  std::vector<std::uint32_t> remote_ssrcs) {
    std::lock_guard lock(lock_);
    mid_ = std::move(mid);
    negotiated_ = std::move(codecs);
    extensions_ = std::move(extensions);
    remote_ssrcs_ = std::move(remote_ssrcs);
    alive_.assign(remote_ssrcs_.size(), true);
    silent_.assign(remote_ssrcs_.size(), 0);
  }

  // Only the top layer of a simulcast sender is decoded, as a forwarding server would pick one:
  // the highest layer still sending. A layer that said goodbye, or stayed silent while lower
  // ones sent several frames, no longer counts.
  void Receive(const MediaFrame& frame) {
    EncodedFrame::Info info;
    {
      std::lock_guard lock(lock_);
      std::string name;
      for (const auto& c : negotiated_) {
        if (c.payload_type == frame.payload_type) name = c.name;
      }
      if (name.empty()) return;  // a payload type this side never agreed to
      if (kind_ == MediaType::VIDEO && remote_ssrcs_.size() > 1 && !TopLayer(frame.ssrc)) return;
      info.mime_type = std::string(kind_ == MediaType::VIDEO ? "video/" : "audio/") + name;
      last_mime_ = info.mime_type;
    }
    info.direction = TransformableFrameInterface::Direction::kReceiver;
    info.video = kind_ == MediaType::VIDEO;
    info.ssrc = frame.ssrc;
    info.rtp_timestamp = frame.timestamp;
    info.key_frame = frame.key_frame;
    path_.Push(std::make_unique<EncodedFrame>(
        std::move(info), std::vector<std::uint8_t>(frame.data.begin(), frame.data.end())));
  }

  void Bye(std::uint32_t ssrc) {
    std::lock_guard lock(lock_);
    for (std::size_t i = 0; i < remote_ssrcs_.size() && i < alive_.size(); ++i) {
      if (remote_ssrcs_[i] == ssrc) alive_[i] = false;
    }
  }
  std::vector<std::uint32_t> remote_ssrcs() const {
    std::lock_guard lock(lock_);
    return remote_ssrcs_;
  }
  // The codec of the frames last received, as a MIME type.
  std::string mime() const {
    std::lock_guard lock(lock_);
    return last_mime_;
  }
  std::uint64_t frames_decoded(std::uint32_t ssrc) {
    std::lock_guard lock(decode_lock_);
    auto it = frames_decoded_.find(ssrc);
    return it == frames_decoded_.end() ? 0 : it->second;
  }
  bool HasRemoteSsrc(std::uint32_t ssrc) const {
    std::lock_guard lock(lock_);
    return std::find(remote_ssrcs_.begin(), remote_ssrcs_.end(), ssrc) != remote_ssrcs_.end();
  }

  // Decoded 48 kHz stereo, to the track's sinks at once in 10 ms blocks, however long the
  // packet (the device plays the packets through its jitter buffer).
  void Play(std::span<const std::int16_t> pcm) {
    constexpr std::size_t kBlock = codecs::kOpusSampleRate / 100 * 2;
    for (std::size_t at = 0; at < pcm.size(); at += kBlock) {
      std::size_t n = std::min(kBlock, pcm.size() - at);
      audio_track_->Deliver(pcm.data() + at, codecs::kOpusSampleRate, 2, n / 2);
    }
  }

  std::uint64_t concealed_samples() const {
    return codecs_.playout ? codecs_.playout->ConcealedSamples(this) : 0;
  }

  // Decode lock held. The RTP time between the last packet and this one, played so the sinks
  // hear the stream's whole timeline, as a playing device would: a pause under DTX (a packet
  // every 400 ms or so) or lost packets, concealed (comfort noise after a DTX frame), the last
  // lost one rebuilt from this packet's FEC data when it has some. A longer silence is a stream
  // that stopped, not played.
  void FillGap(std::int64_t gap, int packet_samples, std::span<const std::uint8_t> next) {
    constexpr std::int64_t kMaxGap = 2 * codecs::kOpusSampleRate;
    constexpr std::int64_t kStep = codecs::kOpusSampleRate / 400;  // 2.5 ms, Opus's unit
    gap -= gap % kStep;
    if (gap <= 0 || gap > kMaxGap) return;
    const std::int64_t last = std::min<std::int64_t>(gap, packet_samples);
    for (std::int64_t left = gap - last; left > 0;) {
      const int n = int(std::min<std::int64_t>(left, packet_samples));
      auto pcm = opus_->Conceal(n);
      if (!pcm.ok()) return;
      Play(*pcm);
      left -= n;
    }
    auto pcm = codecs::OpusDecoder::HasFec(next) ? opus_->DecodeFec(next, int(last))
                                                 : opus_->Conceal(int(last));
    if (pcm.ok()) Play(*pcm);
  }

  std::int32_t Decoded(VideoFrame& frame) override {
    video_source_->Deliver(frame);
    return 0;
  }

 private:
  void Decode(std::unique_ptr<TransformableFrameInterface> frame) {
    auto data = frame->GetData();
    if (kind_ == MediaType::AUDIO) {
      std::lock_guard lock(decode_lock_);
      if (!opus_) {
        auto made = codecs::OpusDecoder::Create(2);
        if (!made.ok()) return;
        opus_ = std::move(*made);
      }
      std::uint32_t ts = frame->GetTimestamp();
      auto samples = codecs::OpusDecoder::PacketSamples(data);
      if (!samples.ok()) return;
      // The buffer orders packets by their RTP time; the sequence number is not needed there.
      // A switched-off track is not played, and starts again from its next packet.
      if (codecs_.playout && audio_track_->enabled()) {
        codecs_.playout->Insert(this, 0, ts, data);
      } else if (codecs_.playout) {
        codecs_.playout->Remove(this);
      }
      // Overtaken by a later packet: its time was played already (rebuilt from the later one's
      // FEC data, or concealed), and playing it now would put its sound out of order. A time far
      // behind is a stream that started over, and is played.
      const std::int32_t behind = std::int32_t(audio_next_ - ts);
      if (audio_started_ && behind > 0 && behind <= 2 * codecs::kOpusSampleRate) return;
      if (audio_started_) FillGap(std::int32_t(ts - audio_next_), *samples, data);
      auto pcm = opus_->Decode(data);
      if (!pcm.ok()) return;
      audio_started_ = true;
      audio_next_ = ts + std::uint32_t(*samples);
      Play(*pcm);
      return;
    }
    std::lock_guard lock(decode_lock_);
    auto& decoder = decoders_[frame->GetSsrc()];
    if (!decoder) decoder = MakeDecoder(frame->GetMimeType());
    if (!decoder) return;
    EncodedImage image;
    image.data = EncodedImageBuffer::Create(data.data(), data.size());
    image.rtp_timestamp = frame->GetTimestamp();
    auto* video = dynamic_cast<TransformableVideoFrameInterface*>(frame.get());
    image.frame_type = video && video->IsKeyFrame() ? VideoFrameType::kVideoFrameKey
                                                    : VideoFrameType::kVideoFrameDelta;
    int result = decoder->Decode(image, false, 0);
    if (result == WEBRTC_VIDEO_CODEC_OK) ++frames_decoded_[frame->GetSsrc()];
    if (result == WEBRTC_VIDEO_CODEC_ERROR) {
      // A delta frame without its key frame: ask the sender for one.
      if (auto link = transport_->get()) link->SendKeyFrameRequest(frame->GetSsrc());
    } else if (result != WEBRTC_VIDEO_CODEC_OK) {
      RTC_LOG(LS_WARNING) << "Dropping an undecodable video frame";
    }
  }

  std::unique_ptr<VideoDecoder> MakeDecoder(const std::string& mime) {
    std::string name = mime.substr(mime.find('/') + 1);
    std::map<std::string, std::string> parameters;
    {
      std::lock_guard lock(lock_);
      for (const auto& c : negotiated_) {
        if (lower(c.name) == lower(name)) {
          parameters = c.parameters;
          break;
        }
      }
    }
    SdpVideoFormat format(name, parameters);
    std::unique_ptr<VideoDecoder> decoder;
    if (codecs_.decoders) {
      Environment env = codecs_.env ? *codecs_.env : EnvironmentFactory().Create();
      decoder = codecs_.decoders->Create(env, format);
    } else {
      decoder = CreateSoftwareVideoDecoder(PayloadStringToCodecType(name), "stand-in");
    }
    VideoDecoder::Settings settings;
    settings.codec_type = PayloadStringToCodecType(name);
    if (!decoder || !decoder->Configure(settings)) {
      RTC_LOG(LS_WARNING) << "No decoder for " << name;
      return nullptr;
    }
    decoder->RegisterDecodeCompleteCallback(this);
    return decoder;
  }

  // Lock held. Whether a frame of `ssrc` is of the highest layer still sending.
  bool TopLayer(std::uint32_t ssrc) {
    std::size_t n = remote_ssrcs_.size(), i = 0;
    while (i < n && remote_ssrcs_[i] != ssrc) ++i;
    if (i == n) return false;
    alive_[i] = true;
    silent_[i] = 0;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!alive_[j]) continue;
      if (++silent_[j] <= int(3 * n)) return false;
      alive_[j] = false;
    }
    return true;
  }

  const MediaType kind_;
  std::shared_ptr<Transport> transport_;
  Codecs codecs_;
  scoped_refptr<MediaStreamTrackInterface> track_;
  scoped_refptr<AudioTrack> audio_track_;
  scoped_refptr<RemoteVideoSource> video_source_;
  mutable std::mutex lock_;
  std::vector<scoped_refptr<MediaStreamInterface>> streams_;
  std::string mid_;
  std::vector<SdpCodec> negotiated_;
  std::vector<std::pair<int, std::string>> extensions_;
  std::vector<std::uint32_t> remote_ssrcs_;
  std::string last_mime_;
  std::map<std::uint32_t, std::uint64_t> frames_decoded_;  // decode lock
  std::unique_ptr<codecs::OpusDecoder> opus_;  // decode lock
  bool audio_started_ = false;
  std::uint32_t audio_next_ = 0;  // the RTP timestamp the next packet should have
  std::vector<bool> alive_;  // per remote simulcast layer, lowest first
  std::vector<int> silent_;
  std::mutex decode_lock_;
  std::map<std::uint32_t, std::unique_ptr<VideoDecoder>> decoders_;
  EncodedFramePath path_;
};

class SimTransceiver : public RtpTransceiverInterface {
 public:
  SimTransceiver(MediaType kind, RtpTransceiverDirection direction,
                 scoped_refptr<SimRtpSender> sender, scoped_refptr<SimRtpReceiver> receiver,
                 std::vector<RtpEncodingParameters> encodings)
      : kind_(kind),
        direction_(direction),
        sender_(std::move(sender)),
        receiver_(std::move(receiver)),
        encodings_(std::move(encodings)) {}

  MediaType media_type() const override { return kind_; }
  std::optional<std::string> mid() const override {
    std::lock_guard lock(lock_);
    return mid_;
  }
  scoped_refptr<RtpSenderInterface> sender() const override { return sender_; }
  scoped_refptr<RtpReceiverInterface> receiver() const override { return receiver_; }
  RtpTransceiverDirection direction() const override {
    std::lock_guard lock(lock_);
    return direction_;
  }
  RTCError SetCodecPreferences(const std::vector<RtpCodecCapability>& codecs) override {
    auto supported = supported_codecs(kind_text(kind_));
    for (const auto& c : codecs) {
      bool known = std::any_of(supported.begin(), supported.end(),
                               [&](const SdpCodec& s) { return lower(s.name) == lower(c.name); });
      if (!known) {
        return RTCError(RTCErrorType::INVALID_MODIFICATION,
                        "Invalid codec preferences: Missing codec from codec capabilities.");
      }
    }
    std::lock_guard lock(lock_);
    preferences_ = codecs;
    return RTCError::OK();
  }

  void set_mid(std::string mid) {
    std::lock_guard lock(lock_);
    mid_ = mid;
  }
  void set_direction(RtpTransceiverDirection d) {
    std::lock_guard lock(lock_);
    direction_ = d;
  }
  // What this side offers (`answering`: what it takes in an answer): the preferences, else all
  // it supports, where an offer leaves out RED unless a preference names it.
  std::vector<SdpCodec> codecs(bool answering = false) const {
    auto all = supported_codecs(kind_text(kind_));
    std::lock_guard lock(lock_);
    if (preferences_.empty()) {
      if (!answering) std::erase_if(all, is_red);
      return all;
    }
    std::vector<SdpCodec> out;
    for (const auto& p : preferences_) {
      for (const auto& c : all) {
        if (lower(c.name) == lower(p.name)) out.push_back(c);
      }
    }
    return out;
  }
  const std::vector<RtpEncodingParameters>& encodings() const { return encodings_; }
  SimRtpSender* sim_sender() const { return sender_.get(); }
  SimRtpReceiver* sim_receiver() const { return receiver_.get(); }
  bool notified = false;  // OnTrack given (signalling thread)

 private:
  const MediaType kind_;
  mutable std::mutex lock_;
  std::optional<std::string> mid_;
  RtpTransceiverDirection direction_;
  scoped_refptr<SimRtpSender> sender_;
  scoped_refptr<SimRtpReceiver> receiver_;
  std::vector<RtpEncodingParameters> encodings_;
  std::vector<RtpCodecCapability> preferences_;
};

// --- data channels ------------------------------------------------------------------------------

// A data channel over an SCTP stream of the connection's association. Until the association is
// up (the DTLS role decides the stream ids) the channel waits unattached, connecting.
//
// Threads: the public methods from any thread; the SCTP channel and its callbacks live on the
// network thread.
class SimDataChannel : public DataChannelInterface, public sctp::ChannelObserver {
 public:
  SimDataChannel(std::string label, DataChannelInit config, Thread* network,
                 std::shared_ptr<std::atomic<int>> opened)
      : label_(std::move(label)),
        id_(config.negotiated ? config.id : -1),
        config_(std::move(config)),
        network_(network),
        opened_(std::move(opened)) {}
  ~SimDataChannel() override {
    network_->BlockingCall([&] {
      if (channel_) channel_->set_observer(nullptr);
    });
  }

  // Network thread: the SCTP channel that carries this one.
  void Attach(std::shared_ptr<sctp::Channel> channel) {
    channel_ = std::move(channel);
    id_ = channel_->id();
    channel_->set_observer(this);
    if (channel_->state() == sctp::ChannelState::kOpen) SetState(kOpen);
  }
  bool attached() const { return channel_ != nullptr; }  // network thread
  sctp::ChannelConfig sctp_config() const {
    sctp::ChannelConfig c;
    c.ordered = config_.ordered;
    c.max_retransmits = config_.maxRetransmits;
    c.max_packet_lifetime_ms = config_.maxRetransmitTime;
    c.protocol = config_.protocol;
    c.negotiated = config_.negotiated;
    c.id = config_.negotiated ? config_.id : -1;
    c.priority = config_.priority;
    return c;
  }

  void RegisterObserver(DataChannelObserver* observer) override {
    std::deque<DataBuffer> queued;
    {
      std::lock_guard lock(lock_);
      observer_ = observer;
      queued.swap(queued_);
    }
    // Messages that came before anyone listened.
    std::lock_guard lock(deliver_lock_);
    for (const auto& buffer : queued) observer->OnMessage(buffer);
  }
  void UnregisterObserver() override {
    std::lock_guard deliver(deliver_lock_);
    std::lock_guard lock(lock_);
    observer_ = nullptr;
  }
  std::string label() const override { return label_; }
  int id() const override { return id_; }
  DataState state() const override { return state_; }
  DataChannelInit config() const override {
    DataChannelInit c = config_;
    c.id = id_;
    return c;
  }
  bool Send(const DataBuffer& buffer) override {
    if (state_ != kOpen) return false;
    return network_->BlockingCall(
        [&] { return channel_ && channel_->send(buffer.data, buffer.binary); });
  }
  void Close() override {
    network_->BlockingCall([&] {
      if (channel_) channel_->close();
    });
    SetState(kClosed);
  }

  void SetState(DataState state) {
    if (state_.exchange(state) == state) return;
    if (state == kOpen) ++*opened_;
    std::lock_guard deliver(deliver_lock_);
    DataChannelObserver* observer;
    {
      std::lock_guard lock(lock_);
      observer = observer_;
    }
    if (observer) observer->OnStateChange();
  }

  // sctp::ChannelObserver, on the network thread.
  void on_state_change(sctp::ChannelState state) override {
    switch (state) {
      case sctp::ChannelState::kConnecting: return;
      case sctp::ChannelState::kOpen: return SetState(kOpen);
      case sctp::ChannelState::kClosing: return SetState(kClosing);
      case sctp::ChannelState::kClosed: return SetState(kClosed);
    }
  }
  void on_message(std::span<const std::uint8_t> data, bool binary) override {
    if (state_ != kOpen) return;
    Deliver(DataBuffer(std::vector<std::uint8_t>(data.begin(), data.end()), binary));
  }

 private:
  void Deliver(DataBuffer buffer) {
    std::lock_guard deliver(deliver_lock_);
    DataChannelObserver* observer;
    {
      std::lock_guard lock(lock_);
      observer = observer_;
      if (!observer) {
        queued_.push_back(std::move(buffer));
        return;
      }
    }
    observer->OnMessage(buffer);
  }

  const std::string label_;
  std::atomic<int> id_;
  const DataChannelInit config_;
  Thread* network_;
  std::shared_ptr<std::atomic<int>> opened_;  // the connection's count of opened channels
  std::shared_ptr<sctp::Channel> channel_;  // network thread
  std::atomic<DataState> state_{kConnecting};
  std::mutex deliver_lock_;  // one observer call at a time, none after unregistering
  std::mutex lock_;
  DataChannelObserver* observer_ = nullptr;
  std::deque<DataBuffer> queued_;
};

// --- peer connection ----------------------------------------------------------------------------

class SimPeerConnection : public PeerConnectionInterface {
 public:
  SimPeerConnection(const PeerConnectionFactoryDependencies& threads, Codecs codecs,
                    const RTCConfiguration& config, PeerConnectionObserver* observer)
      : signaling_(threads.signaling_thread),
        network_(threads.network_thread),
        codecs_(std::move(codecs)),
        observer_(observer),
        config_(config),
        transport_(std::make_shared<Transport>()) {
    RtpLink::Callbacks cb;
    cb.on_frame = [this](const MediaFrame& f) { OnFrame(f); };
    cb.on_key_frame_request = [this](std::uint32_t ssrc) {
      for (auto& t : TransceiversCopy()) {
        for (const auto& layer : t->sim_sender()->counters()) {
          if (layer->ssrc == ssrc) t->sim_sender()->RequestKeyFrame();
        }
      }
    };
    cb.on_report = [this](std::uint32_t ssrc, double fraction_lost) {
      for (auto& t : TransceiversCopy()) t->sim_sender()->OnLossReport(ssrc, fraction_lost);
    };
    cb.on_bye = [this](std::uint32_t ssrc) {
      for (auto& t : TransceiversCopy()) {
        if (t->sim_receiver()->HasRemoteSsrc(ssrc)) t->sim_receiver()->Bye(ssrc);
      }
    };
    cb.on_data = [this](std::span<const std::uint8_t> p) {
      if (association_) association_->receive_packet(p);
    };
    cb.on_state = [this](net::TransportState s) { post([this, s] { OnTransportState(s); }); };
    cb.on_ice_state = [this](net::IceState s) { post([this, s] { OnIceState(s); }); };
    cb.on_selected = [this](const net::SocketAddress& local, const net::SocketAddress& remote) {
      post([this, local, remote] { OnSelected(local, remote); });
    };
    link_ = RtpLink::Create(network_, std::move(cb));
    if (link_) {
      port_ = link_->port();
      transport_->set(link_);
    }
  }

  ~SimPeerConnection() override {
    // Nothing of this connection runs after this: the association and then the link go on the
    // network thread, and queued signalling work finds the connection gone.
    network_->BlockingCall([&] { association_.reset(); });
    transport_->set(nullptr);
    link_.reset();
    signaling_->BlockingCall([&] { *alive_ = false; });
    for (auto& t : transceivers_) t->sim_sender()->SetTrack(nullptr);
  }

  int port() const { return port_; }

  RTCError SetConfiguration(const RTCConfiguration& config) override {
    return signaling_->BlockingCall([&] {
      if (closed_) return RTCError(RTCErrorType::INVALID_STATE, "PeerConnection is closed.");
      config_ = config;
      return RTCError::OK();
    });
  }
  RTCConfiguration GetConfiguration() override {
    return signaling_->BlockingCall([&] { return config_; });
  }

  void CreateOffer(CreateSessionDescriptionObserver* observer,
                   const RTCOfferAnswerOptions& options) override {
    scoped_refptr<CreateSessionDescriptionObserver> done(observer);
    post([this, done, options] {
      if (closed_)
        return done->OnFailure(RTCError(RTCErrorType::INVALID_STATE,
                                        "CreateOffer failed because the session was shut down"));
      done->OnSuccess(new JsepSessionDescription(SdpType::kOffer, BuildOffer(options)));
    });
  }

  void CreateAnswer(CreateSessionDescriptionObserver* observer,
                    const RTCOfferAnswerOptions&) override {
    scoped_refptr<CreateSessionDescriptionObserver> done(observer);
    post([this, done] {
      if (signaling_state_ != kHaveRemoteOffer || !pending_remote_) {
        return done->OnFailure(RTCError(RTCErrorType::INVALID_STATE,
                                        "PeerConnection cannot create an answer in a state other "
                                        "than have-remote-offer or have-local-pranswer."));
      }
      done->OnSuccess(
          new JsepSessionDescription(SdpType::kAnswer, BuildAnswer(pending_remote_->session())));
    });
  }

  void SetLocalDescription(std::unique_ptr<SessionDescriptionInterface> desc,
                           scoped_refptr<SetLocalDescriptionObserverInterface> done) override {
    auto shared = std::shared_ptr<SessionDescriptionInterface>(std::move(desc));
    post([this, shared, done] {
      RTCError error = ApplyLocal(shared);
      if (done) done->OnSetLocalDescriptionComplete(error);
      if (error.ok()) Gather();
    });
  }

  void SetRemoteDescription(std::unique_ptr<SessionDescriptionInterface> desc,
                            scoped_refptr<SetRemoteDescriptionObserverInterface> done) override {
    auto shared = std::shared_ptr<SessionDescriptionInterface>(std::move(desc));
    post([this, shared, done] {
      std::vector<scoped_refptr<SimTransceiver>> arrived;
      RTCError error = ApplyRemote(shared, &arrived);
      if (done) done->OnSetRemoteDescriptionComplete(error);
      if (!error.ok()) return;
      for (auto& t : arrived) {
        observer_->OnAddTrack(t->receiver(), t->receiver()->streams());
        observer_->OnTrack(t);
      }
      // Candidates that came inside the description.
      for (const auto& m : shared->session().media) {
        for (const auto& line : m.candidates) {
          if (auto c = ParseCandidate(line, nullptr)) Check(*c);
        }
      }
    });
  }

  void AddIceCandidate(std::unique_ptr<IceCandidateInterface> candidate,
                       std::function<void(RTCError)> callback) override {
    std::shared_ptr<IceCandidateInterface> shared(std::move(candidate));
    post([this, shared, callback] {
      RTCError result = RTCError::OK();
      if (!shared) {
        result = RTCError(RTCErrorType::INVALID_PARAMETER, "Invalid candidate");
      } else if (!current_remote_ && !pending_remote_) {
        result = RTCError(RTCErrorType::INVALID_STATE, "The remote description was null");
      } else {
        const auto& remote = (pending_remote_ ? pending_remote_ : current_remote_)->session();
        bool known = std::any_of(remote.media.begin(), remote.media.end(),
                                 [&](const SdpMedia& m) { return m.mid == shared->sdp_mid(); }) ||
                     (shared->sdp_mid().empty() && shared->sdp_mline_index() >= 0 &&
                      std::size_t(shared->sdp_mline_index()) < remote.media.size());
        if (!known) {
          result =
              RTCError(RTCErrorType::INVALID_PARAMETER,
                       "Error processing ICE candidate: no m-line for mid " + shared->sdp_mid());
        } else {
          Check(shared->candidate());
        }
      }
      if (callback) callback(result);
    });
  }

  RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> AddTransceiver(
      scoped_refptr<MediaStreamTrackInterface> track, const RtpTransceiverInit& init) override {
    if (!track) return RTCError(RTCErrorType::INVALID_PARAMETER, "The track is null.");
    MediaType kind = track->kind() == MediaStreamTrackInterface::kVideoKind ? MediaType::VIDEO
                                                                            : MediaType::AUDIO;
    return signaling_->BlockingCall([&]() -> RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> {
      auto t = MakeTransceiver(kind, init, track->id());
      if (!t.ok()) return t;
      static_cast<SimTransceiver*>(t.value().get())->sim_sender()->SetTrack(track);
      return t;
    });
  }

  RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> AddTransceiver(
      MediaType kind, const RtpTransceiverInit& init) override {
    if (kind != MediaType::AUDIO && kind != MediaType::VIDEO) {
      return RTCError(RTCErrorType::INVALID_PARAMETER, "media type is not audio or video");
    }
    return signaling_->BlockingCall([&] { return MakeTransceiver(kind, init, random_text(8)); });
  }

  RTCError RemoveTrackOrError(scoped_refptr<RtpSenderInterface> sender) override {
    return signaling_->BlockingCall([&] {
      if (closed_)
        return RTCError(RTCErrorType::INVALID_STATE,
                        "Cannot call RemoveTrack on a closed PeerConnection.");
      for (auto& t : transceivers_) {
        if (t->sender() != sender) continue;
        t->sim_sender()->SetTrack(nullptr);
        t->set_direction(make_direction(false, receives(t->direction())));
        NegotiationNeeded();
        return RTCError::OK();
      }
      return RTCError(RTCErrorType::INVALID_PARAMETER,
                      "Couldn't find sender in the peer connection.");
    });
  }

  std::vector<scoped_refptr<RtpSenderInterface>> GetSenders() const override {
    return signaling_->BlockingCall([&] {
      std::vector<scoped_refptr<RtpSenderInterface>> out;
      for (auto& t : transceivers_) out.push_back(t->sender());
      return out;
    });
  }

  std::vector<scoped_refptr<RtpTransceiverInterface>> GetTransceivers() const override {
    return signaling_->BlockingCall([&] {
      std::vector<scoped_refptr<RtpTransceiverInterface>> out(transceivers_.begin(),
                                                              transceivers_.end());
      return out;
    });
  }

  RTCErrorOr<scoped_refptr<DataChannelInterface>> CreateDataChannelOrError(
      const std::string& label, const DataChannelInit* config) override {
    DataChannelInit init = config ? *config : DataChannelInit();
    return signaling_->BlockingCall([&]() -> RTCErrorOr<scoped_refptr<DataChannelInterface>> {
      if (closed_) return RTCError(RTCErrorType::INVALID_STATE, "PeerConnection is closed.");
      if (init.maxRetransmits && init.maxRetransmitTime) {
        return RTCError(RTCErrorType::INVALID_PARAMETER,
                        "maxRetransmits and maxRetransmitTime should not be both set.");
      }
      if (init.negotiated && (init.id < 0 || init.id > 65534))
        return RTCError(RTCErrorType::INVALID_RANGE, "Invalid data channel id.");
      auto channel = make_ref_counted<SimDataChannel>(label, init, network_, opened_);
      {
        std::lock_guard lock(lock_);
        channels_.push_back(channel);
      }
      bool first = !wants_data_;
      wants_data_ = true;
      network_->BlockingCall([&] {
        if (association_) AttachLocal(channel);
      });
      if (first && !data_mid_) NegotiationNeeded();
      return scoped_refptr<DataChannelInterface>(channel);
    });
  }

  void GetStats(RTCStatsCollectorCallback* callback) override {
    scoped_refptr<RTCStatsCollectorCallback> done(callback);
    post([this, done] {
      net::TransportStats wire;
      if (link_) wire = link_->Stats();
      std::ostringstream json;
      json << "[{\"id\":\"P\",\"type\":\"peer-connection\",\"timestamp\":" << TimeMicros()
           << ",\"dataChannelsOpened\":" << opened_->load() << "},"
           << "{\"id\":\"T01\",\"type\":\"transport\",\"timestamp\":" << TimeMicros()
           << ",\"bytesSent\":" << wire.socket.bytes_sent
           << ",\"bytesReceived\":" << wire.socket.bytes_received
           << ",\"packetsSent\":" << wire.socket.packets_sent
           << ",\"packetsReceived\":" << wire.socket.packets_received << ",\"iceState\":\""
           << net::ToString(wire.ice_state) << "\",\"dtlsState\":\""
           << net::ToString(wire.dtls_state) << "\""
           << ",\"stunDropped\":" << wire.dropped.stun
           << ",\"srtpAuthenticationFailures\":" << wire.dropped.srtp_auth_failed
           << ",\"srtpReplaysDropped\":" << wire.dropped.srtp_replayed
           << ",\"srtpMalformedDropped\":" << wire.dropped.srtp_malformed
           << ",\"dtlsRecordsRejected\":" << wire.dropped.dtls_rejected
           << ",\"unknownSourceDropped\":" << wire.dropped.unknown_source
           << ",\"unknownKindDropped\":" << wire.dropped.unknown_kind << "}";
      if (wire.remote) {
        json << ",{\"id\":\"CP\",\"type\":\"candidate-pair\",\"timestamp\":" << TimeMicros()
             << ",\"localAddress\":\"" << wire.local.ToString() << "\",\"remoteAddress\":\""
             << wire.remote->ToString() << "\",\"state\":\"succeeded\",\"nominated\":true"
             << ",\"currentRoundTripTime\":" << wire.ice.current_rtt
             << ",\"totalRoundTripTime\":" << wire.ice.total_rtt
             << ",\"requestsSent\":" << wire.ice.requests_sent
             << ",\"responsesReceived\":" << wire.ice.responses_received << "}";
      }
      for (const auto& t : TransceiversCopy()) {
        const char* kind = t->media_type() == MediaType::VIDEO ? "video" : "audio";
        std::string mime = t->sim_sender()->mime();
        for (const auto& layer : t->sim_sender()->counters()) {
          auto sent = link_ ? link_->SentStats(layer->ssrc) : std::nullopt;
          if (t->media_type() != MediaType::VIDEO && !sent) continue;
          json << ",{\"id\":\"OT" << layer->ssrc
               << "\",\"type\":\"outbound-rtp\",\"timestamp\":" << TimeMicros()
               << ",\"ssrc\":" << layer->ssrc << ",\"kind\":\"" << kind << "\"";
          if (!layer->rid.empty()) json << ",\"rid\":\"" << layer->rid << "\"";
          json << ",\"bytesSent\":" << layer->bytes.load();
          if (sent) {
            json << ",\"packetsSent\":" << sent->packets
                 << ",\"retransmittedPacketsSent\":" << sent->retransmitted
                 << ",\"nackCount\":" << sent->nack_received
                 << ",\"pliCount\":" << sent->pli_received
                 << ",\"senderReportsSent\":" << sent->reports_sent
                 << ",\"targetBitrate\":" << layer->target_bps.load();
          }
          if (!mime.empty()) json << ",\"mimeType\":\"" << mime << "\"";
          if (t->media_type() == MediaType::VIDEO) {
            json << ",\"framesEncoded\":" << layer->frames.load()
                 << ",\"keyFramesEncoded\":" << layer->key_frames.load()
                 << ",\"encoderImplementation\":\"" << layer->get_implementation() << "\""
                 << ",\"frameWidth\":" << layer->width.load()
                 << ",\"frameHeight\":" << layer->height.load();
          }
          json << "}";
          // What the other side's receiver reports say of this stream.
          if (sent && sent->remote) {
            const auto& r = *sent->remote;
            json << ",{\"id\":\"RI" << layer->ssrc
                 << "\",\"type\":\"remote-inbound-rtp\",\"timestamp\":" << TimeMicros()
                 << ",\"ssrc\":" << layer->ssrc << ",\"kind\":\"" << kind << "\""
                 << ",\"localId\":\"OT" << layer->ssrc << "\",\"packetsLost\":" << r.lost
                 << ",\"fractionLost\":" << r.fraction_lost << ",\"jitter\":" << r.jitter_seconds
                 << ",\"reportsReceived\":" << r.reports;
            if (r.rtt_seconds) json << ",\"roundTripTime\":" << *r.rtt_seconds;
            json << "}";
          }
        }
        auto* receiver = t->sim_receiver();
        for (auto ssrc : receiver->remote_ssrcs()) {
          auto got = link_ ? link_->ReceivedStats(ssrc) : std::nullopt;
          if (!got) continue;
          json << ",{\"id\":\"IT" << ssrc << "\",\"type\":\"inbound-rtp\",\"timestamp\":"
               << TimeMicros() << ",\"ssrc\":" << ssrc << ",\"kind\":\"" << kind << "\""
               << ",\"packetsReceived\":" << got->packets << ",\"bytesReceived\":" << got->bytes
               << ",\"packetsLost\":" << got->lost << ",\"jitter\":" << got->jitter_seconds
               << ",\"nackCount\":" << got->nack_sent << ",\"pliCount\":" << got->pli_sent;
          if (t->media_type() == MediaType::AUDIO)
            json << ",\"redFramesRecovered\":" << got->red_recovered
                 << ",\"concealedSamples\":" << receiver->concealed_samples();
          std::string remote_mime = receiver->mime();
          if (!remote_mime.empty()) json << ",\"mimeType\":\"" << remote_mime << "\"";
          if (t->media_type() == MediaType::VIDEO) {
            json << ",\"framesReceived\":" << got->frames
                 << ",\"keyFramesDecoded\":" << got->key_frames
                 << ",\"framesDecoded\":" << receiver->frames_decoded(ssrc);
          }
          json << "}";
        }
      }
      json << "]";
      done->OnStatsDelivered(make_ref_counted<RTCStatsReport>(json.str()));
    });
  }

  std::unique_ptr<SessionDescriptionInterface> current_local_description() const override {
    return signaling_->BlockingCall(
        [&] { return current_local_ ? current_local_->Clone() : nullptr; });
  }
  std::unique_ptr<SessionDescriptionInterface> current_remote_description() const override {
    return signaling_->BlockingCall(
        [&] { return current_remote_ ? current_remote_->Clone() : nullptr; });
  }
  SignalingState signaling_state() override {
    return signaling_->BlockingCall([&] { return signaling_state_; });
  }
  IceConnectionState ice_connection_state() override {
    return signaling_->BlockingCall([&] { return ice_state_; });
  }
  PeerConnectionState peer_connection_state() override {
    return signaling_->BlockingCall([&] { return pc_state_; });
  }
  IceGatheringState ice_gathering_state() override {
    return signaling_->BlockingCall([&] { return gathering_; });
  }

  void Close() override {
    signaling_->BlockingCall([&] {
      if (closed_) return;
      closed_ = true;
      if (link_) link_->Close();
      for (auto& channel : ChannelsCopy()) channel->SetState(DataChannelInterface::kClosed);
      for (auto& t : transceivers_) t->sim_sender()->SetTrack(nullptr);
      SetSignaling(kClosed);
      SetIce(kIceConnectionClosed);
      SetPc(PeerConnectionState::kClosed);
      // The observer may go once Close returns: work already queued tells nobody. Nobody is
      // never destroyed: a runtime's thread may still run that work while the process exits.
      static PeerConnectionObserver* const nobody = new PeerConnectionObserver();
      observer_ = nobody;
    });
  }

 private:
  using Channels = std::vector<scoped_refptr<SimDataChannel>>;

  // Runs `fn` on the signalling thread unless the connection is gone by then.
  void post(std::function<void()> fn) {
    auto alive = alive_;
    signaling_->PostTask([alive, fn = std::move(fn)] {
      if (*alive) fn();
    });
  }


  Channels ChannelsCopy() {
    std::lock_guard lock(lock_);
    return channels_;
  }



  void NegotiationNeeded() {
    post([this] {
      observer_->OnRenegotiationNeeded();
      observer_->OnNegotiationNeededEvent(++negotiation_event_);
    });
  }

  RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> MakeTransceiver(MediaType kind,
                                                                     const RtpTransceiverInit& init,
                                                                     const std::string& track_id) {
    if (closed_) return RTCError(RTCErrorType::INVALID_STATE, "PeerConnection is closed.");
    for (const auto& e : init.send_encodings) {
      if (e.scale_resolution_down_by && *e.scale_resolution_down_by < 1.0) {
        return RTCError(RTCErrorType::INVALID_RANGE,
                        "Attempted to set RtpParameters scale_resolution_down_by to an invalid "
                        "value. scale_resolution_down_by must be >= 1.0");
      }
    }
    if (init.send_encodings.size() > 1 && kind == MediaType::AUDIO) {
      return RTCError(RTCErrorType::UNSUPPORTED_PARAMETER, "Simulcast is not supported for audio.");
    }
    for (const auto& e : init.send_encodings) {
      if (init.send_encodings.size() > 1 && e.rid.empty()) {
        return RTCError(RTCErrorType::INVALID_PARAMETER,
                        "Simulcast encodings must each have a rid.");
      }
    }
    auto sender = make_ref_counted<SimRtpSender>(kind, transport_, init.stream_ids,
                                                 init.send_encodings, codecs_);
    auto receiver = make_ref_counted<SimRtpReceiver>(kind, track_id, transport_, codecs_);
    auto t = make_ref_counted<SimTransceiver>(kind, init.direction, sender, receiver,
                                              init.send_encodings);
    {
      std::lock_guard lock(lock_);
      transceivers_.push_back(t);
    }
    NegotiationNeeded();
    return scoped_refptr<RtpTransceiverInterface>(t);
  }

  std::string NextMid() { return std::to_string(next_mid_++); }

  // This side's ICE credentials, certificate and DTLS role on an m-line.
  void Secure(SdpMedia& m, bool offer) {
    if (!link_) return;
    std::tie(m.ice_ufrag, m.ice_pwd) = link_->Credentials();
    m.fingerprint_algorithm = "sha-256";
    m.fingerprint = link_->fingerprint();
    m.setup = offer ? "actpass" : (dtls_client_ ? "active" : "passive");
  }

  SdpMedia MediaFor(SimTransceiver& t) {
    SdpMedia m;
    m.kind = kind_text(t.media_type());
    m.mid = *t.mid();
    m.direction = t.direction();
    m.codecs = t.codecs();
    m.extensions = supported_extensions(m.kind);
    Secure(m, signaling_state_ != kHaveRemoteOffer);
    auto track = t.sender()->track();
    if (sends(m.direction) && track) {
      for (const auto& layer : t.sim_sender()->counters()) m.ssrcs.push_back(layer->ssrc);
      auto ids = t.sender()->stream_ids();
      m.stream_id = ids.empty() ? "-" : ids[0];
      m.track_id = track->id();
      if (t.encodings().size() > 1) {
        for (const auto& e : t.encodings()) m.rids.push_back(e.rid);
      }
    }
    return m;
  }

  SdpMedia DataMedia() {
    SdpMedia m;
    m.kind = "application";
    m.mid = *data_mid_;
    m.sctp_port = 5000;
    Secure(m, signaling_state_ != kHaveRemoteOffer);
    return m;
  }

  SdpSession BuildOffer(const RTCOfferAnswerOptions& options) {
    if (options.ice_restart && link_) link_->RestartIce();
    // Legacy options ask for receive-only transceivers of kinds not there yet.
    for (auto [kind, wanted] : {std::pair{MediaType::AUDIO, options.offer_to_receive_audio},
                                std::pair{MediaType::VIDEO, options.offer_to_receive_video}}) {
      // A structured binding cannot be captured by clang 14 (the fuzzing build).
      bool present =
          std::any_of(transceivers_.begin(), transceivers_.end(),
                      [&, kind = kind](const auto& t) { return t->media_type() == kind; });
      if (wanted > 0 && !present) {
        RtpTransceiverInit init;
        init.direction = RtpTransceiverDirection::kRecvOnly;
        (void)MakeTransceiver(kind, init, random_text(8));
      }
    }
    SdpSession s;
    s.session_id = std::to_string(random_u32());
    for (auto& t : transceivers_) {
      if (!t->mid()) t->set_mid(NextMid());
      s.media.push_back(MediaFor(*t));
    }
    if (wants_data_) {
      if (!data_mid_) data_mid_ = NextMid();
      s.media.push_back(DataMedia());
    }
    for (const auto& m : s.media) s.bundle.push_back(m.mid);
    return s;
  }

  SdpSession BuildAnswer(const SdpSession& offer) {
    SdpSession s;
    s.session_id = std::to_string(random_u32());
    for (const auto& remote : offer.media) {
      if (remote.kind == "application") {
        SdpMedia m = DataMedia();
        m.rejected = remote.rejected;
        s.media.push_back(m);
        continue;
      }
      auto t = TransceiverFor(remote.mid);
      if (!t) continue;
      SdpMedia m = MediaFor(*t);
      m.rejected = remote.rejected;
      // Only what both sides speak, in the offer's order and with its payload types.
      m.codecs.clear();
      for (const auto& offered : remote.codecs) {
        for (const auto& mine : t->codecs(true)) {
          if (lower(offered.name) == lower(mine.name) && offered.clock_rate == mine.clock_rate) {
            SdpCodec both = offered;
            std::erase_if(both.feedback, [&](const std::string& f) {
              return std::find(mine.feedback.begin(), mine.feedback.end(), f) ==
                     mine.feedback.end();
            });
            m.codecs.push_back(both);
            break;
          }
        }
      }
      // Header extensions both know, under the offer's ids.
      m.extensions.clear();
      auto mine = supported_extensions(m.kind);
      for (const auto& ext : remote.extensions) {
        if (std::any_of(mine.begin(), mine.end(),
                        [&](const auto& e) { return e.second == ext.second; }))
          m.extensions.push_back(ext);
      }
      m.direction = make_direction(sends(t->direction()) && receives(remote.direction),
                                   receives(t->direction()) && sends(remote.direction));
      if (!sends(m.direction)) {
        m.ssrcs.clear();
        m.stream_id.clear();
        m.rids.clear();
      }
      if (m.codecs.empty()) m.rejected = true;
      s.media.push_back(m);
    }
    for (const auto& m : s.media) s.bundle.push_back(m.mid);
    return s;
  }

  scoped_refptr<SimTransceiver> TransceiverFor(const std::string& mid) {
    std::lock_guard lock(lock_);
    for (auto& t : transceivers_) {
      if (t->mid() == mid) return t;
    }
    return nullptr;
  }

  RTCError ApplyLocal(const std::shared_ptr<SessionDescriptionInterface>& desc) {
    if (closed_) return RTCError(RTCErrorType::INVALID_STATE, "Called in wrong state: closed");
    if (!desc) return RTCError(RTCErrorType::INVALID_PARAMETER, "SessionDescription is NULL.");
    if (desc->GetType() == SdpType::kOffer) {
      // A new offer may replace one still waiting for its answer.
      if (signaling_state_ == kHaveRemoteOffer) {
        return RTCError(RTCErrorType::INVALID_STATE,
                        "Failed to set local offer sdp: Called in wrong state: have-remote-offer");
      }
      pending_local_ = desc;
      SetSignaling(kHaveLocalOffer);
      return RTCError::OK();
    }
    if (desc->GetType() != SdpType::kAnswer || signaling_state_ != kHaveRemoteOffer) {
      return RTCError(RTCErrorType::INVALID_STATE,
                      "Failed to set local answer sdp: Called in wrong state");
    }
    current_local_ = desc;
    current_remote_ = std::exchange(pending_remote_, nullptr);
    Negotiate(current_local_->session(), true);
    SetSignaling(kStable);
    return RTCError::OK();
  }

  RTCError ApplyRemote(const std::shared_ptr<SessionDescriptionInterface>& desc,
                       std::vector<scoped_refptr<SimTransceiver>>* arrived) {
    if (closed_) return RTCError(RTCErrorType::INVALID_STATE, "Called in wrong state: closed");
    if (!desc) return RTCError(RTCErrorType::INVALID_PARAMETER, "SessionDescription is NULL.");
    const SdpSession& s = desc->session();
    for (const auto& m : s.media) {
      if (!m.rejected && (m.ice_ufrag.empty() || m.ice_pwd.empty())) {
        return RTCError(RTCErrorType::INVALID_PARAMETER,
                        "Failed to set remote " + std::string(SdpTypeToString(desc->GetType())) +
                            " sdp: Local fingerprint does not match ICE credentials: missing "
                            "ice-ufrag or ice-pwd.");
      }
      if (!m.rejected && (m.fingerprint.empty() || lower(m.fingerprint_algorithm) != "sha-256")) {
        return RTCError(RTCErrorType::INVALID_PARAMETER,
                        "Failed to set remote " + std::string(SdpTypeToString(desc->GetType())) +
                            " sdp: Called with SDP without DTLS fingerprint.");
      }
    }
    if (desc->GetType() == SdpType::kOffer) {
      if (signaling_state_ != kStable) {
        return RTCError(RTCErrorType::INVALID_STATE,
                        "Failed to set remote offer sdp: Called in wrong state: have-local-offer");
      }
      is_answerer_ = true;
      for (const auto& m : s.media) {
        if (m.kind == "application") {
          data_mid_ = m.mid;
          wants_data_ = true;
          continue;
        }
        if (m.kind != "audio" && m.kind != "video") continue;
        if (TransceiverFor(m.mid)) continue;
        MediaType kind = m.kind == "audio" ? MediaType::AUDIO : MediaType::VIDEO;
        scoped_refptr<SimTransceiver> match;
        {
          std::lock_guard lock(lock_);
          for (auto& t : transceivers_) {
            if (!t->mid() && t->media_type() == kind) {
              match = t;
              break;
            }
          }
        }
        if (!match) {
          RtpTransceiverInit init;
          init.direction = RtpTransceiverDirection::kRecvOnly;
          auto made = MakeTransceiver(kind, init, m.track_id.empty() ? random_text(8) : m.track_id);
          if (!made.ok()) return made.error();
          match = scoped_refptr<SimTransceiver>(static_cast<SimTransceiver*>(made.value().get()));
        }
        match->set_mid(m.mid);
      }
      pending_remote_ = desc;
      SetSignaling(kHaveRemoteOffer);
    } else if (desc->GetType() == SdpType::kAnswer) {
      if (signaling_state_ != kHaveLocalOffer || !pending_local_) {
        return RTCError(RTCErrorType::INVALID_STATE,
                        "Failed to set remote answer sdp: Called in wrong state: stable");
      }
      const auto& offer = pending_local_->session();
      if (offer.media.size() != s.media.size()) {
        return RTCError(RTCErrorType::INVALID_PARAMETER,
                        "Failed to set remote answer sdp: The order of m-lines in answer doesn't "
                        "match order in offer. Rejecting answer.");
      }
      for (std::size_t i = 0; i < s.media.size(); ++i) {
        if (offer.media[i].mid != s.media[i].mid) {
          return RTCError(RTCErrorType::INVALID_PARAMETER,
                          "Failed to set remote answer sdp: The order of m-lines in answer doesn't "
                          "match order in offer. Rejecting answer.");
        }
      }
      current_remote_ = desc;
      current_local_ = std::exchange(pending_local_, nullptr);
      Negotiate(s, false);
      SetSignaling(kStable);
    } else {
      return RTCError(RTCErrorType::UNSUPPORTED_OPERATION, "Unsupported SDP type.");
    }
    std::string ufrag = s.media.empty() ? "" : s.media[0].ice_ufrag;
    if (!remote_ufrag_.empty() && ufrag != remote_ufrag_) RestartIce();
    remote_ufrag_ = ufrag;
    remote_pwd_ = s.media.empty() ? "" : s.media[0].ice_pwd;
    if (!s.media.empty() && link_) {
      const SdpMedia& first = s.media[0];
      if (!roles_set_) {
        // The offerer controls ICE; the answerer is the DTLS client unless it said passive.
        roles_set_ = true;
        link_->SetIceControlling(desc->GetType() != SdpType::kOffer);
        dtls_client_ = desc->GetType() == SdpType::kOffer || first.setup == "passive";
      }
      link_->SetExtensions(first.extensions);
      link_->SetRemote(remote_ufrag_, remote_pwd_, dtls_client_, first.fingerprint);
    }
    // Tracks the remote side now sends us.
    for (const auto& m : s.media) {
      auto t = TransceiverFor(m.mid);
      if (!t || !sends(m.direction) || m.rejected || t->notified) continue;
      t->notified = true;
      auto stream = MediaStream::Create(m.stream_id.empty() ? "-" : m.stream_id);
      auto track = t->receiver()->track();
      if (t->media_type() == MediaType::AUDIO) {
        stream->AddTrack(
            scoped_refptr<AudioTrackInterface>(static_cast<AudioTrackInterface*>(track.get())));
      } else {
        stream->AddTrack(
            scoped_refptr<VideoTrackInterface>(static_cast<VideoTrackInterface*>(track.get())));
      }
      t->sim_receiver()->SetStreams({stream});
      arrived->push_back(t);
    }
    return RTCError::OK();
  }

  // Applies a finished negotiation: each sender's codecs and whether it sends, each receiver's
  // codecs and the SSRCs the other side announced.
  void Negotiate(const SdpSession& answer, bool answer_is_local) {
    const SdpSession& remote = current_remote_->session();
    if (link_) {
      std::vector<std::pair<int, std::string>> payload_types;
      for (const auto& m : answer.media) {
        for (const auto& c : m.codecs) payload_types.emplace_back(c.payload_type, c.name);
      }
      link_->SetCodecs(payload_types);
    }
    for (const auto& m : answer.media) {
      auto t = TransceiverFor(m.mid);
      if (!t) continue;
      bool we_send = !m.rejected && (answer_is_local ? sends(m.direction) : receives(m.direction));
      t->sim_sender()->Negotiated(m.mid, m.codecs, m.extensions, we_send);
      std::vector<std::uint32_t> ssrcs;
      for (const auto& r : remote.media) {
        if (r.mid == m.mid) ssrcs = r.ssrcs;
      }
      if (t->media_type() == MediaType::AUDIO && !ssrcs.empty() && !m.rejected) StartPlayout();
      t->sim_receiver()->Negotiated(m.mid, m.codecs, m.extensions, ssrcs);
    }
  }

  void StartPlayout() {
    if (!codecs_.adm || !codecs_.worker) return;
    codecs_.worker->PostTask([adm = codecs_.adm] {
      if (adm->Playing()) return;
      adm->InitPlayout();
      adm->StartPlayout();
    });
  }

  // The other side restarted ICE (or answered our restart): gather and check again.
  void RestartIce() {
    gathering_ = kIceGatheringNew;
    if (signaling_state_ == kHaveRemoteOffer) {
      // The answerer takes new credentials too, and gathers once its answer is set.
      if (link_) link_->RestartIce();
    } else {
      // The offerer set its offer already.
      post([this] { Gather(); });
    }
  }

  void Gather() {
    if (gathering_ != kIceGatheringNew) return;
    SetGathering(kIceGatheringGathering);
    const SessionDescriptionInterface* local =
        pending_local_ ? pending_local_.get() : current_local_.get();
    std::string mid =
        local && !local->session().media.empty() ? local->session().media[0].mid : "0";
    // No STUN or TURN server runs on this machine: each one configured is reported unanswered,
    // and gives no candidate.
    for (const auto& server : config_.servers) {
      for (const auto& url : server.urls) {
        observer_->OnIceCandidateError("127.0.0.1", port_, url, 701,
                                       "No answer from the ICE server.");
      }
    }
    // Host candidates only where every kind of candidate may be used.
    if (config_.type == kAll && port_) {
      Candidate host;
      host.address = "127.0.0.1";
      host.port = port_;
      JsepIceCandidate candidate(mid, 0, host);
      observer_->OnIceCandidate(&candidate);
    }
    SetGathering(kIceGatheringComplete);
  }

  // A remote candidate: the link checks it.
  void Check(const Candidate& candidate) {
    if (closed_ || remote_ufrag_.empty() || !link_) return;
    remote_candidate_ = candidate;
    link_->AddCandidate(candidate.address, candidate.port);
  }

  void OnIceState(net::IceState s) {
    if (closed_) return;
    switch (s) {
      case net::IceState::kNew: return;
      case net::IceState::kChecking: return SetIce(kIceConnectionChecking);
      case net::IceState::kConnected:
        if (ice_state_ == kIceConnectionNew) SetIce(kIceConnectionChecking);
        SetIce(kIceConnectionConnected);
        return SetReceiving(true);
      case net::IceState::kDisconnected:
        SetIce(kIceConnectionDisconnected);
        return SetReceiving(false);
      case net::IceState::kFailed: return SetIce(kIceConnectionFailed);
      case net::IceState::kClosed: return;
    }
  }

  void OnTransportState(net::TransportState s) {
    if (closed_) return;
    switch (s) {
      case net::TransportState::kNew: return;
      case net::TransportState::kConnecting: return SetPc(PeerConnectionState::kConnecting);
      case net::TransportState::kConnected:
        SetPc(PeerConnectionState::kConnected);
        if (wants_data_) {
          network_->BlockingCall([&, client = dtls_client_] { StartSctp(client); });
        }
        return;
      case net::TransportState::kDisconnected: return SetPc(PeerConnectionState::kDisconnected);
      case net::TransportState::kFailed: return SetPc(PeerConnectionState::kFailed);
      case net::TransportState::kClosed: return;
    }
  }

  void OnSelected(const net::SocketAddress& local, const net::SocketAddress& remote) {
    if (closed_) return;
    CandidatePairChangeEvent event;
    event.local.address = local.ip_text();
    event.local.port = local.port;
    event.remote = remote_candidate_;
    event.remote.address = remote.ip_text();
    event.remote.port = remote.port;
    event.reason = "remote candidate generation maybe changed";
    observer_->OnIceSelectedCandidatePairChanged(event);
  }

  void SetReceiving(bool receiving) {
    if (receiving_ == receiving) return;
    receiving_ = receiving;
    observer_->OnIceConnectionReceivingChange(receiving);
  }

  // Network thread: the association of the data channels, once DTLS is up; the DTLS client
  // takes the even stream ids.
  void StartSctp(bool dtls_client) {
    if (association_ || !link_) return;
    sctp::AssociationOptions options;
    options.role = dtls_client ? sctp::Role::kClient : sctp::Role::kServer;
    std::weak_ptr<RtpLink> weak = link_;
    Thread* network = network_;
    options.send_packet = [weak, network](std::span<const std::uint8_t> packet) {
      // Any thread, maybe under the SCTP stack's locks: the packet goes out from a task.
      network->PostTask([weak, bytes = std::vector<std::uint8_t>(packet.begin(), packet.end())] {
        if (auto link = weak.lock()) link->SendData(bytes);
      });
    };
    // The association's own tasks find it gone once it is destroyed.
    options.post = [network](sctp::Task task) { network->PostTask(std::move(task)); };
    auto made = sctp::Association::create(std::move(options), &sctp_events_);
    if (!made.ok()) {
      RTC_LOG(LS_WARNING) << "No SCTP association: " << made.error().to_string();
      return;
    }
    association_ = std::move(*made);
    if (auto started = association_->connect(); !started.ok()) {
      RTC_LOG(LS_WARNING) << "SCTP did not start: " << started.error().to_string();
    }
    for (auto& channel : ChannelsCopy()) {
      if (!channel->attached()) AttachLocal(channel);
    }
  }

  // Network thread.
  void AttachLocal(const scoped_refptr<SimDataChannel>& channel) {
    auto made = association_->create_channel(channel->label(), channel->sctp_config());
    if (!made.ok()) {
      RTC_LOG(LS_WARNING) << "No data channel: " << made.error().to_string();
      return channel->SetState(DataChannelInterface::kClosed);
    }
    channel->Attach(std::move(*made));
  }

  // Network thread: the other side opened a channel.
  void OnRemoteChannel(std::shared_ptr<sctp::Channel> sctp_channel) {
    DataChannelInit init;
    init.ordered = sctp_channel->config().ordered;
    init.protocol = sctp_channel->config().protocol;
    init.maxRetransmits = sctp_channel->config().max_retransmits;
    init.maxRetransmitTime = sctp_channel->config().max_packet_lifetime_ms;
    auto channel = make_ref_counted<SimDataChannel>(sctp_channel->label(), init, network_, opened_);
    channel->Attach(std::move(sctp_channel));
    {
      std::lock_guard lock(lock_);
      channels_.push_back(channel);
    }
    post([this, channel] { observer_->OnDataChannel(channel); });
  }

  // Network thread: a whole frame of one of the remote streams.
  void OnFrame(const MediaFrame& frame) {
    scoped_refptr<SimTransceiver> t;
    if (!frame.mid.empty()) t = TransceiverFor(std::string(frame.mid));
    if (!t) {
      for (auto& candidate : TransceiversCopy()) {
        if (candidate->sim_receiver()->HasRemoteSsrc(frame.ssrc)) t = candidate;
      }
    }
    if (t) t->sim_receiver()->Receive(frame);
  }

  std::vector<scoped_refptr<SimTransceiver>> TransceiversCopy() {
    std::lock_guard lock(lock_);
    return transceivers_;
  }

  void SetSignaling(SignalingState s) {
    if (signaling_state_ == s) return;
    signaling_state_ = s;
    observer_->OnSignalingChange(s);
  }
  void SetIce(IceConnectionState s) {
    if (ice_state_ == s) return;
    ice_state_ = s;
    observer_->OnIceConnectionChange(s);
    observer_->OnStandardizedIceConnectionChange(s);
  }
  void SetPc(PeerConnectionState s) {
    if (pc_state_ == s) return;
    pc_state_ = s;
    observer_->OnConnectionChange(s);
  }
  void SetGathering(IceGatheringState s) {
    if (gathering_ == s) return;
    gathering_ = s;
    observer_->OnIceGatheringChange(s);
  }

  Thread* signaling_;
  Thread* network_;
  Codecs codecs_;
  PeerConnectionObserver* observer_;  // signalling thread
  RTCConfiguration config_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<RtpLink> link_;
  // Hears the association on the network thread. An object apart from the connection: the
  // connection's destructor may begin on another thread while a callback is still running.
  struct SctpEvents : sctp::AssociationObserver {
    explicit SctpEvents(SimPeerConnection* pc) : pc(pc) {}
    void on_channel(std::shared_ptr<sctp::Channel> channel) override {
      pc->OnRemoteChannel(std::move(channel));
    }
    SimPeerConnection* pc;
  };
  SctpEvents sctp_events_{this};
  std::unique_ptr<sctp::Association> association_;  // network thread
  std::shared_ptr<std::atomic<int>> opened_ = std::make_shared<std::atomic<int>>(0);
  int port_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Signalling thread, except what lock_ guards (also read on the network thread).
  mutable std::mutex lock_;
  std::vector<scoped_refptr<SimTransceiver>> transceivers_;
  Channels channels_;

  bool closed_ = false;
  bool is_answerer_ = false;
  bool wants_data_ = false;
  std::optional<std::string> data_mid_;
  int next_mid_ = 0;
  std::uint32_t negotiation_event_ = 0;
  std::shared_ptr<SessionDescriptionInterface> pending_local_, pending_remote_, current_local_,
      current_remote_;
  std::string remote_ufrag_, remote_pwd_;
  Candidate remote_candidate_;
  bool roles_set_ = false;
  bool dtls_client_ = false;
  bool receiving_ = false;
  SignalingState signaling_state_ = kStable;
  IceConnectionState ice_state_ = kIceConnectionNew;
  PeerConnectionState pc_state_ = PeerConnectionState::kNew;
  IceGatheringState gathering_ = kIceGatheringNew;
};

// --- factory
// --------------------------------------------------------------------------------------

// Captured blocks from the device, through the audio processing, to the device sources; the
// playout side hands out the mix of the remote audio tracks.
class DeviceTransport : public AudioTransport {
 public:
  DeviceTransport(std::shared_ptr<AudioProcessing> processing,
                  std::shared_ptr<DeviceAudioSources> sources,
                  std::shared_ptr<PlayoutMixer> playout)
      : processing_(std::move(processing)),
        sources_(std::move(sources)),
        playout_(std::move(playout)) {}
  std::int32_t RecordedDataIsAvailable(const void* samples, std::size_t frames, std::size_t,
                                       std::size_t channels, std::uint32_t rate,
                                       std::uint32_t total_delay_ms, std::int32_t, std::uint32_t,
                                       bool, std::uint32_t&) override {
    block_.assign(static_cast<const std::int16_t*>(samples),
                  static_cast<const std::int16_t*>(samples) + frames * channels);
    // With every device track switched off (the microphone muted) the processed voice would go
    // nowhere: the device goes on recording, the processing sleeps until a track wants it (the
    // processing restarts cleanly after such a gap).
    if (processing_ && sources_->AnyEnabled()) {
      processing_->ProcessCapture(block_.data(), frames, int(channels), int(rate),
                                  int(total_delay_ms));
    }
    sources_->Deliver(block_.data(), int(rate), channels, frames);
    return 0;
  }
  std::int32_t NeedMorePlayData(std::size_t frames, std::size_t bytes, std::size_t channels,
                                std::uint32_t rate, void* audio, std::size_t& out, std::int64_t*,
                                std::int64_t*) override {
    out = frames;
    if (bytes != 2 * channels || !channels || !rate) {
      std::memset(audio, 0, frames * bytes);
      return 0;
    }
    playout_->Mix(static_cast<std::int16_t*>(audio), frames, channels, int(rate));
    // What the speakers play is what the echo canceller takes out of the microphone (only
    // while the microphone's processing runs).
    if (processing_ && sources_->AnyEnabled()) {
      processing_->ProcessRender(static_cast<const std::int16_t*>(audio), frames, int(channels),
                                 int(rate));
    }
    return 0;
  }
  void PullRenderData(int bits, int rate, std::size_t channels, std::size_t frames, void* audio,
                      std::int64_t*, std::int64_t*) override {
    if (bits != 16 || !channels || rate <= 0) {
      std::memset(audio, 0, frames * channels * std::size_t(bits / 8));
      return;
    }
    playout_->Mix(static_cast<std::int16_t*>(audio), frames, channels, rate);
  }

 private:
  std::shared_ptr<AudioProcessing> processing_;
  std::shared_ptr<DeviceAudioSources> sources_;
  std::shared_ptr<PlayoutMixer> playout_;
  std::vector<std::int16_t> block_;
};

class SimPeerConnectionFactory : public PeerConnectionFactoryInterface {
 public:
  explicit SimPeerConnectionFactory(PeerConnectionFactoryDependencies deps)
      : deps_(std::move(deps)),
        sources_(std::make_shared<DeviceAudioSources>()),
        playout_(std::make_shared<PlayoutMixer>()),
        transport_(deps_.audio_processing, sources_, playout_) {
    if (auto adm = deps_.audio_device) {
      deps_.worker_thread->BlockingCall([&] {
        adm->Init();
        adm->RegisterAudioCallback(&transport_);
      });
    }
  }
  ~SimPeerConnectionFactory() override {
    if (auto adm = deps_.audio_device) {
      deps_.worker_thread->BlockingCall([&] {
        adm->StopRecording();
        adm->StopPlayout();
        adm->RegisterAudioCallback(nullptr);
      });
    }
  }

  RTCErrorOr<scoped_refptr<PeerConnectionInterface>> CreatePeerConnectionOrError(
      const PeerConnectionInterface::RTCConfiguration& config,
      PeerConnectionDependencies dependencies) override {
    if (fail_next_pc.exchange(false)) {
      return RTCError(RTCErrorType::INTERNAL_ERROR, "Failed to initialize PeerConnection");
    }
    if (!dependencies.observer) {
      return RTCError(RTCErrorType::INVALID_PARAMETER, "Observer is null.");
    }
    for (const auto& server : config.servers) {
      for (const auto& url : server.urls) {
        if (!url.starts_with("stun:") && !url.starts_with("turn:") && !url.starts_with("turns:")) {
          return RTCError(RTCErrorType::SYNTAX_ERROR, "Invalid ICE server url: " + url);
        }
      }
    }
    return scoped_refptr<PeerConnectionInterface>(make_ref_counted<SimPeerConnection>(
        deps_,
        Codecs{deps_.env, deps_.video_encoder_factory, deps_.video_decoder_factory, playout_,
               deps_.audio_device, deps_.worker_thread},
        config, dependencies.observer));
  }

  // The device's source: recording starts on the device with it.
  scoped_refptr<AudioSourceInterface> CreateAudioSource(const AudioOptions& options) override {
    // The source's options switch the processing of the device's capture, as the library's
    // voice engine does; unset ones leave it as it was.
    if (auto& processing = deps_.audio_processing) {
      auto config = processing->config();
      if (options.echo_cancellation) config.echo_canceller.enabled = *options.echo_cancellation;
      if (options.auto_gain_control) config.gain_controller1.enabled = *options.auto_gain_control;
      if (options.noise_suppression) config.noise_suppression.enabled = *options.noise_suppression;
      if (options.highpass_filter) config.high_pass_filter.enabled = *options.highpass_filter;
      processing->ApplyConfig(config);
    }
    auto source = LocalAudioSource::Create(options, sources_);
    if (auto adm = deps_.audio_device) {
      deps_.worker_thread->BlockingCall([&] {
        adm->InitRecording();
        adm->StartRecording();
      });
    }
    return source;
  }
  scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                      AudioSourceInterface* source) override {
    return AudioTrack::Create(label, scoped_refptr<AudioSourceInterface>(source));
  }
  scoped_refptr<VideoTrackInterface> CreateVideoTrack(
      scoped_refptr<VideoTrackSourceInterface> source, const std::string& label) override {
    return VideoTrack::Create(label, std::move(source));
  }
  RtpCapabilities GetRtpSenderCapabilities(MediaType kind) const override {
    RtpCapabilities caps;
    if (kind != MediaType::AUDIO && kind != MediaType::VIDEO) return caps;
    for (const auto& c : supported_codecs(kind_text(kind))) {
      RtpCodecCapability cap;
      cap.kind = kind;
      cap.name = c.name;
      cap.clock_rate = c.clock_rate;
      if (c.channels) cap.num_channels = c.channels;
      cap.preferred_payload_type = c.payload_type;
      cap.parameters = c.parameters;
      for (const auto& f : c.feedback) {
        if (auto fb = feedback_of(f)) cap.rtcp_feedback.push_back(*fb);
      }
      caps.codecs.push_back(cap);
    }
    for (const auto& [id, uri] : supported_extensions(kind_text(kind))) {
      RtpHeaderExtensionCapability ext;
      ext.uri = uri;
      ext.preferred_id = id;
      caps.header_extensions.push_back(ext);
    }
    if (kind == MediaType::VIDEO) caps.fec = {FecMechanism::RED, FecMechanism::RED_AND_ULPFEC};
    return caps;
  }

 private:
  PeerConnectionFactoryDependencies deps_;
  std::shared_ptr<DeviceAudioSources> sources_;
  std::shared_ptr<PlayoutMixer> playout_;
  DeviceTransport transport_;
};

}  // namespace

scoped_refptr<PeerConnectionFactoryInterface> CreateModularPeerConnectionFactory(
    PeerConnectionFactoryDependencies dependencies) {
  if (!dependencies.network_thread || !dependencies.worker_thread ||
      !dependencies.signaling_thread) {
    return nullptr;
  }
  return make_ref_counted<SimPeerConnectionFactory>(std::move(dependencies));
}

namespace control {
int port_of(PeerConnectionInterface* pc) {
  auto* sim = dynamic_cast<SimPeerConnection*>(pc);
  return sim ? sim->port() : 0;
}
void fail_next_peer_connection() { fail_next_pc = true; }
}  // namespace control

}  // namespace webrtc
