// The state of one room connection, shared by the room, its participants, publications and
// tracks. Messages from the server are handled on the client's I/O thread; public calls from any
// thread read and change the state under `m`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/thread_checker.h"
#include "livekit/internal/media.h"
#include "livekit/internal/rtc_session.h"
#include "livekit/internal/signal.h"
#include "livekit/room.h"

namespace livekit::internal {

// How long the client waits for the server's answer to a request, and for the join.
inline constexpr std::chrono::seconds kRequestTimeout{5};
inline constexpr std::chrono::seconds kJoinTimeout{10};
inline constexpr int kResumeAttempts = 3;
// Data from a participant the socket has not announced yet (its data channel may overtake the
// socket's news of it) waits this long, this many messages per sender, for so many senders.
inline constexpr std::chrono::seconds kEarlyDataHold{5};
inline constexpr std::size_t kEarlyDataPerSender = 8;
inline constexpr std::size_t kEarlyDataSenders = 16;

struct RoomCore : std::enable_shared_from_this<RoomCore> {
  using Json = base::json::Value;

  RoomCore(Endpoint endpoint, std::string token, RoomOptions options);

  // ---- Sending (any thread)
  bool send_text(const Json& message);

  // A request answered by a "response" message with the same id. `on_ok` runs on the I/O thread,
  // with `m` held, before the caller resumes, so the state it changes is in place by then.
  using OnOk = std::function<void(const Json& answer)>;
  static base::async::Task<base::Result<Json>> request(std::shared_ptr<RoomCore> self, Json message,
                                                       OnOk on_ok);

  // ---- Server messages (I/O thread)
  // Applies the join answer; false when it cannot be read.
  bool apply_join(const Json& join);
  void handle_text(std::string&& text);
  void on_signal_closed(const Signal* which, bool clean);

  // ---- Lifecycle (I/O thread)
  // Starts the peer connections of the media session; false when they cannot be made.
  bool start_media();
  void disconnect(DisconnectReason reason);
  void close_from_io(base::async::oneshot::Sender<base::async::Unit> done);
  // Tells the server we leave and disconnects (with `m` held).
  void leave();
  // Opens a new signal connection while reconnecting; `then` runs on the I/O thread with `m`
  // held, unless the room stopped reconnecting meanwhile.
  using ReopenDone = std::function<void(RoomCore&, base::Result<std::shared_ptr<Signal>>)>;
  void reopen(bool resume, ReopenDone then);
  void start_resume(int attempt);
  // The full path, when resuming cannot help (the server lost the session, or a media
  // connection failed): joins again with new peer connections, publishes the local tracks again
  // under their sids and restores subscriptions and quality choices. Attempts: 1 + join_retries.
  void reconnect_fully();
  void start_rejoin(int attempt);
  // The join answer of a rejoin on `sig`; false when it cannot be read.
  bool apply_rejoin(const Json& join, const std::shared_ptr<Signal>& sig);
  void on_rejoin_text(const std::shared_ptr<Signal>& sig, int attempt, std::string&& text);
  void rejoin_failed(int attempt, const base::Error& error);
  // A media connection lost its path for a moment: both check again with new credentials.
  void restart_ice();
  // With `m` held: a republished track got its sender; the last one tells Reconnected once sent.
  void republished();
  void tell_reconnected(uint64_t rejoin);
  // What the app asked of a remote track, kept by track sid so that a reconnect can tell it again.
  void remember_subscription(const std::string& track_sid, bool subscribed);
  void remember_setting(const std::string& track_sid, bool enabled, VideoQuality quality);

  // ---- Local changes (any thread)
  void local_mute_changed(const std::shared_ptr<LocalTrack>& track, bool muted);
  void emit(RoomEvent event);  // with `m` held

  // Connection parameters, fixed.
  const Endpoint endpoint;
  const std::string token;
  const RoomOptions options;
  const std::shared_ptr<ByteCounters> counters = std::make_shared<ByteCounters>();
  const std::string certificate_id;

  mutable std::mutex m;
  RoomInfo info;
  bool sid_known = false;
  std::optional<std::string> server_id;
  std::optional<std::string> server_version;
  ConnectionState state = ConnectionState::Connected;
  // Whether the media session has a subscribing peer connection besides the publishing one.
  bool has_subscriber = true;
  std::shared_ptr<LocalParticipant> local;
  std::map<std::string, std::shared_ptr<RemoteParticipant>> remotes;
  std::optional<base::async::mpsc::Sender<RoomEvent>> events;
  std::shared_ptr<Signal> signal;
  bool signal_closed = false;
  std::shared_ptr<DeviceCore> playout;
  // The call's device when it is the machine's: held by each media session through its factory,
  // which records the microphone and plays the remote voices itself (then `playout` is null).
  std::shared_ptr<DeviceCore> platform_device;
  std::map<std::string, std::shared_ptr<MediaCore>> subscribed_media;  // by track sid
  // The publisher and subscriber connections.
  std::shared_ptr<RtcSession> rtc;

  struct Pending {
    OnOk on_ok;
    base::async::oneshot::Sender<base::Result<Json>> reply;
  };
  uint64_t next_request = 1;
  std::map<uint64_t, Pending> pending;

  // Data from senders not known yet, by identity, in arrival order.
  struct EarlyData {
    base::async::Instant arrived;
    DataReceived event;
  };
  std::map<std::string, std::vector<EarlyData>> early_data;
  // Data messages dropped: from a sender never announced in time, or past the bounds above.
  uint64_t dropped_data = 0;

  std::optional<StatsScript> stats_script;
  std::vector<base::async::oneshot::Sender<base::async::Unit>> stats_waiters;

  // How each local track was published (by its sid), to publish it again after a rejoin.
  struct Published {
    Json message;
    TrackPublishOptions options;
  };
  std::map<std::string, Published> published;
  struct Wish {
    std::optional<bool> subscribed;
    std::optional<std::pair<bool, VideoQuality>> setting;  // enabled, quality
  };
  std::map<std::string, Wish> wishes;  // by remote track sid
  // The signal of a rejoin until its join answer came.
  const Signal* rejoining = nullptr;
  // Rejoins so far, the last one reported as Reconnected, and the tracks of the last one still
  // waiting for their publish answers: Reconnected is told once they are sent again.
  uint64_t rejoins = 0;
  uint64_t told_rejoin = 0;
  std::size_t republishing = 0;

  bool closing = false;
  std::vector<base::async::oneshot::Sender<base::async::Unit>> close_waiters;
  std::shared_ptr<Opening> reopening;

  // The client's I/O thread, where the server's messages and the connection's lifecycle run.
  [[no_unique_address]] base::ThreadChecker io_thread;

 private:
  void apply_participant(const Json& info, bool announce);
  void remove_remote(const std::string& identity);
  void unsubscribe(const std::shared_ptr<RemoteParticipant>& p,
                   const std::shared_ptr<RemoteTrackPublication>& pub, bool announce);
  void apply_local(const Json& info);
  void apply_room(const Json& room, bool announce);
  void handle_response(const Json& msg);
  void handle_subscription(const Json& msg);
  void handle_data(const Json& msg);
  // Keeps data from a sender not known yet; false when it is dropped instead.
  bool hold_early_data(const std::string& from, DataReceived event);
  // Hands the held data of a sender just announced to the events, dropping what is too old.
  void release_early_data(const std::shared_ptr<RemoteParticipant>& participant);
  void handle_data_text(std::string&& text);
  void handle_speakers(const Json& msg);
  // The other participants as a resume or rejoin found them: new ones announced, those missing
  // gone.
  void apply_others(const Json& others);
  void handle_reconnect(const Json& msg);
  // Signal messages that tell the server the app's wishes for `pub` again (none by default).
  std::vector<Json> wish_messages(const std::shared_ptr<RemoteTrackPublication>& pub,
                                  const std::string& identity);
  // Publishes the local track `sid` again on the current connection.
  void republish(const std::string& sid, const Published& how);
  void handle_stats_script(const Json& msg);
  void fail_pending(const RoomError& error);
  void release_stats_waiters();
};

// The handlers of a signal connection that belongs to the room: everything goes to `weak`.
PeerHandlers steady_handlers(std::weak_ptr<RoomCore> weak, const Signal* raw);

// Track info from its JSON form.
TrackInfo track_info_from(const base::json::Value& t);

}  // namespace livekit::internal
