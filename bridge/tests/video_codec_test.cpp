/*
 * Exercises how video encoders and decoders are chosen, and the pass-through path for frames that
 * are already encoded. A format carries the wanted backend as a parameter; the encoder factory
 * turns it into an encoder, and LogLines captures the fallbacks it reports. For pass-through,
 * FakeProducer makes encoded frames that share a key-frame flag and a rate state with it, the
 * encoder writes its requests into those, and Sent records what comes out. Some tests change state
 * of the whole process, the environment variable and the H.264 decoder switches, and reset it
 * before they end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "apple/av_asset_writer.h"
#include "fenla_rtc/encoded_video_frame_buffer.h"
#include "fenla_rtc/passthrough_video_encoder.h"
#include "fenla_rtc/peer_connection_factory.h"
#include "fenla_rtc/video_encoder_factory.h"
#include "log_lines.h"
#include "webrtc/logging.h"
#include "webrtc/yuv_buffers.h"

namespace fenla_rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ElementsAre;
using testing::HasSubstr;
using webrtc::SdpVideoFormat;

using log_testing::LogLines;

// Without a backend the result is the plain codec format, which also serves as the expected value
// once strip_backend has removed the parameter.
SdpVideoFormat h264(const char* backend = nullptr) {
  SdpVideoFormat f("H264", {{"level-asymmetry-allowed", "1"},
                            {"packetization-mode", "1"},
                            {"profile-level-id", "42e01f"}});
  if (backend) f.parameters[kEncoderBackendParameter] = backend;
  return f;
}

SdpVideoFormat named(const char* name, const char* backend = nullptr) {
  SdpVideoFormat f(name);
  if (backend) f.parameters[kEncoderBackendParameter] = backend;
  return f;
}

// Names are matched exactly, including case. A value that is not a backend name gives nullopt, the
// same answer as a format without the parameter, so callers treat both as no preference.
TEST(EncoderBackend, OnlyExactNamesCount) {
  struct Row {
    const char* value;
    std::optional<VideoEncoderBackend> backend;
  } rows[] = {
      {"nvenc", VideoEncoderBackend::Nvenc},
      {"vaapi", VideoEncoderBackend::Vaapi},
      {"videotoolbox", VideoEncoderBackend::VideoToolbox},
      {"software", VideoEncoderBackend::Software},
      {"hardware", VideoEncoderBackend::Hardware},
      {"preencoded", VideoEncoderBackend::Preencoded},
      {"Software", std::nullopt},
      {"auto", std::nullopt},
      {"", std::nullopt},
      {"NVENC", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(encoder_backend_of(named("VP8", row.value)), row.backend);
  }
  EXPECT_EQ(encoder_backend_of(named("VP8")), std::nullopt);
  EXPECT_EQ(strip_backend(h264("nvenc")), h264());
}

// Shortens each format to its codec name, followed by a slash and the backend where one is set, as
// in H264/videotoolbox. Order and repeats are kept, because both are part of what the caller
// checks.
std::vector<std::string> names(const std::vector<SdpVideoFormat>& formats) {
  std::vector<std::string> out;
  for (const auto& f : formats) {
    auto it = f.parameters.find(kEncoderBackendParameter);
    out.push_back(f.name + (it == f.parameters.end() ? "" : "/" + it->second));
  }
  return out;
}

// The two lists differ in order and content. Supported formats carry no backend and run software,
// platform, pass-through: 8 + 3 + 6 = 17 entries, repeats included. Implementations name a
// backend, start with the platform's three formats listed twice each, as videotoolbox and
// hardware, and end with the 8 software ones; pass-through is left out.
TEST(EncoderFactory, FormatsComeInTheirOrder) {
  VideoEncoderFactory factory;
  EXPECT_THAT(names(factory.GetSupportedFormats()),
              ElementsAre("VP8", "H264", "H264", "H264", "H264", "AV1", "VP9", "VP9",  // software
                          "H264", "H264", "H265",                                      // platform
                          "VP8", "VP9", "AV1", "H264", "H265", "HEVC"));  // pass-through
  EXPECT_THAT(names(factory.GetImplementations()),
              ElementsAre("H264/videotoolbox", "H264/hardware", "H264/videotoolbox",
                          "H264/hardware", "H265/videotoolbox", "H265/hardware", "VP8/software",
                          "H264/software", "H264/software", "H264/software", "H264/software",
                          "AV1/software", "VP9/software", "VP9/software"));
}

TEST(EncoderFactory, TheBackendChoosesTheEncoder) {
  // A null log means that no fallback may be reported. A recognised backend that is unavailable
  // for the codec logs a warning and falls back, while preencoded refuses, since a real encoder
  // cannot take frames that are already encoded. Software with a capital is no backend name, so
  // H.264 goes to the platform encoder just as it would with no wish at all, and silently.
  struct Row {
    const char* name;
    SdpVideoFormat format;
    const char* implementation;  // null: no encoder
    const char* log;
  } rows[] = {
      {"preencoded H.264", h264("preencoded"), "LiveKit pre-encoded passthrough", nullptr},
      {"preencoded HEVC", named("HEVC", "preencoded"), "LiveKit pre-encoded passthrough", nullptr},
      {"preencoded without a pass-through codec", named("Theora", "preencoded"), nullptr,
       "Pre-encoded pass-through encoder is unavailable for Theora; refusing to fall back to a "
       "real encoder."},
      {"nvenc for H.264", h264("nvenc"), "VideoToolbox",
       "Requested video encoder backend nvenc is unavailable for H264; falling back to another "
       "compatible encoder."},
      {"Software in capitals", h264("Software"), "VideoToolbox", nullptr},
      {"software", h264("software"), "software", nullptr},
      {"hardware", h264("hardware"), "VideoToolbox", nullptr},
      {"videotoolbox", h264("videotoolbox"), "VideoToolbox", nullptr},
      {"videotoolbox for VP8", named("VP8", "videotoolbox"), "software",
       "Requested video encoder backend videotoolbox is unavailable for VP8"},
      {"no backend, VP8", named("VP8"), "software", nullptr},
      {"unknown codec", named("Theora"), nullptr, "No VideoEncoder found for Theora"},
  };
  auto env = webrtc::EnvironmentFactory().Create();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Has to exist before Create runs, as the warnings are logged during that call. A new one for
    // each row keeps an earlier row's warning from satisfying or breaking a later check.
    LogLines log;
    VideoEncoderFactory::InternalFactory internal;
    auto encoder = internal.Create(env, row.format);
    if (row.implementation) {
      // Stops here on null, because the next line calls through the pointer.
      ASSERT_TRUE(encoder);
      EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, row.implementation);
    } else {
      EXPECT_FALSE(encoder);
    }
    if (row.log) {
      EXPECT_THAT(log.all(), HasSubstr(row.log));
    } else {
      EXPECT_EQ(log.count("falling back"), 0u);
    }
  }
}

TEST(EncoderFactory, QueryAnswersPerBackend) {
  VideoEncoderFactory factory;
  using Support = webrtc::VideoEncoderFactory::CodecSupport;
  // The two answers are whether the format is supported and whether that is power efficient.
  // Software VP9 gives true and false, the platform and pass-through rows give true for both, and
  // an unsupported format or scalability mode gives false for both.
  struct Row {
    const char* name;
    SdpVideoFormat format;
    std::optional<std::string> mode;
    Support answer;
  } rows[] = {
      {"videotoolbox H.264", h264("videotoolbox"), std::nullopt, {true, true}},
      {"preencoded HEVC", named("HEVC", "preencoded"), std::nullopt, {true, true}},
      {"software VP9 L1T3",
       SdpVideoFormat("VP9", {{"profile-id", "0"}, {kEncoderBackendParameter, "software"}}),
       "L1T3",
       {true, false}},
      {"AV1 L3T3", SdpVideoFormat("AV1", {{"profile", "0"}}), "L3T3", {false, false}},
      {"H265 by the platform", named("H265"), std::nullopt, {true, true}},
      {"unknown", named("Theora"), std::nullopt, {false, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(factory.QueryCodecSupport(row.format, row.mode), row.answer);
  }
}

// Plays the source of encoded frames. The encoder has no direct link to it: what the encoder wants
// travels back through key and rate, which the producer and the buffers it creates hold jointly.
class FakeProducer {
 public:
  std::shared_ptr<std::atomic<bool>> key = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EncodedRateState> rate = std::make_shared<EncodedRateState>();

  // The tests pass addresses of plain ints as source, which serve just to tell one source from
  // another. The sequence number is what reveals a skipped frame. The rtp timestamp matters where
  // a test expects a drop, because OnFrameDropped reports the frame by it.
  webrtc::VideoFrame frame(EncodedVideoCodec codec, bool delta, const void* source,
                           std::uint64_t sequence, Bytes bytes = Bytes(50, 7),
                           std::uint32_t rtp = 9000) {
    auto data = webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size());
    auto unit = EncodedVideoFrameBuffer::Create(codec, delta, data, 640, 360, key, rate);
    unit->set_source(source, sequence);
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(unit)
        .set_rtp_timestamp(rtp)
        .build();
  }
};

class Sent : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* info) override {
    // Copies the bytes out, so the tests can compare them after the encoder has released its
    // image.
    images.emplace_back(image.data->data(), image.data->data() + image.data->size());
    keys.push_back(image.frame_type == webrtc::VideoFrameType::kVideoFrameKey);
    types.push_back(info->codecType);
    Result r;
    // Lets a test simulate a transport that fails to send; the image is recorded all the same.
    r.error = fail ? Result::ERROR_SEND_FAILED : Result::OK;
    return r;
  }
  // Pass-through frames have a single spatial layer, so a drop is expected for layer 0 and as the
  // end of its frame.
  void OnFrameDropped(std::uint32_t rtp, int spatial, bool end) override {
    dropped.push_back(rtp);
    EXPECT_EQ(spatial, 0);
    EXPECT_TRUE(end);
  }
  std::vector<Bytes> images;
  std::vector<bool> keys;
  std::vector<webrtc::VideoCodecType> types;
  std::vector<std::uint32_t> dropped;
  bool fail = false;
};

// Gives an encoder that is ready for Encode. The codec type passed to InitEncode has to match the
// format's name, or InitEncode refuses it. With a null sent no callback is registered, which the
// refusal test needs. A Sent object must outlive the encoder, because the encoder keeps a raw
// pointer to it; the tests declare it first.
std::unique_ptr<webrtc::VideoEncoder> passthrough(const char* name, Sent* sent) {
  PassthroughVideoEncoderFactory factory;
  auto encoder = factory.Create(webrtc::EnvironmentFactory().Create(), SdpVideoFormat(name));
  EXPECT_TRUE(encoder);
  webrtc::VideoCodec codec;
  codec.codecType = passthrough_codec_type(name);
  EXPECT_EQ(encoder->InitEncode(&codec, {}), 0);
  if (sent) encoder->RegisterEncodeCompleteCallback(sent);
  return encoder;
}

// Delta frames depend on the frames before them, so after a gap they cannot be decoded until a key
// frame arrives. The test walks through the start of a stream, a change of source, a skipped
// number and the recovery. Encode returns 0 for a held frame too, so drops have to be read from
// Sent.
TEST(Passthrough, HoldsDeltaFramesUntilAKeyFrameAfterAGap) {
  LogLines log;
  Sent sent;
  FakeProducer producer;
  auto encoder = passthrough("H264", &sent);
  int a = 0, b = 0;
  // A first delta frame: dropped, a key frame asked for, no gap logged.
  EXPECT_EQ(
      encoder->Encode(producer.frame(EncodedVideoCodec::H264, true, &a, 0, Bytes(5), 1), nullptr),
      0);
  EXPECT_THAT(sent.dropped, ElementsAre(1u));
  // Reads the request and clears it in one step, as a producer would when it takes the request up.
  EXPECT_TRUE(producer.key->exchange(false));
  // Key frames from two sources both go out.
  EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::H264, false, &a, 1), nullptr), 0);
  // The step from number 1 to 7 is no gap: the source changed, and a key frame starts afresh. The
  // delta frame numbered 8 then follows on from 7.
  EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::H264, false, &b, 7), nullptr), 0);
  EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::H264, true, &b, 8), nullptr), 0);
  EXPECT_EQ(sent.images.size(), 3u);
  EXPECT_EQ(log.count("frame gap"), 0u);
  // A skipped sequence number: the gap is logged once and deltas wait for a key frame.
  EXPECT_EQ(
      encoder->Encode(producer.frame(EncodedVideoCodec::H264, true, &b, 10, Bytes(5), 10), nullptr),
      0);
  // Number 11 does follow 10, but 10 was never sent, so the hold goes on and the warning is not
  // repeated.
  EXPECT_EQ(
      encoder->Encode(producer.frame(EncodedVideoCodec::H264, true, &b, 11, Bytes(5), 11), nullptr),
      0);
  EXPECT_EQ(
      log.count("PassthroughVideoEncoder: frame gap before encoder; holding delta frames until "
                "the next keyframe"),
      1u);
  // Drops are listed by rtp timestamp: the opening delta frame with 1, then the two held frames,
  // whose timestamps were chosen equal to their sequence numbers.
  EXPECT_THAT(sent.dropped, ElementsAre(1u, 10u, 11u));
  // The key frame numbered 12 ends the hold, and delta frame 13 passes again.
  EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::H264, false, &b, 12), nullptr), 0);
  EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::H264, true, &b, 13), nullptr), 0);
  EXPECT_EQ(sent.images.size(), 5u);
  // In order of sending these are a1, b7, b8, b12 and b13.
  EXPECT_THAT(sent.keys, ElementsAre(true, true, false, true, false));
  EXPECT_EQ(sent.images[0], Bytes(50, 7));
}

// Each refusal has a return code and a log line of its own. A missing callback gives -7, a frame
// or codec setting the encoder cannot take gives -4, and a callback that reports failure gives -1.
// The encoded frames used here are key frames, so a hold on delta frames cannot hide the refusal
// under test.
TEST(Passthrough, RefusesWhatItCannotSend) {
  FakeProducer producer;
  int source = 0;
  struct Row {
    const char* name;
    int code;
    const char* log;
  };
  {
    LogLines log;
    auto encoder = passthrough("VP8", nullptr);
    EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::VP8, false, &source, 0), nullptr),
              -7);
    EXPECT_THAT(log.all(), HasSubstr("PassthroughVideoEncoder callback is not registered"));
  }
  Sent sent;
  auto encoder = passthrough("VP8", &sent);
  LogLines log;
  // An ordinary I420 picture, which this encoder has no means to compress.
  auto raw = webrtc::VideoFrame::Builder()
                 .set_video_frame_buffer(webrtc::I420Buffer::Create(4, 4))
                 .build();
  EXPECT_EQ(encoder->Encode(raw, nullptr), -4);
  EXPECT_THAT(log.all(), HasSubstr("PassthroughVideoEncoder received a non-encoded frame buffer"));
  EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::VP9, false, &source, 0), nullptr),
            -4);
  EXPECT_THAT(log.all(),
              HasSubstr("PassthroughVideoEncoder frame codec does not match sender codec"));
  EXPECT_EQ(
      encoder->Encode(producer.frame(EncodedVideoCodec::VP8, false, &source, 1, Bytes{}), nullptr),
      -4);
  EXPECT_THAT(log.all(), HasSubstr("PassthroughVideoEncoder received an empty frame"));
  // The 1 at the end of the log line is the value of ERROR_SEND_FAILED, as returned by the
  // callback.
  sent.fail = true;
  EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::VP8, false, &source, 2), nullptr),
            -1);
  EXPECT_THAT(log.all(), HasSubstr("PassthroughVideoEncoder callback failed 1"));
  // The encoder was made for VP8, so a setting for another codec is refused, as is a null one.
  webrtc::VideoCodec wrong;
  wrong.codecType = webrtc::kVideoCodecH264;
  EXPECT_EQ(encoder->InitEncode(&wrong, {}), -4);
  EXPECT_EQ(encoder->InitEncode(nullptr, {}), -4);
}

TEST(Passthrough, RatesAndKeyRequestsReachTheProducer) {
  Sent sent;
  FakeProducer producer;
  int source = 0;
  auto encoder = passthrough("VP9", &sent);
  // No frame has been seen yet, so the encoder has no rate state to write to. It keeps the rates
  // and hands them over through the buffer of the next frame.
  encoder->SetRates({1'500'000, 30.0});
  EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::VP9, false, &source, 0), nullptr), 0);
  EXPECT_TRUE(producer.rate->has_request);
  EXPECT_EQ(producer.rate->bitrate_bps, 1'500'000u);
  EXPECT_EQ(producer.rate->framerate_fps, 30.0);
  // Acts as the producer taking up the request. The flag staying false after the next frame shows
  // that unchanged rates are not announced again.
  producer.rate->has_request = false;
  std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
  // The encoder cannot turn a delta frame into a key frame, so a requested key frame type becomes
  // a request to the producer, and Encode still returns 0.
  EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::VP9, true, &source, 1), &key), 0);
  EXPECT_FALSE(producer.rate->has_request);  // once per change
  EXPECT_TRUE(producer.key->load());
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "LiveKit pre-encoded passthrough");
  EXPECT_TRUE(encoder->GetEncoderInfo().supports_native_handle);
}

// AV1 OBUs with size fields.
const Bytes kTd = {0x12, 0x00};
// The second byte of each unit counts the bytes after it: 2 here, 3 in kFrame, 1 in kPadding and 0
// in kTd.
const Bytes kSh = {0x0A, 0x02, 0xAA, 0xBB};
const Bytes kFrame = {0x32, 0x03, 0x01, 0x02, 0x03};
const Bytes kPadding = {0x7A, 0x01, 0x00};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The first key frame loses its temporal delimiter and has its sequence header cached. A later key
// frame without a header gets the cached one in front, so that a receiver joining there can
// decode. The delta frame gets no header and loses its padding.
TEST(Passthrough, Av1UnitsGoOutAsBareObusWithTheirSequenceHeader) {
  Sent sent;
  FakeProducer producer;
  int source = 0;
  auto encoder = passthrough("AV1", &sent);
  EXPECT_EQ(encoder->Encode(
                producer.frame(EncodedVideoCodec::AV1, false, &source, 0, cat({kTd, kSh, kFrame})),
                nullptr),
            0);
  EXPECT_EQ(
      encoder->Encode(producer.frame(EncodedVideoCodec::AV1, false, &source, 1, cat({kTd, kFrame})),
                      nullptr),
      0);
  EXPECT_EQ(encoder->Encode(
                producer.frame(EncodedVideoCodec::AV1, true, &source, 2, cat({kFrame, kPadding})),
                nullptr),
            0);
  ASSERT_EQ(sent.images.size(), 3u);
  EXPECT_EQ(sent.images[0], cat({kSh, kFrame}));
  EXPECT_EQ(sent.images[1], cat({kSh, kFrame}));  // the cached header in front
  EXPECT_EQ(sent.images[2], kFrame);

  LogLines log;
  // Nothing is left to send once the delimiter is taken out. The number 3 follows on from 2, so
  // the frame is not held for a gap, which would return 0; the -4 comes from its content.
  EXPECT_EQ(encoder->Encode(producer.frame(EncodedVideoCodec::AV1, true, &source, 3, kTd), nullptr),
            -4);
  EXPECT_THAT(
      log.all(),
      HasSubstr("PassthroughVideoEncoder received an AV1 frame that WebRTC cannot packetize"));
}

TEST(Av1Normalising, IvfAndAnnexBBecomeLowOverheadObus) {
  Bytes obus = cat({kSh, kFrame});
  // IVF: a 32-byte file header, then a 12-byte frame header (little-endian size, timestamp).
  Bytes ivf(32, 0);
  std::copy_n("DKIF", 4, ivf.begin());
  // The size field is little-endian, so the 9 bytes of obus fit in its first byte and the rest
  // stays 0.
  Bytes frame_header = {std::uint8_t(obus.size()), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes in_ivf = cat({ivf, frame_header, obus});
  av1::NormalizeForRtp(in_ivf);
  EXPECT_EQ(in_ivf, obus);

  // Annex B: temporal-unit size, frame-unit size, then each OBU's length before it.
  Bytes frame_unit = cat({{std::uint8_t(kSh.size())}, kSh, {std::uint8_t(kFrame.size())}, kFrame});
  Bytes annex_b =
      cat({{std::uint8_t(frame_unit.size() + 1)}, {std::uint8_t(frame_unit.size())}, frame_unit});
  // The frame unit has 1 + 4 + 1 + 5 = 11 bytes and its own size takes one more, so the temporal
  // unit's size is 12. Sizes below 128 take a single byte. The conversion works in place and
  // removes the outer sizes; the OBUs keep their own size fields.
  av1::NormalizeForRtp(annex_b);
  EXPECT_EQ(annex_b, obus);

  // A size that does not fit leaves the bytes alone.
  Bytes broken = annex_b =
      cat({{std::uint8_t(frame_unit.size() + 2)}, {std::uint8_t(frame_unit.size())}, frame_unit});
  // The outer size now claims 13 bytes where 12 follow. Only the Annex B step is called, so the
  // comparison shows that this step by itself leaves the buffer unchanged.
  av1::ConvertAnnexBToLowOverheadIfPresent(annex_b);
  EXPECT_EQ(annex_b, broken);

  EXPECT_TRUE(av1::ParseObus(Bytes{}).empty());
  // The unit claims 9 bytes of payload and has none; the parser returns an empty list instead of
  // reading on.
  EXPECT_TRUE(av1::ParseObus(Bytes{0x0A, 0x09}).empty());  // size past the end
  // Both units are well formed, but a delimiter and padding hold no frame, so there is nothing to
  // packetize.
  EXPECT_FALSE(av1::IsWebRtcParseable(cat({kTd, kPadding})));
}

// AV1 is accepted with one temporal layer but not with three, while VP9 is accepted even as L3T3.
// Codec names are matched by case, so hevc finds no encoder and HEVC does.
TEST(Passthrough, FactoryAnswers) {
  PassthroughVideoEncoderFactory factory;
  auto env = webrtc::EnvironmentFactory().Create();
  EXPECT_FALSE(factory.QueryCodecSupport(SdpVideoFormat("AV1"), "L1T3").is_supported);
  EXPECT_TRUE(factory.QueryCodecSupport(SdpVideoFormat("AV1"), "L1T1").is_supported);
  EXPECT_TRUE(factory.QueryCodecSupport(SdpVideoFormat("VP9"), "L3T3").is_supported);
  EXPECT_FALSE(factory.Create(env, SdpVideoFormat("hevc")));
  EXPECT_TRUE(factory.Create(env, SdpVideoFormat("HEVC")));
  EXPECT_EQ(factory.GetSupportedFormats().size(), 6u);
}

TEST(EncoderFactory, PreEncodedFramesToANormalEncoderAreDroppedWithOneWarning) {
  LogLines log;
  VideoEncoderFactory factory;
  auto env = webrtc::EnvironmentFactory().Create();
  auto guarded = factory.Create(env, named("VP8"));
  // The factory wraps an ordinary encoder in a guard that catches frames already encoded. The
  // pass-through encoder below is returned without it, since such frames are just what it takes.
  ASSERT_TRUE(dynamic_cast<EncodedFrameGuardEncoder*>(guarded.get()));
  auto bare = factory.Create(env, h264("preencoded"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(dynamic_cast<EncodedFrameGuardEncoder*>(bare.get()));

  Sent sent;
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecVP8;
  guarded->RegisterEncodeCompleteCallback(&sent);
  ASSERT_EQ(guarded->InitEncode(&codec, {}), 0);
  FakeProducer producer;
  int source = 0;
  for (int i = 0; i < 3; ++i) {
    // The guard answers 0 although it drops the frame, so the caller sees no encoder failure while
    // the sender is still changing over to pass-through.
    EXPECT_EQ(
        guarded->Encode(producer.frame(EncodedVideoCodec::VP8, false, &source, std::uint64_t(i)),
                        nullptr),
        0);
  }
  EXPECT_TRUE(sent.images.empty());
  EXPECT_EQ(log.count("Dropping pre-encoded access unit sent to a non pass-through encoder; "
                      "waiting for the sender to switch onto the pass-through backend"),
            1u);
  auto raw = webrtc::VideoFrame::Builder()
                 .set_video_frame_buffer(webrtc::I420Buffer::Create(4, 4))
                 .build();
  // Raw frames still reach the wrapped encoder after the drops: the guard judges each frame by its
  // buffer and does not shut the encoder off.
  EXPECT_EQ(guarded->Encode(raw, nullptr), 0);
  EXPECT_EQ(sent.images.size(), 1u);
}

// The variable has no influence on the formats: with each value the factory still lists 17. A
// valid name warns that its support is not built in, any other value is reported as invalid, and
// an unset variable logs nothing at all.
TEST(EncoderFactory, ThePreferredHardwareVariableOnlyWarns) {
  struct Row {
    const char* value;
    const char* warning;
  } rows[] = {
      {"nvenc",
       "FENLA_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; falling "
       "back to other encoders."},
      {"vaapi",
       "FENLA_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; falling "
       "back to other encoders."},
      {"NVENC",
       "Ignoring invalid FENLA_PREFERRED_HW_ENCODER=\"NVENC\"; expected \"nvenc\" or \"vaapi\"."},
      {"", "Ignoring invalid FENLA_PREFERRED_HW_ENCODER=\"\"; expected \"nvenc\" or \"vaapi\"."},
      {nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "unset");
    if (row.value) {
      setenv("FENLA_PREFERRED_HW_ENCODER", row.value, 1);
    } else {
      unsetenv("FENLA_PREFERRED_HW_ENCODER");
    }
    // Set up after the variable and before the factory, because the warning is expected from
    // making the factory, before any format is asked for.
    LogLines log;
    VideoEncoderFactory factory;
    if (row.warning) {
      EXPECT_THAT(log.all(), HasSubstr(row.warning));
    } else {
      EXPECT_EQ(log.all(), "");
    }
    EXPECT_EQ(factory.GetSupportedFormats().size(), 17u);
  }
  // The environment belongs to the whole process, so a value left behind would affect the
  // factories of later tests.
  unsetenv("FENLA_PREFERRED_HW_ENCODER");
}

// Run in a process of its own, where FFmpeg is not loaded yet: making the factories, as every call
// does, loads none of FFmpeg's codec libraries; the first caller that needs the H.264 answer
// loads them and gets the answer a working decoder gives.
int make_factories_then_ask_for_h264() {
  // Each way to fail has an exit code of its own, as that is what the parent process gets to see:
  // 3 if FFmpeg was loaded from the start, 4 if making the factories loaded it, 5 if H.264 is not
  // offered, 6 if it is offered without FFmpeg having been loaded, and 0 for success.
  if (apple::control::ffmpeg_loaded()) return 3;
  auto calls = create_peer_connection_factory_with_options(false, true);
  VideoDecoderFactory decoders;
  if (apple::control::ffmpeg_loaded()) return 4;
  auto formats = decoders.GetSupportedFormats();
  const bool h264 = std::any_of(formats.begin(), formats.end(),
                                [](const auto& f) { return f.name == "H264"; });
  return !h264 ? 5 : !apple::control::ffmpeg_loaded() ? 6 : 0;
}

TEST(DecoderFactory, LoadsFFmpegOnlyWhenTheH264AnswerIsNeeded) {
#if defined(__x86_64__)
  // A fresh run of this program, not a fork of one that may have loaded FFmpeg already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the program anew and runs this test up to this statement, so the
  // child begins with nothing loaded. std::exit turns the function's result into the exit code
  // that is compared with 0.
  EXPECT_EXIT(std::exit(make_factories_then_ask_for_h264()), ::testing::ExitedWithCode(0), "");
#else
  GTEST_SKIP() << "FFmpeg is linked in, not loaded on first use";
#endif
}

// The internal decoder contributes four H.264 formats and the platform two, so the count is 6 when
// the internal one works and 2 when it does not. Support, creation and configuration are failed
// one at a time, and each failure must log its own reason besides the common line that the formats
// are not advertised.
TEST(DecoderFactory, AdvertisesTheInternalH264DecoderOnlyWhenItWorks) {
  struct Row {
    const char* name;
    bool supported, creatable, configurable;
    std::size_t h264_formats;
    const char* warning;
  } rows[] = {
      {"usable", true, true, true, 6, nullptr},
      {"not compiled in", false, true, true, 2,
       "Internal H264 decoder not compiled in (WEBRTC_USE_H264 off)"},
      {"create fails", true, false, true, 2, "H264Decoder::Create() returned null"},
      {"configure fails", true, true, false, 2,
       "Internal H264 decoder failed to configure; FFmpeg likely lacks the H.264 codec"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // These switches are global and have to be set before the factory is made. They are set back
    // to working after the loop, for the checks below and for later tests.
    webrtc::control::set_h264_decoder(row.supported, row.creatable, row.configurable);
    LogLines log;
    VideoDecoderFactory factory;
    auto formats = factory.GetSupportedFormats();
    EXPECT_EQ(std::count_if(formats.begin(), formats.end(),
                            [](const auto& f) { return f.name == "H264"; }),
              std::ptrdiff_t(row.h264_formats));
    if (row.warning) {
      EXPECT_THAT(log.all(), HasSubstr(row.warning));
      EXPECT_THAT(log.all(),
                  HasSubstr("Internal H264 decoder is unavailable, not advertising its formats"));
    }
  }
  webrtc::control::set_h264_decoder(true, true, true);

  VideoDecoderFactory factory;
  auto env = webrtc::EnvironmentFactory().Create();
  // The second argument asks for reference scaling, which H.264 is refused for and VP9 profile 0
  // is granted.
  EXPECT_FALSE(factory.QueryCodecSupport(h264(), true).is_supported);
  EXPECT_TRUE(
      factory.QueryCodecSupport(SdpVideoFormat("VP9", {{"profile-id", "0"}}), true).is_supported);
  EXPECT_EQ(factory.QueryCodecSupport(named("VP8"), false),
            (webrtc::VideoDecoderFactory::CodecSupport{true, false}));
  // The platform's decoder is preferred even though the internal one works at this point.
  EXPECT_EQ(factory.Create(env, h264())->ImplementationName(), "VideoToolbox");
  // Another packetization mode still finds the platform's decoder.
  auto pm0 = h264();
  pm0.parameters["packetization-mode"] = "0";
  EXPECT_EQ(factory.Create(env, pm0)->ImplementationName(), "VideoToolbox");
  EXPECT_EQ(factory.Create(env, named("AV1"))->ImplementationName(), "dav1d");
  LogLines log;
  // An unknown codec gives null and a log line, so a caller has to check the result before using
  // it.
  EXPECT_FALSE(factory.Create(env, named("Theora")));
  EXPECT_THAT(log.all(), HasSubstr("No VideoDecoder found for Theora"));
}

}  // namespace
}  // namespace fenla_rtc
