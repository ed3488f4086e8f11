// Two peer connections of the bridge on one machine and what the tests watch them with:
// observers that record, bounded cross-thread waits, a moving picture, and a tap on the link.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenla_rtc/audio_track.h"
#include "fenla_rtc/capture.h"
#include "fenla_rtc/encoded_video_frame_buffer.h"
#include "fenla_rtc/frame_cryptor.h"
#include "fenla_rtc/media_bridge.h"
#include "fenla_rtc/packet_trailer.h"
#include "fenla_rtc/peer_connection_factory.h"
#include "fenla_rtc/webrtc.h"
#include "webrtc/network.h"
#include "webrtc/yuv_buffers.h"

namespace fenla_rtc::call_testing {

using testing::HasSubstr;
using namespace std::chrono_literals;

// Long enough that only a real failure reaches it; a wait ends as soon as its condition holds.
inline constexpr auto kWait = 10s;

// Cross-thread waits, bounded, failing with what was awaited.
class Signal {
 public:
  // Change the watched state under mutex() before calling this, or a waiter can check too early
  // and sleep through the wake-up.
  void notify() { cv_.notify_all(); }
  std::mutex& mutex() { return m_; }
  // `lock` must hold mutex(). `done` runs with it held, so it may read the guarded state but must
  // not lock the mutex again. The result is false if `done` still does not hold after kWait.
  bool wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
    return cv_.wait_for(lock, kWait, done);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

// Keeps the whole history of what a connection reported, in order, so a test can ask for the
// latest state or for whether something ever came. The callbacks arrive on the library's threads;
// reading the lists while the connection is live needs the signal's mutex.
struct Events : PeerConnectionObserverWrapper {
  Signal signal;
  std::vector<std::shared_ptr<IceCandidate>> candidates;
  std::vector<PeerConnectionState> states;
  std::vector<std::shared_ptr<RtpTransceiver>> tracks;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<SignalingState> signaling;
  std::vector<IceConnectionState> ice;
  std::vector<bool> receiving;
  std::vector<IceGatheringState> gathering;
  std::vector<std::string> candidate_errors;

  template <class T>
  void add(std::vector<T>& to, T value) {
    {
      // The lock ends before the notify, so a woken waiter does not run straight into it.
      std::lock_guard lock(signal.mutex());
      to.push_back(std::move(value));
    }
    signal.notify();
  }
  void on_ice_candidate(std::shared_ptr<IceCandidate> c) override { add(candidates, std::move(c)); }
  void on_connection_change(PeerConnectionState s) override { add(states, s); }
  void on_track(std::shared_ptr<RtpTransceiver> t) override { add(tracks, std::move(t)); }
  void on_data_channel(std::shared_ptr<DataChannel> c) override { add(channels, std::move(c)); }
  void on_signaling_change(SignalingState s) override { add(signaling, s); }
  void on_ice_connection_change(IceConnectionState s) override { add(ice, s); }
  void on_ice_connection_receiving_change(bool r) override { add(receiving, r); }
  void on_ice_gathering_change(IceGatheringState s) override { add(gathering, s); }
  void on_ice_candidate_error(const std::string& address, std::int32_t port, const std::string& url,
                              std::int32_t code, const std::string& text) override {
    // Kept as one line of URL, code and text; the address and port are left out.
    add(candidate_errors, url + " " + std::to_string(code) + " " + text);
  }

  // `done` runs under the signal's mutex and can read the lists directly.
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(signal.mutex());
    return signal.wait(lock, done);
  }
};

// A number sent along with an asynchronous call. Where the callback checks it, the test knows that
// it got back the context of its own call and not another's.
struct Context : PeerContext {
  explicit Context(int n) : n(n) {}
  int n;
};

// Keeps every picture it is given, so the waits below look at all pictures since the sink was
// attached, not only at new ones.
struct Pictures : VideoSinkWrapper {
  Signal signal;
  std::vector<std::unique_ptr<VideoFrame>> frames;
  void on_frame(std::unique_ptr<VideoFrame> frame) override {
    {
      std::lock_guard lock(signal.mutex());
      frames.push_back(std::move(frame));
    }
    signal.notify();
  }
  void on_discarded_frame() override {}
  void on_constraints_changed(const VideoTrackSourceConstraints&) override {}
  // Takes the mutex itself, so it must not be called from inside a `matches` function, which runs
  // with the mutex held.
  std::size_t count() {
    std::lock_guard lock(signal.mutex());
    return frames.size();
  }
  bool wait_for(std::size_t n) {
    // n is a total: with 5 pictures already there, waiting for 5 returns at once, and waiting for
    // 3 more means asking for 8.
    std::unique_lock lock(signal.mutex());
    return signal.wait(lock, [&] { return frames.size() >= n; });
  }
  // Until a picture that `matches` has come.
  bool wait_for_frame(const std::function<bool(const VideoFrame&)>& matches) {
    // A match may have come before the call. `matches` sees each picture under the lock and should
    // be quick, as on_frame waits for that lock.
    std::unique_lock lock(signal.mutex());
    return signal.wait(lock, [&] {
      return std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return matches(*f); });
    });
  }
};

struct Messages : DataChannelObserverWrapper {
  Signal signal;
  std::vector<std::pair<std::string, bool>> got;
  std::vector<DataState> states;
  void on_state_change(DataState s) override {
    {
      std::lock_guard lock(signal.mutex());
      states.push_back(s);
    }
    signal.notify();
  }
  void on_message(const DataBuffer& b) override {
    {
      std::lock_guard lock(signal.mutex());
      // Built from a pointer range, so zero bytes inside a binary message are kept; the flag
      // beside it tells binary from text.
      got.emplace_back(std::string(b.ptr, b.ptr + b.len), b.binary);
    }
    signal.notify();
  }
  void on_buffered_amount_change(std::uint64_t) override {}
  bool wait_for(std::size_t n) {
    std::unique_lock lock(signal.mutex());
    return signal.wait(lock, [&] { return got.size() >= n; });
  }
};

struct Sound : AudioSinkWrapper {
  Signal signal;
  std::vector<std::int16_t> samples;
  int rate = 0;
  // blocks counts the calls of on_data, whatever their length.
  std::size_t channels = 0, blocks = 0;
  void on_data(std::span<const std::int16_t> s, std::int32_t r, std::size_t c,
               std::size_t) override {
    {
      std::lock_guard lock(signal.mutex());
      // Blocks are joined into one run of interleaved samples, while rate and channels describe
      // only the latest block.
      samples.insert(samples.end(), s.begin(), s.end());
      rate = r;
      channels = c;
      ++blocks;
    }
    signal.notify();
  }
  // Counts blocks, not samples.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(signal.mutex());
    return signal.wait(lock, [&] { return blocks >= n; });
  }
};

// A moving pattern: every sample differs from frame to frame.
inline std::unique_ptr<VideoFrame> pattern(int n, int width = 32, int height = 18) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  // Brightness is x*7 + y*3 + n*11, cut to 8 bits: the sample at x 2, y 1 is 14 + 3 + 11 = 28 in
  // frame 1 and 39 in frame 2. The cut makes the pattern repeat after 256 frames.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      buffer->MutableDataY()[y * buffer->StrideY() + x] = std::uint8_t(x * 7 + y * 3 + n * 11);
  }
  // The colour planes have half the size each way, 16 by 9 for the default picture.
  for (int y = 0; y < buffer->ChromaHeight(); ++y) {
    for (int x = 0; x < buffer->ChromaWidth(); ++x) {
      buffer->MutableDataU()[y * buffer->StrideU() + x] = std::uint8_t(x + n);
      buffer->MutableDataV()[y * buffer->StrideV() + x] = std::uint8_t(y + 2 * n);
    }
  }
  // Frames lie 33 ms apart, starting at one second: frame 3 is stamped 1,099,000 microseconds.
  return std::make_unique<VideoFrame>(webrtc::VideoFrame::Builder()
                                          .set_video_frame_buffer(buffer)
                                          .set_timestamp_us(1'000'000 + n * 33'000)
                                          .build());
}

inline bool same_pixels(const VideoFrame& a, const VideoFrame& b) {
  auto x = a.video_frame_buffer()->to_i420();
  auto y = b.video_frame_buffer()->to_i420();
  // A picture that cannot be converted counts as different.
  if (!x || !y || x->width() != y->width() || x->height() != y->height()) return false;
  // Colour sizes round up: a width of 33 has 17 colour samples in a row.
  int w = x->width(), h = x->height(), cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int r = 0; r < h; ++r) {
    // Compared row by row, because a stride can be wider than the picture and the bytes between
    // rows mean nothing.
    if (std::memcmp(x->data_y() + r * x->stride_y(), y->data_y() + r * y->stride_y(), w))
      return false;
  }
  for (int r = 0; r < ch; ++r) {
    if (std::memcmp(x->data_u() + r * x->stride_u(), y->data_u() + r * y->stride_u(), cw) ||
        std::memcmp(x->data_v() + r * x->stride_v(), y->data_v() + r * y->stride_v(), cw)) {
      return false;
    }
  }
  return true;
}

// Peak signal-to-noise ratio of b against a over all three planes, in dB (infinite when equal);
// 0 for pictures of different sizes.
inline double psnr(const VideoFrame& a, const VideoFrame& b) {
  auto x = a.video_frame_buffer()->to_i420();
  auto y = b.video_frame_buffer()->to_i420();
  if (!x || !y || x->width() != y->width() || x->height() != y->height()) return 0;
  int w = x->width(), h = x->height(), cw = (w + 1) / 2, ch = (h + 1) / 2;
  double error = 0;
  std::size_t n = 0;
  // Adds one plane's squared differences to `error` and its sample count to `n`. The planes share
  // one mean, so each weighs by its size: a 32 by 18 picture has 576 brightness samples and 2
  // times 144 colour samples.
  auto plane = [&](const std::uint8_t* p, int ps, const std::uint8_t* q, int qs, int pw, int ph) {
    for (int r = 0; r < ph; ++r) {
      for (int c = 0; c < pw; ++c) {
        double d = double(p[r * ps + c]) - double(q[r * qs + c]);
        error += d * d;
      }
    }
    n += std::size_t(pw) * std::size_t(ph);
  };
  plane(x->data_y(), x->stride_y(), y->data_y(), y->stride_y(), w, h);
  plane(x->data_u(), x->stride_u(), y->data_u(), y->stride_u(), cw, ch);
  plane(x->data_v(), x->stride_v(), y->data_v(), y->stride_v(), cw, ch);
  // Equal pictures would otherwise divide by zero below.
  if (error == 0) return std::numeric_limits<double>::infinity();
  // A mean squared error of 65.025 gives 65025 / 65.025 = 1000, which is 30 dB.
  return 10 * std::log10(255.0 * 255.0 / (error / double(n)));
}

// The picture that came through a real codec is the one sent, give or take its coding loss.
inline constexpr double kSamePictureDb = 30;
// The limit of 30 dB allows a mean squared error of about 65, some 8 levels per sample. Pictures
// of different sizes score 0 and fail, equal ones are infinite and pass.
inline bool looks_like(const VideoFrame& sent, const VideoFrame& seen) {
  return psnr(sent, seen) >= kSamePictureDb;
}

// What went over the network from one port: the packets on the wire (encrypted by SRTP and
// DTLS), or the media layer's packets below that encryption (plain RTP and RTCP, the data
// channels' messages).
class LinkTap {
 public:
  enum Layer { kWire, kMedia };
  // The network is shared by the process and calls the tap through `this`, so the object must stay
  // in place until its destructor clears the tap. That clears the layer's tap whoever set it: use
  // one LinkTap per layer at a time.
  explicit LinkTap(int port, Layer layer = kWire) : layer_(layer) {
    auto tap = [this, port](int from, int, const std::vector<std::uint8_t>& p) {
      // `from` is the sending port, so this records one end's outgoing packets and nothing that it
      // receives.
      if (from != port) return;
      std::lock_guard lock(m_);
      packets_.push_back(p);
    };
    if (layer_ == kWire) {
      webrtc::control::Network::instance().SetTap(tap);
    } else {
      webrtc::control::Network::instance().SetMediaTap(tap);
    }
  }
  ~LinkTap() {
    if (layer_ == kWire) {
      webrtc::control::Network::instance().SetTap(nullptr);
    } else {
      webrtc::control::Network::instance().SetMediaTap(nullptr);
    }
  }
  // Whether any packet ends in these bytes (a media packet ends with its frame).
  bool ends_with(const std::vector<std::uint8_t>& tail) {
    std::lock_guard lock(m_);
    for (const auto& p : packets_) {
      // The size is checked first, because stepping back from the end of a shorter packet would
      // leave its memory.
      if (p.size() >= tail.size() && std::equal(tail.begin(), tail.end(), p.end() - tail.size()))
        return true;
    }
    return false;
  }
  // Whether an RTCP picture loss indication (payload-specific feedback, format 1) went out.
  bool saw_key_frame_request() {
    std::lock_guard lock(m_);
    return std::any_of(packets_.begin(), packets_.end(), [](const auto& p) {
      // The top two bits hold version 2, the low five bits the format, and the second byte the
      // packet type 206. A packet starting 0x81 0xCE matches. 12 bytes are the header and the two
      // stream identifiers.
      return p.size() >= 12 && (p[0] & 0xC0) == 0x80 && (p[0] & 0x1F) == 1 && p[1] == 206;
    });
  }
  // Each packet seen so far, in order.
  void each(const std::function<void(const std::vector<std::uint8_t>&)>& look) {
    // `look` runs with the lock held, so it must not call the tap's other methods.
    std::lock_guard lock(m_);
    for (const auto& p : packets_) look(p);
  }
  // Whether any packet carried these bytes.
  bool carried(const std::uint8_t* bytes, std::size_t n) {
    std::lock_guard lock(m_);
    for (const auto& p : packets_) {
      // Searches inside single packets: bytes split over two of them are not found.
      if (std::search(p.begin(), p.end(), bytes, bytes + n) != p.end()) return true;
    }
    return false;
  }

 private:
  // Remembered so that the destructor clears the tap on the layer where it was set.
  Layer layer_;
  std::mutex m_;
  std::vector<std::vector<std::uint8_t>> packets_;
};

// The first row of the brightness plane. The pointer leads into the buffer that `keep` now owns,
// so it is good only until `keep` is reset or destroyed.
inline const std::uint8_t* first_row(const VideoFrame& frame, std::unique_ptr<I420Buffer>& keep) {
  keep = frame.video_frame_buffer()->to_i420();
  return keep->data_y();
}

// Alice offers and bob answers. A test adds its tracks or channels to the connections first and
// then calls negotiate, since an offer describes only what is there when it is created. The
// helpers turn the asynchronous calls into blocking ones that return their result.
class Call : public testing::Test {
 protected:
  Call() {
    // The connection takes ownership of the observer; alice_events and bob_events go on as plain
    // pointers for looking into it, and must not be deleted.
    auto a = factory->create_peer_connection({}, std::unique_ptr<Events>(alice_events));
    auto b = factory->create_peer_connection({}, std::unique_ptr<Events>(bob_events));
    EXPECT_TRUE(a.ok() && b.ok());
    alice = *a;
    bob = *b;
  }

  // Offer and answer as text, then every candidate both ways; both ends connected.
  void negotiate() {
    signal();
    ASSERT_TRUE(alice_events->wait_for([&] { return connected(*alice_events); }))
        << "alice never connected";
    ASSERT_TRUE(bob_events->wait_for([&] { return connected(*bob_events); }))
        << "bob never connected";
  }

  // Offer and answer as text, then every candidate both ways.
  void signal(const RtcOfferAnswerOptions& options = {}) {
    // The order matters from here on: each side sets its own description locally before the other
    // side gets it as the remote one.
    std::string offer = create(*alice, true, options);
    set(*alice, true, SdpType::Offer, offer);
    set(*bob, false, SdpType::Offer, offer);
    // Bob can answer only now that the offer is his remote description.
    std::string answer = create(*bob, false);
    set(*bob, true, SdpType::Answer, answer);
    set(*alice, false, SdpType::Answer, answer);
    // Candidates go last, because a connection takes them only once it has a remote description.
    trade(*alice_events, *bob);
    trade(*bob_events, *alice);
    // Kept for tests that look into the negotiated text.
    offer_text = offer;
    answer_text = answer;
  }

  // Only the latest state counts: a connection that was up and then dropped is not connected. It
  // reads the list without locking, so call it inside wait_for.
  static bool connected(const Events& e) { return !e.states.empty() && e.states.back() == 2; }

  std::string create(PeerConnection& pc, bool offer, const RtcOfferAnswerOptions& options = {}) {
    // The callbacks refer to this local, so the method must not return before one of them has run;
    // the get at the end sees to that.
    std::promise<std::string> text;
    auto on_success = [&](std::unique_ptr<PeerContext> context,
                          std::unique_ptr<SessionDescription> d) {
      EXPECT_EQ(static_cast<Context*>(context.get())->n, 7);
      text.set_value(d->stringify());
    };
    auto on_error = [&](std::unique_ptr<PeerContext>, const RtcError& e) {
      // A failure comes back as text as well, so a test can compare the message; as a description
      // it would not parse.
      text.set_value("error: " + e.message);
    };
    // The options apply to offers only; answers are created with the defaults.
    if (offer) {
      pc.create_offer(options, std::make_unique<Context>(7), on_success, on_error);
    } else {
      pc.create_answer({}, std::make_unique<Context>(7), on_success, on_error);
    }
    // The callback may have run already; the promise keeps its value until it is asked for. The
    // timed wait marks a late result as a test failure.
    auto f = text.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

  RtcError set(PeerConnection& pc, bool local, SdpType type, const std::string& text) {
    auto desc = create_session_description(type, text);
    EXPECT_TRUE(desc.ok()) << desc.error().to_string();
    return set(pc, local, std::move(*desc));
  }

  // Returns the library's verdict without judging it, so that tests can also set descriptions
  // meant to be refused.
  RtcError set(PeerConnection& pc, bool local, std::unique_ptr<SessionDescription> desc) {
    std::promise<RtcError> done;
    auto on_complete = [&](std::unique_ptr<PeerContext>, const RtcError& e) { done.set_value(e); };
    if (local) {
      pc.set_local_description(std::move(desc), std::make_unique<Context>(1), on_complete);
    } else {
      pc.set_remote_description(std::move(desc), std::make_unique<Context>(1), on_complete);
    }
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

  // Blocks until the connection has dealt with the candidate and returns its verdict, as set does
  // for descriptions.
  RtcError add(PeerConnection& pc, const std::shared_ptr<IceCandidate>& candidate) {
    std::promise<RtcError> done;
    pc.add_ice_candidate(
        candidate, std::make_unique<Context>(2),
        [&](std::unique_ptr<PeerContext>, const RtcError& e) { done.set_value(e); });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

  // Candidates travel as text, as the signalling server carries them.
  void trade(Events& from, PeerConnection& to) {
    ASSERT_TRUE(from.wait_for([&] { return !from.candidates.empty(); })) << "no candidate gathered";
    std::vector<std::shared_ptr<IceCandidate>> list;
    {
      // Copied, and the lock released, before the slow part: add blocks below, and a library
      // thread reporting another candidate would otherwise be stuck in on_ice_candidate.
      std::lock_guard lock(from.signal.mutex());
      list = from.candidates;
    }
    for (const auto& c : list) {
      // Rebuilt from its three text parts, so a candidate that does not survive the trip as text
      // fails here.
      auto parsed = create_ice_candidate(c->sdp_mid(), c->sdp_mline_index(), c->candidate());
      ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
      // An error type of 0 means no error.
      EXPECT_EQ(add(to, *parsed).error_type, 0u);
    }
  }

  // Returns the statistics as the JSON text the library hands over.
  std::string stats(PeerConnection& pc) {
    std::promise<std::string> json;
    pc.get_stats(std::make_unique<Context>(3),
                 [&](std::unique_ptr<PeerContext> c, const std::string& j) {
                   EXPECT_EQ(static_cast<Context*>(c.get())->n, 3);
                   json.set_value(j);
                 });
    auto f = json.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

  struct AudioLink {
    std::shared_ptr<AudioTrack> local;
    webrtc::AudioTrack* library = nullptr;  // alice's blocks are delivered here
    std::shared_ptr<AudioTrack> remote;     // holds the sink
    Sound* heard = nullptr;                 // empty when the link could not be made
  };
  // Alice's device microphone sent to bob on the connections made already; bob's track heard at
  // `rate` Hz mono in `heard`.
  AudioLink audio_link(int rate) {
    auto track = factory->create_device_audio_track(create_random_uuid());
    EXPECT_TRUE(track);
    // The ASSERT macros work only in functions that return nothing, so the link helpers check,
    // then return an empty link for the test to notice.
    if (!track) return {};
    // The transceiver must exist before negotiate, or the offer would not mention it.
    const bool added =
        alice->add_transceiver(audio_to_media(track), {RtpTransceiverDirection::SendOnly, {"s"}, {}})
            .ok();
    EXPECT_TRUE(added);
    if (!added) return {};
    negotiate();
    if (!bob_events->wait_for([&] { return !bob_events->tracks.empty(); })) return {};
    AudioLink link;
    link.local = track;
    link.library = static_cast<webrtc::AudioTrack*>(track->get().get());
    // Takes the first track bob was told of, so the call should carry no other track from alice
    // before this one.
    link.remote = media_to_audio(bob_events->tracks[0]->receiver()->track());
    if (!link.remote) return {};
    auto sound = std::make_unique<Sound>();
    // Taken before the sink swallows the object. It stays usable while the sink lives, which is
    // why the link also holds the remote track.
    link.heard = sound.get();
    link.remote->add_sink(new_native_audio_sink(std::move(sound), rate, 1));
    return link;
  }
  // 10 ms of a 300 Hz tone, 48 kHz stereo.
  static std::vector<std::int16_t> tone_block() {
    // 480 frames of two channels.
    std::vector<std::int16_t> block(960);
    for (std::size_t i = 0; i < 480; ++i) {
      // Both channels get the same value. One wave takes 48000 / 300 = 160 frames, so the peak
      // near 6000 falls on frame 40, and a block holds exactly three waves: blocks sent one after
      // another join without a jump.
      block[2 * i] = block[2 * i + 1] =
          std::int16_t(6000 * std::sin(2 * 3.14159 * 300 * double(i) / 48000));
    }
    return block;
  }

  struct VideoLink {
    std::shared_ptr<VideoTrackSource> source;
    std::shared_ptr<VideoTrack> remote;  // holds the sink
    Pictures* seen = nullptr;            // empty when the link could not be made
  };
  // A fresh pair of connections carrying a camera track from alice to bob in `codec` only, its
  // sender on `backend`; what bob's track shows lands in `seen`.
  VideoLink video_link(const char* codec, VideoEncoderBackend backend = VideoEncoderBackend::Auto) {
    // New observers for the new pair: the old ones may already hold a connected state or a track,
    // and the waits below would end at once on those.
    auto* a = new Events();
    auto* b = new Events();
    alice = *factory->create_peer_connection({}, std::unique_ptr<Events>(a));
    bob = *factory->create_peer_connection({}, std::unique_ptr<Events>(b));
    alice_events = a;
    bob_events = b;
    VideoLink link;
    link.source = new_video_track_source({0, 0}, false);
    auto track = factory->create_video_track(create_random_uuid(), link.source);
    auto t = alice->add_transceiver(video_to_media(track),
                                    {RtpTransceiverDirection::SendOnly, {"s"}, {}});
    EXPECT_TRUE(t.ok());
    if (!t.ok()) return {};
    // With a single codec left in the preferences, the two ends cannot settle on another one. This
    // and the backend are set before negotiate, so that they hold from the first picture on.
    RtpCodecCapability only;
    only.name = codec;
    only.kind = MediaType::Video;
    EXPECT_TRUE((*t)->set_codec_preferences({only}).ok());
    (*t)->sender()->set_video_encoder_backend(backend);
    negotiate();
    link.remote = remote_video(*bob_events);
    if (!link.remote) return {};
    auto pictures = std::make_unique<Pictures>();
    // Kept before the move, as in audio_link; the sink owns the object from then on.
    link.seen = pictures.get();
    link.remote->add_sink(new_native_video_sink(std::move(pictures)));
    return link;
  }

  // Waits for a first track of any kind, then returns the first video track among those there. It
  // is null when they are all audio, so callers check it.
  std::shared_ptr<VideoTrack> remote_video(Events& events) {
    EXPECT_TRUE(events.wait_for([&] { return !events.tracks.empty(); })) << "no remote track";
    // Taken only after wait_for has returned, since that locks the same mutex.
    std::lock_guard lock(events.signal.mutex());
    for (auto& t : events.tracks) {
      if (auto v = media_to_video(t->receiver()->track())) return v;
    }
    return nullptr;
  }

  // Declared before the connections, so the constructor can make them from it, and the fixture
  // lets go of it only after them.
  std::shared_ptr<PeerConnectionFactory> factory =
      create_peer_connection_factory_with_options(false, true);
  Events* alice_events = new Events();
  Events* bob_events = new Events();
  std::shared_ptr<PeerConnection> alice;
  std::shared_ptr<PeerConnection> bob;
  std::string offer_text, answer_text;
};

}  // namespace fenla_rtc::call_testing
