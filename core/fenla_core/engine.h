// The engine: the interface's one handle on calls. Operations lock the call state briefly and
// start tasks for anything that waits; results reach the interface as events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/sync.h"
#include "fenla_core/attributes.h"
#include "fenla_core/audio_tap.h"
#include "fenla_core/denoise.h"
#include "fenla_core/events.h"
#include "fenla_core/lines.h"
#include "fenla_core/record.h"
#include "fenla_core/tasks.h"
#include "fenla_core/traffic.h"
#include "fenla_core/transcribe.h"
#include "fenla_protocol/transcript.h"
#include "livekit/room.h"

namespace fenla_core {

namespace async = base::async;

// The product server's answer to joining a room.
struct JoinInfo {
  std::string url;
  std::string token;
  std::string room_name;
  std::string identity;
  std::optional<std::string> poke_key;
};

// (participant identity, track sid): the key of the remote-track indexes.
struct TrackKey {
  std::string identity;
  std::string sid;
  auto operator<=>(const TrackKey&) const = default;
};

namespace camera {
struct Live;  // the capture and its published track
}
namespace screen {
struct ScreenShare;
}

using SharedDone = async::Shared<async::JoinHandle<async::Unit>>;

// The state of a transcription start of this Mac.
struct TranscriptionStart {
  uint64_t generation = 0;
};

struct State {
  // Connection and lifetime.
  std::shared_ptr<livekit::Room> room;
  uint64_t connects = 0;
  bool connected_before = false;
  std::shared_ptr<livekit::PlatformAudio> platform_audio;
  std::optional<std::string> poke_key;
  std::set<std::string> my_identities;
  std::vector<SharedDone> teardowns;
  std::optional<SharedDone> traffic_flush;
  std::optional<traffic::Meter> traffic;
  async::Mutex attribute_lock;
  std::shared_ptr<audio_tap::Hub> hub = std::make_shared<audio_tap::Hub>();

  // Per-call media.
  std::shared_ptr<livekit::LocalAudioTrack> microphone;
  bool mic_muted = false;
  bool away = false;
  std::shared_ptr<camera::Live> camera;
  uint64_t camera_generation = 0;
  std::optional<uint64_t> camera_starting;
  std::shared_ptr<void> camera_sink;
  bool camera_stopped = false;
  std::shared_ptr<screen::ScreenShare> screen_share;
  uint64_t share_generation = 0;
  std::map<TrackKey, std::shared_ptr<livekit::RemoteTrackPublication>> video_publications;
  std::map<TrackKey, std::shared_ptr<livekit::RemoteAudioTrack>> remote_microphones;
  std::map<TrackKey, async::AbortHandle> voice_feeders;

  // Recording and transcription.
  std::optional<record::Recorder> recorder;
  uint64_t recording_generation = 0;
  std::optional<uint64_t> recording_starting;
  bool recording_screen = false;
  std::optional<transcribe::on::Transcribing> transcribing;
  uint64_t transcription_generation = 0;
  std::optional<TranscriptionStart> transcription_start;
  std::vector<SharedDone> transcription_waits;
  std::optional<std::pair<std::string, async::Instant>> handed_to;
  std::vector<std::string> takeover_asks;
  std::optional<std::string> can_transcribe;
  KeptLines lines;
  StoppedTranscribers transcript_stops;
  // This Mac's transcription starts: the claim it last published (kept across calls, so a
  // restart can keep it), a stop that reached a start still getting ready, and how a recogniser
  // is started (none: this engine cannot transcribe).
  uint64_t own_claim = 0;
  std::optional<transcribe::StopRequest> transcription_stop;
  transcribe::Start start_transcriber;
};

// The call state behind its mutex; held briefly and never across a suspension point.
class SharedState {
 public:
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(m_); }
  // Only with lock() held.
  State& get() const { return s_; }

 private:
  mutable std::mutex m_;
  mutable State s_;
};
using StatePtr = std::shared_ptr<SharedState>;

class Engine {
 public:
  // The engine and the receiving end of its event channel.
  static base::Result<std::pair<std::unique_ptr<Engine>, EventReceiver>> create();
  // Leaves the call and tears down on a thread of its own ("fenla-close"); never waits.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Completes once every teardown recorded so far has completed.
  async::Task<void> closed() const;
  bool was_me(const std::string& identity) const;

  // Starts the call task for a join answer; returns at once.
  void connect(JoinInfo info);
  // Leaves the current call, if any.
  void disconnect();
  bool reconnecting() const;
  void set_away(bool away);
  void set_mic_enabled(bool enabled);

  // Transcription (transcribe_ops.cpp): each returns at once; outcomes arrive as events.
  void start_transcribing(transcribe::Request request);
  void stop_transcribing();
  void ask_to_transcribe(std::string identity, bool handover);
  void set_can_transcribe(std::optional<std::string> model);
  void send_transcript_message(std::string identity, fenla_protocol::TranscriptMessage message);

  // Traffic metering: off until enabled; the connections metered so far; the completion of the
  // last call's final sample while it is still running.
  void enable_call_traffic();
  std::vector<traffic::Connection> call_traffic() const;
  std::optional<SharedDone> traffic_flushed() const;

  const StatePtr& state() const { return state_; }
  const tasks::Tasks& task_registry() const { return tasks_; }
  async::Handle runtime() const;

 private:
  Engine(std::unique_ptr<async::Runtime> rt, tasks::Tasks tasks, StatePtr state, EventSender tx);

  std::unique_ptr<async::Runtime> runtime_;
  tasks::Tasks tasks_;
  StatePtr state_;
  EventSender events_;
};

// --- Steps of a call, exposed for the parts of the engine that start them.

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

}  // namespace fenla_core
