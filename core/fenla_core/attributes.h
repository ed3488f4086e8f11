// The participant attributes the engine reads and writes, and the events other participants'
// attributes turn into.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenla_core/events.h"

namespace fenla_core {

inline constexpr const char* kRecordingKey = "larkmoot.recording";
inline constexpr const char* kTranscribingKey = "larkmoot.transcribing";
inline constexpr const char* kCanTranscribeKey = "larkmoot.can_transcribe";
inline constexpr const char* kAwayKey = "fenla.away";

using Attributes = std::map<std::string, std::string>;

// Events for a remote participant's attributes: from the change map when there is one (cleared
// keys included), else only the keys set in the full map. In the order recording, transcriber,
// can-transcribe, away.
std::vector<Event> attribute_events(const std::string& identity, const Attributes& attributes,
                                    const Attributes* changed);

// Exactly the four keys, each with the participant's value or the empty text.
Attributes attribute_snapshot(const Attributes& attributes);

}  // namespace fenla_core
