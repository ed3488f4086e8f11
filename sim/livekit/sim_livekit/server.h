// A small media server of our own: rooms, participants with attributes, published tracks,
// subscriptions, data packets and media forwarding on loopback, every connection checked against
// an HS256 access token. Tests start it in-process on an ephemeral port and script it through the
// control API below; the program fenla-sim-media-server runs it on its own.
//
// Media goes over each client's two peer connections: on the signal socket
// {"type":"offer","sdp"} gets {"type":"answer","sdp"} (the publisher connection), the server sends
// {"type":"offer","sdp"} whenever what the client receives changes and takes its
// {"type":"answer","sdp"} (the subscriber connection), and
// {"type":"trickle","target":"publisher"|"subscriber","candidate"} carries candidates. A
// publication's "cid" names the msid track id of the section that carries it. Data packets go
// both ways as the same JSON on the "_reliable" data channel of either connection. Bad input is
// answered with {"type":"error","what","message"}, and so is a binary message on the socket; a
// client that keeps on is put out.
//
// The server keeps all its state on one I/O thread of its own. Control calls may come from any
// thread except that one; they return once the server has acted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "livekit/types.h"

namespace sim::livekit {

// Server steps a test can script.
enum class Op {
  Join,               // the answer to a new connection
  Resume,             // the answer to a reconnecting client
  UpdateParticipant,  // set attributes, metadata or name
  Publish,            // the answer to a track publication
  Offer,              // the answer to a publisher connection's offer
};

enum class Answer {
  Normal,
  Hold,    // keep the answer until release(op)
  Refuse,  // answer with an error (HTTP `status` for Join/Resume, `message` otherwise)
  Drop,    // never answer (Join/Resume: close the connection without a word)
};

struct Rule {
  Answer answer = Answer::Normal;
  int status = 500;
  std::string message = "refused by the test";
  int times = -1;  // how many answers the rule applies to; -1 for all
};

// Something the server did or saw, for tests to wait on.
struct Notice {
  enum class Kind {
    Joined,
    Left,          // left for good (leave, removal, duplicate identity, expired resume)
    ConnectionLost,
    Resumed,
    Held,          // an answer of `op` is being held
    Answered,      // a request of `op` was answered (refused ones included)
    Published,
    Unpublished,
    Muted,         // `muted` tells which way
    Subscription,  // `identity` (the subscriber) asked for `track_sid`: `subscribed`
    TrackSetting,  // `identity` set `enabled` and `quality` for `track_sid`
    Data,          // a data packet from `identity` on `topic`
    IceRestart,    // `identity` asked for its connections to check again
    ChannelOpen,   // the data channel of `identity`'s subscriber connection opened
  };
  Kind kind;
  std::string room;
  std::string identity;
  std::string track_sid;
  Op op = Op::Join;
  bool subscribed = false;
  bool enabled = true;
  int quality = 2;
  bool muted = false;
  std::string topic;
};

struct TrackSnapshot {
  std::string sid;
  std::string cid;  // the client's own id of the track, its label in the media library
  std::string name;
  ::livekit::TrackKind kind = ::livekit::TrackKind::Audio;
  ::livekit::TrackSource source = ::livekit::TrackSource::Unknown;
  bool muted = false;
  bool simulcast = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string codec;
  uint64_t max_bitrate = 0;
  double max_framerate = 0;
  uint64_t audio_max_bitrate = 0;
  bool dtx = false;
  bool red = false;
  std::string stream;
  std::string degradation;  // empty when not set
  int encoder_backend = 0;
  bool preconnect_buffer = false;
};

struct SubscriptionSnapshot {
  bool subscribed = false;
  bool enabled = true;
  ::livekit::VideoQuality quality = ::livekit::VideoQuality::High;
};

struct ParticipantSnapshot {
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  ::livekit::Attributes attributes;
  bool connected = false;  // a connection is attached (false while it may resume)
  std::vector<TrackSnapshot> tracks;
  std::map<std::string, SubscriptionSnapshot> subscriptions;  // by track sid
};

struct RoomSnapshot {
  std::string name;
  std::string sid;
  std::string metadata;
  std::vector<ParticipantSnapshot> participants;
};

class MediaServer {
 public:
  struct Options {
    std::string secret;
    uint16_t port = 0;  // 0 picks an ephemeral port
    std::string version = "1.8.4-fenla-sim";
    std::string node_id = "ND_fenla_sim";
    // The join answer leaves the room sid out and a room update brings it right after.
    bool late_room_sid = false;
    // Each client's media session runs on one peer connection: nothing subscribes on a second
    // one, and the one connection carries what is sent and what is received.
    bool single_peer_connection = false;
    // How long a participant whose connection dropped waits for it to resume.
    std::chrono::milliseconds resume_grace{15000};
    // How long a room's session outlives its last participant (on base's clock); a join within
    // it keeps the session, a later one starts a new session with a new sid.
    std::chrono::milliseconds empty_timeout{20000};
  };

  // Listens on 127.0.0.1.
  static base::Result<std::unique_ptr<MediaServer>> start(Options options);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:PORT"
  std::string url() const;
  // "http://127.0.0.1:PORT", for the server-side API: POST "/twirp/livekit.RoomService/{method}"
  // with JSON and a room-admin token: SendData {"room","data","kind","topic",
  // "destination_identities"}; ListRooms {"names"?} (a token for every room) gives the rooms with a
  // call, with "num_participants" and "creation_time" (when the current call began);
  // ListParticipants {"room"}; RemoveParticipant {"room","identity"}; DeleteRoom {"room"}.
  std::string http_url() const;

  // ---- Control

  void set_rule(Op op, Rule rule);
  void clear_rules();
  // Sends the answers held for `op`, in arrival order.
  void release(Op op);
  // A stream of every notice from now on (each call makes a new, independent stream).
  base::async::mpsc::Receiver<Notice> watch();

  std::optional<RoomSnapshot> room(const std::string& name) const;
  // Sends a leave with `reason` and closes the participant's connection.
  void disconnect(const std::string& room, const std::string& identity,
                  ::livekit::DisconnectReason reason);
  // Drops the participant's connection without a leave, so that its client resumes.
  void force_reconnect(const std::string& room, const std::string& identity);
  void set_active_speakers(const std::string& room, const std::vector<std::string>& identities);
  void set_room_metadata(const std::string& room, const std::string& metadata);
  // A data packet from the server side: receivers see no sending participant.
  base::Result<void> send_data(const std::string& room, std::vector<uint8_t> payload,
                               std::optional<std::string> topic,
                               std::vector<std::string> destination_identities,
                               bool reliable = true);
  // Makes the participant's get_stats() answer from `script`; returns once its client applied it.
  base::Result<void> script_stats(const std::string& room, const std::string& identity,
                                  const ::livekit::StatsScript& script);
  base::Result<void> clear_stats_script(const std::string& room, const std::string& identity);
  // Sends a raw signalling message (JSON text) to the participant.
  void inject(const std::string& room, const std::string& identity, const std::string& message);
  // RTP packets forwarded to subscribers so far.
  uint64_t forwarded_media() const;

  struct Impl;

 private:
  explicit MediaServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace sim::livekit
