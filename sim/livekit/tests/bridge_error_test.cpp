// The room client's log lines read a bridge failure's text back into words: the library error's
// type and message, or the SDP error's description and line, never the hexadecimal prefix.
#include "livekit/internal/bridge_error.h"

#include <gtest/gtest.h>

#include "fenla_rtc/jsep.h"
#include "fenla_rtc/rtc_error.h"

namespace livekit {
namespace {

// Builds the error by the bridge's own conversion and serialization, so the rows that use it
// follow the real prefix layout instead of a hand-written copy.
base::Error library(webrtc::RTCErrorType type, std::string message) {
  return base::Error(fenla_rtc::serialize_error(fenla_rtc::to_error(webrtc::RTCError(type, std::move(message)))));
}

TEST(BridgeErrorText, LibraryErrorsReadAsTheirTypeAndMessage) {
  webrtc::RTCError sctp(webrtc::RTCErrorType::OPERATION_ERROR_WITH_DATA, "abort");
  // Detail and cause code are both set here; the code must come out as the suffix "(SCTP cause
  // 12)".
  sctp.set_error_detail(webrtc::RTCErrorDetailType::SCTP_FAILURE);
  sctp.set_sctp_cause_code(12);
  struct Row {
    const char* name;
    base::Error error;
    std::string shown;
  };
  // The hand-written rows probe the prefix, 22 hexadecimal digits before the message. In "a type
  // out of range" the first eight read 0xff, which names no type, so NONE is shown and "odd" is
  // kept. Twelve digits are too few, and a "g" among them is no digit, so those texts must come
  // back unchanged. A context stays in front of the decoded text.
  const Row rows[] = {
      {"internal", library(webrtc::RTCErrorType::INTERNAL_ERROR, "failed to initialize pc"),
       "INTERNAL_ERROR: failed to initialize pc"},
      {"with an SCTP cause", base::Error(fenla_rtc::serialize_error(fenla_rtc::to_error(sctp))),
       "OPERATION_ERROR_WITH_DATA: abort (SCTP cause 12)"},
      {"no message", library(webrtc::RTCErrorType::INVALID_STATE, ""), "INVALID_STATE"},
      {"under a context",
       library(webrtc::RTCErrorType::INVALID_PARAMETER, "no such codec").context("add track"),
       "add track: INVALID_PARAMETER: no such codec"},
      {"a type out of range", base::Error("000000ff00000000000000odd"), "NONE: odd"},
      {"a plain error", base::Error("no video track"), "no video track"},
      {"too short for the prefix", base::Error("0000000a0000"), "0000000a0000"},
      {"not hexadecimal", base::Error("0000000g00000000000000x"), "0000000g00000000000000x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(bridge_error_text(row.error), row.shown);
  }
}

TEST(BridgeErrorText, SdpErrorsReadAsTheirDescriptionAndLine) {
  // A real refusal from the bridge's SDP reader.
  auto refused = fenla_rtc::create_session_description(fenla_rtc::SdpType::Answer, "not sdp");
  // Fatal, because the lines below read the error, which exists only on failure.
  ASSERT_FALSE(refused.ok());
  const std::string shown = sdp_error_text(refused.error());
  EXPECT_FALSE(shown.empty());
  EXPECT_NE(shown, refused.error().to_string()) << "the prefix was left in: " << shown;
  // A length below 0x10000 written as eight digits begins with four zeros, so finding them would
  // betray a leftover prefix.
  EXPECT_EQ(shown.find("0000"), std::string::npos) << shown;

  struct Row {
    const char* name;
    base::Error error;
    std::string shown;
  };
  // The prefix here is the length of the offending line. 0xff claims 255 characters where only
  // "abc" follows, so the text is returned whole. With line and description both empty, a fixed
  // phrase keeps the log line from being blank.
  const Row rows[] = {
      {"line and description",
       base::Error(fenla_rtc::serialize_sdp_error({"x=1", "Expect line: v="})),
       "Expect line: v= (at \"x=1\")"},
      {"no line", base::Error(fenla_rtc::serialize_sdp_error({"", "Empty SDP"})), "Empty SDP"},
      {"nothing at all", base::Error(fenla_rtc::serialize_sdp_error({"", ""})), "unreadable SDP"},
      {"a length past the end", base::Error("000000ffabc"), "000000ffabc"},
      {"a plain error", base::Error("no peer connection"), "no peer connection"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sdp_error_text(row.error), row.shown);
  }
}

}  // namespace
}  // namespace livekit
