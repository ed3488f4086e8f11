#include "webrtc/jsep.h"

#include <gtest/gtest.h>

#include <string>

namespace webrtc {
namespace {

constexpr const char* kHead = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

TEST(Jsep, WhatIsReadWritesOutAsTextThatReadsTheSame) {
  struct Row {
    const char* name;
    std::string sdp;
    std::string kept = "";  // a line the written text must carry as it stands
  } rows[] = {
      {"audio and video",
       std::string(kHead) +
           "a=group:BUNDLE 0 1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
           "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=sendrecv\r\n"
           "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=sendonly\r\na=rtpmap:96 VP8/90000\r\n"
           "a=rtcp-fb:96 nack pli\r\na=ssrc:1234 cname:x\r\n"},
      // RED's parameter is a bare list of the payload types of its blocks.
      {"audio in RED",
       std::string(kHead) +
           "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:0\r\na=sendrecv\r\n"
           "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n"
           "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n",
       "a=fmtp:63 111/111\r\n"},
      // Static payload types need no rtpmap, and codecs we do not know are left out.
      {"a section whose only format has no rtpmap",
       std::string(kHead) + "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n"},
      {"a rejected section whose codecs are unknown",
       std::string(kHead) + "m=video 0 UDP/TLS/RTP/SAVPF 97\r\na=mid:1\r\na=inactive\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SdpParseError error;
    auto first = CreateSessionDescription(SdpType::kOffer, row.sdp, &error);
    ASSERT_TRUE(first) << error.description;
    std::string written;
    ASSERT_TRUE(first->ToString(&written));
    auto second = CreateSessionDescription(SdpType::kOffer, written, &error);
    ASSERT_TRUE(second) << error.line << ": " << error.description;
    std::string again;
    ASSERT_TRUE(second->ToString(&again));
    EXPECT_EQ(again, written);
    EXPECT_NE(written.find(row.kept), std::string::npos) << written;
  }
}

// A session-level attribute is checked as the sections' own: the sections take it, and a value
// they would refuse used to be written into them, giving text that no longer read.
TEST(Jsep, ASessionLevelSetupRoleIsCheckedAsASectionsOwn) {
  const std::string section = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n";
  struct Row {
    const char* setup;
    bool read;
  } rows[] = {{"a=setup:actpass", true},
              {"a=setup:passive", true},
              {"a=setup:actpass\rjunk", false},
              {"a=setup:both", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setup);
    for (const bool session_level : {true, false}) {
      const std::string sdp = session_level
                                  ? std::string(kHead) + row.setup + "\r\n" + section
                                  : std::string(kHead) + section + row.setup + "\r\n";
      SdpParseError error;
      auto read = CreateSessionDescription(SdpType::kOffer, sdp, &error);
      EXPECT_EQ(read != nullptr, row.read) << (session_level ? "session" : "section");
      if (!read) {
        EXPECT_EQ(error.description.rfind("Invalid value: ", 0), 0u) << error.description;
        continue;
      }
      std::string written;
      ASSERT_TRUE(read->ToString(&written));
      EXPECT_NE(written.find(std::string(row.setup) + "\r\n"), std::string::npos) << written;
    }
  }
}

}  // namespace
}  // namespace webrtc
