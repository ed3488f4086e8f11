// How this Mac transcribes a call for everyone: starting with a claim and settling a start made at
// the same moment as another, sending its lines to everyone, stopping (for its user, for a
// participant's "stop", for a stronger claim) and passing the stop on, and the transcript
// messages it sends to one participant. The engine's public operations of the same names are
// implemented here too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenla_core/claims.h"
#include "fenla_core/internal/call.h"

namespace fenla_core {

// The room's remote participants as the claim rules read them, copied once so that every rule of
// one decision reads the same view.
class RoomPeers {
 public:
  explicit RoomPeers(const livekit::Room& room);
  RoomPeers(const RoomPeers&) = delete;
  RoomPeers& operator=(const RoomPeers&) = delete;

  std::span<const Peer> view() const { return peers_; }

 private:
  struct Held {
    std::string identity;
    std::string name;
    Attributes attributes;
  };
  std::vector<Held> held_;
  std::vector<Peer> peers_;
};

// Where this Mac's start stands; the caller holds the state's lock.
StartStatus start_status(const State& s);
// Every identity this engine has had in a room, as the claim rules skip them.
Identities own_identities(const State& s);

// Milliseconds since the Unix epoch, truncated; 0 before it.
uint64_t unix_ms(std::chrono::system_clock::time_point at);

// One reliable data packet on the transcript topic: to everyone without `to`, else to that one
// participant. The room client's error when it fails.
async::Task<base::Result<void>> publish_transcript(std::shared_ptr<livekit::LocalParticipant> local,
                                                   std::string payload,
                                                   std::optional<std::string> to);
// Writes `message` and publishes it as above.
async::Task<base::Result<void>> send_transcript(std::shared_ptr<livekit::LocalParticipant> local,
                                                std::optional<std::string> to,
                                                fenla_protocol::TranscriptMessage message);

// What the recogniser calls for each of its lines: the line, `by` = `identity`, goes on `queue`
// for the line sender and to the interface as TranscriptLine (not relayed). A closed queue or
// event channel drops it quietly.
transcribe::OnLine line_callback(std::string identity,
                                 async::mpsc::Sender<fenla_protocol::TranscriptLine> queue,
                                 EventSender events);

// Until `queue` ends: keeps each line in the call's transcript while call `connection` is current,
// and sends it to everyone in a message of its own. A failed send loses that line only.
async::Task<void> send_lines(async::mpsc::Receiver<fenla_protocol::TranscriptLine> queue,
                             StatePtr state, std::shared_ptr<livekit::Room> room,
                             uint64_t connection);

// Sets this Mac's "larkmoot.transcribing" (empty clears it), in turn with its other attribute
// changes; the room's answer.
async::Task<base::Result<void>> tell_transcribing(std::shared_ptr<livekit::Room> room,
                                                  StatePtr state, std::string value);
// Announces the can-transcribe value stored when the attribute lock comes free, as long as
// `room` is still the call's.
async::Task<void> tell_can_transcribe(std::shared_ptr<livekit::Room> room, StatePtr state);

// The end of one start: success, or the error whose text the interface shows; StoppedStarting
// when a stop arrived while the Mac got ready. `claim` is the claim chosen, 0 before one was.
struct StartOutcome {
  base::Result<void> result;
  uint64_t claim = 0;
};

// Start `start` of call `connection`: checks who else transcribes, starts the recogniser on the
// blocking pool, makes the last check, claims the call in the room and goes live. Whatever it
// published or started is undone when it does not go live.
async::Task<StartOutcome> start_transcribing(transcribe::Request request, StatePtr state,
                                             tasks::Tasks tasks, EventSender events,
                                             std::shared_ptr<livekit::Room> room,
                                             uint64_t connection, uint64_t start);

// The task of one start: runs it, clears the start status, reports the outcome (nothing for a
// call already left) and, once live, gives way to a stronger claim made at the same moment.
async::Task<void> settle_transcriber(transcribe::Request request, StatePtr state,
                                     tasks::Tasks tasks, EventSender events,
                                     std::shared_ptr<livekit::Room> room, uint64_t connection,
                                     uint64_t start);

// Who a stop that is not a hand-over is passed on to: everyone this Mac asked to take over, and
// the Mac it handed over to less than kStopGrace ago, except `leave_out`. Empties both records.
// The caller holds the state's lock.
std::vector<std::string> stop_passes_on(State& s, std::optional<std::string_view> leave_out);

// Ends this Mac's live transcription because `peer` asked to stop (`handover` clear; no peer: this
// Mac's user) or because `peer` takes it over (`handover` set). A start still getting ready is
// told to give up instead; a stop is passed on (stop_passes_on). Runs inside an engine task.
async::Task<void> stop_transcribing_for(std::optional<std::string> peer, StatePtr state,
                                        EventSender events, bool handover);

// Sends "stop" to each of `to` in turn.
async::Task<void> pass_on_stop(std::vector<std::string> to, std::shared_ptr<livekit::Room> room);

}  // namespace fenla_core
