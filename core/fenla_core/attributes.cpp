/*
 * Turns a participant's string attributes into typed events about recording, transcribing,
 * transcription ability and being away. Given a map of changes, it reports only keys found there,
 * and an empty value means the state ended. Without one, it reads the full attributes and skips
 * empty values, so only active states are announced.
 */
#include "fenla_core/attributes.h"

namespace fenla_core {

namespace {

// An empty changed value is returned as a value, not as nullopt; otherwise the end of a state
// would never be reported.
std::optional<std::string> reading(const char* key, const Attributes& attributes,
                                   const Attributes* changed) {
  if (changed) {
    auto it = changed->find(key);
    if (it == changed->end()) return std::nullopt;
    return it->second;
  }
  auto it = attributes.find(key);
  if (it == attributes.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::vector<Event> attribute_events(const std::string& identity, const Attributes& attributes,
                                    const Attributes* changed) {
  std::vector<Event> out;
  if (auto v = reading(kRecordingKey, attributes, changed)) {
    out.push_back(event::RecordingChanged{identity, !v->empty(), *v == "screen"});
  }
  if (auto v = reading(kTranscribingKey, attributes, changed)) {
    // The transcriber is the participant that set the attribute, whoever its text names: a
    // member must not be able to present someone else as the transcriber.
    std::optional<std::string> who;
    if (!v->empty()) who = identity;
    out.push_back(event::TranscriberChanged{identity, std::move(who)});
  }
  if (auto v = reading(kCanTranscribeKey, attributes, changed)) {
    std::optional<std::string> model;
    if (!v->empty()) model = *v;
    out.push_back(event::CanTranscribeChanged{identity, std::move(model)});
  }
  if (auto v = reading(kAwayKey, attributes, changed)) {
    out.push_back(event::AwayChanged{identity, !v->empty()});
  }
  return out;
}

// Missing keys become empty strings, so a snapshot passed as the changed map yields all four
// events, including those that clear a state.
Attributes attribute_snapshot(const Attributes& attributes) {
  Attributes out;
  for (const char* key : {kRecordingKey, kTranscribingKey, kCanTranscribeKey, kAwayKey}) {
    auto it = attributes.find(key);
    out[key] = it == attributes.end() ? std::string() : it->second;
  }
  return out;
}

}  // namespace fenla_core
