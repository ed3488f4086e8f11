// Everything the interface learns about a call arrives as one of these events, in the order a
// single task sends them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "fenla_core/record.h"
#include "fenla_protocol/transcript.h"

namespace livekit {
class RemoteVideoTrack;
}

namespace fenla_core {

namespace event {
struct Connected {
  std::string room_name;
  std::string identity;
  std::vector<std::string> present;
};
struct ConnectFailed {
  std::string message;
  bool transient;
};
struct Disconnected {
  std::string reason;
  bool rejoin;
};
struct ParticipantJoined {
  std::string identity;
  std::string name;
};
struct ParticipantLeft {
  std::string identity;
};
struct VideoTrackSubscribed {
  std::string identity;
  std::string track_sid;
  std::shared_ptr<livekit::RemoteVideoTrack> track;
  bool screen;
};
struct VideoTrackUnsubscribed {
  std::string identity;
  std::string track_sid;
};
struct ActiveSpeakers {
  std::vector<std::string> identities;
};
struct MicMuted {
  std::string identity;
  bool muted;
};
// 0 microphone, 1 camera.
struct PermissionPrompt {
  uint8_t device;
};
struct MicrophoneChanged {
  bool on;
};
struct CameraChanged {
  bool on;
};
struct ScreenShareChanged {
  bool on;
  // Present together while the share is live: its frame rate and whether "motion" was chosen.
  std::optional<std::pair<uint32_t, bool>> fps_motion;
};
struct RecordingStarted {
  std::string path;
  bool screen;
};
struct RecordingSaved {
  record::Saved saved;
};
struct RecordingFailed {
  std::string message;
  std::optional<std::string> path;
};
struct RecordingChanged {
  std::string identity;
  bool recording;
  bool screen;
};
struct TranscriptionStarted {
  uint64_t claim;
};
struct TranscriptLine {
  std::string by;
  fenla_protocol::TranscriptLine line;
  bool relayed;
};
// A live transcription ended, or a start was stopped before it went live. The claim names the
// transcription; a start stopped before it chose one has claim 0, and `start` (the engine's
// number of that start) tells which start ended.
struct TranscriptionStopped {
  std::optional<std::string> by;
  uint64_t claim;
  bool handed_over;
  std::optional<uint64_t> start;
};
struct TranscriptionFailed {
  std::string message;
};
struct TranscriberChanged {
  std::string identity;
  std::optional<std::string> transcriber;
};
struct CanTranscribeChanged {
  std::string identity;
  std::optional<std::string> model;
};
struct AskedToTranscribe {
  std::optional<uint64_t> claim;
  std::string from;
  bool handover;
};
struct AskAnswered {
  std::string from;
  bool accepted;
};
struct AwayChanged {
  std::string identity;
  bool away;
};
struct Poked {
  std::string room;
  std::string room_name;
  std::string from;
  uint64_t at;
};
struct PokeOver {
  std::string room;
  uint64_t at;
};
struct Problem {
  std::string message;
};
}  // namespace event

using Event = std::variant<
    event::Connected, event::ConnectFailed, event::Disconnected, event::ParticipantJoined,
    event::ParticipantLeft, event::VideoTrackSubscribed, event::VideoTrackUnsubscribed,
    event::ActiveSpeakers, event::MicMuted, event::PermissionPrompt, event::MicrophoneChanged,
    event::CameraChanged, event::ScreenShareChanged, event::RecordingStarted,
    event::RecordingSaved, event::RecordingFailed, event::RecordingChanged,
    event::TranscriptionStarted, event::TranscriptLine, event::TranscriptionStopped,
    event::TranscriptionFailed, event::TranscriberChanged, event::CanTranscribeChanged,
    event::AskedToTranscribe, event::AskAnswered, event::AwayChanged, event::Poked,
    event::PokeOver, event::Problem>;

static_assert(std::variant_size_v<Event> == 29);

using EventSender = base::async::mpsc::Sender<Event>;
using EventReceiver = base::async::mpsc::Receiver<Event>;

}  // namespace fenla_core
