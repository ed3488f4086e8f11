// The media side of one room connection: a publisher peer connection (we offer) and a subscriber
// one (the server offers), both made by the media bridge's factory, with their negotiation on the
// signal socket. Published tracks are senders of the publisher connection; subscribed tracks are
// receivers of the subscriber connection feeding the tracks' media cores; data messages go out on
// the publisher's "_reliable" channel and come in on the subscriber's.
//
// Threads: any. The bridge's callbacks arrive on its signalling thread; each step of a
// negotiation and everything handed to the room goes through the room client's I/O thread.
// The bridge's headers stay in the source file.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "livekit/types.h"

namespace fenla_rtc {
class PeerConnection;
class PeerConnectionFactory;
class VideoTrackSource;
}  // namespace fenla_rtc

namespace livekit::internal {

struct MediaCore;
struct DeviceCore;

// The planar copy of a bridge buffer; null when it holds no pixels.
std::shared_ptr<I420Buffer> planar_of(const fenla_rtc::VideoFrameBuffer& buffer);

// Where a published track's captured media goes.
class RtcSend {
 public:
  virtual ~RtcSend() = default;
  virtual void push_audio(const AudioFrame& block) = 0;
  virtual void push_video(const VideoFrame& frame) = 0;
  // The id the publication names ("cid"): the track id its section of the offer carries.
  virtual const std::string& cid() const = 0;
  // The track's media switch, for a sender whose media the library captures itself (the
  // microphone's device track): it sends silence while the switch is off.
  virtual void follow(const std::shared_ptr<MediaCore>& media) {}
  // Where a receiver's wish for the picture again goes (a video track's source), on the media
  // library's network thread.
  virtual void on_refresh_request(std::function<void()> handler) {}
};

struct RtcHooks {
  // Sends a signal message (offer, answer, trickle). `on_wire`, where given, runs on the I/O
  // thread just before: it learns whether a signal socket is open, and says whether to send.
  std::function<void(const base::json::Value&, std::function<bool(bool open)> on_wire)> signal;
  // A data message from the server (the JSON text), on the I/O thread.
  std::function<void(std::string&&)> data;
  // A connection failed for good (ICE or DTLS), on the I/O thread.
  std::function<void()> failed;
  // A connection lost its path and may find it again (ICE disconnected), on the I/O thread.
  std::function<void()> interrupted;
  // The call's device when it is the machine's: the session holds the platform device through
  // its factory's audio device controller while it is open, publishes audio as the library's
  // device track, and the library plays the remote voices.
  std::shared_ptr<DeviceCore> device;
};

class RtcSession {
 public:
  struct Impl;

  // Makes both connections and the data channel, and sends the publisher's first offer.
  static base::Result<std::shared_ptr<RtcSession>> start(RtcHooks hooks);
  ~RtcSession();
  RtcSession(const RtcSession&) = delete;
  RtcSession& operator=(const RtcSession&) = delete;

  // Signal messages for the connections.
  void on_answer(const std::string& sdp);
  void on_offer(const std::string& sdp);
  void on_trickle(bool subscriber, const std::string& candidate);
  // The server refused our offer: the negotiation in flight ends.
  void on_offer_refused();
  // I/O thread: the signal socket closed; an offer out on it unanswered is never answered, and
  // an answer to an offer that came on it is not sent on the next.
  void signal_lost();

  // A sender for a local track whose section names `cid`, negotiated at once.
  base::Result<std::shared_ptr<RtcSend>> add_track(const std::string& cid, TrackKind kind,
                                                   const std::string& name,
                                                   const TrackPublishOptions& options,
                                                   VideoResolution resolution, bool screencast);
  void remove_track(const std::shared_ptr<RtcSend>& send);
  // Runs `done` once on the I/O thread when no publisher negotiation is in flight and the
  // publisher connection is up: what was added by then is being sent.
  void when_sending(std::function<void()> done);

  // A subscribed track's media: frames of the receiver whose track id is `track_sid` go to
  // `media` (now, or once the server's offer brings the receiver). `ready` runs once on the I/O
  // thread when the receiver is there and the subscriber connection is up.
  void bind_remote(const std::string& track_sid, std::shared_ptr<MediaCore> media,
                   std::function<void()> ready);
  void unbind_remote(const std::string& track_sid);

  // On the reliable channel; false when it is closed (queued while it opens).
  bool send_data(std::string message);
  // Before leaving, while the reliable channel has not opened: the messages waiting for it,
  // taken out to go on the signal socket instead; nothing more is accepted after.
  std::deque<std::string> take_unsent();
  // Before leaving: closes the reliable channel once what was sent on it is handed on, and runs
  // `done` once on the I/O thread when the server has taken all of it (the channel closed both
  // ways), at once when nothing was ever sent. Not at all when the session closes first.
  void drain_data(std::function<void()> done);

  // The statistics of both connections; `done` runs once, on any thread.
  void stats(std::function<void(base::Result<SessionStats>)> done) const;

  // Restarts ICE on the publisher connection (the server restarts the subscriber's); false when
  // one runs already (it lasts until both connections are connected again after it), and what
  // was asked joins that one. `again` starts one whatever runs: the signal socket was lost, and
  // the negotiation in flight with it.
  bool restart_ice(bool again = false);
  struct IceRestarts {
    uint64_t asked = 0;
    uint64_t run = 0;
    bool running = false;
  };
  IceRestarts ice_restarts() const;

  // Closes both connections; nothing is delivered afterwards.
  void close();

  // The bridge's objects under this session, for what rides on its senders and receivers
  // (frame cryptors, packet trailers) and for looking at the call; null once closed.
  struct Bridge {
    std::shared_ptr<fenla_rtc::PeerConnectionFactory> factory;
    std::shared_ptr<fenla_rtc::PeerConnection> publisher;
    std::shared_ptr<fenla_rtc::PeerConnection> subscriber;
  };
  Bridge bridge() const;
  // The source a published video track's sender encodes from (by the track id its section
  // names); null when there is none.
  std::shared_ptr<fenla_rtc::VideoTrackSource> video_source(const std::string& cid) const;

 private:
  explicit RtcSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace livekit::internal
