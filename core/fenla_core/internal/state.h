// The engine's call state: every field of a call, its owner and the lock that guards it. For the
// engine's own files and its tests; the interface goes through fenla_core/engine.h.
#pragma once

#include <cassert>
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
#include "base/sync.h"
#include "fenla_core/attributes.h"
#include "fenla_core/audio_tap.h"
#include "fenla_core/engine.h"
#include "fenla_core/lines.h"
#include "fenla_core/record.h"
#include "fenla_core/traffic.h"
#include "fenla_core/transcribe.h"
#include "livekit/room.h"

namespace fenla_core {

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
  std::set<std::string> own_identities;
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
  std::optional<uint64_t> recording_pending;  // a start in flight, with its generation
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

// The call state behind its mutex; held briefly and never across a suspension point. Reaching
// the state takes the held lock, so it cannot be reached without it.
class SharedState {
 public:
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(m_); }
  // `held` is a lock() of this state that still holds it.
  State& get(const std::unique_lock<std::mutex>& held) const {
    assert(held.owns_lock() && held.mutex() == &m_);
    (void)held;
    return s_;
  }

 private:
  mutable std::mutex m_;
  mutable State s_;
};

}  // namespace fenla_core
