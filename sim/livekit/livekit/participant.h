// Participants of a room: the local one, through which this client publishes and sets its
// attributes, and the remote ones it learns about from the server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "livekit/track.h"
#include "livekit/types.h"

namespace livekit {

namespace internal {
struct RoomCore;
}

class Participant {
 public:
  virtual ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  std::string sid() const;
  std::string identity() const;
  std::string name() const;
  std::string metadata() const;
  // A copy of the participant's current attributes.
  Attributes attributes() const;
  virtual bool is_local() const = 0;

 protected:
  Participant(std::string sid, std::string identity, std::weak_ptr<internal::RoomCore> room);
  friend struct internal::RoomCore;

  mutable std::mutex m_;
  std::string sid_;
  std::string identity_;
  std::string name_;
  std::string metadata_;
  Attributes attributes_;
  std::weak_ptr<internal::RoomCore> room_;
};

class LocalParticipant : public Participant {
 public:
  LocalParticipant(std::string sid, std::string identity, std::weak_ptr<internal::RoomCore> room);
  bool is_local() const override { return true; }

  // Sets these attributes (others are kept; an empty value clears one) and waits for the server's
  // answer: fails with the server's refusal, or with "request timeout" after 5 seconds without
  // one.
  base::async::Task<base::Result<void>> set_attributes(Attributes attributes);
  base::async::Task<base::Result<void>> set_metadata(std::string metadata);
  base::async::Task<base::Result<void>> set_name(std::string name);

  base::async::Task<base::Result<std::shared_ptr<LocalTrackPublication>>> publish_track(
      std::shared_ptr<LocalTrack> track, TrackPublishOptions options);
  base::async::Task<base::Result<void>> unpublish_track(std::string track_sid);
  // Queues a data packet for the server; the server stamps it with our identity.
  base::async::Task<base::Result<void>> publish_data(DataPacket packet);

  std::map<std::string, std::shared_ptr<LocalTrackPublication>> track_publications() const;

 private:
  friend struct internal::RoomCore;
 public:  // called by the room client's internals on its I/O thread
  // `cid` names the track's section of the publisher connection's offer.
  std::shared_ptr<LocalTrackPublication> bind_published(internal::RoomCore& core,
                                                        const std::shared_ptr<LocalTrack>& track,
                                                        const TrackInfo& info,
                                                        const std::string& cid,
                                                        const TrackPublishOptions& options);
  void unbind_published(internal::RoomCore& core, const std::string& sid);
  // A sender of the core's current connection for `track` (a raw one without peer connections);
  // null when the connection cannot make one.
  static std::shared_ptr<internal::RtcSend> sender_for(internal::RoomCore& core,
                                                       const std::shared_ptr<LocalTrack>& track,
                                                       const std::string& sid,
                                                       const std::string& cid,
                                                       const TrackPublishOptions& options);

 private:
  std::map<std::string, std::shared_ptr<LocalTrackPublication>> publications_;
};

class RemoteParticipant : public Participant {
 public:
  RemoteParticipant(std::string sid, std::string identity, std::weak_ptr<internal::RoomCore> room);
  bool is_local() const override { return false; }

  std::map<std::string, std::shared_ptr<RemoteTrackPublication>> track_publications() const;

 private:
  friend struct internal::RoomCore;
  std::map<std::string, std::shared_ptr<RemoteTrackPublication>> publications_;
};

}  // namespace livekit
