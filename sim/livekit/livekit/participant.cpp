/*
 * Carries out what the local participant asks of its room, mostly as JSON requests over the room's
 * signalling, and gives out copies of participants' state. Publishing runs from publish_track(),
 * which builds the request, through publish(), which waits for the answer, to bind_published(),
 * which ties track, publication and sender together; unbind_published() undoes that once an
 * unpublish request is accepted. Participants hold the room weakly, so calls first try to lock it,
 * and publishing, unpublishing and sending data answer Closed when it is gone. The participant,
 * the track and the room core each have a lock of their own.
 */
#include "livekit/participant.h"

#include "base/encoding.h"
#include "base/log.h"
#include "fenla_rtc/webrtc.h"
#include "livekit/internal/bridge_error.h"
#include "livekit/internal/room_core.h"
#include "livekit/internal/fields.h"

namespace livekit {

namespace async = base::async;
using internal::RoomCore;
using Json = base::json::Value;

namespace {

constexpr size_t kMaxDataPayload = 1 << 20;

Json attributes_json(const Attributes& attributes) {
  Json out = Json::object();
  for (auto& [k, v] : attributes) out[k] = v;
  return out;
}

std::string_view kind_name(TrackKind kind) { return kind == TrackKind::Audio ? "audio" : "video"; }

std::string_view degradation_name(DegradationPreference d) {
  switch (d) {
    case DegradationPreference::Balanced: return "balanced";
    case DegradationPreference::MaintainFramerate: return "maintain_framerate";
    case DegradationPreference::MaintainResolution: return "maintain_resolution";
    case DegradationPreference::Disabled: return "disabled";
  }
  // Reached only by a value outside the enum; leaving `default` out of the switch lets the
  // compiler point out a new enumerator.
  return "balanced";
}

// Shared by the three setters, which each send just the field they change. The OnOk is empty, so
// success changes nothing here: the participant's own copy of the field is not updated by this
// call.
async::Task<base::Result<void>> update_participant(std::shared_ptr<RoomCore> core, Json message) {
  // Calls are made outside co_await expressions throughout: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto task = RoomCore::request(std::move(core), std::move(message), RoomCore::OnOk());
  auto r = co_await std::move(task);
  if (!r.ok()) co_return std::move(r).error();
  co_return base::ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Participant::Participant(std::string sid, std::string identity,
                         std::weak_ptr<internal::RoomCore> room)
    : sid_(std::move(sid)), identity_(std::move(identity)), room_(std::move(room)) {}

Participant::~Participant() = default;

std::string Participant::sid() const {
  std::lock_guard lock(m_);
  return sid_;
}
std::string Participant::identity() const {
  std::lock_guard lock(m_);
  return identity_;
}
std::string Participant::name() const {
  std::lock_guard lock(m_);
  return name_;
}
std::string Participant::metadata() const {
  std::lock_guard lock(m_);
  return metadata_;
}
Attributes Participant::attributes() const {
  std::lock_guard lock(m_);
  return attributes_;
}

LocalParticipant::LocalParticipant(std::string sid, std::string identity,
                                   std::weak_ptr<internal::RoomCore> room)
    : Participant(std::move(sid), std::move(identity), std::move(room)) {}

RemoteParticipant::RemoteParticipant(std::string sid, std::string identity,
                                     std::weak_ptr<internal::RoomCore> room)
    : Participant(std::move(sid), std::move(identity), std::move(room)) {}

// A snapshot: the map is copied under the lock and does not follow later changes, but the
// publications in it are the shared ones.
std::map<std::string, std::shared_ptr<LocalTrackPublication>> LocalParticipant::track_publications()
    const {
  std::lock_guard lock(m_);
  return publications_;
}

std::map<std::string, std::shared_ptr<RemoteTrackPublication>>
RemoteParticipant::track_publications() const {
  std::lock_guard lock(m_);
  return publications_;
}

async::Task<base::Result<void>> LocalParticipant::set_attributes(Attributes attributes) {
  return update_participant(room_.lock(), Json{{"type", "update_participant"},
                                               {"attributes", attributes_json(attributes)}});
}

async::Task<base::Result<void>> LocalParticipant::set_metadata(std::string metadata) {
  return update_participant(room_.lock(),
                            Json{{"type", "update_participant"}, {"metadata", metadata}});
}

async::Task<base::Result<void>> LocalParticipant::set_name(std::string name) {
  return update_participant(room_.lock(), Json{{"type", "update_participant"}, {"name", name}});
}

namespace {

// Parameters are taken by value because the coroutine goes on after its caller's arguments are
// gone.
async::Task<base::Result<std::shared_ptr<LocalTrackPublication>>> publish(
    std::shared_ptr<RoomCore> core, std::shared_ptr<LocalParticipant> local,
    std::shared_ptr<LocalTrack> track, Json message, TrackPublishOptions options) {
  if (!core || !local) co_return RoomError{RoomError::Kind::Closed, ""};
  // A slot shared by the callback, which fills it, and the coroutine, which reads it after the
  // wait. Being on the heap, it stays valid for whichever of the two lives longer.
  auto made = std::make_shared<std::shared_ptr<LocalTrackPublication>>();
  std::string cid = wire::str(message, "cid");
  // Built before `message` is moved into the request, as it needs a copy of its own to store in
  // core->published.
  RoomCore::OnOk on_ok = [made, local, track, core, cid, options, message](const Json& answer) {
    auto t = answer.find("track");
    // An answer with no track object, or one without a sid, leaves the slot empty, and the caller
    // gets Refused below.
    if (t == answer.end() || !t->is_object()) return;
    auto info = internal::track_info_from(*t);
    if (info.sid.empty()) return;
    *made = local->bind_published(*core, track, info, cid, options);
    // Keeps the request and its options under the sid for as long as the track is published;
    // unbind_published() erases the entry.
    core->published[info.sid] = RoomCore::Published{message, options};
  };
  auto task = RoomCore::request(core, std::move(message), std::move(on_ok));
  auto r = co_await std::move(task);
  if (!r.ok()) co_return std::move(r).error();
  if (!*made) co_return RoomError{RoomError::Kind::Refused, "no track in the answer"};
  // Published once the publisher connection sends it.
  std::shared_ptr<internal::RtcSession> rtc;
  {
    std::lock_guard lock(core->m);
    // Copied under the lock and used after it, so the lock is not held across the co_await below.
    rtc = core->rtc;
  }
  if (rtc) {
    auto [tx, rx] = async::oneshot::channel<async::Unit>();
    // Held by a shared_ptr so that the callback can be copied.
    auto reply = std::make_shared<decltype(tx)>(std::move(tx));
    rtc->when_sending([reply] { reply->send(async::Unit{}); });
    async::Timeout wait(std::move(rx), async::clock::now() + internal::kRequestTimeout);
    auto sending = co_await std::move(wait);
    // Running out of time is only logged: the room has accepted the track by now, so the
    // publication is returned all the same.
    if (!sending || !*sending) {
      base::log::get("livekit").warn("track {} published before its connection was up",
                                     (*made)->sid());
    }
  }
  co_return *made;
}

}  // namespace

// Null when the room has no RTC session or add_track() fails. bind_published() carries on in both
// cases, so a published track may have no sender.
std::shared_ptr<internal::RtcSend> LocalParticipant::sender_for(
    RoomCore& core, const std::shared_ptr<LocalTrack>& track, const std::string& sid,
    const std::string& cid, const TrackPublishOptions& options) {
  if (!core.rtc) return nullptr;
  // Audio tracks, and video tracks without a source, pass these defaults on.
  VideoResolution resolution;
  bool screencast = false;
  if (auto* video = dynamic_cast<LocalVideoTrack*>(track.get()); video && video->source()) {
    resolution = video->source()->video_resolution();
    screencast = video->source()->is_screencast();
  }
  auto made =
      core.rtc->add_track(cid, track->kind(), track->name(), options, resolution, screencast);
  if (made.ok()) {
    (*made)->follow(track->media_);
    // The source is held weakly, so the sender does not keep it alive; a refresh asked for after
    // it has gone is ignored.
    if (auto* video = dynamic_cast<LocalVideoTrack*>(track.get()); video && video->source()) {
      (*made)->on_refresh_request([source = std::weak_ptr(video->source())] {
        if (auto s = source.lock()) s->request_refresh();
      });
    }
    return std::move(*made);
  }
  base::log::get("livekit").error("no sender for track {}: {}", sid, bridge_error_text(made.error()));
  return nullptr;
}

// Runs when the room has accepted the track. The sender is made before any lock is taken here, and
// the track's lock and the participant's are held one after the other, never together. The
// publication is in the map before the event goes out, so a handler that looks it up finds it.
std::shared_ptr<LocalTrackPublication> LocalParticipant::bind_published(
    RoomCore& core, const std::shared_ptr<LocalTrack>& track, const TrackInfo& info,
    const std::string& cid, const TrackPublishOptions& options) {
  auto pub = std::make_shared<LocalTrackPublication>(info, track);
  std::shared_ptr<internal::RtcSend> sender = sender_for(core, track, info.sid, cid, options);
  {
    std::lock_guard lock(track->m_);
    track->sid_ = info.sid;
    // This also marks the track as published: publish_track() refuses a track whose room is still
    // alive.
    track->room_ = core.weak_from_this();
    track->sender_ = std::move(sender);
  }
  {
    std::lock_guard lock(m_);
    publications_[info.sid] = pub;
  }
  core.emit(LocalTrackPublished{pub, track, std::static_pointer_cast<LocalParticipant>(
                                                core.local)});
  return pub;
}

// Not a coroutine itself: the message is built during the call, so the mute state, name and
// resolution are those of this moment, not of when the task is awaited.
async::Task<base::Result<std::shared_ptr<LocalTrackPublication>>> LocalParticipant::publish_track(
    std::shared_ptr<LocalTrack> track, TrackPublishOptions options) {
  auto core = room_.lock();
  Json msg = {{"type", "publish"},
              {"cid", fenla_rtc::create_random_uuid()},
              {"name", track->name()},
              {"kind", kind_name(track->kind())},
              {"source", static_cast<int>(options.source)},
              {"muted", track->is_muted()},
              {"simulcast", options.simulcast},
              {"codec", to_string(options.video_codec)},
              {"dtx", options.dtx},
              {"red", options.red},
              {"stream", options.stream},
              {"preconnect_buffer", options.preconnect_buffer},
              {"backend", static_cast<int>(options.video_encoder_backend)}};
  if (auto* video = dynamic_cast<LocalVideoTrack*>(track.get())) {
    auto res = video->source()->video_resolution();
    msg["width"] = res.width;
    msg["height"] = res.height;
  }
  // Settings left unset are omitted from the message rather than sent as zero.
  if (options.video_encoding) {
    msg["max_bitrate"] = options.video_encoding->max_bitrate;
    msg["max_framerate"] = options.video_encoding->max_framerate;
  }
  if (options.audio_encoding) msg["audio_max_bitrate"] = options.audio_encoding->max_bitrate;
  if (options.degradation_preference) {
    msg["degradation"] = degradation_name(*options.degradation_preference);
  }
  // Stays null when the room is gone or has no local participant, which publish() answers with
  // Closed.
  std::shared_ptr<LocalParticipant> self;
  if (core) {
    std::lock_guard lock(core->m);
    self = core->local;
  }
  {
    std::lock_guard lock(track->m_);
    // A track whose earlier room has been destroyed passes, as does one that was unpublished.
    if (!track->room_.expired()) {
      // This function has to return a task, so the error comes from a small coroutine. The text is
      // a parameter, not a capture: the lambda is destroyed at the end of the statement, while
      // parameters live in the coroutine's frame.
      return [](std::string why) -> async::Task<base::Result<std::shared_ptr<LocalTrackPublication>>> {
        co_return RoomError{RoomError::Kind::InvalidArgument, why};
      }("track is already published");
    }
  }
  return publish(std::move(core), std::move(self), std::move(track), std::move(msg),
                 std::move(options));
}

namespace {

async::Task<base::Result<void>> unpublish(std::shared_ptr<RoomCore> core, std::string sid) {
  if (!core) co_return RoomError{RoomError::Kind::Closed, ""};
  std::shared_ptr<LocalTrackPublication> pub;
  {
    // track_publications() takes the participant's lock while this one is held, so the order is
    // core->m first; code holding the participant's lock must not take core->m.
    std::lock_guard lock(core->m);
    if (core->local) {
      auto pubs = core->local->track_publications();
      if (auto it = pubs.find(sid); it != pubs.end()) pub = it->second;
    }
  }
  // An unknown sid is refused here, with no request sent.
  if (!pub) co_return RoomError{RoomError::Kind::InvalidArgument, "no such track: " + sid};
  Json message = Json{{"type", "unpublish"}, {"track_sid", sid}};
  // Local state goes only once the request succeeds; after a refusal the track stays published.
  RoomCore::OnOk on_ok = [core, sid](const Json&) { core->local->unbind_published(*core, sid); };
  auto task = RoomCore::request(core, std::move(message), std::move(on_ok));
  auto r = co_await std::move(task);
  if (!r.ok()) co_return std::move(r).error();
  co_return base::ok();
}

}  // namespace

// A sid that is not in the map is ignored, so a second call for the same track neither emits an
// event nor touches the session.
void LocalParticipant::unbind_published(RoomCore& core, const std::string& sid) {
  std::shared_ptr<LocalTrackPublication> pub;
  {
    std::lock_guard lock(m_);
    auto it = publications_.find(sid);
    if (it == publications_.end()) return;
    // Keeps the publication alive after it leaves the map, for the steps below and the event.
    pub = it->second;
    publications_.erase(it);
  }
  auto track = pub->track();
  std::shared_ptr<internal::RtcSend> sender;
  {
    std::lock_guard lock(track->m_);
    track->room_.reset();
    // Taken out under the track's lock but removed from the session after it is released, so
    // remove_track() does not run with that lock held.
    sender = std::move(track->sender_);
    track->sender_.reset();
  }
  if (sender && core.rtc) core.rtc->remove_track(sender);
  core.published.erase(sid);
  core.emit(LocalTrackUnpublished{pub, std::static_pointer_cast<LocalParticipant>(core.local)});
}

async::Task<base::Result<void>> LocalParticipant::unpublish_track(std::string track_sid) {
  return unpublish(room_.lock(), std::move(track_sid));
}

async::Task<base::Result<void>> LocalParticipant::publish_data(DataPacket packet) {
  auto core = room_.lock();
  // Room and packet are parameters of the lambda rather than captures, for the same reason as in
  // publish_track().
  return [](std::shared_ptr<RoomCore> core, DataPacket packet) -> async::Task<base::Result<void>> {
    if (!core) co_return RoomError{RoomError::Kind::Closed, ""};
    if (packet.payload.size() > kMaxDataPayload) {
      co_return RoomError{RoomError::Kind::InvalidArgument, "data packet too large"};
    }
    // The payload goes as base64 because a JSON string cannot hold arbitrary bytes. Kind is 1 for
    // a reliable packet, 0 otherwise.
    Json msg = {{"type", "data"},
                {"payload",
                 base::base64_encode(std::string_view(
                     reinterpret_cast<const char*>(packet.payload.data()), packet.payload.size()))},
                {"kind", packet.reliable ? 1 : 0},
                {"destinations", packet.destination_identities}};
    if (packet.topic) msg["topic"] = *packet.topic;
    std::shared_ptr<internal::RtcSession> rtc;
    bool connected;
    {
      // State and session are read under one lock so that they belong to the same moment; the
      // sending happens outside it.
      std::lock_guard lock(core->m);
      connected = core->state == ConnectionState::Connected;
      rtc = core->rtc;
    }
    // The reliable channel of the publisher connection, else the socket.
    bool sent = connected && (rtc ? rtc->send_data(base::json::to_compact(msg)) : core->send_text(msg));
    // No answer is awaited: success means the packet was handed over for sending, not that it
    // arrived.
    if (!sent) co_return RoomError{RoomError::Kind::Closed, "not connected"};
    co_return base::ok();
  }(std::move(core), std::move(packet));
}

}  // namespace livekit
