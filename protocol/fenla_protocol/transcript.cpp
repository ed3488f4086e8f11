/*
 * Turns transcript messages into compact JSON and back. Writing uses line_value for each line, so
 * a line on its own and a line inside a message have the same form. Reading checks the raw bytes
 * first, then parses, then lets the type member choose which other members are read. A failure
 * leaves through TRY at once, so a caller gets a complete message or an error, with nothing half
 * read in between.
 */
#include "fenla_protocol/transcript.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "base/json.h"

namespace fenla_protocol {
namespace {

namespace json = base::json;
using json::Value;

// Members are written in the order they are set here, and the exact-text tests depend on it.
Value line_value(const TranscriptLine& line) {
  Value v = Value::object();
  v["id"] = line.id;
  v["speaker"] = line.speaker;
  v["at_ms"] = line.at_ms;
  v["text"] = line.text;
  v["done"] = line.done;
  if (line.by) v["by"] = *line.by;
  return v;
}

base::Result<TranscriptLine> read_line(const Value& v) {
  auto o = TRY(json::object(v));
  TranscriptLine line;
  line.id = TRY(o.required<std::uint64_t>("id"));
  line.speaker = TRY(o.required<std::string>("speaker"));
  line.at_ms = TRY(o.required<std::uint64_t>("at_ms"));
  line.text = TRY(o.required<std::string>("text"));
  line.done = TRY(o.required<bool>("done"));
  // A missing by and a null one both read as none; a value of another type is an error.
  line.by = TRY(o.optional<std::string>("by"));
  return line;
}

base::Result<TranscriptMessage> read_body(const Value& v) {
  auto o = TRY(json::object(v));
  const auto type = TRY(o.required<std::string>("type"));
  if (type == "lines") {
    // A line that read_line refuses makes the whole message fail, however many good lines surround
    // it.
    return TranscriptMessage(
        TranscriptMessage::Lines{TRY(o.required("lines", json::array_of(read_line)))});
  }
  // Other members of a stop are not looked at, even ones that would be malformed in another kind.
  if (type == "stop") return TranscriptMessage(TranscriptMessage::Stop{});
  if (type == "ask") {
    TranscriptMessage::Ask ask;
    ask.handover = TRY(o.required<bool>("handover"));
    ask.claim = TRY(o.optional<std::uint64_t>("claim"));
    return TranscriptMessage(ask);
  }
  if (type == "answer") {
    return TranscriptMessage(TranscriptMessage::Answer{TRY(o.required<bool>("accepted"))});
  }
  return json::DecodeError{
      "type",
      fmt::format("unknown variant `{}`, expected one of `lines`, `stop`, `ask`, `answer`", type)};
}

}  // namespace

std::string write_line(const TranscriptLine& line) { return json::to_compact(line_value(line)); }

std::string write_message(const TranscriptMessage& message) {
  Value v = Value::object();
  std::visit(
      [&v](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, TranscriptMessage::Lines>) {
          v["type"] = "lines";
          Value lines = Value::array();
          for (const auto& line : m.lines) lines.push_back(line_value(line));
          v["lines"] = std::move(lines);
        } else if constexpr (std::is_same_v<M, TranscriptMessage::Stop>) {
          v["type"] = "stop";
        } else if constexpr (std::is_same_v<M, TranscriptMessage::Ask>) {
          v["type"] = "ask";
          v["handover"] = m.handover;
          if (m.claim) v["claim"] = *m.claim;
        } else {
          // Reached by Answer alone; a fifth kind needs its own branch above, or it lands here.
          v["type"] = "answer";
          v["accepted"] = m.accepted;
        }
      },
      message.body);
  return json::to_compact(v);
}

base::Result<TranscriptMessage> read_message(std::string_view payload) {
  // The JSON parser skips a byte order mark and takes a NUL byte for the end of the text; on
  // this topic only white space may surround the value, and JSON text never holds a raw NUL.
  if (payload.starts_with("\xEF\xBB\xBF")) {
    return json::ParseError{"a byte order mark before the message"};
  }
  if (payload.find('\0') != std::string_view::npos) {
    return json::ParseError{"a NUL byte in the message"};
  }
  auto value = TRY(json::parse(payload));
  return read_body(value);
}

}  // namespace fenla_protocol
