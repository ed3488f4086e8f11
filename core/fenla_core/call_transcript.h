// The receiving side of the transcript inside a call: who may send lines, asks and answers to
// the interface, giving the transcript up to a stronger claim, and history to newcomers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fenla_core/engine.h"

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

// Ends this Mac's live transcription because `identity` asked to stop (`handover` clear) or
// takes the transcript over (`handover` set).
async::Task<void> stop_transcribing_for(std::string identity, StatePtr state, EventSender events,
                                        bool handover);

// Sends kept lines to one participant as transcript messages.
async::Task<void> send_history(std::vector<fenla_protocol::TranscriptLine> lines,
                               std::string identity, std::shared_ptr<livekit::Room> room);

}  // namespace fenla_core
