// The receiving side of the transcript inside a call: who may send lines, asks and answers to
// the interface, giving the transcript up to a stronger claim, and history to newcomers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fenla_core/internal/call.h"

namespace fenla_core {

// One data message on the transcript topic from `sender`, the identity the room names.
void on_transcript(const std::string& sender, std::string_view payload,
                   const std::shared_ptr<livekit::Room>& room, const StatePtr& state,
                   const EventSender& events);

// A remote participant's change map holding the transcribing attribute.
void on_transcribing_changed(const std::string& identity, const Attributes& changed,
                             const std::shared_ptr<livekit::Room>& room, const StatePtr& state,
                             const EventSender& events);

// A newcomer gets the lines kept so far while this Mac transcribes.
void on_participant_connected(const StatePtr& state, const std::shared_ptr<livekit::Room>& room,
                              const std::string& identity);

// Sends kept lines to one participant as transcript messages of about kHistoryMessageBytes each,
// in order; a message that fails is logged and the rest still go.
async::Task<void> send_history(std::vector<fenla_protocol::TranscriptLine> lines,
                               std::string identity, std::shared_ptr<livekit::Room> room);

}  // namespace fenla_core
