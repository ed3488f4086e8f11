// RTP parameters and capabilities as records of the call interface, and the encoder backend a
// sender is steered onto.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fenla_rtc/rtp_sender.h"
#include "fenla_rtc/video_encoder_factory.h"
#include "fenla_rtc/webrtc.h"

namespace fenla_rtc {
namespace {

using webrtc::SdpVideoFormat;

// An encoding record pairs each optional value with a has_ flag, and the flag alone decides
// whether the value crosses into the library's optional field. Plain fields such as active and rid
// have no flag and cross as they are.
TEST(RtpRecords, OnlyFlaggedOptionalsReachTheLibrary) {
  RtpEncodingParameters bare;
  bare.bitrate_priority = 2.5;
  bare.network_priority = Priority::High;
  bare.active = false;
  bare.rid = "h";
  bare.adaptive_ptime = true;
  // Values without their flags are not read.
  bare.ssrc = 7;
  bare.max_bitrate_bps = 100;
  bare.scale_resolution_down_by = 2;
  bare.scalability_mode = "L1T3";
  auto native = to_native_rtp_encoding_paramters(bare);
  EXPECT_FALSE(native.ssrc || native.max_bitrate_bps || native.min_bitrate_bps ||
               native.max_framerate || native.num_temporal_layers ||
               native.scale_resolution_down_by || native.scalability_mode);
  EXPECT_EQ(native.bitrate_priority, 2.5);
  EXPECT_EQ(native.network_priority, webrtc::Priority::kHigh);
  EXPECT_FALSE(native.active);
  EXPECT_EQ(native.rid, "h");
  EXPECT_TRUE(native.adaptive_ptime);

  RtpEncodingParameters full = bare;
  // Turning the flags on makes the values count that were ignored above: ssrc, the 100 bps
  // maximum, the scale and the scalability mode are inherited from bare, and the remaining three
  // are set below.
  full.has_ssrc = full.has_max_bitrate_bps = full.has_min_bitrate_bps = true;
  full.has_max_framerate = full.has_num_temporal_layers = full.has_scale_resolution_down_by = true;
  full.has_scalability_mode = true;
  full.min_bitrate_bps = 50;
  full.max_framerate = 15;
  full.num_temporal_layers = 3;
  native = to_native_rtp_encoding_paramters(full);
  EXPECT_EQ(native.ssrc, 7u);
  EXPECT_EQ(native.max_bitrate_bps, 100);
  EXPECT_EQ(native.scalability_mode, "L1T3");
  EXPECT_EQ(from_native_rtp_encoding_parameters(native), full);
  // Read back, an absent value is a false flag and 0.
  RtpEncodingParameters cleared = bare;
  // Just the values that bare set without a flag are reset here; the plain fields keep what bare
  // gave them, so the comparison also covers those.
  cleared.ssrc = 0;
  cleared.max_bitrate_bps = 0;
  cleared.scale_resolution_down_by = 0;
  cleared.scalability_mode.clear();
  EXPECT_EQ(from_native_rtp_encoding_parameters(to_native_rtp_encoding_paramters(bare)), cleared);
}

TEST(RtpRecords, CodecParametersKeepTheFirstOfAKeyAndComeBackSorted) {
  RtpCodecParameters codec;
  // The mime type is not carried over. The way back builds it from kind and name, which gives
  // video/H264, so this text must not reappear.
  codec.mime_type = "ignored/ignored";
  codec.name = "H264";
  codec.kind = MediaType::Video;
  codec.payload_type = 102;
  codec.has_clock_rate = true;
  codec.clock_rate = 90000;
  codec.num_channels = 2;  // not flagged
  codec.rtcp_feedback = {{RtcpFeedbackType::Nack, true, RtcpFeedbackMessageType::Pli},
                         {RtcpFeedbackType::TransportCc, false, {}},
                         {RtcpFeedbackType::Ccm, true, RtcpFeedbackMessageType::Fir}};
  // The library keeps parameters in a map ordered by key. The second profile-level-id is therefore
  // discarded, and packetization-mode comes back ahead of profile-level-id although it was given
  // after it.
  codec.parameters = {
      {"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"profile-level-id", "640c1f"}};
  auto native = to_native_rtp_codec_parameters(codec);
  EXPECT_EQ(native.parameters.at("profile-level-id"), "42e01f");
  EXPECT_FALSE(native.num_channels);
  EXPECT_EQ(native.clock_rate, 90000);
  ASSERT_EQ(native.rtcp_feedback.size(), 3u);
  EXPECT_EQ(native.rtcp_feedback[1].type, webrtc::RtcpFeedbackType::TRANSPORT_CC);
  // A feedback entry without its flag must arrive with no message type at all, not with the
  // default value that the record holds.
  EXPECT_FALSE(native.rtcp_feedback[1].message_type);

  auto back = from_native_rtp_codec_parameters(native);
  EXPECT_EQ(back.mime_type, "video/H264");
  EXPECT_EQ(back.parameters, (std::vector<StringKeyValue>{{"packetization-mode", "1"},
                                                          {"profile-level-id", "42e01f"}}));
  EXPECT_EQ(back.rtcp_feedback, codec.rtcp_feedback);
  EXPECT_FALSE(back.has_num_channels);
  EXPECT_EQ(back.num_channels, 0);

  RtpCodecCapability capability;
  capability.name = "opus";
  capability.has_preferred_payload_type = true;
  capability.preferred_payload_type = 111;
  capability.has_num_channels = true;
  capability.num_channels = 2;
  auto native_capability = to_native_rtp_codec_capability(capability);
  EXPECT_EQ(native_capability.preferred_payload_type, 111);
  EXPECT_FALSE(native_capability.clock_rate);
  // Filled in after the conversion, because the expected record needs the type that the way back
  // derives from kind and name.
  capability.mime_type = "audio/opus";
  EXPECT_EQ(from_native_rtp_codec_capability(native_capability), capability);
}

TEST(RtpRecords, WholeParametersAndCapabilitiesConvertFieldByField) {
  RtpParameters p;
  p.transaction_id = "t1";
  p.mid = "0";
  RtpCodecParameters vp8;
  // Has to agree with kind and name: codecs are compared whole after the round trip, and this text
  // is rebuilt from those two.
  vp8.mime_type = "video/VP8";
  vp8.name = "VP8";
  vp8.kind = MediaType::Video;
  vp8.payload_type = 96;
  p.codecs = {vp8};
  p.header_extensions = {{"urn:ietf:params:rtp-hdrext:sdes:mid", 1, true}};
  RtpEncodingParameters q, f;
  q.rid = "q";
  q.has_scale_resolution_down_by = true;
  q.scale_resolution_down_by = 4;
  f.rid = "f";
  p.encodings = {q, f};
  // The last two flags differ, and native.rtcp.mux is checked on the library's side, so a swap
  // made in both conversions, which would cancel out in the round trip, still shows.
  p.rtcp = {true, 99, "cname", true, false};
  p.has_degradation_preference = true;
  p.degradation_preference = DegradationPreference::MaintainResolution;

  auto native = to_native_rtp_parameters(p);
  EXPECT_EQ(native.rtcp.ssrc, 99u);
  EXPECT_FALSE(native.rtcp.mux);
  EXPECT_EQ(native.degradation_preference, webrtc::DegradationPreference::MAINTAIN_RESOLUTION);
  auto back = from_native_rtp_parameters(native);
  EXPECT_EQ(back.transaction_id, "t1");
  EXPECT_EQ(back.mid, "0");
  EXPECT_EQ(back.codecs, p.codecs);
  EXPECT_EQ(back.header_extensions, p.header_extensions);
  EXPECT_EQ(back.encodings, p.encodings);
  EXPECT_EQ(back.rtcp, p.rtcp);
  EXPECT_TRUE(back.has_degradation_preference);
  EXPECT_EQ(back.degradation_preference, DegradationPreference::MaintainResolution);
  // The record still holds MaintainResolution; clearing the flag alone must leave the library's
  // optional empty.
  p.has_degradation_preference = false;
  EXPECT_FALSE(to_native_rtp_parameters(p).degradation_preference);

  webrtc::RtpCapabilities caps;
  // One extension gets an id and a direction, the other neither. The second must read back as flag
  // false, id 0 and SendRecv.
  webrtc::RtpHeaderExtensionCapability with_id, without;
  with_id.uri = "a";
  with_id.preferred_id = 3;
  with_id.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  without.uri = "b";
  caps.header_extensions = {with_id, without};
  caps.fec = {webrtc::FecMechanism::FLEXFEC, webrtc::FecMechanism::RED};
  auto ours = from_native_rtp_capabilities(caps);
  EXPECT_EQ(ours.header_extensions,
            (std::vector<RtpHeaderExtensionCapability>{
                {"a", true, 3, false, RtpTransceiverDirection::SendOnly},
                {"b", false, 0, false, RtpTransceiverDirection::SendRecv}}));
  EXPECT_EQ(ours.fec, (std::vector<FecMechanism>{FecMechanism::Flexfec, FecMechanism::Red}));
}

// A null backend leaves the parameter out, so a report without any backend can be tested apart
// from one that names the wrong backend.
SdpVideoFormat vp8_with(const char* backend) {
  SdpVideoFormat format("VP8");
  if (backend) format.parameters[kEncoderBackendParameter] = backend;
  return format;
}

// The selector works from the formats reported through OnCurrentEncoder. A report of another
// backend arms one request, which the next bitrate or resolution callback hands out and so uses
// up; a matching report arms none.
TEST(EncoderSelector, AsksOnceForItsBackendAfterEachReportThatDidNotMatch) {
  auto selector = make_fixed_video_encoder_selector(VideoEncoderBackend::VideoToolbox);
  // Nothing seen yet: nothing to ask for.
  EXPECT_FALSE(selector->OnAvailableBitrate(webrtc::DataRate::BitsPerSec(1'000'000)));
  EXPECT_FALSE(selector->OnEncoderBroken());

  selector->OnCurrentEncoder(vp8_with("videotoolbox"));
  EXPECT_FALSE(selector->OnAvailableBitrate(webrtc::DataRate::BitsPerSec(1'000'000)));
  EXPECT_FALSE(selector->OnResolutionChange({640, 360}));

  selector->OnCurrentEncoder(vp8_with("software"));
  auto asked = selector->OnAvailableBitrate(webrtc::DataRate::BitsPerSec(1'000'000));
  ASSERT_TRUE(asked);
  // The whole format is compared: the request is the reported VP8 with software replaced by
  // videotoolbox.
  EXPECT_EQ(*asked, vp8_with("videotoolbox"));
  // The call above used up the request, and the resolution callback shares that state, so neither
  // of them asks a second time for the same report.
  EXPECT_FALSE(selector->OnAvailableBitrate(webrtc::DataRate::BitsPerSec(1'000'000)));
  EXPECT_FALSE(selector->OnResolutionChange({1280, 720}));
  // A broken encoder always asks again, matched or not.
  EXPECT_EQ(selector->OnEncoderBroken(), vp8_with("videotoolbox"));

  // Which reports count as the wanted backend: exact names only.
  struct Row {
    const char* name;
    VideoEncoderBackend backend;
    const char* value;
    bool matched;
  } rows[] = {
      {"software", VideoEncoderBackend::Software, "software", true},
      {"hardware", VideoEncoderBackend::Hardware, "hardware", true},
      {"nvenc", VideoEncoderBackend::Nvenc, "nvenc", true},
      {"vaapi", VideoEncoderBackend::Vaapi, "vaapi", true},
      {"preencoded", VideoEncoderBackend::Preencoded, "preencoded", true},
      {"other case", VideoEncoderBackend::Nvenc, "NVENC", false},
      {"auto", VideoEncoderBackend::Software, "auto", false},
      {"missing", VideoEncoderBackend::Software, nullptr, false},
      {"hardware is not videotoolbox", VideoEncoderBackend::VideoToolbox, "hardware", false},
  };
  // A new selector for each row keeps the state left by one report out of the next. A mismatch
  // shows as a request and a match as no answer.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = make_fixed_video_encoder_selector(row.backend);
    s->OnCurrentEncoder(vp8_with(row.value));
    EXPECT_EQ(s->OnResolutionChange({320, 180}).has_value(), !row.matched);
  }
}

TEST(EncoderSelector, OnlyVideoSendersTakeABackend) {
  std::mutex m;
  std::vector<std::string> lines;
  // The callback refers to m and lines. Because the sink is declared after them it is destroyed
  // before them, so no late log line can reach a dead vector.
  auto sink = new_log_sink([&](const std::string& line, LoggingSeverity) {
    std::lock_guard lock(m);
    lines.push_back(line);
  });
  auto audio = webrtc::make_ref_counted<webrtc::control::TestRtpSender>(
      webrtc::control::make_track("audio", "mic"));
  RtpSender(nullptr, audio, nullptr).set_video_encoder_backend(VideoEncoderBackend::Preencoded);
  EXPECT_FALSE(audio->selector);
  {
    // The lock has to end with this block. If it were still held, a line logged on this thread by
    // the calls below would make the sink lock m again, and std::mutex is not recursive.
    std::lock_guard lock(m);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Ignoring video encoder backend preference on non-video sender."),
              std::string::npos);
  }

  auto video = webrtc::make_ref_counted<webrtc::control::TestRtpSender>(
      webrtc::control::make_track("video", "cam"));
  RtpSender sender(nullptr, video, nullptr);
  sender.set_video_encoder_backend(VideoEncoderBackend::VideoToolbox);
  ASSERT_TRUE(video->selector);
  // A report without a backend counts as a mismatch, so the very next callback asks for
  // videotoolbox.
  video->selector->OnCurrentEncoder(vp8_with(nullptr));
  EXPECT_EQ(video->selector->OnResolutionChange({2, 2}), vp8_with("videotoolbox"));
  // Auto expresses no preference, and the selector is taken off the sender instead of being
  // replaced by another.
  sender.set_video_encoder_backend(VideoEncoderBackend::Auto);
  EXPECT_FALSE(video->selector);
}

}  // namespace
}  // namespace fenla_rtc
