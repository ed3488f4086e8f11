/*
 * Replaces the root message of an error with readable text and keeps the contexts before it. Both
 * functions parse the root message, return the error's full text unchanged when it does not parse,
 * and otherwise cut the root off the end and append the new text. This relies on to_string()
 * ending with exactly root_message().
 */
#include "livekit/internal/bridge_error.h"

#include <array>

#include "fenla_rtc/media_bridge.h"

namespace livekit {

std::string bridge_error_text(const base::Error& error) {
  // A context may come before the bridge's text; only the root cause carries the prefix.
  const std::string root = error.root_message();
  auto parsed = media_bridge::RtcError::parse(root);
  if (!parsed) return error.to_string();
  // Indexed by the numeric error type, so the order of the names matters.
  static constexpr std::array<const char*, 12> kTypes = {
      "NONE",          "UNSUPPORTED_OPERATION", "UNSUPPORTED_PARAMETER", "INVALID_PARAMETER",
      "INVALID_RANGE", "SYNTAX_ERROR",          "INVALID_STATE",         "INVALID_MODIFICATION",
      "NETWORK_ERROR", "RESOURCE_EXHAUSTED",    "INTERNAL_ERROR",        "OPERATION_ERROR_WITH_DATA"};
  // A type of 12 or more reads as "NONE" instead of indexing past the table.
  std::string text = kTypes[parsed->error_type < kTypes.size() ? parsed->error_type : 0];
  if (!parsed->message.empty()) text += ": " + parsed->message;
  if (parsed->has_sctp_cause_code)
    text += " (SCTP cause " + std::to_string(parsed->sctp_cause_code) + ")";
  const std::string whole = error.to_string();
  // The contexts around it, as they were.
  return whole.substr(0, whole.size() - root.size()) + text;
}

std::string sdp_error_text(const base::Error& error) {
  const std::string root = error.root_message();
  auto parsed = media_bridge::jsep::SdpParseError::from(root);
  if (!parsed) return error.to_string();
  std::string text = parsed->description.empty() ? "unreadable SDP" : parsed->description;
  if (!parsed->line.empty()) text += " (at \"" + parsed->line + "\")";
  const std::string whole = error.to_string();
  return whole.substr(0, whole.size() - root.size()) + text;
}

}  // namespace livekit
