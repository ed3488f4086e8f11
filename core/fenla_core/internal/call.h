// The steps of a call, for the parts of the engine that start them and for its tests: connecting,
// the room's events as the interface sees them, attributes, the microphone, the audio tap's
// listeners and the remote-track indexes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async.h"
#include "base/error.h"
#include "fenla_core/audio_tap.h"
#include "fenla_core/denoise.h"
#include "fenla_core/events.h"
#include "fenla_core/internal/state.h"
#include "fenla_core/tasks.h"
#include "fenla_core/traffic.h"
#include "livekit/room.h"

namespace fenla_core {

// The call task: connects and runs the call's event loop.
async::Task<base::Result<void>> connect(JoinInfo info, StatePtr state, EventSender events,
                                        uint64_t generation);
// Whether joining again may succeed after this connect failure.
bool transient(const base::Error& error);
// The interface event a room happening means, if any.
std::optional<Event> translate(livekit::RoomEvent event);
// The reason's name and whether the interface should join again.
std::pair<std::string, bool> disconnect_reason(livekit::DisconnectReason reason);

async::Task<base::Result<void>> set_attribute(std::shared_ptr<livekit::Room> room,
                                              std::string key, std::string value);
// Sets one attribute of the local participant under the attribute lock, to what `value` reads
// from the state then (nothing when it answers none, or when the call is over); a failure is
// logged as "{what} attribute: {error}".
async::Task<void> announce_attribute(std::shared_ptr<livekit::Room> room, StatePtr state,
                                     std::string key,
                                     std::function<std::optional<std::string>(const State&)> value,
                                     std::string what);
async::Task<void> tell_away(std::shared_ptr<livekit::Room> room, StatePtr state);
async::Task<void> tell_recording(std::shared_ptr<livekit::Room> room, StatePtr state);

// Clears the call's traces and, with `bump`, moves the connection counter on; the caller holds
// the state's lock.
void forget_call(State& s, bool bump = true);

// True when "FENLA_NO_MIC" (else "LARKMOOT_NO_MIC") is set at all.
bool no_mic();
// Publishes the microphone once noise suppression is set up (when a setup was started).
async::Task<void> publish_microphone(
    std::shared_ptr<livekit::Room> room, StatePtr state, EventSender events,
    std::shared_ptr<livekit::PlatformAudio> device,
    std::optional<async::JoinHandle<denoise::Mode>> noise_suppression = std::nullopt);

// Registers a listener on the call's audio tap and starts feeding it the remote voices that have
// no feeder yet; the caller holds the state's lock.
audio_tap::Listener listen_to(State& s, const tasks::Tasks& tasks,
                              std::weak_ptr<SharedState> weak);
// The same from a weak handle: locks the state itself; absent when the engine is gone.
std::optional<audio_tap::Listener> listen(const std::weak_ptr<SharedState>& weak,
                                          const tasks::Tasks& tasks);

// Feeds a remote microphone into the call's audio tap until its audio ends.
async::Task<void> feed_remote_voice(std::string identity,
                                    std::shared_ptr<livekit::RemoteAudioTrack> track,
                                    std::shared_ptr<audio_tap::Hub> hub);

// Keeps the remote-track indexes in step with the room; the caller holds no lock.
void track_publications(const StatePtr& state, uint64_t generation,
                        const livekit::RoomEvent& event);

// A call's room as the traffic meter reads it.
class RoomStats final : public traffic::StatsSource {
 public:
  explicit RoomStats(std::shared_ptr<livekit::Room> room) : room_(std::move(room)) {}
  traffic::RoomState state() const override;
  std::optional<std::string> sid() const override;
  // The room's media session has a subscribing connection to ask.
  bool has_subscriber() const override;
  async::Task<base::Result<traffic::Stats>> publisher_stats() override;
  async::Task<base::Result<traffic::Stats>> subscriber_stats() override;

 private:
  std::shared_ptr<livekit::Room> room_;
};

}  // namespace fenla_core
