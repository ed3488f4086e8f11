// The room client: connects to the media server with a URL and an access token, follows the
// room's participants and tracks, and reports every happening as a RoomEvent on a channel.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/error.h"
#include "livekit/participant.h"
#include "livekit/platform_audio.h"
#include "livekit/track.h"
#include "livekit/types.h"

namespace livekit {

namespace internal {
struct RoomCore;
}

struct RoomOptions {
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  bool dynacast = false;
  // Extra attempts after a join that failed for a reason that may pass (not a 4xx answer).
  int join_retries = 3;
  // Where remote audio plays; the most recently acquired device still held when null.
  std::shared_ptr<PlatformAudio> playout_device;
};

// ---------------------------------------------------------------------------------------------
// Room events, by LiveKit's names.

struct ParticipantConnected {
  std::shared_ptr<RemoteParticipant> participant;
};
struct ParticipantDisconnected {
  std::shared_ptr<RemoteParticipant> participant;
};
struct LocalTrackPublished {
  std::shared_ptr<LocalTrackPublication> publication;
  std::shared_ptr<LocalTrack> track;
  std::shared_ptr<LocalParticipant> participant;
};
struct LocalTrackUnpublished {
  std::shared_ptr<LocalTrackPublication> publication;
  std::shared_ptr<LocalParticipant> participant;
};
struct TrackPublished {
  std::shared_ptr<RemoteTrackPublication> publication;
  std::shared_ptr<RemoteParticipant> participant;
};
struct TrackUnpublished {
  std::shared_ptr<RemoteTrackPublication> publication;
  std::shared_ptr<RemoteParticipant> participant;
};
struct TrackSubscribed {
  std::shared_ptr<RemoteTrack> track;
  std::shared_ptr<RemoteTrackPublication> publication;
  std::shared_ptr<RemoteParticipant> participant;
};
struct TrackUnsubscribed {
  std::shared_ptr<RemoteTrack> track;
  std::shared_ptr<RemoteTrackPublication> publication;
  std::shared_ptr<RemoteParticipant> participant;
};
struct TrackSubscriptionFailed {
  std::shared_ptr<RemoteParticipant> participant;
  std::string track_sid;
  std::string error;
};
// `participant` is local or remote.
struct TrackMuted {
  std::shared_ptr<Participant> participant;
  std::shared_ptr<TrackPublication> publication;
};
struct TrackUnmuted {
  std::shared_ptr<Participant> participant;
  std::shared_ptr<TrackPublication> publication;
};
struct ActiveSpeakersChanged {
  std::vector<std::shared_ptr<Participant>> speakers;  // loudest first; may hold the local one
};
struct ParticipantAttributesChanged {
  std::shared_ptr<Participant> participant;
  Attributes changed_attributes;  // keys that changed with their new values ("" when removed)
};
struct ParticipantMetadataChanged {
  std::shared_ptr<Participant> participant;
  std::string old_metadata;
  std::string metadata;
};
struct ParticipantNameChanged {
  std::shared_ptr<Participant> participant;
  std::string old_name;
  std::string name;
};
struct DataReceived {
  std::vector<uint8_t> payload;
  std::optional<std::string> topic;
  DataPacketKind kind = DataPacketKind::Reliable;
  std::shared_ptr<RemoteParticipant> participant;  // null when the server side sent it
};
struct ConnectionStateChanged {
  ConnectionState state;
};
struct Reconnecting {};
struct Reconnected {};
struct Disconnected {
  DisconnectReason reason;
};
struct RoomMetadataChanged {
  std::string old_metadata;
  std::string metadata;
};
struct RoomUpdated {
  RoomInfo room;
};

using RoomEvent =
    std::variant<ParticipantConnected, ParticipantDisconnected, LocalTrackPublished,
                 LocalTrackUnpublished, TrackPublished, TrackUnpublished, TrackSubscribed,
                 TrackUnsubscribed, TrackSubscriptionFailed, TrackMuted, TrackUnmuted,
                 ActiveSpeakersChanged, ParticipantAttributesChanged, ParticipantMetadataChanged,
                 ParticipantNameChanged, DataReceived, ConnectionStateChanged, Reconnecting,
                 Reconnected, Disconnected, RoomMetadataChanged, RoomUpdated>;

// "participant_connected", "track_subscribed", ...: for logs and test messages.
std::string_view event_name(const RoomEvent& event);

// ---------------------------------------------------------------------------------------------

class Room {
 public:
  using Connection =
      std::pair<std::shared_ptr<Room>, base::async::mpsc::Receiver<RoomEvent>>;

  // Joins the room the token names on the server at `url` ("ws://host:port", optionally with the
  // room's name as path, which must then match the token's room). Fails with SignalError when the
  // server cannot be reached, refuses the token (HTTP status in the error) or does not answer
  // within 10 seconds.
  static base::async::Task<base::Result<Connection>> connect(std::string url, std::string token,
                                                             RoomOptions options);

  explicit Room(std::shared_ptr<internal::RoomCore> core);
  // Leaves the room if it is still connected (without waiting).
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  std::string name() const;
  // Absent until the server sent them.
  std::optional<std::string> sid() const;
  std::optional<std::string> server_id() const;
  std::optional<std::string> server_version() const;
  std::string metadata() const;
  ConnectionState connection_state() const;

  std::shared_ptr<LocalParticipant> local_participant() const;
  // Keyed by identity.
  std::map<std::string, std::shared_ptr<RemoteParticipant>> remote_participants() const;
  std::shared_ptr<RemoteParticipant> remote_participant(const std::string& identity) const;

  // Whether the media session has a subscribing peer connection; without one, everything travels
  // on the publishing connection and its statistics.
  bool has_subscriber() const;
  // Statistics of the publishing and subscribing transports (none for a subscriber that is not
  // there).
  base::async::Task<base::Result<SessionStats>> get_stats() const;

  // Leaves the room: tells the server, closes the connection, ends the event stream after a
  // Disconnected event (reason ClientInitiated). Safe to call twice.
  base::async::Task<base::Result<void>> close();

  const std::shared_ptr<internal::RoomCore>& core() const { return core_; }

 private:
  std::shared_ptr<internal::RoomCore> core_;
};

}  // namespace livekit
