/*
 * Pins down the text forms that carry a WebRTC error and an SDP parse error from their writers,
 * serialize_error and serialize_sdp_error, to the readers in media_bridge. Rows are written,
 * compared with the exact text and parsed back to the same values. Further rows give the readers
 * texts in other shapes, to fix what is refused and what is read leniently.
 */
#include "fenla_rtc/rtc_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenla_rtc/media_bridge.h"

namespace fenla_rtc {
namespace {

TEST(ErrorText, WritesTheLibraryErrorAndReadsItBack) {
  webrtc::RTCError failed(webrtc::RTCErrorType::INTERNAL_ERROR, "failed to initialize pc");
  webrtc::RTCError sctp(webrtc::RTCErrorType::OPERATION_ERROR_WITH_DATA, "abort");
  sctp.set_error_detail(webrtc::RTCErrorDetailType::SCTP_FAILURE);
  sctp.set_sctp_cause_code(12);
  webrtc::RTCError empty(webrtc::RTCErrorType::INVALID_STATE);
  // A head of 22 hex digits comes before the message: 8 for the type, 8 for the detail, 2 for the
  // cause flag and 4 for the cause. The sctp row has type 11 as 0000000b, detail 4, flag 01 and
  // cause 12 as 000c.
  struct Row {
    const char* name;
    webrtc::RTCError error;
    std::string text;
  } rows[] = {
      {"internal", failed, "0000000a00000000000000failed to initialize pc"},
      {"sctp cause", sctp,
       "0000000b00000004"
       "01000c"
       "abort"},
      {"empty message", empty, "0000000600000000000000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RtcError record = to_error(row.error);
    std::string text = serialize_error(record);
    EXPECT_EQ(text, row.text);
    auto back = media_bridge::RtcError::parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, record);
  }
  EXPECT_EQ(serialize_error(to_error(sctp)).substr(16, 6), "01000c");
  EXPECT_EQ(serialize_error(to_error(empty)).size(), 22u);
}

TEST(ErrorText, ReadsOddFieldsAndRefusesWhatIsNotAnErrorText) {
  // A short head or a bad digit refuses the whole text, while a type or detail out of range is
  // read as 0 and flag 02 as false. One leading plus takes up a place in its field: +000000A is
  // type 10.
  struct Row {
    const char* name;
    std::string text;
    std::optional<RtcError> expected;
  } rows[] = {
      {"21 characters", "000000030000000000000", std::nullopt},
      {"letter in the type", "0000000g00000000000000x", std::nullopt},
      {"space in the cause", "00000003000000000000 1x", std::nullopt},
      {"two plus signs", "++00000300000000000000x", std::nullopt},
      {"plus inside a field", "0000000300000000000+00x", std::nullopt},
      {"type above 11", "000000ff00000000000000x", RtcError{0, "x", 0, false, 0}},
      {"detail above 7", "0000000300000008000000x", RtcError{3, "x", 0, false, 0}},
      {"flag 02", "00000003000000000200ffx", RtcError{3, "x", 0, false, 0xff}},
      {"upper case and plus", "+000000A0000000701BEEFmsg", RtcError{10, "msg", 7, true, 0xbeef}},
      {"message kept unchanged", "0000000300000000000000 ü\n", RtcError{3, " ü\n", 0, false, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RtcError::parse(row.text), row.expected);
  }
}

TEST(SdpErrorText, WritesLengthLineAndDescriptionAndReadsThemBack) {
  // The line's length comes first, as 8 hex digits, because nothing separates line and
  // description: 300 characters give 0000012c.
  struct Row {
    const char* name;
    webrtc::SdpParseError error;
    std::string text;
  } rows[] = {
      {"attribute", {"a=foo", "bad attribute"}, "00000005a=foobad attribute"},
      {"empty line", {"", "no session"}, "00000000no session"},
      {"long line", {std::string(300, 'v'), "x"}, "0000012c" + std::string(300, 'v') + "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = serialize_sdp_error(row.error);
    EXPECT_EQ(text, row.text);
    auto back = media_bridge::jsep::SdpParseError::from(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->line, row.error.line);
    EXPECT_EQ(back->description, row.error.description);
  }
}

TEST(SdpErrorText, RefusesTextsItsWriterNeverMakes) {
  // A length may not claim more than follows: 00000010 asks for 16 characters, and short has 5.
  for (const char* text : {"", "0000005", "0000000xabc", "00000010short", "ffffffff"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(media_bridge::jsep::SdpParseError::from(text).has_value());
  }
  auto upper = media_bridge::jsep::SdpParseError::from("0000000Aa=12345678desc");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->line, "a=12345678");
  EXPECT_EQ(upper->description, "desc");
}

}  // namespace
}  // namespace fenla_rtc
