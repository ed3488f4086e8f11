/*
 * Carries a room call's media and data over two peer connections: a publisher, on which this side
 * makes the offers, and a subscriber, on which it answers the server's. start builds the factory,
 * both connections and the data channel, then posts the first offer; signalling leaves through the
 * signal hook and comes back through on_answer, on_offer and on_trickle. Remote tracks are matched
 * by id with the media cores given to bind_remote, and decoded sound and pictures then flow
 * through sinks into those cores. Library callbacks hold weak pointers to the shared Impl and post
 * their follow-up work, while a mutex guards most of its state. Closing moves everything out of
 * Impl and takes it down in a fixed order.
 */
#include "livekit/internal/rtc_session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "base/encoding.h"
#include "fenla_rtc/audio_track.h"
#include "fenla_rtc/data_channel.h"
#include "fenla_rtc/jsep.h"
#include "fenla_rtc/media_stream.h"
#include "fenla_rtc/peer_connection.h"
#include "fenla_rtc/peer_connection_factory.h"
#include "fenla_rtc/rtp_sender.h"
#include "fenla_rtc/video_frame.h"
#include "fenla_rtc/webrtc.h"
#include "livekit/internal/bridge_error.h"
#include "livekit/internal/fields.h"
#include "livekit/internal/log.h"
#include "livekit/internal/media.h"
#include "livekit/internal/signal.h"
#include "webrtc/media_stream_interface.h"
#include "webrtc/video_frame.h"
#include "webrtc/yuv_buffers.h"

namespace livekit::internal {

namespace json = base::json;
using Json = json::Value;

namespace {

// The library's numbering of connection states.
constexpr int kConnectionConnected = 2;
constexpr int kConnectionDisconnected = 3;
constexpr int kConnectionFailed = 4;

// Messages queued for the data channel while it opens.
constexpr std::size_t kMaxQueuedData = 256;


// The library's asynchronous calls take a context and hand it back to the callback. The lambdas
// here carry their state in captures, so an empty context is passed and ignored on return.
struct NoContext : fenla_rtc::PeerContext {};
std::unique_ptr<fenla_rtc::PeerContext> ctx() { return std::make_unique<NoContext>(); }

// Decoded remote audio, 10 ms blocks of 48 kHz mono, into the track's media core.
class AudioToCore : public fenla_rtc::AudioSinkWrapper {
 public:
  explicit AudioToCore(std::shared_ptr<MediaCore> media) : media_(std::move(media)) {}
  void on_data(std::span<const std::int16_t> samples, std::int32_t rate, std::size_t channels,
               std::size_t frames) override {
    // The samples are copied out of the caller's span, so the frame does not depend on that memory
    // once this call returns.
    AudioFrame f;
    f.data.assign(samples.begin(), samples.end());
    f.sample_rate = static_cast<uint32_t>(rate);
    f.num_channels = static_cast<uint32_t>(channels);
    f.samples_per_channel = static_cast<uint32_t>(frames);
    // Stamped with the local clock on arrival; this is not the time the sound was recorded at the
    // sender.
    f.timestamp_us = std::chrono::duration_cast<std::chrono::microseconds>(
                         base::async::clock::now().time_since_epoch())
                         .count();
    media_->deliver(f);
  }

 private:
  std::shared_ptr<MediaCore> media_;
};

// Copies the planes of a picture into `out`, sized for it.
void copy_planes(const fenla_rtc::I420Buffer& from, I420Buffer& out) {
  out.width = uint32_t(from.width());
  out.height = uint32_t(from.height());
  // A reused buffer keeps its capacity, so resizing to the same or a smaller picture allocates
  // nothing. Both chroma planes have the same size, which is why v takes its size from u.
  out.y.resize(size_t(out.width) * out.height);
  out.u.resize(size_t(out.chroma_width()) * out.chroma_height());
  out.v.resize(out.u.size());
  // Rows are copied one at a time because the source stride may be wider than the picture, while
  // the copy is packed. With width 642 and stride 704, row 2 is read from byte 1408 and written at
  // byte 1284.
  auto copy = [](const uint8_t* src, int32_t stride, std::vector<uint8_t>& dst, uint32_t w,
                 uint32_t h) {
    for (uint32_t r = 0; r < h; ++r)
      std::memcpy(&dst[size_t(r) * w], src + size_t(r) * size_t(stride), w);
  };
  copy(from.data_y(), from.stride_y(), out.y, out.width, out.height);
  copy(from.data_u(), from.stride_u(), out.u, out.chroma_width(), out.chroma_height());
  copy(from.data_v(), from.stride_v(), out.v, out.chroma_width(), out.chroma_height());
}

// The planar copies of one track's pictures: a copy comes back when every stream has let go of
// it and is written again for a later picture, so frame after frame allocates nothing.
// Threads: taken on the track's decoding thread; copies come back from any thread.
class PlanarCopies : public std::enable_shared_from_this<PlanarCopies> {
 public:
  // Returns a planar copy, or null when the buffer has no I420 form or an empty size. The lock
  // covers only the free list; converting and copying the picture happen outside it, so a stream
  // returning a copy does not wait for them.
  std::shared_ptr<const I420Buffer> of(const fenla_rtc::VideoFrameBuffer& buffer) {
    auto i420 = buffer.to_i420();
    if (!i420 || i420->width() <= 0 || i420->height() <= 0) return nullptr;
    std::unique_ptr<I420Buffer> copy;
    {
      std::lock_guard lock(m_);
      if (!free_.empty()) {
        copy = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!copy) copy = std::make_unique<I420Buffer>();
    copy_planes(*i420, *copy);
    // Copies can outlive the pool, since streams may hold a picture after its track is gone. The
    // deleter therefore keeps only a weak pointer: a pool still there gets the copy back,
    // otherwise the copy is freed.
    std::weak_ptr<PlanarCopies> home = weak_from_this();
    return std::shared_ptr<const I420Buffer>(copy.release(), [home](const I420Buffer* done) {
      // The buffer was created non-const and only shared as const, so casting that away is
      // allowed. Ownership goes into a unique_ptr first, which frees the buffer if nobody takes
      // it.
      std::unique_ptr<I420Buffer> back(const_cast<I420Buffer*>(done));
      if (auto pool = home.lock()) pool->give_back(std::move(back));
    });
  }

 private:
  // A few are enough: a stream keeps the newest picture, the view the one it shows.
  static constexpr size_t kKept = 4;
  void give_back(std::unique_ptr<I420Buffer> copy) {
    std::lock_guard lock(m_);
    // With kKept copies already waiting, a further one is not stored and is freed as the parameter
    // goes out of scope. This bounds the idle memory after a moment when many copies were in use.
    if (free_.size() < kKept) free_.push_back(std::move(copy));
  }
  std::mutex m_;
  std::vector<std::unique_ptr<I420Buffer>> free_;
};

// Decoded remote pictures into the track's media core, with their planar form.
class VideoToCore : public fenla_rtc::VideoSinkWrapper {
 public:
  explicit VideoToCore(std::shared_ptr<MediaCore> media) : media_(std::move(media)) {}
  void on_frame(std::unique_ptr<fenla_rtc::VideoFrame> frame) override {
    // The native buffer is shared out of the frame so that it survives the frame, which is
    // destroyed when this call returns. A frame with no buffer, or with none that converts to
    // planar form, is dropped.
    std::shared_ptr<const fenla_rtc::VideoFrameBuffer> native = frame->video_frame_buffer();
    if (!native) return;
    auto planar = planar_->of(*native);
    if (!planar) return;
    VideoFrame out;
    // The cast goes through the number, so the two rotation enumerations must keep the same
    // values.
    out.rotation = static_cast<VideoRotation>(static_cast<int>(frame->rotation()));
    out.timestamp_us = frame->timestamp_us();
    out.buffer = std::move(planar);
    // The native form goes along with the planar one: Sender::push_video prefers it when such a
    // frame is sent on, and then makes no planar copy.
    out.native = std::move(native);
    media_->deliver(out);
  }
  void on_discarded_frame() override {}
  void on_constraints_changed(const fenla_rtc::VideoTrackSourceConstraints&) override {}

 private:
  std::shared_ptr<MediaCore> media_;
  // Must be owned by a shared_ptr: PlanarCopies::of relies on weak_from_this, which would
  // otherwise be empty, and no copy would ever come back to the pool.
  std::shared_ptr<PlanarCopies> planar_ = std::make_shared<PlanarCopies>();
};

// A published track's sender and the source that feeds it.
class Sender final : public RtcSend {
 public:
  // At most one source is given. A video track has no audio source, an application-fed voice has
  // no video source, and a device microphone has neither; each push method does nothing when its
  // source is missing.
  Sender(std::string cid, webrtc::scoped_refptr<webrtc::LocalAudioSource> audio,
         std::shared_ptr<fenla_rtc::VideoTrackSource> video)
      : cid_(std::move(cid)), audio_(std::move(audio)), video_(std::move(video)) {}

  void push_audio(const AudioFrame& block) override {
    if (!audio_ || block.data.empty()) return;
    audio_->Deliver(block.data.data(), int(block.sample_rate), block.num_channels,
                    block.samples_per_channel);
  }

  // A native buffer wins over the planar one and is passed on as it is. Only a frame without it
  // takes the second path, where the planes are copied into a buffer of the library's own type.
  void push_video(const VideoFrame& frame) override {
    if (!video_) return;
    webrtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    if (frame.native) {
      auto builder = fenla_rtc::new_video_frame_builder();
      builder->set_video_frame_buffer(*frame.native);
      builder->set_timestamp_us(frame.timestamp_us);
      builder->set_rotation(fenla_rtc::VideoRotation(static_cast<int>(frame.rotation)));
      video_->on_captured_frame(*builder->build(), {});
      return;
    }
    if (!frame.buffer || frame.buffer->width == 0 || frame.buffer->height == 0) return;
    const auto& b = *frame.buffer;
    // The strides equal the plane widths because the planes are packed without padding. Copy
    // duplicates the pixels, so the caller's buffer need not outlive this call.
    auto i420 = webrtc::I420Buffer::Copy(int(b.width), int(b.height), b.y.data(), int(b.width),
                                         b.u.data(), int(b.chroma_width()), b.v.data(),
                                         int(b.chroma_width()));
    fenla_rtc::VideoFrame vf(webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(i420)
                                 .set_timestamp_us(frame.timestamp_us)
                                 .set_rotation(webrtc::VideoRotation(static_cast<int>(frame.rotation)))
                                 .build());
    video_->on_captured_frame(vf, {});
  }

  const std::string& cid() const override { return cid_; }

  void on_refresh_request(std::function<void()> handler) override {
    if (video_) video_->set_refresh_handler(std::move(handler));
  }

  void follow(const std::shared_ptr<MediaCore>& media) override {
    // Only a device microphone has to follow the media's enabled state here: its sound does not
    // pass through push_audio, so holding blocks back could not mute it. The weak pointer keeps
    // the media from prolonging the track's life.
    if (!device_track || !media) return;
    media->mirror_enabled([weak = std::weak_ptr<fenla_rtc::AudioTrack>(device_track)](bool on) {
      if (auto t = weak.lock()) t->set_enabled(on);
    });
  }

  // Filled in by add_track once the transceiver exists. remove_track needs it to name the sender
  // to the connection and ignores a Sender without one.
  std::shared_ptr<fenla_rtc::RtpSender> sender;
  // The microphone's device track, which the library feeds itself.
  std::shared_ptr<fenla_rtc::AudioTrack> device_track;

 private:
  const std::string cid_;
  webrtc::scoped_refptr<webrtc::LocalAudioSource> audio_;
  std::shared_ptr<fenla_rtc::VideoTrackSource> video_;
};

// Simulcast layers of a camera: a quarter, a half and the full picture, the top one at the
// asked bit rate.
std::vector<fenla_rtc::RtpEncodingParameters> video_encodings(const TrackPublishOptions& options) {
  // A missing bit rate and a bit rate of 0 both fall back to the default, and so do a missing or
  // non-positive frame rate below.
  const uint64_t top = options.video_encoding && options.video_encoding->max_bitrate
                           ? options.video_encoding->max_bitrate
                           : 1'700'000;
  const double fps = options.video_encoding && options.video_encoding->max_framerate > 0
                         ? options.video_encoding->max_framerate
                         : 30;
  auto layer = [&](const char* rid, double scale, uint64_t bitrate) {
    fenla_rtc::RtpEncodingParameters e;
    e.rid = rid;
    e.has_scale_resolution_down_by = true;
    e.scale_resolution_down_by = scale;
    e.has_max_bitrate_bps = true;
    // The library's field is a signed 32-bit number, so a larger request is held at INT32_MAX
    // instead of wrapping to a negative rate.
    e.max_bitrate_bps = static_cast<int32_t>(std::min<uint64_t>(bitrate, INT32_MAX));
    e.has_max_framerate = true;
    e.max_framerate = fps;
    return e;
  };
  // Without simulcast a single layer at full size gets the whole bit rate.
  if (!options.simulcast) {
    auto one = layer("", 1, top);
    return {one};
  }
  // The floors keep the small layers usable at low rates. The default top of 1,700,000 gives
  // 170,000, 566,666 and 1,700,000; a top of 200,000 would give 20,000 and 66,666 for the lower
  // two, which are raised to 30,000 and 100,000.
  return {layer("q", 4, std::max<uint64_t>(top / 10, 30'000)),
          layer("h", 2, std::max<uint64_t>(top / 3, 100'000)), layer("f", 1, top)};
}

fenla_rtc::DegradationPreference degradation_of(DegradationPreference d) {
  switch (d) {
    case DegradationPreference::Balanced: return fenla_rtc::DegradationPreference::Balanced;
    case DegradationPreference::MaintainFramerate:
      return fenla_rtc::DegradationPreference::MaintainFramerate;
    case DegradationPreference::MaintainResolution:
      return fenla_rtc::DegradationPreference::MaintainResolution;
    case DegradationPreference::Disabled: return fenla_rtc::DegradationPreference::Disabled;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can point out an enumerator added later and not handled.
  return fenla_rtc::DegradationPreference::Balanced;
}

// The codec's name in a description.
const char* codec_name(VideoCodec c) {
  switch (c) {
    case VideoCodec::VP8: return "VP8";
    case VideoCodec::H264: return "H264";
    case VideoCodec::VP9: return "VP9";
    case VideoCodec::AV1: return "AV1";
    case VideoCodec::H265: return "H265";
  }
  return "VP8";
}

// The offer with discontinuous transmission asked for on the voice of `tracks` (by track id), as
// a description says it: usedtx=1 among the Opus parameters, which the server's answer keeps.
std::string with_dtx(const std::string& sdp, const std::set<std::string>& tracks) {
  // With no track to change, the text is returned byte for byte, without being split and joined
  // again.
  if (tracks.empty()) return sdp;
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    // The carriage return is taken off so that appended parameters land before the line end; the
    // joining at the bottom puts CR LF back on every line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  auto starts = [](const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
  };
  // Goes through the description section by section. The first stretch holds the session's own
  // lines, up to the first "m=" line, and each later one starts at its "m=" line and ends before
  // the next.
  for (std::size_t begin = 0; begin < lines.size();) {
    std::size_t end = begin + 1;
    while (end < lines.size() && !starts(lines[end], "m=")) ++end;
    if (starts(lines[begin], "m=audio ")) {
      bool asked = false;
      std::string opus;
      // A first pass gathers what the section says before a second one changes it, so the order of
      // the msid, rtpmap and fmtp lines does not matter.
      for (std::size_t i = begin; i < end; ++i) {
        if (starts(lines[i], "a=msid:")) {
          // The track id follows the first space: "a=msid:voice c1" gives "c1", which is looked up
          // among the requested tracks. A line without a space names no track.
          auto space = lines[i].find(' ');
          asked = space != std::string::npos && tracks.count(lines[i].substr(space + 1));
        }
        // Cuts the payload number out of the line. In "a=rtpmap:111 opus/48000/2" the prefix is 9
        // characters and the space is at index 12, so 3 characters from index 9 give "111".
        if (starts(lines[i], "a=rtpmap:") && lines[i].find(" opus/") != std::string::npos)
          opus = lines[i].substr(9, lines[i].find(' ') - 9);
      }
      for (std::size_t i = begin; asked && !opus.empty() && i < end; ++i) {
        // The space after the number keeps payload 11 from matching the line of 111. "a=fmtp:111
        // minptime=10" becomes "a=fmtp:111 minptime=10;usedtx=1"; a line that already has usedtx
        // keeps its value, and a section with no such line for Opus stays as it was.
        if (starts(lines[i], "a=fmtp:" + opus + " ") &&
            lines[i].find("usedtx=") == std::string::npos)
          lines[i] += ";usedtx=1";
      }
    }
    begin = end;
  }
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

// Turns one connection's JSON report into entries. Text that does not parse or is not an array
// gives an empty list, and elements that are not objects are skipped.
std::vector<RtcStats> stats_of(const std::string& text, const std::string& certificate) {
  std::vector<RtcStats> out;
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed->is_array()) return out;
  for (const Json& e : *parsed) {
    if (!e.is_object()) continue;
    RtcStats s;
    s.type = wire::str(e, "type");
    s.id = wire::str(e, "id");
    s.timestamp_us = wire::num(e, "timestamp");
    // Negative counts become 0 before the cast; converted directly, -1 would turn into the largest
    // 64-bit number.
    s.bytes_sent = static_cast<uint64_t>(std::max<int64_t>(0, wire::num(e, "bytesSent")));
    s.bytes_received = static_cast<uint64_t>(std::max<int64_t>(0, wire::num(e, "bytesReceived")));
    // Only transport entries carry the certificate id, the random one made with the session, by
    // which a reader can tell that the counters belong to a new connection.
    if (s.type == "transport") s.local_certificate_id = certificate;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// The single-picture counterpart of PlanarCopies::of: each call allocates a fresh buffer that
// returns to no pool. Null means there was no I420 form or the size was empty.
std::shared_ptr<I420Buffer> planar_of(const fenla_rtc::VideoFrameBuffer& buffer) {
  auto i420 = buffer.to_i420();
  if (!i420 || i420->width() <= 0 || i420->height() <= 0) return nullptr;
  auto planar = std::make_shared<I420Buffer>();
  copy_planes(*i420, *planar);
  return planar;
}

// Holds the state behind RtcSession. It must live in a shared_ptr, because the library's callbacks
// and the posted tasks take weak pointers from it and do nothing once it is gone.
struct RtcSession::Impl : std::enable_shared_from_this<Impl> {
  class Observer;
  class ChannelObserver;

  explicit Impl(RtcHooks h) : hooks(std::move(h)) {}
  // Closes both connections and lets go of them and the factory; nothing is delivered afterwards.
  void shutdown();

  // Set by the constructor and not changed afterwards, which is why the hooks are read without
  // taking m.
  RtcHooks hooks;
  // Each room connection has a factory of its own, so that its threads end with the call; the
  // connections and the factory are let go of on the I/O thread, when the session closes.
  std::shared_ptr<fenla_rtc::PeerConnectionFactory> factory;
  // The machine's device held through the factory; null without one (and once closed).
  std::shared_ptr<PlatformHold> platform;
  std::shared_ptr<fenla_rtc::PeerConnection> publisher;   // null once closed
  std::shared_ptr<fenla_rtc::PeerConnection> subscriber;  // null once closed
  // Each connection's certificate, told apart in the statistics: a new connection counts anew.
  const std::string publisher_certificate = base::random_id("CF");
  const std::string subscriber_certificate = base::random_id("CF");

  // Held through a whole shutdown: a second one (at exit) waits until the connections closed.
  std::mutex shutting_down;
  // Guards the state shared between the library's threads and the callers. Not under it are offers
  // and answering, which belong to the I/O thread, and sockets_lost, which is atomic. It is not
  // recursive, so methods marked as called with it held must not take it again.
  std::mutex m;
  bool closed = false;
  // Publisher negotiation: one offer out at a time; another is made after its answer.
  bool offering = false;
  // Set when a negotiation is requested while an offer is in flight. Any number of requests
  // collapse into this one flag, and offer_done turns it into a single further offer.
  bool offer_again = false;
  // Whether the further offer must restart ICE: true as soon as one of the collapsed requests
  // asked for it, and not cleared by a later plain one.
  bool restart_again = false;
  // Where the offer in flight is. One lost with its signal socket is never answered: the restart
  // after a new socket offers again rather than wait for that answer.
  enum class OfferWire { kMaking, kOut, kLost };
  // It is kOut only from the moment the socket took the offer until its answer arrives.
  // signal_lost acts on kOut alone, so an offer still being made, or one whose answer is being
  // applied, is not taken for lost.
  OfferWire offer_wire = OfferWire::kMaking;
  std::shared_ptr<fenla_rtc::DataChannel> channel;  // ours, on the publisher
  bool channel_open = false;
  // Messages sent before the channel opened, in order. They go out when it opens, unless
  // take_unsent takes them back first.
  std::deque<std::string> queued;
  bool data_sent = false;  // a message was accepted for the channel
  bool draining = false;   // the channel closes once the queue is handed on
  // Callbacks of drain_data, posted when our channel reports that it closed. A shutdown drops them
  // without calling them.
  std::vector<std::function<void()>> drain_waiters;
  std::shared_ptr<fenla_rtc::DataChannel> inbound;  // the server's, on the subscriber

  // Our voice tracks (by track id) published with discontinuous transmission.
  std::set<std::string> dtx_tracks;

  // Set at the first connect and not cleared when the path is lost later; the connect counters
  // below are what reveals a reconnect.
  bool publisher_up = false;
  bool subscriber_up = false;
  // Times each connection became connected; an ICE restart runs until both did after it began.
  uint64_t publisher_connects = 0;
  uint64_t subscriber_connects = 0;
  // The two connect counters as they stood when the latest restart began.
  uint64_t restart_publisher_from = 0;
  uint64_t restart_subscriber_from = 0;
  RtcSession::IceRestarts restarts;
  // The server's offers of the subscriber connection, answered one at a time (I/O thread): a
  // second offer set while the first's answer is being made would meet a connection in the
  // middle of it. Each carries the count of signal sockets lost when it came: the server forgets
  // the offer it had out on a lost socket, and would take a late answer to it for the answer to
  // the offer it sent after.
  struct WaitingOffer {
    std::string sdp;
    uint64_t sockets_lost = 0;
  };
  std::deque<WaitingOffer> offers;
  bool answering = false;
  // Raised by signal_lost and compared in the answer's on-wire callback without m, hence atomic.
  std::atomic<uint64_t> sockets_lost{0};
  void answer_next_offer();
  void offer_answered();
  // Callbacks of when_sending, held until the publisher is connected and no offer is in flight or
  // due.
  std::vector<std::function<void()>> sending_waiters;
  // Published video tracks' sources, by cid.
  std::map<std::string, std::weak_ptr<fenla_rtc::VideoTrackSource>> video_sources;

  // The two halves of a remote track arrive in either order: the media core from bind_remote, the
  // track from the subscriber connection. attach joins them once both are present, and a sink that
  // is set marks the entry as joined.
  struct Remote {
    std::shared_ptr<MediaCore> media;
    // Posted once and then emptied; tell_ready decides when.
    std::function<void()> ready;
    std::shared_ptr<fenla_rtc::MediaStreamTrack> track;
    std::shared_ptr<fenla_rtc::NativeAudioSink> audio_sink;
    std::shared_ptr<fenla_rtc::NativeVideoSink> video_sink;
  };
  std::map<std::string, Remote> remotes;  // by track sid (the receiver's track id)

  std::shared_ptr<fenla_rtc::PeerConnection> pub() {
    std::lock_guard lock(m);
    return publisher;
  }
  std::shared_ptr<fenla_rtc::PeerConnection> sub() {
    std::lock_guard lock(m);
    return subscriber;
  }

  // The on_wire callback is told whether the socket is open and answers whether the message should
  // still go, so a stale message can be withdrawn at the last moment. Without a signal hook the
  // message is dropped and the callback is not called.
  void signal(const Json& message, std::function<bool(bool)> on_wire = nullptr) {
    if (hooks.signal) hooks.signal(message, std::move(on_wire));
  }

  // With `m` held: the bound track's ready call, once it is receiving.
  void tell_ready(Remote& r) {
    // Needs all three: a waiting callback, a connected subscriber and an attached sink. It is
    // tried whenever one of them may have changed, and exchanging the callback for null keeps it
    // from being posted twice.
    if (!r.ready || !subscriber_up || !(r.audio_sink || r.video_sink)) return;
    post(std::exchange(r.ready, nullptr));
  }
  // With `m` held.
  void release_sending() {
    // An offer still due counts as unfinished too, because it may be the one that carries the
    // track a waiter is asking about. The waiters are posted, not called, since they may come back
    // into the session and m is held here.
    if (!publisher_up || offering || offer_again) return;
    for (auto& w : sending_waiters) post(std::move(w));
    sending_waiters.clear();
  }

  // With `m` held.
  void attach(Remote& r) {
    if (!r.media || !r.track) return;
    // An entry that already has a sink is not given a second one, which would deliver everything
    // twice; only the ready call may still be owed.
    if (r.audio_sink || r.video_sink) return tell_ready(r);
    if (auto audio = fenla_rtc::media_to_audio(r.track)) {
      // The sink is asked for mono at kSampleRate, so AudioToCore receives that form whatever the
      // sender used.
      r.audio_sink = fenla_rtc::new_native_audio_sink(std::make_unique<AudioToCore>(r.media),
                                                      int32_t(kSampleRate), 1);
      if (r.audio_sink) audio->add_sink(r.audio_sink);
      // The library plays the voice itself: switching the track off must reach its track.
      if (platform) {
        r.media->mirror_enabled([weak = std::weak_ptr<fenla_rtc::AudioTrack>(audio)](bool on) {
          if (auto t = weak.lock()) t->set_enabled(on);
        });
      }
    } else if (auto video = fenla_rtc::media_to_video(r.track)) {
      r.video_sink = fenla_rtc::new_native_video_sink(std::make_unique<VideoToCore>(r.media));
      video->add_sink(r.video_sink);
    }
    tell_ready(r);
  }
  // With `m` held.
  static void detach(Remote& r) {
    // The sink is removed from the track before it is let go of, so the track must still be the
    // one it was added to. Callers that change the track or the media detach first and assign
    // afterwards.
    if (r.audio_sink) {
      if (auto audio = fenla_rtc::media_to_audio(r.track)) audio->remove_sink(r.audio_sink);
      r.audio_sink.reset();
    }
    if (r.video_sink) {
      if (auto video = fenla_rtc::media_to_video(r.track)) video->remove_sink(r.video_sink);
      r.video_sink.reset();
    }
  }

  void on_remote_track(const std::shared_ptr<fenla_rtc::MediaStreamTrack>& track) {
    if (!track) return;
    std::lock_guard lock(m);
    if (closed) return;
    // Creates the entry when the track comes before bind_remote; attach then does nothing until
    // the media is there.
    auto& r = remotes[track->id()];
    // Compares the library's track objects, since two wrappers can stand for the same one. If the
    // track underneath is unchanged, its sink stays and nothing is interrupted.
    if (r.track && r.track->get() != track->get()) detach(r);
    r.track = track;
    attach(r);
  }

  void on_inbound_channel(std::shared_ptr<fenla_rtc::DataChannel> c);

  // ---- Publisher negotiation (each step on the I/O thread)

  void negotiate(bool ice_restart) {
    {
      std::lock_guard lock(m);
      if (closed) return;
      // One offer at a time: three tracks added while an offer is out lead to one further offer,
      // not three. The exception is an ICE restart when the offer in flight was lost, since no
      // answer would come to start the follow-up.
      if (offering && !(ice_restart && offer_wire == OfferWire::kLost)) {
        offer_again = true;
        restart_again = restart_again || ice_restart;
        return;
      }
      if (offering) log().info("the publisher offer was lost with its signal socket: offering again");
      offering = true;
      offer_wire = OfferWire::kMaking;
    }
    fenla_rtc::RtcOfferAnswerOptions options;
    options.ice_restart = ice_restart;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto pc = pub();
    if (!pc) return;
    pc->create_offer(
        options, ctx(),
        [weak](std::unique_ptr<fenla_rtc::PeerContext>,
               std::unique_ptr<fenla_rtc::SessionDescription> desc) {
          // Wrapping the move-only description in a shared_ptr keeps the posted lambda copyable.
          auto shared = std::make_shared<std::unique_ptr<fenla_rtc::SessionDescription>>(
              std::move(desc));
          post([weak, shared] {
            if (auto self = weak.lock()) self->set_local_offer(std::move(*shared));
          });
        },
        [weak](std::unique_ptr<fenla_rtc::PeerContext>, const fenla_rtc::RtcError& e) {
          log().warn("publisher offer failed: {}", e.message);
          // A failure must end the round as well: with offering left true, every later request
          // would only set offer_again and wait for good.
          if (auto self = weak.lock()) self->offer_done();
        });
  }

  void set_local_offer(std::unique_ptr<fenla_rtc::SessionDescription> desc) {
    std::set<std::string> dtx;
    {
      // A copy is taken under the lock, so the text work and the library calls below run without
      // it.
      std::lock_guard lock(m);
      dtx = dtx_tracks;
    }
    std::string sdp = with_dtx(desc->stringify(), dtx);
    // The text sent to the server and the description set locally must agree. If the changed text
    // cannot be read back, both fall back to the library's own offer, and the voice simply goes
    // without discontinuous transmission.
    if (!dtx.empty()) {
      auto munged = fenla_rtc::create_session_description(fenla_rtc::SdpType::Offer, sdp);
      if (munged.ok()) desc = std::move(*munged);
      else sdp = desc->stringify();
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    auto pc = pub();
    if (!pc) return;
    pc->set_local_description(
        std::move(desc), ctx(),
        [weak, sdp](std::unique_ptr<fenla_rtc::PeerContext>, const fenla_rtc::RtcError& e) {
          auto self = weak.lock();
          if (!self) return;
          if (e.error_type != 0) {
            log().warn("publisher offer not taken: {}", e.message);
            self->offer_done();
            return;
          }
          // Sent only after the connection has taken the offer as its local description; an answer
          // arriving earlier would find no offer to belong to.
          self->signal(Json{{"type", "offer"}, {"sdp", sdp}}, [weak](bool open) {
            auto s = weak.lock();
            if (!s) return false;
            std::lock_guard lock(s->m);
            // The report may come after the round has ended, hence the check. A socket that was
            // not open counts as a lost offer, which lets the next ICE restart offer again at
            // once.
            if (s->offering) s->offer_wire = open ? OfferWire::kOut : OfferWire::kLost;
            return true;
          });
        });
  }

  // The negotiation in flight ended; one asked meanwhile starts now.
  void offer_done() {
    bool again, restart;
    {
      std::lock_guard lock(m);
      // Cleared before release_sending, which otherwise would see an offer still in flight and
      // release nobody. When another offer is due, the waiters stay until that one is done.
      offering = false;
      again = std::exchange(offer_again, false);
      restart = std::exchange(restart_again, false);
      if (!again) release_sending();
    }
    if (again) {
      std::weak_ptr<Impl> weak = weak_from_this();
      // Posted because offer_done is often called from inside a library callback, while negotiate
      // belongs on the I/O thread.
      post([weak, restart] {
        if (auto self = weak.lock()) self->negotiate(restart);
      });
    }
  }
};

class RtcSession::Impl::Observer : public fenla_rtc::PeerConnectionObserverWrapper {
 public:
  // One class serves both connections, and the flag tells which one is speaking. The weak pointer
  // avoids a cycle: Impl owns the connection, and the connection its observer.
  Observer(std::weak_ptr<Impl> impl, bool subscriber)
      : impl_(std::move(impl)), subscriber_(subscriber) {}

  void on_ice_candidate(std::shared_ptr<fenla_rtc::IceCandidate> c) override {
    auto self = impl_.lock();
    if (!self || !c) return;
    self->signal(Json{{"type", "trickle"},
                      {"target", subscriber_ ? "subscriber" : "publisher"},
                      {"candidate", c->candidate()}});
  }
  void on_connection_change(fenla_rtc::PeerConnectionState state) override {
    auto self = impl_.lock();
    if (!self) return;
    if (state == kConnectionConnected) {
      std::lock_guard lock(self->m);
      if (subscriber_) {
        self->subscriber_up = true;
        ++self->subscriber_connects;
        // Tracks bound before the connection came up have been waiting for this moment; those
        // without a sink or a callback are passed over.
        for (auto& [sid, r] : self->remotes) self->tell_ready(r);
      } else {
        self->publisher_up = true;
        ++self->publisher_connects;
        self->release_sending();
      }
      // A restart is over when both connections have connected again since it began. If it began
      // at 1 and 1, the publisher reaching 2 is not enough; only when the subscriber reaches 2 as
      // well does running become false.
      if (self->publisher_connects > self->restart_publisher_from &&
          self->subscriber_connects > self->restart_subscriber_from) {
        self->restarts.running = false;
      }
      return;
    }
    if (state != kConnectionFailed && state != kConnectionDisconnected) return;
    const bool failed = state == kConnectionFailed;
    log().warn("the {} connection {}", subscriber_ ? "subscriber" : "publisher",
               failed ? "failed" : "lost its path");
    // The hook is called from a posted task with no lock held, so it can call back into the
    // session. The session may close before the task runs, which is why closed is checked there.
    post([weak = impl_, failed] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->m);
        if (s->closed) return;
      }
      auto& hook = failed ? s->hooks.failed : s->hooks.interrupted;
      if (hook) hook();
    });
  }
  void on_track(std::shared_ptr<fenla_rtc::RtpTransceiver> transceiver) override {
    auto self = impl_.lock();
    // Only the subscriber's tracks are remote ones; the publisher's transceivers are created to
    // send only.
    if (!self || !subscriber_ || !transceiver) return;
    if (auto receiver = transceiver->receiver()) self->on_remote_track(receiver->track());
  }
  void on_data_channel(std::shared_ptr<fenla_rtc::DataChannel> channel) override {
    auto self = impl_.lock();
    if (!self || !channel) return;
    self->on_inbound_channel(std::move(channel));
  }

 private:
  std::weak_ptr<Impl> impl_;
  const bool subscriber_;
};

class RtcSession::Impl::ChannelObserver : public fenla_rtc::DataChannelObserverWrapper {
 public:
  // The flag marks the channel this side opened. Its state changes drive the queue and the
  // draining, while those of the server's channel are ignored; messages are passed on from either.
  ChannelObserver(std::weak_ptr<Impl> impl, bool ours) : impl_(std::move(impl)), ours_(ours) {}
  void on_state_change(fenla_rtc::DataState state) override {
    if (!ours_) return;
    auto self = impl_.lock();
    if (!self) return;
    if (state == fenla_rtc::DataState::Closed) {
      // Reached after drain_data's close, and also when the channel ends by itself, so drain
      // waiters are not left hanging in that case either.
      std::lock_guard lock(self->m);
      self->channel_open = false;
      for (auto& w : self->drain_waiters) post(std::move(w));
      self->drain_waiters.clear();
      return;
    }
    if (state != fenla_rtc::DataState::Open) return;
    std::deque<std::string> waiting;
    std::shared_ptr<fenla_rtc::DataChannel> channel;
    bool draining;
    {
      std::lock_guard lock(self->m);
      self->channel_open = true;
      // The queue is swapped out under the lock and sent after it is released, so no library call
      // is made with m held. Everything queued is written before a pending drain closes the
      // channel.
      waiting.swap(self->queued);
      channel = self->channel;
      draining = self->draining;
    }
    if (!channel) return;
    for (auto& text : waiting) send_text(*channel, text);
    // Not from inside the channel's own callback, which holds its lock.
    if (draining) post([channel] { channel->close(); });
  }
  void on_message(const fenla_rtc::DataBuffer& buffer) override {
    // Copied before posting, since the task runs after this callback has returned and the buffer's
    // memory may then be gone.
    std::string text(reinterpret_cast<const char*>(buffer.ptr), buffer.len);
    post([weak = impl_, text = std::move(text)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->m);
        if (self->closed) return;
      }
      if (self->hooks.data) self->hooks.data(std::move(text));
    });
  }
  void on_buffered_amount_change(std::uint64_t) override {}

  static bool send_text(const fenla_rtc::DataChannel& channel, const std::string& text) {
    return channel.send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false});
  }

 private:
  std::weak_ptr<Impl> impl_;
  const bool ours_;
};

void RtcSession::Impl::on_inbound_channel(std::shared_ptr<fenla_rtc::DataChannel> c) {
  // Gets an observer that forwards messages only. The channel is then kept in inbound, so that it
  // lives until the session shuts down.
  c->register_observer(std::make_unique<ChannelObserver>(weak_from_this(), false));
  std::lock_guard lock(m);
  inbound = std::move(c);
}

void RtcSession::Impl::shutdown() {
  std::lock_guard whole(shutting_down);
  std::map<std::string, Remote> gone;
  std::shared_ptr<fenla_rtc::PeerConnectionFactory> f;
  std::shared_ptr<PlatformHold> held;
  std::shared_ptr<fenla_rtc::PeerConnection> p, q;
  std::shared_ptr<fenla_rtc::DataChannel> ours, theirs;
  {
    // Everything is moved into locals under the lock, and the library calls below run without it,
    // because closing a connection can call the observers, which take m themselves. From here on
    // pub() and sub() give null and later calls find the session closed.
    std::lock_guard lock(m);
    if (closed) return;
    closed = true;
    gone.swap(remotes);
    // Queued messages and waiting callbacks are dropped without notice: a caller of when_sending
    // or drain_data hears nothing once the session has closed.
    queued.clear();
    sending_waiters.clear();
    drain_waiters.clear();
    f = std::move(factory);
    held = std::move(platform);
    p = std::move(publisher);
    q = std::move(subscriber);
    ours = std::move(channel);
    theirs = std::move(inbound);
  }
  // The sinks come off first, so no decoded sound or picture reaches a media core while the
  // connections close.
  for (auto& [sid, r] : gone) detach(r);
  gone.clear();
  if (p) p->close();
  if (q) q->close();
  // Connections before the factory whose threads they run on.
  ours.reset();
  theirs.reset();
  p.reset();
  q.reset();
  // The device is given back after the connections that record and play through it are gone, and
  // before the factory it was held through.
  if (held) held->release();
  held.reset();
  f.reset();
}

namespace {

// Sessions still open when the process exits are closed before the libraries under them clean
// up (OpenSSL frees its state at exit while the connections' threads would still use it); one
// another thread is closing right then is waited for.
std::mutex live_lock;
// Allocated on first use and never freed, so the list itself is not destroyed by static clean-up
// before the exit handler reads it.
std::vector<std::weak_ptr<RtcSession::Impl>>* live = nullptr;

void close_live_sessions() {
  std::vector<std::weak_ptr<RtcSession::Impl>> open;
  {
    std::lock_guard lock(live_lock);
    // The list is taken over under live_lock and the sessions are closed outside it, so a long
    // shutdown does not block another thread at the list.
    if (live) open.swap(*live);
  }
  for (auto& w : open) {
    if (auto impl = w.lock()) impl->shutdown();
  }
}

void remember(const std::shared_ptr<RtcSession::Impl>& impl) {
  std::lock_guard lock(live_lock);
  if (!live) {
    live = new std::vector<std::weak_ptr<RtcSession::Impl>>();
    // Closing a session runs on its runtime's network thread: before the runtimes' threads stop.
    fenla_rtc::stop_runtimes_at_exit();
    // Exit handlers run in the reverse order of their registration. Registered after the call
    // above, this one runs first and still finds the runtimes' threads working.
    std::atexit(close_live_sessions);
  }
  // Entries of sessions already gone are removed at each new one, so the list does not grow with
  // the number of calls made.
  std::erase_if(*live, [](const auto& w) { return w.expired(); });
  live->push_back(impl);
}

// One sink for the process, made before the first factory: the bridge's and the media library's
// lines go to the room client's own log, "livekit", each at its level, so the default filter
// keeps their information lines (the library logs nowhere else once a sink is made).
void forward_media_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const auto media = base::log::get("livekit");
    // Kept for the whole process: the library's threads may log until the end.
    (void)fenla_rtc::new_log_sink([](const std::string& message,
                                     fenla_rtc::LoggingSeverity severity) {
      std::string_view line = message;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      switch (severity) {
        case fenla_rtc::LoggingSeverity::Verbose: return media.debug("{}", line);
        case fenla_rtc::LoggingSeverity::Info: return media.info("{}", line);
        case fenla_rtc::LoggingSeverity::Warning: return media.warn("{}", line);
        // Any other severity, errors included, is logged as an error, so a level not listed here
        // is not lost.
        default: return media.error("{}", line);
      }
    }).release();
  });
}

bool names_codec(const fenla_rtc::RtpCodecCapability& codec, std::string_view name) {
  // Ignores case, as codec names do. The unsigned parameters matter: tolower is undefined for a
  // negative char.
  return std::ranges::equal(codec.name, name, [](unsigned char a, unsigned char b) {
    return std::tolower(a) == std::tolower(b);
  });
}

// The media library's own send entries for the codecs named, in the order named (every entry of
// a name, its profiles too), asked as a track is published: preferences then carry the clock
// rates and parameters the library sends with. A name it cannot send is left out.
std::vector<fenla_rtc::RtpCodecCapability> sendable(const fenla_rtc::PeerConnectionFactory& f,
                                                    fenla_rtc::MediaType kind,
                                                    std::initializer_list<std::string_view> names) {
  const auto can = f.rtp_sender_capabilities(kind);
  std::vector<fenla_rtc::RtpCodecCapability> out;
  // The outer loop runs over the names, so the result follows the order asked, not the library's.
  // Asking for red and opus from a library that lists opus first still gives red first.
  for (std::string_view name : names)
    for (const auto& codec : can.codecs)
      if (names_codec(codec, name)) out.push_back(codec);
  return out;
}

// Holds the machine's device through the factory's audio device controller, recording and
// playing, with the built-in processing the call chose where the device offers it. Null (and a
// line in the log) when the device cannot be had: the call goes on silent.
std::shared_ptr<PlatformHold> hold_platform(const fenla_rtc::PeerConnectionFactory& f,
                                            DeviceCore& device) {
  // A missing controller and a device that will not open are treated alike. start accepts the null
  // result and goes on.
  auto adm = f.audio_device();
  if (!adm || !adm->acquire_platform_adm()) {
    log().error("the machine's sound device could not be opened; the call stays silent");
    return nullptr;
  }
  adm->set_adm_recording_enabled(true);
  adm->set_adm_playout_enabled(true);
  log().info("platform audio: {} playout and {} recording devices", adm->playout_devices(),
             adm->recording_devices());
  AudioProcessingOptions chosen;
  {
    // The options are copied out under the device's lock, so the calls on the audio controller
    // below do not hold it.
    std::lock_guard lock(device.m);
    chosen = device.processing;
  }
  // A built-in effect runs only if the call prefers the platform's processing and wants that
  // effect; otherwise it is switched off explicitly. With the preference on, echo cancellation on
  // and gain control off, AEC is enabled and AGC disabled.
  const bool builtin = chosen.prefer_platform_processing;
  if (adm->builtin_aec_is_available()) adm->enable_builtin_aec(builtin && chosen.echo_cancellation);
  if (adm->builtin_agc_is_available()) adm->enable_builtin_agc(builtin && chosen.auto_gain_control);
  if (adm->builtin_ns_is_available()) adm->enable_builtin_ns(builtin && chosen.noise_suppression);
  // The callback undoes acquire_platform_adm. Capturing the controller keeps it alive for as long
  // as the hold may still need it.
  auto hold = std::make_shared<PlatformHold>([adm] { adm->release_platform_adm(); });
  std::lock_guard lock(device.m);
  // The device core keeps only weak pointers, so it does not prolong a hold; the expired ones are
  // cleared out as a new one is added.
  std::erase_if(device.holds, [](const auto& w) { return w.expired(); });
  device.holds.push_back(hold);
  return hold;
}

}  // namespace

base::Result<std::shared_ptr<RtcSession>> RtcSession::start(RtcHooks hooks) {
  auto impl = std::make_shared<Impl>(std::move(hooks));
  // Registered before any connection exists, so a process exit during the rest of start finds this
  // session as well.
  remember(impl);
  forward_media_log();
  impl->factory = fenla_rtc::create_peer_connection_factory_with_options(false, true);
  const auto& f = impl->factory;
  if (!f) return base::Error("no media factory");
  // Held before any track is made: add_track looks at platform to choose between the device's
  // microphone and an application-fed source, and attach looks at it to mirror muting.
  if (impl->hooks.device) {
    auto held = hold_platform(*f, *impl->hooks.device);
    std::lock_guard lock(impl->m);
    impl->platform = std::move(held);
  }
  auto pub = f->create_peer_connection({}, std::make_unique<Impl::Observer>(impl, false));
  if (!pub.ok()) return std::move(pub).error();
  auto sub = f->create_peer_connection({}, std::make_unique<Impl::Observer>(impl, true));
  // A failure from here on closes the connections already made before the error is returned.
  if (!sub.ok()) {
    (*pub)->close();
    return std::move(sub).error();
  }
  impl->publisher = *pub;
  impl->subscriber = *sub;
  // Created before the first offer, so that offer already contains the data section and no second
  // negotiation is needed to get the channel.
  auto channel = impl->publisher->create_data_channel("_reliable", {});
  if (!channel.ok()) {
    impl->publisher->close();
    impl->subscriber->close();
    return std::move(channel).error();
  }
  (*channel)->register_observer(std::make_unique<Impl::ChannelObserver>(impl, true));
  {
    std::lock_guard lock(impl->m);
    impl->channel = *channel;
  }
  std::shared_ptr<RtcSession> session(new RtcSession(impl));
  // Posted so that negotiation begins on the I/O thread. The weak pointer makes it a no-op if the
  // caller drops the session before the task runs.
  post([weak = std::weak_ptr<Impl>(impl)] {
    if (auto self = weak.lock()) self->negotiate(false);
  });
  return session;
}

RtcSession::~RtcSession() { close(); }

void RtcSession::on_answer(const std::string& sdp) {
  {
    std::lock_guard lock(impl_->m);
    // The answer is here, so losing the socket from now on no longer makes this offer a lost one.
    impl_->offer_wire = Impl::OfferWire::kMaking;
  }
  auto desc = fenla_rtc::create_session_description(fenla_rtc::SdpType::Answer, sdp);
  if (!desc.ok()) {
    log().warn("unreadable publisher answer: {}", sdp_error_text(desc.error()));
    // An unreadable answer still ends the round; otherwise a negotiation requested meanwhile would
    // never start.
    impl_->offer_done();
    return;
  }
  std::weak_ptr<Impl> weak = impl_;
  auto pc = impl_->pub();
  if (!pc) return;
  pc->set_remote_description(
      std::move(*desc), ctx(),
      [weak](std::unique_ptr<fenla_rtc::PeerContext>, const fenla_rtc::RtcError& e) {
        auto self = weak.lock();
        if (!self) return;
        if (e.error_type != 0) log().warn("publisher answer not taken: {}", e.message);
        // Called whether or not the answer was accepted, so the next offer can go out in both
        // cases.
        self->offer_done();
      });
}

// A refusal takes the place of the answer: it ends the round and starts a further offer if one was
// requested.
void RtcSession::on_offer_refused() { impl_->offer_done(); }

void RtcSession::signal_lost() {
  // Counted at every loss, whatever the publisher is doing: subscriber offers that came earlier
  // carry a smaller count, and their answers are then held back.
  ++impl_->sockets_lost;
  std::lock_guard lock(impl_->m);
  if (impl_->offering && impl_->offer_wire == Impl::OfferWire::kOut)
    impl_->offer_wire = Impl::OfferWire::kLost;
}

void RtcSession::on_offer(const std::string& sdp) {
  // Runs on the I/O thread like the rest of the answering, so the queue needs no lock. If an
  // answer is being made, the offer just waits; offer_answered picks it up.
  impl_->offers.push_back({sdp, impl_->sockets_lost.load()});
  if (!impl_->answering) impl_->answer_next_offer();
}

void RtcSession::Impl::offer_answered() {
  // Called from the library's callbacks, while answering and offers belong to the I/O thread; the
  // post brings the change there.
  post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->answering = false;
    if (!self->offers.empty()) self->answer_next_offer();
  });
}

void RtcSession::Impl::answer_next_offer() {
  // Requires a non-empty queue, which every caller checks. One offer goes through four steps: set
  // the remote description, create the answer, set it locally, send it. Each step starts in the
  // callback of the one before.
  WaitingOffer offer = std::move(offers.front());
  offers.pop_front();
  auto desc = fenla_rtc::create_session_description(fenla_rtc::SdpType::Offer, offer.sdp);
  if (!desc.ok()) {
    log().warn("unreadable subscriber offer: {}", sdp_error_text(desc.error()));
    // An unreadable offer is skipped and the next one tried at once. answering has not been set
    // yet, so nothing has to be undone.
    if (!offers.empty()) answer_next_offer();
    return;
  }
  auto pc = sub();
  if (!pc) return;
  // Set only once the offer is readable and the connection is there. Each later outcome, success
  // or error, must reach offer_answered, or the offers behind it would wait forever; only a closed
  // session ends the chain without it.
  answering = true;
  std::weak_ptr<Impl> weak = weak_from_this();
  const uint64_t lost = offer.sockets_lost;
  pc->set_remote_description(
      std::move(*desc), ctx(),
      [weak, lost](std::unique_ptr<fenla_rtc::PeerContext>, const fenla_rtc::RtcError& e) {
        auto self = weak.lock();
        if (!self) return;
        if (e.error_type != 0) {
          log().warn("subscriber offer not taken: {}", e.message);
          return self->offer_answered();
        }
        // Leaves the library's callback before the next call on the same connection. The
        // connection is fetched anew at each step, since the session may have closed in between.
        post([weak, lost] {
          auto self = weak.lock();
          auto pc = self ? self->sub() : nullptr;
          if (!pc) return;
          pc->create_answer(
              {}, ctx(),
              [weak, lost](std::unique_ptr<fenla_rtc::PeerContext>,
                           std::unique_ptr<fenla_rtc::SessionDescription> answer) {
                auto shared = std::make_shared<std::unique_ptr<fenla_rtc::SessionDescription>>(
                    std::move(answer));
                post([weak, shared, lost] {
                  auto s = weak.lock();
                  auto pc = s ? s->sub() : nullptr;
                  if (!pc) return;
                  std::string text = (*shared)->stringify();
                  pc->set_local_description(
                      std::move(*shared), ctx(),
                      [weak, text, lost](std::unique_ptr<fenla_rtc::PeerContext>,
                                         const fenla_rtc::RtcError& e) {
                        auto s2 = weak.lock();
                        if (!s2) return;
                        if (e.error_type != 0) {
                          log().warn("subscriber answer not taken: {}", e.message);
                        } else {
                          // It goes only on the socket the offer came on.
                          s2->signal(Json{{"type", "answer"}, {"sdp", text}}, [weak, lost](bool) {
                            auto s3 = weak.lock();
                            // Compares the count from the offer's arrival with the present one. An
                            // offer that came at 2 with one socket lost since finds 3, and
                            // returning false withdraws the answer; with the count still 2 it goes
                            // out.
                            if (!s3 || s3->sockets_lost.load() == lost) return true;
                            log().info("an answer to an offer made on a lost signal socket: dropped");
                            return false;
                          });
                        }
                        // The next offer may start as soon as the answer has been handed to the
                        // signal hook; it does not wait for the answer to be on the wire.
                        s2->offer_answered();
                      });
                });
              },
              [weak](std::unique_ptr<fenla_rtc::PeerContext>, const fenla_rtc::RtcError& e) {
                log().warn("subscriber answer failed: {}", e.message);
                if (auto self = weak.lock()) self->offer_answered();
              });
        });
      });
}

void RtcSession::on_trickle(bool subscriber, const std::string& candidate) {
  // The caller gives no media section, so every candidate is filed under the first one, mid "0"
  // and index 0. That fits connections whose media is bundled on a single transport.
  auto c = fenla_rtc::create_ice_candidate("0", 0, candidate);
  if (!c.ok()) {
    log().warn("unreadable candidate: {}", sdp_error_text(c.error()));
    return;
  }
  auto pc = subscriber ? impl_->sub() : impl_->pub();
  if (!pc) return;
  pc->add_ice_candidate(*c, ctx(),
                        [](std::unique_ptr<fenla_rtc::PeerContext>, const fenla_rtc::RtcError& e) {
                          if (e.error_type != 0) log().warn("candidate not taken: {}", e.message);
                        });
}

base::Result<std::shared_ptr<RtcSend>> RtcSession::add_track(const std::string& cid,
                                                             TrackKind kind,
                                                             const std::string& name,
                                                             const TrackPublishOptions& options,
                                                             VideoResolution resolution,
                                                             bool screencast) {
  std::shared_ptr<fenla_rtc::PeerConnectionFactory> f;
  std::shared_ptr<fenla_rtc::PeerConnection> pc;
  bool device_microphone;
  {
    // Factory, publisher and device are read under one lock, so they belong to the same moment.
    // Holding the pointers keeps both objects alive through this call even if the session closes
    // meanwhile.
    std::lock_guard lock(impl_->m);
    f = impl_->factory;
    pc = impl_->publisher;
    device_microphone = impl_->platform != nullptr;
  }
  if (!f || !pc) return base::Error("the media session is closed");
  const std::string stream = options.stream.empty() ? name : options.stream;
  std::shared_ptr<Sender> sender;
  // A placeholder error; both branches below overwrite it before it is checked.
  base::Result<std::shared_ptr<fenla_rtc::RtpTransceiver>> transceiver =
      base::Error("no transceiver");
  if (kind == TrackKind::Audio) {
    webrtc::scoped_refptr<webrtc::LocalAudioSource> source;
    std::shared_ptr<fenla_rtc::AudioTrack> track;
    if (device_microphone) {
      // Recorded by the library from the held device, through its audio processing.
      track = f->create_device_audio_track(cid);
      if (!track) return base::Error("no microphone track");
    } else {
      // This source is shared by the track and the Sender: what push_audio delivers into it is
      // what the track sends.
      source = webrtc::LocalAudioSource::Create({}, nullptr);
      track = f->create_audio_track(
          cid, std::make_shared<fenla_rtc::AudioTrackSource>(
                   webrtc::scoped_refptr<webrtc::AudioSourceInterface>(source)));
      if (!track) return base::Error("no audio track");
    }
    fenla_rtc::RtpTransceiverInit init{fenla_rtc::RtpTransceiverDirection::SendOnly, {stream}, {}};
    // A missing or zero bit rate adds no encoding, which leaves the rate to the library.
    if (options.audio_encoding && options.audio_encoding->max_bitrate) {
      fenla_rtc::RtpEncodingParameters e;
      e.has_max_bitrate_bps = true;
      e.max_bitrate_bps = int32_t(std::min<uint64_t>(options.audio_encoding->max_bitrate, INT32_MAX));
      init.send_encodings.push_back(e);
    }
    transceiver = pc->add_transceiver(fenla_rtc::audio_to_media(track), init);
    if (transceiver.ok() && options.red) {
      // RED first: each packet carries the Opus frame before it again.
      auto both = sendable(*f, fenla_rtc::MediaType::Audio, {"red", "opus"});
      // Both codecs are needed, since RED only wraps Opus frames. Checking the first entry as well
      // as the count matters, because two Opus entries alone would also make two. Failing here
      // only logs, and the voice goes out without RED.
      if (both.size() < 2 || !names_codec(both.front(), "red")) {
        log().warn("voice not in RED: the media library cannot send red with opus");
      } else if (auto r = (*transceiver)->set_codec_preferences(both); !r.ok()) {
        log().warn("voice not in RED: {}", bridge_error_text(r.error()));
      }
    }
    if (transceiver.ok() && options.dtx) {
      // Recorded before the negotiation is posted, so the offer that introduces the track already
      // asks for it. The cid is also the track id that with_dtx finds in the msid line.
      std::lock_guard lock(impl_->m);
      impl_->dtx_tracks.insert(cid);
    }
    sender = std::make_shared<Sender>(cid, source, nullptr);
    if (device_microphone) sender->device_track = track;
  } else {
    auto source = fenla_rtc::new_video_track_source(
        {int32_t(resolution.width), int32_t(resolution.height)}, screencast);
    auto track = f->create_video_track(cid, source);
    if (!track) return base::Error("no video track");
    fenla_rtc::RtpTransceiverInit init{fenla_rtc::RtpTransceiverDirection::SendOnly, {stream},
                                       video_encodings(options)};
    transceiver = pc->add_transceiver(fenla_rtc::video_to_media(track), init);
    if (transceiver.ok()) {
      const std::string name = codec_name(options.video_codec);
      auto codecs = sendable(*f, fenla_rtc::MediaType::Video, {name});
      if (codecs.empty()) {
        // A codec that cannot be sent does not stop the publication: no preferences are set and
        // the library negotiates with its own list.
        log().warn("codec {} not offered: the media library cannot send it", name);
      } else if (auto r = (*transceiver)->set_codec_preferences(codecs); !r.ok()) {
        log().warn("codec {} not offered: {}", name, bridge_error_text(r.error()));
      }
      auto s = (*transceiver)->sender();
      s->set_video_encoder_backend(
          fenla_rtc::VideoEncoderBackend(static_cast<int32_t>(options.video_encoder_backend)));
      if (options.degradation_preference) {
        // The present parameters are read, changed in one field and written back, so the encodings
        // configured above survive.
        auto p = s->get_parameters();
        p.has_degradation_preference = true;
        p.degradation_preference = degradation_of(*options.degradation_preference);
        if (auto r = s->set_parameters(p); !r.ok()) {
          log().warn("degradation preference not set: {}", bridge_error_text(r.error()));
        }
      }
    }
    sender = std::make_shared<Sender>(cid, nullptr, source);
    std::lock_guard lock(impl_->m);
    // The map holds weak pointers and does not keep a source alive. Entries of tracks that are
    // gone are removed whenever a new one is added.
    std::erase_if(impl_->video_sources, [](const auto& e) { return e.second.expired(); });
    impl_->video_sources[cid] = source;
  }
  // Checked for both kinds at once: when the transceiver was refused, the Sender made above is
  // discarded and no negotiation is requested.
  if (!transceiver.ok()) return std::move(transceiver).error();
  sender->sender = (*transceiver)->sender();
  // The server learns of the track through a new offer. Several tracks added in quick succession
  // may share one, since negotiate merges requests made while an offer is out.
  post([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->negotiate(false);
  });
  return std::shared_ptr<RtcSend>(sender);
}

void RtcSession::remove_track(const std::shared_ptr<RtcSend>& send) {
  // A null pointer, another kind of RtcSend and a Sender whose transceiver was never made are all
  // ignored.
  auto* s = dynamic_cast<Sender*>(send.get());
  if (!s || !s->sender) return;
  auto pc = impl_->pub();
  if (!pc) return;
  if (auto r = pc->remove_track(s->sender); !r.ok()) {
    log().warn("sender not removed: {}", bridge_error_text(r.error()));
    return;
  }
  // Only a new offer tells the server that the track stopped; when the removal failed, none is
  // made.
  post([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->negotiate(false);
  });
}

void RtcSession::bind_remote(const std::string& track_sid, std::shared_ptr<MediaCore> media,
                             std::function<void()> ready) {
  std::lock_guard lock(impl_->m);
  if (impl_->closed) return;
  auto& r = impl_->remotes[track_sid];
  // A sink delivers into the core it was built with, so a different core needs a new sink. Binding
  // the same core again keeps the sink and only replaces the ready callback.
  if (r.media != media) Impl::detach(r);
  r.media = std::move(media);
  r.ready = std::move(ready);
  impl_->attach(r);
}

void RtcSession::when_sending(std::function<void()> done) {
  std::lock_guard lock(impl_->m);
  if (impl_->closed) return;
  impl_->sending_waiters.push_back(std::move(done));
  // Tried at once, so a caller arriving when the publisher is connected and idle does not wait for
  // an event that may not come.
  impl_->release_sending();
}

void RtcSession::unbind_remote(const std::string& track_sid) {
  std::lock_guard lock(impl_->m);
  auto it = impl_->remotes.find(track_sid);
  if (it == impl_->remotes.end()) return;
  Impl::detach(it->second);
  // The track stays in the entry, so a later bind_remote can attach to it again without the
  // connection reporting it a second time.
  it->second.media.reset();
  it->second.ready = nullptr;
}

// True means that the message was queued or that the channel accepted it, not that it arrived. It
// is refused after closing, once draining has begun, when kMaxQueuedData messages already wait, or
// when the channel itself declines.
bool RtcSession::send_data(std::string message) {
  std::shared_ptr<fenla_rtc::DataChannel> channel;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->closed || impl_->draining) return false;
    if (!impl_->channel_open) {
      if (impl_->queued.size() >= kMaxQueuedData) return false;
      impl_->queued.push_back(std::move(message));
      impl_->data_sent = true;
      return true;
    }
    channel = impl_->channel;
  }
  // Sent with the lock released, since a call into the channel can lead to its observer, which
  // takes m.
  if (!channel || !Impl::ChannelObserver::send_text(*channel, message)) return false;
  std::lock_guard lock(impl_->m);
  impl_->data_sent = true;
  return true;
}

std::deque<std::string> RtcSession::take_unsent() {
  // Hands back the messages still waiting for the channel to open, so the caller can send them
  // another way. Once the channel is open there are none to give, as the queue has been passed to
  // it.
  std::lock_guard lock(impl_->m);
  if (impl_->closed || impl_->channel_open) return {};
  // From now on send_data refuses new messages, and the channel is closed as soon as it opens,
  // because nothing is left for it to carry.
  impl_->draining = true;
  // Nothing went on the channel: there is nothing for the server to take from it.
  impl_->data_sent = false;
  return std::exchange(impl_->queued, {});
}

void RtcSession::drain_data(std::function<void()> done) {
  std::shared_ptr<fenla_rtc::DataChannel> channel;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->closed) return;
    // When no message was accepted there is nothing to wait for, so the callback is posted right
    // away.
    if (!impl_->data_sent || !impl_->channel) {
      post(std::move(done));
      return;
    }
    impl_->drain_waiters.push_back(std::move(done));
    // Only the first caller starts the closing; later ones just wait for the same end. A data
    // channel sends what it has buffered before it finishes closing, which makes the Closed state
    // the sign that the messages went out.
    if (std::exchange(impl_->draining, true)) return;
    // Still opening: the channel closes once the queue went out.
    if (!impl_->channel_open) return;
    channel = impl_->channel;
  }
  channel->close();
}

void RtcSession::stats(std::function<void(base::Result<SessionStats>)> done) const {
  // Shared by the two reports, which arrive separately and in either order. The count starts at 2,
  // and the report that brings it to 0 delivers the result.
  struct Gather {
    std::mutex m;
    int left = 2;
    SessionStats stats;
    std::function<void(base::Result<SessionStats>)> done;
  };
  auto g = std::make_shared<Gather>();
  g->done = std::move(done);
  auto take = [g](bool subscriber, const std::string& certificate) {
    return [g, subscriber, certificate](std::unique_ptr<fenla_rtc::PeerContext>,
                                        const std::string& text) {
      std::function<void(base::Result<SessionStats>)> finish;
      SessionStats out;
      {
        std::lock_guard lock(g->m);
        (subscriber ? g->stats.subscriber_stats : g->stats.publisher_stats) =
            stats_of(text, certificate);
        // The first report leaves here. The last one moves the result and the callback out under
        // the lock and calls it after unlocking, so the callback does not run with the mutex held.
        if (--g->left > 0) return;
        finish = std::move(g->done);
        out = std::move(g->stats);
      }
      if (finish) finish(std::move(out));
    };
  };
  auto pub = impl_->pub();
  auto sub = impl_->sub();
  // On a closed session the error is delivered directly, before this method returns, so a caller
  // must be prepared for its callback to run inside the call.
  if (!pub || !sub) {
    if (auto finish = std::move(g->done)) finish(base::Error("the media session is closed"));
    return;
  }
  pub->get_stats(ctx(), take(false, impl_->publisher_certificate));
  sub->get_stats(ctx(), take(true, impl_->subscriber_certificate));
}

bool RtcSession::restart_ice(bool again) {
  {
    std::lock_guard lock(impl_->m);
    // Counts every request, including those turned down below, while run counts only the restarts
    // that began.
    ++impl_->restarts.asked;
    // Both connections report a lost path, one after the other: one restart mends both.
    if (impl_->closed || (impl_->restarts.running && !again)) return false;
    impl_->restarts.running = true;
    ++impl_->restarts.run;
    // Remembers the connect counts as the baseline. With again set during a running restart the
    // baseline moves up, so both connections must connect once more after this point.
    impl_->restart_publisher_from = impl_->publisher_connects;
    impl_->restart_subscriber_from = impl_->subscriber_connects;
  }
  post([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->negotiate(true);
  });
  return true;
}

RtcSession::IceRestarts RtcSession::ice_restarts() const {
  std::lock_guard lock(impl_->m);
  return impl_->restarts;
}

void RtcSession::close() { impl_->shutdown(); }

RtcSession::Bridge RtcSession::bridge() const {
  std::lock_guard lock(impl_->m);
  // All three are read under one lock; after closing they are all null.
  return {impl_->factory, impl_->publisher, impl_->subscriber};
}

std::shared_ptr<fenla_rtc::VideoTrackSource> RtcSession::video_source(const std::string& cid) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->video_sources.find(cid);
  // Null for an unknown cid and also when the source is no longer held by anyone.
  return it == impl_->video_sources.end() ? nullptr : it->second.lock();
}

}  // namespace livekit::internal
