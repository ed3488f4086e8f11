/*
 * Joins a room over a signalling socket, keeps its participants, tracks and media session in step
 * with the server's JSON messages, and turns changes into a stream of events. Room::connect checks
 * its input and runs join attempts; a successful one leaves a RoomCore that takes later messages
 * on the I/O thread, while Room reads the same state for callers. The core's lock m guards that
 * state, and the helpers handle_text dispatches to expect it held. A lost socket is first resumed;
 * if that fails, or a media connection fails for good, reconnect_fully and start_rejoin build a
 * new session. Closing runs from close_from_io through leave to disconnect, which ends the event
 * stream.
 */
#include "livekit/room.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "fenla_rtc/webrtc.h"
#include "livekit/internal/fields.h"
#include "livekit/internal/log.h"
#include "livekit/internal/room_core.h"

namespace livekit {

namespace json = base::json;
namespace async = base::async;
using internal::RoomCore;
using Json = json::Value;

namespace {

using wire::flag;
using wire::member;
using wire::num;
using wire::str;

// The change map from `old` to `fresh`: new or changed keys with their values, removed keys
// with the empty text.
Attributes attribute_changes(const Attributes& old, const Attributes& fresh) {
  // Going from {a: 1, b: 2} to {a: 1, c: 3} gives {b: "", c: 3}: a is equal and left out, c is
  // new, b was removed. A key newly set to the empty text looks the same here as a removed one.
  Attributes changed;
  for (const auto& [k, v] : fresh) {
    auto it = old.find(k);
    if (it == old.end() || it->second != v) changed[k] = v;
  }
  for (const auto& [k, v] : old) {
    if (!fresh.contains(k)) changed[k] = "";
  }
  return changed;
}

// Reads leniently: without an "attributes" object the result is empty, and an entry whose value is
// not a string is skipped rather than converted. Callers replace the whole map with the result, so
// a key missing from the message counts as removed, not as unchanged.
Attributes attrs_of(const Json& j) {
  Attributes out;
  const Json& a = member(j, "attributes");
  if (!a.is_object()) return out;
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// The path and query for opening the socket. A resume with automatic subscription and the other
// two options off gives
// "/rtc?access_token=T&auto_subscribe=1&adaptive_stream=0&dynacast=0&reconnect=1&sid=S", with the
// room name before "&reconnect" if the endpoint has one. Room name and sid are percent-encoded;
// the token goes in as it is, after Room::connect has checked its characters.
std::string rtc_target(const RoomCore& core, bool resume, const std::string& sid) {
  std::string t = "/rtc?access_token=" + core.token +
                  "&auto_subscribe=" + (core.options.auto_subscribe ? "1" : "0") +
                  "&adaptive_stream=" + (core.options.adaptive_stream ? "1" : "0") +
                  "&dynacast=" + (core.options.dynacast ? "1" : "0");
  if (!core.endpoint.room.empty()) t += "&room=" + base::percent_encode(core.endpoint.room);
  if (resume) t += "&reconnect=1&sid=" + base::percent_encode(sid);
  return t;
}

// Decides whether another join attempt makes sense. An error that is no SignalError ends the
// attempts, as do a bad URL, a bad token and missing transport, which would fail the same way
// again. Of the Client errors only 408 (request timeout) and 429 (too many requests) may pass with
// time; a 401, for example, is final. Kinds not listed, such as Timeout or Closed, are tried
// again.
bool retryable(const base::Error& e) {
  const auto* s = e.as<SignalError>();
  if (!s) return false;
  switch (s->kind) {
    case SignalError::Kind::InvalidUrl:
    case SignalError::Kind::InvalidToken:
    case SignalError::Kind::NoTransport:
      return false;
    case SignalError::Kind::Client:
      return s->status == 408 || s->status == 429;
    default:
      return true;
  }
}

// Joins several lambdas into one callable for std::visit: the using-declaration brings their call
// operators into one overload set, from which the argument type picks.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 14 (the fuzzing build) does not deduce aggregate templates by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// There is no catch-all lambda, so a new alternative in RoomEvent fails to compile until it gets a
// name here. The lambdas must share one return type for std::visit, and the returned view points
// at a string literal, so it outlives the event.
std::string_view event_name(const RoomEvent& event) {
  return std::visit(
      Overload{
          [](const ParticipantConnected&) { return "participant_connected"; },
          [](const ParticipantDisconnected&) { return "participant_disconnected"; },
          [](const LocalTrackPublished&) { return "local_track_published"; },
          [](const LocalTrackUnpublished&) { return "local_track_unpublished"; },
          [](const TrackPublished&) { return "track_published"; },
          [](const TrackUnpublished&) { return "track_unpublished"; },
          [](const TrackSubscribed&) { return "track_subscribed"; },
          [](const TrackUnsubscribed&) { return "track_unsubscribed"; },
          [](const TrackSubscriptionFailed&) { return "track_subscription_failed"; },
          [](const TrackMuted&) { return "track_muted"; },
          [](const TrackUnmuted&) { return "track_unmuted"; },
          [](const ActiveSpeakersChanged&) { return "active_speakers_changed"; },
          [](const ParticipantAttributesChanged&) { return "participant_attributes_changed"; },
          [](const ParticipantMetadataChanged&) { return "participant_metadata_changed"; },
          [](const ParticipantNameChanged&) { return "participant_name_changed"; },
          [](const DataReceived&) { return "data_received"; },
          [](const ConnectionStateChanged&) { return "connection_state_changed"; },
          [](const Reconnecting&) { return "reconnecting"; },
          [](const Reconnected&) { return "reconnected"; },
          [](const Disconnected&) { return "disconnected"; },
          [](const RoomMetadataChanged&) { return "room_metadata_changed"; },
          [](const RoomUpdated&) { return "room_updated"; },
      },
      event);
}

namespace internal {

// Converts one track object from the wire without rejecting it; callers check for an empty sid
// themselves and leave such a track out.
TrackInfo track_info_from(const Json& t) {
  TrackInfo info;
  info.sid = str(t, "sid");
  info.name = str(t, "name");
  // A kind other than "video", a missing one included, becomes audio.
  info.kind = str(t, "kind") == "video" ? TrackKind::Video : TrackKind::Audio;
  // The clamp keeps the cast inside the range 0 to 4: a source of 9 becomes 4 and a source of -1
  // becomes 0.
  info.source = static_cast<TrackSource>(std::clamp<int64_t>(num(t, "source"), 0, 4));
  info.muted = flag(t, "muted");
  info.simulcast = flag(t, "simulcast");
  info.width = static_cast<uint32_t>(num(t, "width"));
  info.height = static_cast<uint32_t>(num(t, "height"));
  info.mime_type = str(t, "mime_type");
  return info;
}

// The handlers a socket has once its session is established. They hold the core weakly, so an open
// socket does not keep a room alive. The raw pointer is passed on for on_signal_closed to compare
// with the current socket, which tells a late close of a replaced socket from a close of the one
// in use.
PeerHandlers steady_handlers(std::weak_ptr<RoomCore> weak, const Signal* raw) {
  return PeerHandlers{
      [weak](std::string&& t) {
        if (auto s = weak.lock()) s->handle_text(std::move(t));
      },
      nullptr,
      [weak, raw](bool clean) {
        if (auto s = weak.lock()) s->on_signal_closed(raw, clean);
      },
  };
}

RoomCore::RoomCore(Endpoint ep, std::string tok, RoomOptions opts)
    : endpoint(std::move(ep)),
      token(std::move(tok)),
      options(std::move(opts)),
      certificate_id(base::random_id("CF")) {
  // A null playout afterwards means that handle_subscription attaches no playout to remote audio.
  // That is the outcome for a device marked on_platform; if it is the call's own, start_media
  // hands it to the media session instead.
  playout = options.playout_device ? options.playout_device->core() : default_playout_device();
  if (playout) {
    std::lock_guard lock(playout->m);
    if (playout->on_platform) {
      // Only the call's own device is held; a device of another call's is left alone.
      if (options.playout_device) platform_device = playout;
      playout.reset();
    }
  }
}

// Hands a message to the current socket, and refuses while the room is joining again or closed.
// The pointer is copied under the lock and used after it, so the send runs without blocking the
// room's state and the socket lives through it. True means the socket was given the text, not that
// the server received it.
bool RoomCore::send_text(const Json& message) {
  std::shared_ptr<Signal> s;
  {
    std::lock_guard lock(m);
    if (state != ConnectionState::Connected) return false;
    s = signal;
  }
  if (!s) return false;
  s->send_text(json::to_compact(message));
  return true;
}

// Creates the media session and wires its callbacks to this core. They hold the core weakly,
// because the core owns the session and a strong reference would keep both alive. The first join
// calls this without the room's lock, a rejoin with it held, so nothing here may take the lock
// directly.
bool RoomCore::start_media() {
  BASE_DCHECK_RUN_ON(io_thread);
  std::weak_ptr<RoomCore> weak = weak_from_this();
  RtcHooks hooks;
  // Through the I/O thread, in order: the bridge's threads never wait on the room's lock.
  hooks.signal = [weak](const Json& message, std::function<bool(bool)> on_wire) {
    // The message is turned into text before posting, so the task does not refer to the caller's
    // Json after the hook has returned.
    post([weak, on_wire = std::move(on_wire), text = json::to_compact(message)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<Signal> sig;
      {
        std::lock_guard lock(self->m);
        if (self->state == ConnectionState::Disconnected) return;
        // A socket resuming the session is heard only once the server answered the resume.
        if (!self->signal_closed && self->state != ConnectionState::Reconnecting)
          sig = self->signal;
      }
      // The session learns whether a socket will carry the message, and may answer false to stop
      // it from being sent here. After a disconnect the task has returned earlier, without asking.
      if (on_wire && !on_wire(sig != nullptr)) return;
      if (sig) sig->send_text(std::move(text));
    });
  };
  // handle_data_text takes the lock itself and checks that it runs on the I/O thread, so this hook
  // has to be called there.
  hooks.data = [weak](std::string&& text) {
    if (auto self = weak.lock()) self->handle_data_text(std::move(text));
  };
  // A connection that failed for good cannot be mended in place: the room joins again with new
  // connections.
  hooks.failed = [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->m);
    // Two connections may fail close together. The first failure moves the state to Reconnecting,
    // so the second finds it changed and does not start another rejoin.
    if (self->state != ConnectionState::Connected || self->closing) return;
    log().warn("a media connection of room {} failed; joining again", self->info.name);
    self->state = ConnectionState::Reconnecting;
    self->emit(ConnectionStateChanged{ConnectionState::Reconnecting});
    self->emit(Reconnecting{});
    // A resume would keep the failed media connections, so this path goes straight to a new join.
    // The teardown must come first: it drops the old session and socket before start_rejoin opens
    // the next one.
    self->reconnect_fully();
    self->start_rejoin(0);
  };
  hooks.interrupted = [weak] {
    if (auto self = weak.lock()) self->restart_ice();
  };
  hooks.device = platform_device;
  auto session = RtcSession::start(std::move(hooks));
  if (!session.ok()) {
    log().error("no media session: {}", session.error().to_string());
    return false;
  }
  rtc = std::move(*session);
  return true;
}

// Does nothing before the stream exists and after disconnect has ended it, so callers need no
// check of their own. Changes applied by the first join come before the stream is created and are
// read from the room instead.
void RoomCore::emit(RoomEvent event) {
  if (events) events->send(std::move(event));
}

// Sends a request and waits for the response with the same request_id. The shared pointer is held
// by the coroutine, which keeps the core alive while it is suspended. Whichever comes first ends
// the wait: handle_response, fail_pending or the time limit.
async::Task<base::Result<Json>> RoomCore::request(std::shared_ptr<RoomCore> self, Json message,
                                                  OnOk on_ok) {
  if (!self) co_return RoomError{RoomError::Kind::Closed, ""};
  // The limit runs from the call, so a test that sees the request arrive and then moves the
  // clock on cannot outrun it.
  auto deadline = async::clock::now() + kRequestTimeout;
  auto [tx, rx] = async::oneshot::channel<base::Result<Json>>();
  uint64_t id;
  std::shared_ptr<Signal> sig;
  {
    std::lock_guard lock(self->m);
    if (self->state != ConnectionState::Connected || !self->signal) {
      co_return RoomError{RoomError::Kind::Closed, ""};
    }
    // The entry is registered before the message goes out, so even an immediate answer finds it.
    // Number and entry are made under one lock, which keeps concurrent requests from sharing an
    // id.
    id = self->next_request++;
    self->pending.emplace(id, Pending{std::move(on_ok), std::move(tx)});
    sig = self->signal;
  }
  message["request_id"] = id;
  sig->send_text(json::to_compact(message));
  async::Timeout wait(std::move(rx), deadline);
  auto answer = co_await std::move(wait);
  // Removing the entry makes handle_response ignore a late answer, so on_ok does not change the
  // room after the caller was told of a timeout.
  if (!answer) {
    std::lock_guard lock(self->m);
    self->pending.erase(id);
    co_return RoomError{RoomError::Kind::RequestTimeout, ""};
  }
  // The outer check is for a sender that vanished without replying; a refusal by the server
  // arrives as an error inside the result that is returned below.
  if (!*answer) co_return RoomError{RoomError::Kind::Closed, "no answer"};
  co_return std::move(**answer);
}

// Fills a fresh core from the first join answer and takes the lock itself, unlike apply_rejoin.
// False means the answer has no participant object and nothing was changed. No events are raised
// for those already present: they are found through the room's participants.
bool RoomCore::apply_join(const Json& join) {
  BASE_DCHECK_RUN_ON(io_thread);
  const Json& p = member(join, "participant");
  if (!p.is_object()) return false;
  std::lock_guard lock(m);
  apply_room(member(join, "room"), false);
  const Json& server = member(join, "server");
  if (server.is_object()) {
    if (auto id = str(server, "id"); !id.empty()) server_id = id;
    if (auto v = str(server, "version"); !v.empty()) server_version = v;
  }
  has_subscriber = !flag(join, "single_peer_connection");
  // Set before the others are applied, because apply_participant compares identities with it to
  // recognise our own entry. The fields below are written without the participant's own lock, as
  // the object has not been handed out yet.
  local = std::make_shared<LocalParticipant>(str(p, "sid"), str(p, "identity"), weak_from_this());
  local->name_ = str(p, "name");
  local->metadata_ = str(p, "metadata");
  local->attributes_ = attrs_of(p);
  for (const Json& o : member(join, "other_participants")) apply_participant(o, false);
  return true;
}

// Merges a room object into info; the caller holds the lock. An empty name or sid leaves the known
// one in place, while metadata is replaced even by an empty text, which is how it gets cleared.
void RoomCore::apply_room(const Json& room, bool announce) {
  if (!room.is_object()) return;
  std::string old_metadata = info.metadata;
  if (auto n = str(room, "name"); !n.empty()) info.name = n;
  if (auto s = str(room, "sid"); !s.empty()) {
    info.sid = s;
    sid_known = true;
  }
  info.metadata = str(room, "metadata");
  if (!announce) return;
  if (old_metadata != info.metadata) emit(RoomMetadataChanged{old_metadata, info.metadata});
  // Sent for an announced update even if nothing differs; RoomMetadataChanged comes before it and
  // only when the text changed.
  emit(RoomUpdated{info});
}

// Takes over the server's view of our own participant: attributes, name and metadata are replaced,
// not merged. Old and new values are compared inside the participant's lock, and the events follow
// after it is released, so an update that repeats known values is silent.
void RoomCore::apply_local(const Json& p) {
  if (!local) return;
  Attributes fresh = attrs_of(p);
  Attributes changed;
  std::string old_name, old_meta;
  bool name_changed, meta_changed;
  {
    std::lock_guard plock(local->m_);
    changed = attribute_changes(local->attributes_, fresh);
    local->attributes_ = std::move(fresh);
    old_name = local->name_;
    old_meta = local->metadata_;
    local->name_ = str(p, "name");
    local->metadata_ = str(p, "metadata");
    name_changed = old_name != local->name_;
    meta_changed = old_meta != local->metadata_;
  }
  if (!changed.empty()) emit(ParticipantAttributesChanged{local, changed});
  if (name_changed) emit(ParticipantNameChanged{local, old_name, local->name()});
  if (meta_changed) emit(ParticipantMetadataChanged{local, old_meta, local->metadata()});
}

// Brings one remote participant in line with the server's description. It handles four cases in
// turn: our own entry, a departure, a newcomer, and an update to someone known. The caller holds
// the room's lock. With announce false a newcomer is added without events, as the first join does
// for those already present.
void RoomCore::apply_participant(const Json& p, bool announce) {
  std::string identity = str(p, "identity");
  if (identity.empty()) return;
  if (local && identity == local->identity()) {
    apply_local(p);
    return;
  }
  if (str(p, "state") == "disconnected") {
    remove_remote(identity);
    return;
  }
  std::string sid = str(p, "sid");
  auto it = remotes.find(identity);
  // Without this the new session would inherit the old one's publications. Removing the old
  // participant first also gives listeners a disconnect before the new connect for the same
  // identity.
  if (it != remotes.end() && it->second->sid() != sid) {
    // The same identity joined again as a new participant.
    remove_remote(identity);
    it = remotes.end();
  }
  // The list is taken as complete: a known track missing from it is treated as unpublished further
  // down. Entries without a sid are skipped, and of two entries with the same sid the first one
  // counts.
  std::map<std::string, TrackInfo> tracks;
  for (const Json& t : member(p, "tracks")) {
    TrackInfo ti = track_info_from(t);
    if (!ti.sid.empty()) tracks.emplace(ti.sid, std::move(ti));
  }
  if (it == remotes.end()) {
    auto rp = std::make_shared<RemoteParticipant>(sid, identity, weak_from_this());
    rp->name_ = str(p, "name");
    rp->metadata_ = str(p, "metadata");
    rp->attributes_ = attrs_of(p);
    std::vector<std::shared_ptr<RemoteTrackPublication>> pubs;
    std::vector<Json> wished;
    for (auto& [tsid, ti] : tracks) {
      auto pub = std::make_shared<RemoteTrackPublication>(ti, identity, weak_from_this());
      rp->publications_[tsid] = pub;
      pubs.push_back(pub);
      // Wishes are kept by track sid apart from the participants, so a track that comes back under
      // its old sid gets its settings again. The messages are gathered here and sent once the
      // participant is in the map and announced.
      for (auto& w : wish_messages(pub, identity)) wished.push_back(std::move(w));
    }
    remotes[identity] = rp;
    if (announce) {
      emit(ParticipantConnected{rp});
      for (auto& pub : pubs) emit(TrackPublished{pub, rp});
    }
    // Data held back for this sender is released after ParticipantConnected, so a listener has met
    // the participant before its first data arrives.
    release_early_data(rp);
    if (signal && state == ConnectionState::Connected) {
      for (const auto& w : wished) signal->send_text(json::to_compact(w));
    }
    return;
  }
  auto rp = it->second;
  Attributes fresh = attrs_of(p);
  Attributes changed;
  std::string old_name, old_meta, new_name = str(p, "name"), new_meta = str(p, "metadata");
  // A copy of the publications lets the loops below raise events and erase from the live map
  // without holding the participant's lock or disturbing their own iteration.
  std::map<std::string, std::shared_ptr<RemoteTrackPublication>> old_pubs;
  {
    std::lock_guard plock(rp->m_);
    changed = attribute_changes(rp->attributes_, fresh);
    rp->attributes_ = std::move(fresh);
    old_name = std::exchange(rp->name_, new_name);
    old_meta = std::exchange(rp->metadata_, new_meta);
    old_pubs = rp->publications_;
  }
  if (old_name != new_name) emit(ParticipantNameChanged{rp, old_name, new_name});
  if (old_meta != new_meta) emit(ParticipantMetadataChanged{rp, old_meta, new_meta});
  // Tracks gone.
  for (auto& [tsid, pub] : old_pubs) {
    if (tracks.contains(tsid)) continue;
    // A track gone from its participant needs no remembered wishes. remove_remote, by contrast,
    // leaves them, since a participant may return with the same tracks.
    wishes.erase(tsid);
    // Unsubscribing first gives listeners TrackUnsubscribed before TrackUnpublished for the same
    // track.
    unsubscribe(rp, pub, true);
    {
      std::lock_guard plock(rp->m_);
      rp->publications_.erase(tsid);
    }
    emit(TrackUnpublished{pub, rp});
  }
  // Tracks new or changed.
  for (auto& [tsid, ti] : tracks) {
    auto old = old_pubs.find(tsid);
    if (old == old_pubs.end()) {
      auto pub = std::make_shared<RemoteTrackPublication>(ti, identity, weak_from_this());
      {
        std::lock_guard plock(rp->m_);
        rp->publications_[tsid] = pub;
      }
      emit(TrackPublished{pub, rp});
      if (signal && state == ConnectionState::Connected) {
        for (const auto& w : wish_messages(pub, identity)) signal->send_text(json::to_compact(w));
      }
      continue;
    }
    // The publication object is kept and its info replaced, so references that callers hold stay
    // current.
    auto pub = old->second;
    bool was_muted;
    std::shared_ptr<RemoteTrack> track;
    {
      std::lock_guard plock(pub->m_);
      was_muted = pub->info_.muted;
      bool muted = ti.muted;
      pub->info_ = ti;
      pub->info_.muted = muted;
      track = pub->track_;
    }
    // The track has a mute flag of its own beside the publication's, and both must agree. The
    // publication's lock is already released here, so the two are not nested.
    if (track) {
      std::lock_guard tlock(track->m_);
      track->muted_ = ti.muted;
    }
    // Compared with the value read before info_ was overwritten: an update that repeats the mute
    // state raises no event.
    if (was_muted != ti.muted) {
      if (ti.muted) {
        emit(TrackMuted{rp, pub});
      } else {
        emit(TrackUnmuted{rp, pub});
      }
    }
  }
  if (!changed.empty()) emit(ParticipantAttributesChanged{rp, changed});
}

// Detaches the track from its publication and ends its media; without a track it does nothing, so
// repeated calls are harmless. Clearing track_ also silences a subscription still waiting for
// media, because the callback given to bind_remote compares the publication's track with its own
// before it announces anything.
void RoomCore::unsubscribe(const std::shared_ptr<RemoteParticipant>& rp,
                           const std::shared_ptr<RemoteTrackPublication>& pub, bool announce) {
  std::shared_ptr<RemoteTrack> track;
  {
    std::lock_guard plock(pub->m_);
    track = std::move(pub->track_);
    pub->track_.reset();
  }
  if (!track) return;
  subscribed_media.erase(track->sid());
  if (rtc) rtc->unbind_remote(track->sid());
  track->media_->end();
  if (announce) emit(TrackUnsubscribed{track, pub, rp});
}

// Takes the participant out of the map before raising events. For each publication
// TrackUnsubscribed, if there was a track, comes before TrackUnpublished, and
// ParticipantDisconnected closes the sequence. An unknown identity is ignored, so a repeated
// departure is silent.
void RoomCore::remove_remote(const std::string& identity) {
  auto it = remotes.find(identity);
  if (it == remotes.end()) return;
  auto rp = it->second;
  remotes.erase(it);
  std::map<std::string, std::shared_ptr<RemoteTrackPublication>> pubs;
  {
    std::lock_guard plock(rp->m_);
    pubs = std::move(rp->publications_);
    rp->publications_.clear();
  }
  for (auto& [tsid, pub] : pubs) {
    unsubscribe(rp, pub, true);
    emit(TrackUnpublished{pub, rp});
  }
  emit(ParticipantDisconnected{rp});
}

// Follows the server's word on one subscription. Messages about an unknown participant or
// publication are dropped, and an error is reported as a failed subscription without touching an
// existing track.
void RoomCore::handle_subscription(const Json& msg) {
  std::string identity = str(msg, "participant");
  std::string tsid = str(msg, "track_sid");
  bool subscribed = flag(msg, "subscribed");
  auto it = remotes.find(identity);
  if (it == remotes.end()) return;
  auto rp = it->second;
  std::shared_ptr<RemoteTrackPublication> pub;
  {
    std::lock_guard plock(rp->m_);
    auto p = rp->publications_.find(tsid);
    if (p != rp->publications_.end()) pub = p->second;
  }
  if (!pub) return;
  if (auto error = str(msg, "error"); !error.empty()) {
    emit(TrackSubscriptionFailed{rp, tsid, error});
    return;
  }
  if (!subscribed) {
    unsubscribe(rp, pub, true);
    return;
  }
  std::shared_ptr<RemoteTrack> track;
  {
    std::lock_guard plock(pub->m_);
    if (pub->track_) return;  // already subscribed (a resume repeats the state)
    if (pub->info_.kind == TrackKind::Audio) {
      track = std::make_shared<RemoteAudioTrack>(pub->info_.name, tsid);
    } else {
      track = std::make_shared<RemoteVideoTrack>(pub->info_.name, tsid);
    }
    // The mute state may have changed while there was no track, so the new one starts from the
    // publication's.
    track->muted_ = pub->info_.muted;
    pub->track_ = track;
  }
  if (track->kind() == TrackKind::Audio && playout) {
    track->media_->set_playout(playout->open_playout());
  }
  subscribed_media[tsid] = track->media_;
  // Without a media session there is no connection to wait for, so the subscription is announced
  // at once.
  if (!rtc) {
    emit(TrackSubscribed{track, pub, rp});
    return;
  }
  // Subscribed once the subscriber connection receives it.
  std::weak_ptr<RoomCore> weak = weak_from_this();
  // The core is held weakly because it owns the session that keeps this callback. Media may arrive
  // after an unsubscribe, or after an unsubscribe and a new subscription made another track; the
  // comparison with the publication's current track lets neither be announced as this one.
  rtc->bind_remote(tsid, track->media_, [weak, track, pub, rp] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->m);
    if (self->state == ConnectionState::Disconnected || pub->track() != track) return;
    self->emit(TrackSubscribed{track, pub, rp});
  });
}

// Matches an answer to its request by id. The entry leaves the map before on_ok runs, so a second
// answer with the same id finds nothing.
void RoomCore::handle_response(const Json& msg) {
  uint64_t id = static_cast<uint64_t>(num(msg, "request_id"));
  Pending p;
  {
    auto it = pending.find(id);
    if (it == pending.end()) return;  // given up on (timed out)
    p = std::move(it->second);
    pending.erase(it);
  }
  if (!flag(msg, "ok")) {
    p.reply.send(base::Error(RoomError{RoomError::Kind::Refused, str(msg, "error")}));
    return;
  }
  // on_ok runs before the reply, under the room's lock: when the waiting caller wakes, the room
  // already reflects the answer. A refused request skips it.
  if (p.on_ok) p.on_ok(msg);
  p.reply.send(msg);
}

// Turns a data packet, from the socket or the data channel, into an event. A packet without a
// sender is passed on with no participant set, which marks it as the server's own.
void RoomCore::handle_data(const Json& msg) {
  auto payload = base::base64_decode(str(msg, "payload"));
  if (!payload.ok()) {
    log().warn("data packet with a bad payload: {}", payload.error().to_string());
    return;
  }
  DataReceived ev;
  ev.payload.assign(payload->begin(), payload->end());
  if (auto t = msg.find("topic"); t != msg.end() && t->is_string()) ev.topic = t->get<std::string>();
  // A missing kind defaults to 1, so only an explicit 0 makes the packet lossy.
  ev.kind = num(msg, "kind", 1) == 0 ? DataPacketKind::Lossy : DataPacketKind::Reliable;
  if (auto from = str(msg, "participant"); !from.empty()) {
    auto it = remotes.find(from);
    if (it == remotes.end()) {
      // From nobody we know yet: never pass it off as the server's; its sender may be announced
      // in a moment.
      if (!hold_early_data(from, std::move(ev))) ++dropped_data;
      return;
    }
    ev.participant = it->second;
  }
  emit(std::move(ev));
}

// Keeps data from a sender not yet known until release_early_data finds its participant. The
// number of senders and of packets per sender are both bounded; false means a bound was reached
// and the caller counts the packet as dropped.
bool RoomCore::hold_early_data(const std::string& from, DataReceived event) {
  const auto now = async::clock::now();
  // What waited too long goes first, so that old senders make room for new ones.
  for (auto it = early_data.begin(); it != early_data.end();) {
    auto& held = it->second;
    // Packets are appended in order of arrival, so the first fresh one splits the list. If the
    // first two of three are too old, fresh points at the third, two are counted as dropped and
    // one stays.
    auto fresh = std::find_if(held.begin(), held.end(),
                              [&](const EarlyData& d) { return now - d.arrived <= kEarlyDataHold; });
    dropped_data += static_cast<uint64_t>(fresh - held.begin());
    held.erase(held.begin(), fresh);
    // A sender with nothing left is removed, since an empty list would still count towards the
    // limit of senders.
    it = held.empty() ? early_data.erase(it) : std::next(it);
  }
  auto it = early_data.find(from);
  if (it == early_data.end()) {
    if (early_data.size() >= kEarlyDataSenders) return false;
    it = early_data.emplace(from, std::vector<EarlyData>{}).first;
  }
  if (it->second.size() >= kEarlyDataPerSender) return false;
  it->second.push_back(EarlyData{now, std::move(event)});
  return true;
}

// Delivers what was held for a participant in the order it arrived. The age is checked again,
// because the sweep in hold_early_data runs only when another early packet comes in and old ones
// may still be here.
void RoomCore::release_early_data(const std::shared_ptr<RemoteParticipant>& participant) {
  auto it = early_data.find(participant->identity());
  if (it == early_data.end()) return;
  auto held = std::move(it->second);
  early_data.erase(it);
  const auto now = async::clock::now();
  for (auto& d : held) {
    if (now - d.arrived > kEarlyDataHold) {
      ++dropped_data;
      continue;
    }
    d.event.participant = participant;
    emit(std::move(d.event));
  }
}

// Entry for text from the data channel. Only messages of type "data" pass, so control messages
// such as a leave or a participant update take effect through the socket alone.
void RoomCore::handle_data_text(std::string&& text) {
  BASE_DCHECK_RUN_ON(io_thread);
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed->is_object() || str(*parsed, "type") != "data") {
    log().warn("a data channel message that is no data packet");
    return;
  }
  std::lock_guard lock(m);
  if (state == ConnectionState::Disconnected) return;
  handle_data(*parsed);
}

// Resolves identities to participants in the server's order and skips unknown ones. The event is
// sent with an empty list too, which tells listeners that nobody is speaking now.
void RoomCore::handle_speakers(const Json& msg) {
  ActiveSpeakersChanged ev;
  for (const Json& s : member(msg, "speakers")) {
    if (!s.is_string()) continue;
    std::string id = s.get<std::string>();
    if (local && id == local->identity()) {
      ev.speakers.push_back(local);
    } else if (auto it = remotes.find(id); it != remotes.end()) {
      ev.speakers.push_back(it->second);
    }
  }
  emit(std::move(ev));
}

// Stores or clears a script that changes what get_stats reports. A given list replaces the real
// one, even when it is empty; a list that is missing leaves the real figures in place.
void RoomCore::handle_stats_script(const Json& msg) {
  StatsScript script;
  auto entries = [](const Json& list) {
    std::vector<RtcStats> out;
    for (const Json& e : list) {
      RtcStats s;
      s.type = str(e, "type");
      s.id = str(e, "id");
      s.local_certificate_id = str(e, "localCertificateId");
      s.bytes_sent = static_cast<uint64_t>(num(e, "bytesSent"));
      s.bytes_received = static_cast<uint64_t>(num(e, "bytesReceived"));
      out.push_back(std::move(s));
    }
    return out;
  };
  if (member(msg, "publisher").is_array()) script.publisher = entries(member(msg, "publisher"));
  if (member(msg, "subscriber").is_array()) script.subscriber = entries(member(msg, "subscriber"));
  script.fail = flag(msg, "fail");
  script.hang = flag(msg, "hang");
  bool clear = flag(msg, "clear");
  if (clear) {
    stats_script.reset();
  } else {
    stats_script = std::move(script);
  }
  // Released after the script was swapped: a get_stats that was hanging wakes, reads the script
  // again and either goes on under the new one or hangs again.
  release_stats_waiters();
  if (signal) signal->send_text(json::to_compact(Json{{"type", "ack"}, {"what", "stats_script"}}));
}

// Wakes those waiting in stats_of. The list is emptied before the sends, so a waiter that
// registers again lands in a new list and not in the one being walked.
void RoomCore::release_stats_waiters() {
  auto waiters = std::move(stats_waiters);
  stats_waiters.clear();
  for (auto& w : waiters) w.send(async::Unit{});
}

// Treats the list as the complete membership: those in it are applied, and remote participants
// missing from it are removed. This catches departures that happened while we were not connected.
void RoomCore::apply_others(const Json& others) {
  std::set<std::string> present;
  for (const Json& o : others) {
    present.insert(str(o, "identity"));
    apply_participant(o, true);
  }
  // Collected first, because remove_remote erases from remotes and would invalidate the iteration
  // over it.
  std::vector<std::string> gone;
  for (auto& [id, rp] : remotes) {
    if (!present.contains(id)) gone.push_back(id);
  }
  for (auto& id : gone) remove_remote(id);
}

// The server's answer to a resume. Changes missed meanwhile are applied first, so their events
// arrive before Reconnected. Outside Reconnecting the message is ignored.
void RoomCore::handle_reconnect(const Json& msg) {
  if (state != ConnectionState::Reconnecting) return;
  apply_room(member(msg, "room"), true);
  apply_others(member(msg, "other_participants"));
  if (const Json& p = member(msg, "participant"); p.is_object()) apply_local(p);
  state = ConnectionState::Connected;
  // The publisher connection checks again with new credentials, as the server does with ours.
  if (rtc) rtc->restart_ice(true);
  log().info("reconnected to room {}", info.name);
  emit(Reconnected{});
  emit(ConnectionStateChanged{ConnectionState::Connected});
}

// Entry for messages on an established socket. Parsing happens before the lock is taken; the
// handlers then run under it one message at a time. After a disconnect messages are dropped, and
// an unknown type is just logged, so newer servers may send more.
void RoomCore::handle_text(std::string&& text) {
  BASE_DCHECK_RUN_ON(io_thread);
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) {
    log().warn("unreadable message from the server");
    return;
  }
  const Json& msg = *parsed;
  std::string type = str(msg, "type");
  std::lock_guard lock(m);
  if (state == ConnectionState::Disconnected) return;
  if (type == "participant_update") {
    for (const Json& p : member(msg, "participants")) apply_participant(p, true);
  } else if (type == "response") {
    handle_response(msg);
  } else if (type == "subscription") {
    handle_subscription(msg);
  } else if (type == "data") {
    handle_data(msg);
  } else if (type == "speakers") {
    handle_speakers(msg);
  } else if (type == "room_update") {
    apply_room(member(msg, "room"), true);
  } else if (type == "reconnect") {
    handle_reconnect(msg);
  } else if (type == "stats_script") {
    handle_stats_script(msg);
  } else if (type == "offer") {
    if (rtc) rtc->on_offer(str(msg, "sdp"));
  } else if (type == "answer") {
    if (rtc) rtc->on_answer(str(msg, "sdp"));
  } else if (type == "trickle") {
    if (rtc) rtc->on_trickle(str(msg, "target") == "subscriber", str(msg, "candidate"));
  } else if (type == "error") {
    log().warn("the server refused our {}: {}", str(msg, "what"), str(msg, "message"));
    // An offer the server refused gets no answer, so the media session has to be told.
    if (rtc && str(msg, "what") == "offer") rtc->on_offer_refused();
  } else if (type == "leave") {
    int reason = static_cast<int>(num(msg, "reason"));
    bool reconnecting = state == ConnectionState::Reconnecting;
    log().info("the server asked us to leave: {}{}", to_string(disconnect_reason_from(reason)),
               reconnecting ? " (while reconnecting)" : "");
    disconnect(disconnect_reason_from(reason));
  } else {
    log().debug("ignored a message of type {}", type);
  }
}

// Ends the outstanding requests with an error. Their on_ok is dropped without running, so an
// unanswered request leaves no change in the room. The map is emptied before the replies go out.
void RoomCore::fail_pending(const RoomError& error) {
  auto p = std::move(pending);
  pending.clear();
  for (auto& [id, entry] : p) entry.reply.send(base::Error(error));
}

// The one way into Disconnected, called with the room's lock held. A second call returns at once,
// so the first reason is the one reported. Participants stay in their maps and can still be read;
// their tracks are detached without single TrackUnsubscribed events.
void RoomCore::disconnect(DisconnectReason reason) {
  BASE_DCHECK_RUN_ON(io_thread);
  if (state == ConnectionState::Disconnected) return;
  state = ConnectionState::Disconnected;
  for (auto& [id, media] : subscribed_media) media->end();
  subscribed_media.clear();
  if (rtc) {
    rtc->close();
    rtc.reset();
  }
  // Locks nest from the room to the participant and then to a publication or track. Other code
  // must keep that direction, or two threads could block each other.
  for (auto& [identity, rp] : remotes) {
    std::lock_guard plock(rp->m_);
    for (auto& [tsid, pub] : rp->publications_) {
      std::lock_guard publock(pub->m_);
      pub->track_.reset();
    }
  }
  if (local) {
    std::lock_guard plock(local->m_);
    for (auto& [tsid, pub] : local->publications_) {
      auto track = pub->track();
      std::lock_guard tlock(track->m_);
      track->room_.reset();
      track->sender_.reset();
    }
  }
  // Callers still waiting for an answer, or for statistics, are woken here; without this a request
  // would wait out its time limit and a hanging get_stats would not return.
  fail_pending(RoomError{RoomError::Kind::Closed, to_string(reason).data()});
  release_stats_waiters();
  // A connection still being opened for a resume or rejoin has no further use.
  if (reopening) reopening->cancel();
  reopening.reset();
  emit(ConnectionStateChanged{ConnectionState::Disconnected});
  emit(Disconnected{reason});
  events.reset();  // the stream ends after Disconnected
  // The pointer is left set on purpose: on_signal_closed compares the closing socket with it, and
  // has to recognise this one to wake those waiting in close.
  if (signal) signal->close();
}

// Runs when an established socket has closed. It wakes those waiting for the close, and starts a
// resume if the loss was neither asked for nor already being dealt with.
void RoomCore::on_signal_closed(const Signal* which, bool clean) {
  BASE_DCHECK_RUN_ON(io_thread);
  std::lock_guard lock(m);
  // A socket that was replaced reports its close late. It no longer matches and must not mark the
  // new one as closed.
  if (which != signal.get()) return;
  signal_closed = true;
  if (rtc) rtc->signal_lost();
  auto waiters = std::move(close_waiters);
  close_waiters.clear();
  for (auto& w : waiters) w.send(async::Unit{});
  if (closing || state != ConnectionState::Connected) return;
  log().info("signalling connection lost; reconnecting");
  state = ConnectionState::Reconnecting;
  // The answers would have come over the lost socket, so waiting callers are told now and may ask
  // again after Reconnected.
  fail_pending(RoomError{RoomError::Kind::Closed, "connection lost"});
  emit(ConnectionStateChanged{ConnectionState::Reconnecting});
  emit(Reconnecting{});
  start_resume(0);
}

// Opens a new socket for a resume or a rejoin and passes the outcome to `then` with the room's
// lock held. If the room has gone, is closing or has left Reconnecting in the meantime, the new
// socket is aborted and `then` is not called.
void RoomCore::reopen(bool resume, ReopenDone then) {
  BASE_DCHECK_RUN_ON(io_thread);
  std::string sid = local ? local->sid() : "";
  std::weak_ptr<RoomCore> weak = weak_from_this();
  reopening = open_signal(
      endpoint, rtc_target(*this, resume, sid), counters,
      [weak, then = std::move(then)](base::Result<std::shared_ptr<Signal>> r) {
        auto self = weak.lock();
        if (!self) {
          if (r.ok()) (*r)->abort();
          return;
        }
        std::lock_guard lock(self->m);
        // Cleared before `then` runs, because `then` may itself call reopen, as a failed resume
        // does on its way to a rejoin. Clearing it afterwards would lose the handle of that newer
        // opening.
        self->reopening.reset();
        if (self->state != ConnectionState::Reconnecting || self->closing) {
          if (r.ok()) (*r)->abort();
          return;
        }
        then(*self, std::move(r));
      });
}

// Tries to continue the same session on a new socket; attempts count from zero. A Client error
// means the server turned the session down, so it goes to a full join at once; other failures are
// repeated up to kResumeAttempts.
void RoomCore::start_resume(int attempt) {
  reopen(true, [attempt](RoomCore& self, base::Result<std::shared_ptr<Signal>> r) {
    if (!r.ok()) {
      const auto* se = r.error().as<SignalError>();
      bool refused = se && se->kind == SignalError::Kind::Client;
      log().warn("resume attempt {} failed: {}", attempt + 1, r.error().to_string());
      // The server lost the session (it restarted) or cannot be reached: join again.
      if (refused || attempt + 1 >= kResumeAttempts) {
        self.reconnect_fully();
        self.start_rejoin(0);
        return;
      }
      // The pause grows by half a second per attempt: 500 ms after the first failure, 1000 ms
      // after the second. The state is checked again when it ends, as the room may have been
      // closed meanwhile.
      post_after(std::chrono::milliseconds(500 * (attempt + 1)),
                 [weak = self.weak_from_this(), attempt] {
                   auto s = weak.lock();
                   if (!s) return;
                   std::lock_guard l(s->m);
                   if (s->state == ConnectionState::Reconnecting) s->start_resume(attempt + 1);
                 });
      return;
    }
    auto sig = *r;
    // The state stays Reconnecting here. It becomes Connected in handle_reconnect, when the
    // server's answer arrives through the ordinary handlers.
    self.signal = sig;
    self.signal_closed = false;
    sig->start(steady_handlers(self.weak_from_this(), sig.get()));
  });
}

// Tears down what belongs to the old session and keeps what must survive it: the participants, our
// own publications and the remembered wishes. The caller has set the state to Reconnecting and
// follows with start_rejoin.
void RoomCore::reconnect_fully() {
  BASE_DCHECK_RUN_ON(io_thread);
  fail_pending(RoomError{RoomError::Kind::Closed, "reconnecting"});
  if (rtc) {
    rtc->close();
    rtc.reset();
  }
  // Remote media came over the old subscriber connection: it ends, and the new one subscribes
  // afresh.
  for (auto& [identity, rp] : remotes) {
    std::map<std::string, std::shared_ptr<RemoteTrackPublication>> pubs;
    {
      std::lock_guard plock(rp->m_);
      pubs = rp->publications_;
    }
    for (auto& [tsid, pub] : pubs) unsubscribe(rp, pub, true);
  }
  // Local tracks stay published; they get senders of the new connection once published again.
  if (local) {
    std::lock_guard plock(local->m_);
    for (auto& [tsid, pub] : local->publications_) {
      auto track = pub->track();
      std::lock_guard tlock(track->m_);
      track->sender_.reset();
    }
  }
  // The member is cleared before the abort, so the old socket's close no longer matches in
  // on_signal_closed.
  if (auto old = std::exchange(signal, nullptr)) old->abort();
  rejoining = nullptr;
}

// Joins again as a new session. Until the join answer is here, the socket has handlers of its own
// and `rejoining` names it; that pointer tells whether a message, a close or the timer still
// concerns the current attempt.
void RoomCore::start_rejoin(int attempt) {
  reopen(false, [attempt](RoomCore& self, base::Result<std::shared_ptr<Signal>> r) {
    if (!r.ok()) {
      self.rejoin_failed(attempt, r.error());
      return;
    }
    std::weak_ptr<RoomCore> weak = self.weak_from_this();
    auto sig = *r;
    const Signal* raw = sig.get();
    self.signal = sig;
    self.signal_closed = false;
    self.rejoining = raw;
    // Weak, because the handlers are given to this very socket and a strong reference would make
    // it keep itself alive.
    std::weak_ptr<Signal> wsig = sig;
    sig->start(PeerHandlers{
        [weak, wsig, attempt](std::string&& t) {
          auto s = weak.lock();
          auto sg = wsig.lock();
          if (s && sg) s->on_rejoin_text(sg, attempt, std::move(t));
        },
        nullptr,
        [weak, raw, attempt](bool clean) {
          auto s = weak.lock();
          if (!s) return;
          {
            std::lock_guard l(s->m);
            // Closed before the join was answered: this attempt failed, and rejoin_failed decides
            // about the next. Otherwise it is an ordinary loss and goes to on_signal_closed, which
            // takes the lock itself; that is why the lock's scope ends before that call.
            if (s->rejoining == raw) {
              s->rejoining = nullptr;
              s->signal.reset();
              if (s->state == ConnectionState::Reconnecting) {
                s->rejoin_failed(attempt, SignalError{SignalError::Kind::Closed, {},
                                                      "closed before the join answer"});
              }
              return;
            }
          }
          s->on_signal_closed(raw, clean);
        },
    });
    // A server that takes the socket but never answers the join must not hold us.
    post_after(std::chrono::duration_cast<std::chrono::milliseconds>(kJoinTimeout), [weak, raw] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard l(s->m);
      // The abort leads to the close handler above, which counts the attempt as failed. If the
      // join was answered, `rejoining` is null and the timer does nothing.
      if (s->rejoining == raw && s->signal) s->signal->abort();
    });
  });
}

// Ends the room or schedules the next attempt. With join_retries at 3 the attempts are numbered 0
// to 3, and the failure of number 3 is the last. An error that cannot pass is reported as
// JoinFailure, exhausted attempts as SignalClose.
void RoomCore::rejoin_failed(int attempt, const base::Error& error) {
  BASE_DCHECK_RUN_ON(io_thread);
  log().warn("rejoin attempt {} failed: {}", attempt + 1, error.to_string());
  bool final = !retryable(error);
  if (final || attempt + 1 >= 1 + std::max(0, options.join_retries)) {
    disconnect(final ? DisconnectReason::JoinFailure : DisconnectReason::SignalClose);
    return;
  }
  std::weak_ptr<RoomCore> weak = weak_from_this();
  post_after(std::chrono::milliseconds(500 * (attempt + 1)), [weak, attempt] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard l(s->m);
    // Another attempt may have begun during the pause. Checking both the opening and the socket
    // awaiting its answer keeps two from running side by side.
    if (s->state == ConnectionState::Reconnecting && !s->closing && !s->reopening &&
        !s->rejoining) {
      s->start_rejoin(attempt + 1);
    }
  });
}

// Waits for the join answer on a rejoin's socket. A leave ends the room without further attempts,
// other types are passed over, and an unusable join answer counts as a failed attempt.
void RoomCore::on_rejoin_text(const std::shared_ptr<Signal>& sig, int attempt, std::string&& text) {
  BASE_DCHECK_RUN_ON(io_thread);
  auto msg = json::parse(text);
  std::string type = msg.ok() && msg->is_object() ? str(*msg, "type") : "";
  std::lock_guard lock(m);
  if (rejoining != sig.get() || state != ConnectionState::Reconnecting) return;
  if (type == "leave") {
    int reason = static_cast<int>(num(*msg, "reason"));
    log().info("the server sent a leave while we joined again: {}",
               to_string(disconnect_reason_from(reason)));
    disconnect(disconnect_reason_from(reason));
    return;
  }
  if (type != "join") return;
  if (!apply_rejoin(*msg, sig)) {
    // Both pointers are cleared before the abort, so the close handler does not count the same
    // attempt as failed a second time.
    rejoining = nullptr;
    signal.reset();
    sig->abort();
    rejoin_failed(attempt, SignalError{SignalError::Kind::Decode, {}, "expected a join answer"});
  }
}

// Puts the existing room onto a new session, with the lock held by the caller. The order matters:
// first the state and the media session, then our attributes and tracks, then the other
// participants and the wishes about their tracks. False leaves the room unchanged and lets the
// caller try again.
bool RoomCore::apply_rejoin(const Json& join, const std::shared_ptr<Signal>& sig) {
  const Json& p = member(join, "participant");
  // The local participant object lives on through a rejoin, so an answer for another identity
  // cannot be applied to it.
  if (!p.is_object() || !local || str(p, "identity") != local->identity()) return false;
  rejoining = nullptr;
  // Set early because apply_participant sends wishes only while Connected. Listeners hear of it
  // later, from tell_reconnected, once the tracks are back.
  state = ConnectionState::Connected;
  apply_room(member(join, "room"), true);
  const Json& server = member(join, "server");
  if (server.is_object()) {
    if (auto id = str(server, "id"); !id.empty()) server_id = id;
    if (auto v = str(server, "version"); !v.empty()) server_version = v;
  }
  has_subscriber = !flag(join, "single_peer_connection");
  Attributes attributes;
  std::string metadata;
  {
    std::lock_guard plock(local->m_);
    // A later resume names the session by this sid, so it has to be the new one.
    local->sid_ = str(p, "sid");
    attributes = local->attributes_;
    metadata = local->metadata_;
  }
  sig->set_handlers(steady_handlers(weak_from_this(), sig.get()));
  if (!start_media()) {
    disconnect(DisconnectReason::MediaFailure);
    // The answer itself was good and the room has been closed, so this returns true; false would
    // make the caller start another attempt.
    return true;
  }
  // The new session knows nothing of what we said before: attributes, tracks, wishes.
  if (!attributes.empty() || !metadata.empty()) {
    Json a = Json::object();
    for (const auto& [k, v] : attributes) a[k] = v;
    // Sent without an entry in `pending`, so nobody is told how the server answered it.
    Json update = {{"type", "update_participant"}, {"attributes", a}, {"request_id", 0}};
    if (!metadata.empty()) update["metadata"] = metadata;
    signal->send_text(json::to_compact(update));
  }
  auto again = published;
  // Counts the tracks whose answers are awaited before Reconnected is told; republished counts it
  // down.
  republishing = again.size();
  for (const auto& [tsid, how] : again) republish(tsid, how);
  apply_others(member(join, "other_participants"));
  // Publications that outlived the reconnect (their participant stayed): tell the wishes again.
  for (auto& [id, rp] : remotes) {
    std::map<std::string, std::shared_ptr<RemoteTrackPublication>> pubs;
    {
      std::lock_guard plock(rp->m_);
      pubs = rp->publications_;
    }
    for (auto& [tsid, pub] : pubs) {
      for (const auto& w : wish_messages(pub, id)) signal->send_text(json::to_compact(w));
    }
  }
  log().info("joined room {} again as {}", info.name, local->identity());
  ++rejoins;
  if (republishing == 0) {
    tell_reconnected(rejoins);
  } else {
    // Told once the tracks are sent again, or when their answers are overdue.
    std::weak_ptr<RoomCore> weak = weak_from_this();
    // A track that is refused, or whose answer does not come, leaves the count above zero. This
    // timer then tells Reconnected anyway; if it was told already, the call has no effect.
    post_after(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout),
               [weak, n = rejoins] {
                 if (auto s = weak.lock()) {
                   std::lock_guard l(s->m);
                   s->tell_reconnected(n);
                 }
               });
  }
  return true;
}

// Called as each republished track gets its sender. With three tracks the count goes 3, 2, 1, 0
// and just the third call goes on. Even then Reconnected waits until the session reports that it
// is sending, so a listener can rely on its tracks flowing again.
void RoomCore::republished() {
  if (republishing == 0 || --republishing > 0 || !rtc) return;
  std::weak_ptr<RoomCore> weak = weak_from_this();
  rtc->when_sending([weak, n = rejoins] {
    if (auto s = weak.lock()) {
      std::lock_guard l(s->m);
      s->tell_reconnected(n);
    }
  });
}

// Tells the end of a rejoin once, whether the tracks or the timer get here first. The number tells
// rejoins apart: if the timer of rejoin 1 fires while rejoin 2 is the latest, 1 differs from 2 and
// nothing is sent.
void RoomCore::tell_reconnected(uint64_t rejoin) {
  if (rejoin != rejoins || told_rejoin == rejoin || state != ConnectionState::Connected) return;
  told_rejoin = rejoin;
  emit(Reconnected{});
  emit(ConnectionStateChanged{ConnectionState::Connected});
}

// Publishes one of our tracks in the new session from the message it was first published with. The
// publication and track objects stay the same for the caller; only the sender beneath them is
// replaced. A sid with no publication left is passed over.
void RoomCore::republish(const std::string& sid, const Published& how) {
  std::shared_ptr<LocalTrackPublication> pub;
  {
    std::lock_guard plock(local->m_);
    auto it = local->publications_.find(sid);
    if (it != local->publications_.end()) pub = it->second;
  }
  if (!pub) return;
  auto track = pub->track();
  Json message = how.message;
  std::string cid = fenla_rtc::create_random_uuid();
  uint64_t id = next_request++;
  // The client id is new for the new connection, while the old sid is sent along so that the
  // server can keep it. The mute state comes from the track, as it may have changed since the
  // first publish.
  message["cid"] = cid;
  message["sid"] = sid;
  message["muted"] = track->is_muted();
  message["request_id"] = id;
  auto options_copy = how.options;
  // Capturing `this` works because the callback lives in the core's own `pending` map and runs
  // from handle_response with the room's lock held. It may therefore change `published` without
  // locking.
  OnOk on_ok = [this, sid, cid, track, pub, options_copy](const Json& answer) {
    auto t = answer.find("track");
    if (t == answer.end() || !t->is_object()) return;
    auto info = track_info_from(*t);
    if (info.sid.empty()) return;
    if (info.sid != sid) {
      // An older server: the track goes on under the sid it was given.
      log().warn("track {} published again as {}", sid, info.sid);
      {
        std::lock_guard plock(local->m_);
        local->publications_.erase(sid);
        local->publications_[info.sid] = pub;
      }
      {
        std::lock_guard publock(pub->m_);
        pub->info_.sid = info.sid;
      }
      // Moves the entry to the new sid without copying it. If the old key stayed, the next rejoin
      // would look for a publication that is no longer listed under it.
      auto node = published.extract(sid);
      if (!node.empty()) {
        node.key() = info.sid;
        published.insert(std::move(node));
      }
    }
    auto sender = LocalParticipant::sender_for(*this, track, info.sid, cid, options_copy);
    {
      std::lock_guard tlock(track->m_);
      track->sid_ = info.sid;
      track->sender_ = std::move(sender);
    }
    republished();
  };
  // Nobody waits on the receiver, which is dropped on return; on_ok does the work. The entry still
  // needs a sender, as handle_response and fail_pending reply through it.
  auto [tx, rx] = async::oneshot::channel<base::Result<Json>>();
  pending.emplace(id, Pending{std::move(on_ok), std::move(tx)});
  signal->send_text(json::to_compact(message));
}

// Builds the messages that repeat what the caller asked for on this track, and copies a remembered
// setting into the new publication. The room's lock must be held. The caller sends them, or leaves
// that out when there is no connection.
std::vector<Json> RoomCore::wish_messages(const std::shared_ptr<RemoteTrackPublication>& pub,
                                          const std::string& identity) {
  std::vector<Json> out;
  auto it = wishes.find(pub->sid());
  if (it == wishes.end()) return out;
  const Wish& w = it->second;
  if (w.setting) {
    {
      std::lock_guard publock(pub->m_);
      pub->enabled_ = w.setting->first;
      pub->quality_ = w.setting->second;
    }
    out.push_back(Json{{"type", "track_setting"},
                       {"participant", identity},
                       {"track_sid", it->first},
                       {"enabled", w.setting->first},
                       {"quality", static_cast<int>(w.setting->second)}});
  }
  // The server follows auto_subscribe by itself, so only a deviation is told. With auto_subscribe
  // on, a wish for false is sent and a wish for true is not.
  if (w.subscribed && *w.subscribed != options.auto_subscribe) {
    out.push_back(Json{{"type", "subscribe"},
                       {"participant", identity},
                       {"track_sid", it->first},
                       {"subscribe", *w.subscribed}});
  }
  return out;
}

// Kept for the tracks of a call, which are few; the bound only guards against a long churn.
constexpr std::size_t kMaxWishes = 1024;

// Unlike wish_messages this takes the room's lock itself. The wish is stored by track sid, so it
// outlives the publication object and can be repeated after a rejoin.
void RoomCore::remember_subscription(const std::string& track_sid, bool subscribed) {
  std::lock_guard lock(m);
  // Only a new sid can push another out. With 1024 entries, one more makes the entry at the front
  // of the map's order go, whatever its age; updating a known sid removes nothing.
  if (!wishes.contains(track_sid) && wishes.size() >= kMaxWishes) wishes.erase(wishes.begin());
  wishes[track_sid].subscribed = subscribed;
}

void RoomCore::remember_setting(const std::string& track_sid, bool enabled, VideoQuality quality) {
  std::lock_guard lock(m);
  if (!wishes.contains(track_sid) && wishes.size() >= kMaxWishes) wishes.erase(wishes.begin());
  wishes[track_sid].setting = std::make_pair(enabled, quality);
}

// Reacts to a media connection that lost its path while the socket still works. Without a
// connected socket nothing is sent, since handle_reconnect restarts ICE after a resume and a
// rejoin makes new connections.
void RoomCore::restart_ice() {
  BASE_DCHECK_RUN_ON(io_thread);
  std::lock_guard lock(m);
  if (state != ConnectionState::Connected || !rtc || !signal || closing) return;
  // False means a restart is already running. The server is then not asked again, so repeated
  // interruptions do not pile up requests.
  if (!rtc->restart_ice()) {
    log().debug("a media connection of room {} lost its path; its ICE restart runs", info.name);
    return;
  }
  log().info("a media connection of room {} lost its path; restarting ICE", info.name);
  signal->send_text(json::to_compact(Json{{"type", "restart_ice"}}));
}

// Starts the close and fires `done` once the socket has closed. It may be called several times,
// for example by close and then by the destructor: later callers join the waiting list, and the
// leave is started once.
void RoomCore::close_from_io(async::oneshot::Sender<async::Unit> done) {
  BASE_DCHECK_RUN_ON(io_thread);
  std::lock_guard lock(m);
  // With no open socket no close callback will come, so the caller is answered here directly.
  if (!signal || signal_closed) {
    disconnect(DisconnectReason::ClientInitiated);
    done.send(async::Unit{});
    return;
  }
  close_waiters.push_back(std::move(done));
  if (closing) return;
  closing = true;
  // Outside Connected, or without a media session, there is no data channel to drain and the leave
  // need not wait.
  if (state != ConnectionState::Connected || !rtc) {
    leave();
    return;
  }
  // Data sent just before leaving travels on the data channel, the leave on the socket: the
  // leave waits until the server has the data, or two seconds at most. Data still waiting for a
  // channel that has not opened goes ahead of the leave on the socket.
  for (auto& text : rtc->take_unsent()) signal->send_text(std::move(text));
  // The leave holds the core: a room let go of without a close has nothing else holding it, and
  // would otherwise keep its connections open, still a member to the server.
  auto once = std::make_shared<std::once_flag>();
  auto go = [self = shared_from_this(), once] {
    std::call_once(*once, [&] {
      std::lock_guard l(self->m);
      self->leave();
    });
  };
  rtc->drain_data(go);
  post_after(std::chrono::seconds(2), go);
}

// Says goodbye if the connection stands and then disconnects, in that order, because disconnect
// closes the socket. Called with the room's lock held.
void RoomCore::leave() {
  BASE_DCHECK_RUN_ON(io_thread);
  if (state == ConnectionState::Connected && signal) {
    signal->send_text(json::to_compact(Json{{"type", "leave"}}));
  }
  disconnect(DisconnectReason::ClientInitiated);
  // A server that never answers the close handshake must not hold the caller forever.
  std::weak_ptr<RoomCore> weak = weak_from_this();
  post_after(std::chrono::seconds(2), [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard l(s->m);
      if (s->signal) s->signal->abort();
    }
  });
}

// Records a mute made on our side, tells listeners and then the server. A track that is not
// published changes nothing and sends nothing.
void RoomCore::local_mute_changed(const std::shared_ptr<LocalTrack>& track, bool muted) {
  std::string sid = track->sid();
  std::shared_ptr<LocalTrackPublication> pub;
  {
    std::lock_guard lock(m);
    if (!local) return;
    {
      std::lock_guard plock(local->m_);
      auto it = local->publications_.find(sid);
      if (it != local->publications_.end()) pub = it->second;
    }
    if (!pub) return;
    {
      std::lock_guard publock(pub->m_);
      pub->info_.muted = muted;
    }
    if (muted) {
      emit(TrackMuted{local, pub});
    } else {
      emit(TrackUnmuted{local, pub});
    }
  }
  // send_text takes the room's lock itself, so the block above has to end first. If the room is
  // reconnecting the message is not sent; a rejoin reads the mute state from the track when it
  // publishes it again.
  send_text(Json{{"type", "mute"}, {"track_sid", sid}, {"muted", muted}});
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Room

namespace {

// Shared by the waiting join_once and the socket's callbacks, which run on different sides. The
// lock settles who wins: either a callback takes `reply`, or the waiter sets `abandoned`.
struct JoinAttempt {
  std::mutex m;
  std::optional<async::oneshot::Sender<base::Result<Room::Connection>>> reply;
  bool abandoned = false;
  std::shared_ptr<internal::Signal> signal;
};

// Hands the outcome to the waiting connect, unless it gave up; false when nobody took it.
bool deliver(const std::shared_ptr<JoinAttempt>& a, base::Result<Room::Connection> r) {
  std::optional<async::oneshot::Sender<base::Result<Room::Connection>>> reply;
  {
    std::lock_guard lock(a->m);
    // Once the reply is taken, later outcomes are dropped. A close that follows a leave, for
    // example, does not replace the error already given.
    if (a->abandoned || !a->reply) return false;
    reply = std::move(a->reply);
    a->reply.reset();
  }
  // Sent after the lock is released, as it may wake the waiting side, which takes the same lock
  // when it gives up.
  return reply->send(std::move(r));
}

// One attempt to join, with a core of its own, so nothing of a failed attempt carries over to the
// next. The callbacks report through the attempt, and the coroutine waits for that or for the
// deadline, which covers opening the socket as well as the join answer.
async::Task<base::Result<Room::Connection>> join_once(internal::Endpoint ep, std::string token,
                                                      RoomOptions options) {
  auto core = std::make_shared<RoomCore>(ep, token, options);
  auto deadline = async::clock::now() + internal::kJoinTimeout;
  auto [tx, rx] = async::oneshot::channel<base::Result<Room::Connection>>();
  auto attempt = std::make_shared<JoinAttempt>();
  attempt->reply.emplace(std::move(tx));

  auto on_open = [core, attempt](base::Result<std::shared_ptr<internal::Signal>> r) {
    if (!r.ok()) {
      deliver(attempt, std::move(r).error());
      return;
    }
    auto sig = *r;
    {
      // The waiter may have given up while the socket was opening. Checking and storing under one
      // lock ensures that either it finds the socket here and aborts it, or this code sees
      // `abandoned` and does so.
      std::lock_guard lock(attempt->m);
      if (attempt->abandoned) {
        sig->abort();
        return;
      }
      attempt->signal = sig;
    }
    auto steady = internal::steady_handlers(core, sig.get());
    // Until the join answer arrives the connection belongs to this attempt.
    sig->start(internal::PeerHandlers{
        [core, attempt, sig, steady](std::string&& text) {
          auto msg = json::parse(text);
          std::string type = msg.ok() && msg->is_object() ? str(*msg, "type") : "";
          if (type == "leave") {
            deliver(attempt, base::Error(SignalError{SignalError::Kind::Closed, {},
                                                     "the server sent a leave instead of a join"}));
            sig->close();
            return;
          }
          if (type != "join" || !core->apply_join(*msg)) {
            deliver(attempt, base::Error(SignalError{SignalError::Kind::Decode, {},
                                                     "expected a join answer"}));
            sig->abort();
            return;
          }
          // The stream is created after apply_join, so the first state raises no events, and
          // before start_media, so nothing the media session reports is lost.
          auto [etx, erx] = async::mpsc::unbounded<RoomEvent>();
          {
            std::lock_guard lock(core->m);
            core->events.emplace(std::move(etx));
            core->signal = sig;
          }
          if (!core->start_media()) {
            deliver(attempt, base::Error(SignalError{SignalError::Kind::NoTransport, {},
                                                     "no media connection could be made"}));
            sig->abort();
            return;
          }
          sig->set_handlers(steady);
          log().info("joined room {} as {}", core->info.name, core->local->identity());
          auto room = std::make_shared<Room>(core);
          // If nobody takes the connection, its Room is released here, and the destructor starts
          // the close.
          if (!deliver(attempt, Room::Connection{room, std::move(erx)})) {
            // The caller gave up meanwhile; ~Room leaves the room again.
            log().info("join answered after the caller gave up; leaving");
          }
        },
        nullptr,
        [attempt](bool) {
          deliver(attempt, base::Error(SignalError{SignalError::Kind::Closed, {},
                                                   "closed before the join answer"}));
        },
    });
  };
  auto opening = internal::open_signal(ep, rtc_target(*core, false, ""), core->counters, on_open);

  async::Timeout wait(std::move(rx), deadline);
  auto r = co_await std::move(wait);
  // A value means the attempt ended by itself, in success or in failure, and is returned either
  // way. What follows handles only the silent case.
  if (r && *r) co_return std::move(**r);
  // Timed out (or the attempt vanished): give the connection up.
  std::shared_ptr<internal::Signal> sig;
  {
    std::lock_guard lock(attempt->m);
    attempt->abandoned = true;
    sig = attempt->signal;
  }
  opening->cancel();
  if (sig) sig->abort();
  co_return SignalError{SignalError::Kind::Timeout, {}, "no join answer within 10 s"};
}

}  // namespace

// Validates the URL and the token before any network use, then tries to join until it succeeds,
// fails for good or runs out of attempts. The caller gets the error of the last attempt.
async::Task<base::Result<Room::Connection>> Room::connect(std::string url, std::string token,
                                                          RoomOptions options) {
  auto ep = internal::parse_url(url);
  if (!ep.ok()) co_return std::move(ep).error();
  if (!internal::token_chars_ok(token)) {
    co_return SignalError{SignalError::Kind::InvalidToken, {}, ""};
  }
  // At least one attempt is made even if join_retries is negative, so `last` is set whenever the
  // loop ends without a connection: 2 retries give 3 attempts, and -5 gives 1.
  int attempts = 1 + std::max(0, options.join_retries);
  std::optional<base::Error> last;
  for (int i = 0; i < attempts; ++i) {
    auto attempt = join_once(*ep, token, options);
    auto r = co_await std::move(attempt);
    if (r.ok()) co_return std::move(r);
    last = std::move(r).error();
    log().warn("join attempt {} failed: {}", i + 1, last->to_string());
    if (!retryable(*last)) break;
  }
  co_return std::move(*last);
}

Room::Room(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}

// A destructor cannot wait, so the close is posted to the I/O thread and its outcome is not
// awaited. The task holds the core, which therefore outlives the Room until the close has begun.
// After an explicit close this finds the room already disconnected.
Room::~Room() {
  auto [tx, rx] = async::oneshot::channel<async::Unit>();
  internal::post([core = core_, tx = std::make_shared<decltype(tx)>(std::move(tx))]() mutable {
    core->close_from_io(std::move(*tx));
  });
}

std::string Room::name() const {
  std::lock_guard lock(core_->m);
  return core_->info.name;
}

// Empty until the server has sent a sid, so callers can tell "not known yet" from a value.
std::optional<std::string> Room::sid() const {
  std::lock_guard lock(core_->m);
  if (!core_->sid_known) return std::nullopt;
  return core_->info.sid;
}

std::optional<std::string> Room::server_id() const {
  std::lock_guard lock(core_->m);
  return core_->server_id;
}

std::optional<std::string> Room::server_version() const {
  std::lock_guard lock(core_->m);
  return core_->server_version;
}

std::string Room::metadata() const {
  std::lock_guard lock(core_->m);
  return core_->info.metadata;
}

ConnectionState Room::connection_state() const {
  std::lock_guard lock(core_->m);
  return core_->state;
}

std::shared_ptr<LocalParticipant> Room::local_participant() const {
  std::lock_guard lock(core_->m);
  return core_->local;
}

// A copy of the map that can be walked without the lock. It does not follow later joins and
// departures, but the participants in it are the live objects.
std::map<std::string, std::shared_ptr<RemoteParticipant>> Room::remote_participants() const {
  std::lock_guard lock(core_->m);
  return core_->remotes;
}

std::shared_ptr<RemoteParticipant> Room::remote_participant(const std::string& identity) const {
  std::lock_guard lock(core_->m);
  auto it = core_->remotes.find(identity);
  return it == core_->remotes.end() ? nullptr : it->second;
}

namespace {

// Gathers the statistics, subject to a stored script. It loops because a script may ask it to
// hang: it then sleeps until the script changes or the room closes, and looks at everything again.
// The lock is not held across a co_await.
async::Task<base::Result<SessionStats>> stats_of(std::shared_ptr<RoomCore> core) {
  for (;;) {
    async::oneshot::Receiver<async::Unit> wait;
    std::shared_ptr<internal::RtcSession> rtc;
    std::optional<StatsScript> script;
    {
      std::lock_guard lock(core->m);
      if (core->state == ConnectionState::Disconnected) {
        co_return RoomError{RoomError::Kind::Closed, ""};
      }
      script = core->stats_script;
      rtc = core->rtc;
      if (script && script->hang) {
        auto [tx, rx] = async::oneshot::channel<async::Unit>();
        // Registered under the same lock that read the script, so a change of script cannot slip
        // in between and leave this waiter asleep.
        core->stats_waiters.push_back(std::move(tx));
        wait = std::move(rx);
      }
    }
    if (!script || !script->hang) {
      if (script && script->fail) {
        co_return RoomError{RoomError::Kind::Refused, "statistics unavailable"};
      }
      if (!rtc) {
        // Without peer connections the socket carries everything: its counts stand for both.
        auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       async::clock::now().time_since_epoch())
                       .count();
        uint64_t sent = core->counters->sent.load();
        uint64_t received = core->counters->received.load();
        bool subscriber;
        {
          std::lock_guard lock(core->m);
          subscriber = core->has_subscriber;
        }
        SessionStats s;
        // The socket's counts are split by direction. With 100 bytes sent and 40 received, the
        // publisher shows 100 and 0 and the subscriber 0 and 40; with a single connection the
        // publisher shows 100 and 40 and no subscriber entries are made.
        if (subscriber) {
          s.publisher_stats = {
              RtcStats{"transport", "T01", now, core->certificate_id, sent, 0},
              RtcStats{"candidate-pair", "CP01", now, "", sent, 0},
          };
          s.subscriber_stats = {
              RtcStats{"transport", "T01", now, core->certificate_id, 0, received},
              RtcStats{"candidate-pair", "CP01", now, "", 0, received},
          };
        } else {
          s.publisher_stats = {
              RtcStats{"transport", "T01", now, core->certificate_id, sent, received},
              RtcStats{"candidate-pair", "CP01", now, "", sent, received},
          };
        }
        if (script && script->publisher) s.publisher_stats = *script->publisher;
        if (script && script->subscriber) s.subscriber_stats = *script->subscriber;
        co_return s;
      }
      // The publisher connection carries what we send, the subscriber connection what we
      // receive; each numbers its entries on its own.
      auto [tx, rx] = async::oneshot::channel<base::Result<SessionStats>>();
      auto reply = std::make_shared<decltype(tx)>(std::move(tx));
      rtc->stats([reply](base::Result<SessionStats> r) { reply->send(std::move(r)); });
      auto got = co_await std::move(rx);
      // The session can vanish without answering, which drops the sender; the caller then gets an
      // error instead of waiting on.
      if (!got) co_return RoomError{RoomError::Kind::Closed, "no statistics"};
      if (!got->ok()) co_return std::move(*got).error();
      SessionStats s = std::move(**got);
      if (script && script->publisher) s.publisher_stats = *script->publisher;
      if (script && script->subscriber) s.subscriber_stats = *script->subscriber;
      co_return s;
    }
    co_await std::move(wait);
  }
}

// Takes the core rather than the Room, so the close completes even if the Room is destroyed while
// it is awaited. It returns once close_from_io has signalled the end, and reports success in each
// case.
async::Task<base::Result<void>> close_room(std::shared_ptr<RoomCore> core) {
  auto [tx, rx] = async::oneshot::channel<async::Unit>();
  internal::post([core, tx = std::make_shared<decltype(tx)>(std::move(tx))]() mutable {
    core->close_from_io(std::move(*tx));
  });
  co_await std::move(rx);
  co_return base::ok();
}

}  // namespace

async::Task<base::Result<SessionStats>> Room::get_stats() const { return stats_of(core_); }

bool Room::has_subscriber() const {
  std::lock_guard lock(core_->m);
  return core_->has_subscriber;
}

async::Task<base::Result<void>> Room::close() { return close_room(core_); }

}  // namespace livekit
