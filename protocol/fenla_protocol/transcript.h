// The transcript as it travels between the Macs of a call: one line of it, and the messages on
// the room's transcript topic that carry lines, asks, answers and stops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace fenla_protocol {

// The room's data topic for every transcript message.
inline constexpr std::string_view kTranscriptTopic = "larkmoot.transcript";

// One line of a transcript. `by` and `id` together name a line within a call.
struct TranscriptLine {
  std::uint64_t id = 0;     // every version of one utterance carries the same number
  std::string speaker;      // identity of the participant whose voice this is
  std::uint64_t at_ms = 0;  // utterance start, ms since the Unix epoch
  std::string text;
  bool done = false;              // final version; false for an interim one
  std::optional<std::string> by;  // who transcribed it; none means the message's sender

  bool operator==(const TranscriptLine&) const = default;
};

// One message on the transcript topic, tagged on the wire by "type".
struct TranscriptMessage {
  // "lines": transcript lines from the sender.
  struct Lines {
    std::vector<TranscriptLine> lines;
    bool operator==(const Lines&) const = default;
  };
  // "stop": stop the transcript.
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  // "ask": transcribe this call, or take the transcript over from me (`handover`). `claim` is
  // the asker's own claim when it transcribes while asking.
  struct Ask {
    bool handover = false;
    std::optional<std::uint64_t> claim;
    bool operator==(const Ask&) const = default;
  };
  // "answer": the reply to an ask.
  struct Answer {
    bool accepted = false;
    bool operator==(const Answer&) const = default;
  };
  using Body = std::variant<Lines, Stop, Ask, Answer>;

  // A message converts from each of its kinds, so call sites can pass `TranscriptMessage::Stop{}`.
  TranscriptMessage(Lines m) : body(std::move(m)) {}  // NOLINT(google-explicit-constructor)
  TranscriptMessage(Stop m) : body(m) {}              // NOLINT(google-explicit-constructor)
  TranscriptMessage(Ask m) : body(m) {}               // NOLINT(google-explicit-constructor)
  TranscriptMessage(Answer m) : body(m) {}            // NOLINT(google-explicit-constructor)

  bool operator==(const TranscriptMessage&) const = default;

  Body body;
};

// Compact JSON of a line: members "id", "speaker", "at_ms", "text", "done", then "by" only when
// the line has one.
std::string write_line(const TranscriptLine& line);

// The payload of a message: compact JSON with "type" first, then the kind's members in wire
// order; an ask without a claim has no "claim" member.
std::string write_message(const TranscriptMessage& message);

// Reads one payload. Refused, whole: anything but exactly one JSON object (white space around
// it aside), an unknown or missing "type", a known member given twice, a missing required
// member or one of the wrong type, and integers that are negative, fractional or beyond 64 bits.
// Unknown members are ignored, in the message and in each line.
base::Result<TranscriptMessage> read_message(std::string_view payload);

}  // namespace fenla_protocol
