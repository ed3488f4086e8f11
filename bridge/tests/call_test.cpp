// Two peer connections of the bridge on one machine: negotiation from SDP text, candidates, and
// media, data, encryption and frame metadata from one to the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "call_fixture.h"
#include "fenla_rtc/audio_track.h"
#include "fenla_rtc/capture.h"
#include "fenla_rtc/encoded_video_frame_buffer.h"
#include "fenla_rtc/frame_cryptor.h"
#include "fenla_rtc/media_bridge.h"
#include "fenla_rtc/packet_trailer.h"
#include "fenla_rtc/peer_connection_factory.h"
#include "fenla_rtc/webrtc.h"
#include "log_lines.h"
#include "webrtc/network.h"
#include "webrtc/video_codec.h"
#include "webrtc/yuv_buffers.h"

namespace fenla_rtc {
namespace {

using namespace call_testing;
using namespace std::chrono_literals;
using testing::HasSubstr;

// A send-only video track is taken through the whole offer and answer exchange. negotiate() leaves
// both descriptions in offer_text and answer_text, so the text and the resulting connection state
// can be checked against each other.
TEST_F(Call, OfferAndAnswerAsTextConnectBothEnds) {
  auto source = new_video_track_source({0, 0}, false);
  auto track = factory->create_video_track(create_random_uuid(), source);
  ASSERT_TRUE(
      alice->add_transceiver(video_to_media(track), {RtpTransceiverDirection::SendOnly, {"s"}, {}})
          .ok());
  negotiate();

  // The payload types stand in order of preference: 96 is VP8, 98 VP9, 102 H.264 and 45 AV1. Port
  // 9 is the usual placeholder in an offer whose real addresses travel as ICE candidates.
  EXPECT_THAT(offer_text, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 96 98 102 45"));
  EXPECT_THAT(offer_text, HasSubstr("a=rtpmap:102 H264/90000"));
  EXPECT_THAT(
      offer_text,
      HasSubstr(
          "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"));
  EXPECT_THAT(offer_text, HasSubstr("a=sendonly"));
  EXPECT_THAT(offer_text, HasSubstr("a=ice-ufrag:"));
  // A SHA-256 digest has 32 bytes: 31 pairs of upper-case hex digits each followed by a colon,
  // then one pair without. The line end in the pattern keeps a longer digest from matching.
  EXPECT_THAT(offer_text, testing::ContainsRegex("a=fingerprint:sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}\r\n"));
  // The offerer leaves the DTLS role open with actpass. The answerer must settle it, and by
  // answering active bob becomes the side that starts the handshake.
  EXPECT_THAT(offer_text, HasSubstr("a=setup:actpass\r\n"));
  EXPECT_THAT(answer_text, HasSubstr("a=setup:active\r\n"));
  // The answer mirrors the offered direction: alice only sends, so bob only receives. It also
  // repeats the offer's mid, which is what ties the two media sections together.
  EXPECT_THAT(answer_text, HasSubstr("a=recvonly"));
  EXPECT_THAT(answer_text, HasSubstr("a=mid:0"));
  // Signaling state 0 is stable, reached once an offer and its answer are applied on both sides.
  // Connection state 2 is connected, which needs ICE and DTLS to be done as well.
  EXPECT_EQ(alice->signaling_state(), 0);
  EXPECT_EQ(bob->signaling_state(), 0);
  EXPECT_EQ(alice->connection_state(), 2);
  {
    // The observer's lists are read under the mutex of its signal, as the callbacks may still be
    // running. The exact comparison also rules out repeated states: connecting once, then
    // connected once.
    std::lock_guard lock(alice_events->signal.mutex());
    EXPECT_EQ(alice_events->states, (std::vector<PeerConnectionState>{1, 2}));
  }
  auto remote = alice->current_remote_description();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->sdp_type(), SdpType::Answer);
  EXPECT_FALSE(bob->current_remote_description() == nullptr);
}

// Codec preferences are set on the transceiver before negotiation. They both reorder and narrow
// the offer, and the answer has to keep that order.
TEST_F(Call, AnswerKeepsOnlyTheCodecsBothSpeak) {
  auto source = new_video_track_source({0, 0}, false);
  auto track = factory->create_video_track("cam", source);
  auto t = alice->add_transceiver(video_to_media(track), {});
  ASSERT_TRUE(t.ok());
  RtpCodecCapability vp9;
  vp9.name = "VP9";
  vp9.kind = MediaType::Video;
  RtpCodecCapability av1 = vp9;
  av1.name = "AV1";
  ASSERT_TRUE((*t)->set_codec_preferences({av1, vp9}).ok());
  // The bogus codec is a copy of a valid one with just the name changed, so the name alone can be
  // the reason for the refusal. The refused call must also leave the earlier preference in force,
  // since the offer below still lists AV1 and VP9.
  RtpCodecCapability bogus = vp9;
  bogus.name = "Theora";
  auto refused = (*t)->set_codec_preferences({bogus});
  ASSERT_FALSE(refused.ok());
  // Errors cross the bridge as text. Parsing that text back gives the numeric error type, so the
  // test doesn't depend on the wording of the message.
  auto parsed = media_bridge::RtcError::parse(refused.error().to_string());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->error_type, 7u);  // INVALID_MODIFICATION

  negotiate();
  // AV1 (45) comes before VP9 (98) because it was preferred first. The line end belongs to the
  // match: without it, a list that went on with more payload types would pass too.
  EXPECT_THAT(offer_text, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 45 98\r\n"));
  EXPECT_THAT(answer_text, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 45 98\r\n"));
  EXPECT_THAT(answer_text, testing::Not(HasSubstr("VP8")));
}

TEST_F(Call, PicturesArriveAsSent) {
  for (const char* codec : {"VP8", "AV1"}) {
    SCOPED_TRACE(codec);
    auto link = video_link(codec);
    ASSERT_TRUE(link.seen);
    auto& source = link.source;
    Pictures* seen = link.seen;

    // Both taps listen at alice's port but at different depths. The first sees the packets as they
    // leave, after SRTP, and the second sees the media before SRTP is applied.
    LinkTap wire(webrtc::control::port_of(alice->get().get()));
    LinkTap media(webrtc::control::port_of(alice->get().get()), LinkTap::kMedia);
    std::vector<std::unique_ptr<VideoFrame>> sent;
    for (int n = 0; n < 5; ++n) {
      sent.push_back(pattern(n));
      EXPECT_TRUE(source->on_captured_frame(*sent.back(), {}));
      // Waiting for picture n before capturing the next one keeps the two lists in step, so that
      // seen->frames[n] is the decoded form of sent[n] in the comparison below.
      ASSERT_TRUE(seen->wait_for(std::size_t(n + 1))) << "picture " << n << " never arrived";
    }
    for (int n = 0; n < 5; ++n) {
      // The codecs may lose detail, so the pictures are compared by likeness and not byte for
      // byte. The PSNR in the message tells how far off a failing picture was.
      EXPECT_TRUE(looks_like(*sent[n], *seen->frames[n]))
          << n << ": " << psnr(*sent[n], *seen->frames[n]) << " dB";
    }
    // It is declared outside the calls so that whatever first_row() puts into it is still alive
    // while carried() searches for the 32 bytes.
    std::unique_ptr<I420Buffer> keep;
    // The raw AV1 stand-in sends pixels in the clear in the RTP payloads, VP8 codes them, and
    // SRTP hides them on the wire either way.
    EXPECT_EQ(media.carried(first_row(*sent[4], keep), 32), std::string(codec) == "AV1");
    EXPECT_FALSE(wire.carried(first_row(*sent[4], keep), 32)) << "pixels in the clear on the wire";
    // This guards the comparison itself. If the test pictures didn't differ from one another, a
    // receiver that repeated one picture would pass the likeness checks above.
    EXPECT_FALSE(same_pixels(*seen->frames[0], *seen->frames[1]));
  }
}

// The key frame is dropped by cutting the link, then a delta frame is let through. Bob can't
// decode it and has to ask for a key frame, and alice has to answer that request with her next
// captured picture.
TEST_F(Call, ADeltaFrameWithoutItsKeyFrameAsksTheSenderForOne) {
  auto link = video_link("VP8");
  ASSERT_TRUE(link.seen);
  int port = webrtc::control::port_of(alice->get().get());
  webrtc::control::Network::instance().Cut(port, true);
  // The result is true although the picture is lost: it speaks for the capture, not for delivery.
  // The key frame has to be on its way before the link is restored below, or it would get through
  // and there would be nothing to ask for.
  EXPECT_TRUE(link.source->on_captured_frame(*pattern(0), {}));  // the key frame, lost
  webrtc::control::Network::instance().Cut(port, false);

  // This tap sits at bob's port, because the request travels from the receiver back to the sender.
  // It is in place before the delta frame that provokes the request.
  LinkTap tap(webrtc::control::port_of(bob->get().get()), LinkTap::kMedia);
  EXPECT_TRUE(link.source->on_captured_frame(*pattern(1), {}));
  // The tap is polled up to a deadline, so a request that never comes ends in a failed assertion
  // and not in a hanging test.
  auto bounded = std::chrono::steady_clock::now() + kWait;
  while (!tap.saw_key_frame_request() && std::chrono::steady_clock::now() < bounded) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(tap.saw_key_frame_request()) << "bob never asked for a key frame";
  // The request is handled on the network thread before anything posted after it.
  factory->runtime()->network_thread()->BlockingCall([] {});
  auto next = pattern(2);
  EXPECT_TRUE(link.source->on_captured_frame(*next, {}));
  // The first picture shown must be picture 2. Picture 0 was lost and picture 1 depended on it, so
  // frames[0] is compared with the third capture and the count has to stay at one.
  ASSERT_TRUE(link.seen->wait_for(1)) << "the key frame never came";
  EXPECT_TRUE(looks_like(*next, *link.seen->frames[0]));
  EXPECT_EQ(link.seen->count(), 1u) << "a delta frame was shown without its key frame";
}

TEST_F(Call, UnansweredIceServersAreReportedAndRelayOnlyGathersNothing) {
  RtcConfiguration config;
  // One server entry with two URLs. Each URL is tried and reported by itself, so two errors are
  // expected below, in the order of the URLs.
  config.ice_servers.push_back({{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478"}, "u", "p"});
  config.ice_transport_type = 1;  // relay only
  // The connection takes ownership of the observer. The raw pointer kept here stays usable because
  // pc holds the connection until the end of the test.
  auto* events = new Events();
  auto made = factory->create_peer_connection(config, std::unique_ptr<Events>(events));
  ASSERT_TRUE(made.ok());
  auto pc = *made;
  // The data channel gives the offer a media section. Without one there would be no transport to
  // gather candidates for.
  ASSERT_TRUE(pc->create_data_channel("d", {}).ok());
  // Applying the local offer is what starts gathering. The two states awaited next are 1 for
  // gathering and 2 for complete, so the error list is read only once gathering has ended.
  EXPECT_EQ(set(*pc, true, SdpType::Offer, create(*pc, true)).error_type, 0u);
  ASSERT_TRUE(events->wait_for([&] { return events->gathering.size() == 2; }));
  std::lock_guard lock(events->signal.mutex());
  EXPECT_EQ(events->gathering, (std::vector<IceGatheringState>{1, 2}));
  EXPECT_TRUE(events->candidates.empty()) << "a host candidate on a relay-only connection";
  // 701 is the code WebRTC uses for a server that could not be reached. Gathering must still
  // complete, as an unanswered server is reported and not treated as a failure of the connection.
  EXPECT_EQ(events->candidate_errors,
            (std::vector<std::string>{"stun:127.0.0.1:3478 701 No answer from the ICE server.",
                                      "turn:127.0.0.1:3478 701 No answer from the ICE server."}));
}

// Each row asks for a backend and names the implementation that must show up in the sender's
// statistics. A backend that can't serve the codec gives way to what Auto would pick: Nvenc with
// H264 ends at VideoToolbox, and VideoToolbox with VP8 ends at software.
TEST_F(Call, TheEncoderBackendChoosesTheEncoderThatSends) {
  struct Row {
    const char* name;
    const char* codec;
    VideoEncoderBackend backend;
    const char* implementation;
  } rows[] = {
      {"VP8 auto", "VP8", VideoEncoderBackend::Auto, "software"},
      {"H.264 auto: the platform first", "H264", VideoEncoderBackend::Auto, "VideoToolbox"},
      {"H.264 software", "H264", VideoEncoderBackend::Software, "software"},
      {"H.264 videotoolbox", "H264", VideoEncoderBackend::VideoToolbox, "VideoToolbox"},
      {"H.264 nvenc falls back", "H264", VideoEncoderBackend::Nvenc, "VideoToolbox"},
      {"VP8 videotoolbox falls back", "VP8", VideoEncoderBackend::VideoToolbox, "software"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row builds a new link, so the encoder of an earlier row can't be the one that shows up
    // in the statistics.
    auto link = video_link(row.codec, row.backend);
    ASSERT_TRUE(link.seen);
    auto& source = link.source;
    Pictures* seen = link.seen;
    auto frame = pattern(0);
    EXPECT_TRUE(source->on_captured_frame(*frame, {}));
    ASSERT_TRUE(seen->wait_for(1)) << "no picture arrived";
    EXPECT_TRUE(looks_like(*frame, *seen->frames[0]));
    // The statistics are read after a picture has arrived, so the name belongs to an encoder that
    // has really produced something. The quotes around the value make the match exact.
    EXPECT_THAT(stats(*alice),
                HasSubstr(std::string("\"encoderImplementation\":\"") + row.implementation + "\""));
  }
}

TEST_F(Call, DataChannelMessagesArriveExactly) {
  auto channel = alice->create_data_channel("chat", {});
  ASSERT_TRUE(channel.ok());
  // The tap is set up before negotiation, so it catches SCTP traffic from the first packet on.
  LinkTap inside_dtls(webrtc::control::port_of(alice->get().get()), LinkTap::kMedia);
  auto mine = std::make_unique<Messages>();
  // Ownership moves to the channel when the observer is registered, and the raw pointer is kept
  // for reading what it records. Registering before negotiate() makes sure the change to Open
  // isn't missed.
  Messages* alice_side = mine.get();
  (*channel)->register_observer(std::move(mine));
  negotiate();
  // Bob makes no channel himself. His end appears through his observer once alice's channel is
  // announced, and it carries her label.
  ASSERT_TRUE(bob_events->wait_for([&] { return !bob_events->channels.empty(); }));
  auto theirs = std::make_unique<Messages>();
  Messages* bob_side = theirs.get();
  auto remote = bob_events->channels[0];
  EXPECT_EQ(remote->label(), "chat");
  remote->register_observer(std::move(theirs));
  {
    // The wait ends with the first reported state, which must already be Open. Holding the lock
    // across the wait and the check keeps the list from changing in between.
    std::unique_lock lock(alice_side->signal.mutex());
    ASSERT_TRUE(alice_side->signal.wait(lock, [&] { return !alice_side->states.empty(); }));
    EXPECT_EQ(alice_side->states.back(), DataState::Open);
  }

  std::string text = "{\"topic\":\"fenla.poke\",\"to\":\"bob\"}";
  // The length is given because the first byte is NUL: built from the bare literal, the string
  // would be empty. It counts four raw bytes and the four characters of " raw".
  std::string binary("\x00\x01\xff\x80 raw", 8);
  EXPECT_TRUE(
      (*channel)->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false}));
  EXPECT_TRUE((*channel)->send(
      {reinterpret_cast<const std::uint8_t*>(binary.data()), binary.size(), true}));
  ASSERT_TRUE(bob_side->wait_for(2));
  // The flag beside the data tells binary from text and must survive the trip. The NUL and the
  // bytes above 0x7f in the second message show that nothing is cut or re-encoded.
  EXPECT_EQ(bob_side->got[0], (std::pair{text, false}));
  EXPECT_EQ(bob_side->got[1], (std::pair{binary, true}));
  EXPECT_EQ(remote->state(), DataState::Open);

  // And back.
  std::string reply = "ack";
  EXPECT_TRUE(
      remote->send({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(), false}));
  ASSERT_TRUE(alice_side->wait_for(1));
  EXPECT_EQ(alice_side->got[0].first, "ack");
  // The messages rode in SCTP packets (both ports 5000) inside DTLS.
  const std::uint8_t sctp_ports[] = {0x13, 0x88, 0x13, 0x88};
  // An SCTP packet starts with its source and destination ports, two bytes each with the high byte
  // first. 0x1388 is 19 * 256 + 136 = 5000, so the four bytes are that port twice.
  EXPECT_TRUE(inside_dtls.carried(sctp_ports, 4));
}

TEST_F(Call, AudioBlocksReachTheSinkInTheAskedFormat) {
  // The sink is asked for 16 kHz while the source delivers 48 kHz stereo, so both the rate and the
  // channel count have to be converted. The binding keeps all four parts of the link alive to the
  // end of the test.
  auto [local, library, remote, heard] = audio_link(16000);
  ASSERT_TRUE(heard);
  const auto block = tone_block();
  // 20 ms Opus frames: every second block sends a packet, which plays as two blocks.
  for (int n = 0; n < 6; ++n) {
    // 480 frames at 48 kHz are one block of 10 ms.
    library->Deliver(block.data(), 48000, 2, 480);
    // An even n has filled only half a packet, so waiting there would run into the time limit.
    // After n = 1, 3 and 5 the sink must have 2, 4 and 6 blocks.
    if (n % 2 == 1) {
      ASSERT_TRUE(heard->wait_for(std::size_t(n + 1)));
    }
  }
  EXPECT_EQ(heard->rate, 16000);
  EXPECT_EQ(heard->channels, 1u);
  // 10 ms at 16 kHz are 160 mono samples, so six blocks make 960, with nothing lost or added by
  // the resampling.
  EXPECT_EQ(heard->samples.size(), 6u * 160);
}

// The tap is installed as a plain function pointer and can't carry state of its own, so its
// counters live at namespace scope. They are atomic because the audio code may call it from
// another thread than the test's.
std::atomic<std::size_t> tapped_frames{0};
std::atomic<int> tapped_rate{0};
void count_tap(const float*, std::size_t frames, std::int32_t rate) {
  tapped_frames += frames;
  tapped_rate = rate;
}

// The sound goes from a WAV file through the platform device, the capture processing, the encoder
// and the link to bob's sink, and also to the device's playout. Several settings used here are
// process-wide and are put back before the final checks.
TEST_F(Call, TheMicrophoneFromAWavReachesTheOtherSidesSinkThroughTheCaptureProcessor) {
  // A 48 kHz mono tone in a WAV file.
  std::string path = testing::TempDir() + "/call_test_mic.wav";
  // 48000 samples are one second. A sine with a peak of 8000 has an RMS of about 8000 / 1.414 =
  // 5657, which is what the threshold of 2000 near the end is measured against.
  std::vector<std::int16_t> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = std::int16_t(8000 * std::sin(2 * 3.14159265 * 440 * double(i) / 48000.0));
  }
  ASSERT_TRUE(webrtc::control::write_wav(path, 48000, 1, tone));
  webrtc::control::set_platform_audio({.wav_path = path});
  // The count is reset before the tap is installed, so blocks can't be added before the zero is
  // written.
  tapped_frames = 0;
  fenla_set_capture_tap(&count_tap);
  // A steady tone is what noise suppression is for: the path, not the processing, is checked.
  fenla_set_device_noise_suppression(false);

  auto device = factory->audio_device();
  // The platform device is acquired here and released near the end, and the two calls have to stay
  // paired.
  ASSERT_TRUE(device->acquire_platform_adm());
  device->set_adm_recording_enabled(true);
  // Playout is needed too: the audible blocks counted further down come from the device playing
  // what the other side sent.
  device->set_adm_playout_enabled(true);
  auto track = factory->create_device_audio_track(create_random_uuid());
  ASSERT_TRUE(track);
  ASSERT_TRUE(
      alice->add_transceiver(audio_to_media(track), {RtpTransceiverDirection::SendOnly, {"s"}, {}})
          .ok());
  negotiate();
  ASSERT_TRUE(bob_events->wait_for([&] { return !bob_events->tracks.empty(); }));
  auto remote = media_to_audio(bob_events->tracks[0]->receiver()->track());
  ASSERT_TRUE(remote);
  auto sound = std::make_unique<Sound>();
  Sound* heard = sound.get();
  remote->add_sink(new_native_audio_sink(std::move(sound), 16000, 1));
  // At 16 kHz mono, 20 blocks of 10 ms are 3200 samples, enough for the level check to leave out
  // the beginning.
  ASSERT_TRUE(heard->wait_for(20)) << "no sound arrived";
  // Both ends share the factory, so its device plays what the other side sent.
  auto bounded = std::chrono::steady_clock::now() + kWait;
  while (webrtc::control::platform_audio_state().audible_blocks == 0 &&
         std::chrono::steady_clock::now() < bounded) {
    std::this_thread::sleep_for(1ms);
  }
  // This check doesn't end the test when it fails, so the process-wide settings below are restored
  // in either case.
  EXPECT_GT(webrtc::control::platform_audio_state().audible_blocks, 0)
      << "the remote voice was never played out";
  // The tap, the noise suppression switch, the device and the platform audio are shared by the
  // process. Left as they are, they would change what later tests hear and measure.
  fenla_set_capture_tap(nullptr);
  fenla_set_device_noise_suppression(true);
  device->release_platform_adm();
  webrtc::control::set_platform_audio({});

  EXPECT_EQ(heard->rate, 16000);
  EXPECT_EQ(heard->channels, 1u);
  std::vector<std::int16_t> samples;
  {
    // The samples are copied under the lock, so the level can be worked out without holding up a
    // sink that may still be receiving.
    std::lock_guard lock(heard->signal.mutex());
    samples = heard->samples;
  }
  double sum = 0;
  // Only the later half is measured, so silence or a ramp while the stream starts doesn't pull the
  // level down.
  for (std::size_t i = samples.size() / 2; i < samples.size(); ++i)
    sum += double(samples[i]) * samples[i];
  // The divisor is the number of samples summed, also when the size is odd: with 3201 samples the
  // loop starts at 1600 and adds up 1601.
  double rms = std::sqrt(sum / double(samples.size() - samples.size() / 2));
  EXPECT_GT(rms, 2000) << "the tone did not come through";
  // The processing runs at min(device rate, 32 kHz).
  EXPECT_GE(tapped_frames.load(), 320u * 10) << "the capture tap saw too little";
  EXPECT_EQ(tapped_rate.load(), 32000);
}

// A call whose video is also encrypted frame by frame, beneath SRTP. start() builds alice's
// sending side and bob's receiving side with separate key providers, so a test can give bob the
// right key or a wrong one, and with or without metadata trailers.
class EncryptedCall : public Call {
 protected:
  // What has to outlive start(). The caller keeps it for the whole test, so that the cryptors,
  // trailer handlers and the track with its sink stay in place while pictures flow.
  struct Setup {
    std::shared_ptr<VideoTrackSource> source;
    // Borrowed: the sink attached to the remote track owns the object, so the pointer is good
    // while remote keeps that track.
    Pictures* seen = nullptr;
    // The first encrypts at alice's sender, the second decrypts at bob's receiver.
    std::shared_ptr<FrameCryptor> out, in;
    std::shared_ptr<PacketTrailerHandler> trailer_out, trailer_in;
    std::shared_ptr<VideoTrack> remote;  // holds the sink
  };

  using States = std::vector<std::pair<std::string, FrameCryptionState>>;
  // The receiving cryptor's reports; they come on a media thread.
  struct Reports {
    // Guards states, which the observer appends to while the test reads.
    std::mutex m;
    States states;
    // The list is returned by value and copied while the lock is still held. Callers can then poll
    // and compare it without blocking the media thread.
    States copy() {
      std::lock_guard lock(m);
      return states;
    }
  };

  // The order matters: negotiation comes first because bob's receiver doesn't exist before it,
  // then keys, trailer handlers and cryptors, and the switch to enabled last. The caller's Reports
  // must outlive the returned Setup, as the observer keeps a pointer to it; declaring it first is
  // enough, since locals are destroyed in reverse order.
  Setup start(const std::string& receiver_key, bool trailers, Reports* states) {
    Setup s;
    s.source = new_video_track_source({0, 0}, false);
    auto track = factory->create_video_track("cam", s.source);
    auto t = alice->add_transceiver(video_to_media(track),
                                    {RtpTransceiverDirection::SendOnly, {"s"}, {}});
    // A non-fatal check, because a fatal one can't be used in a function that returns a value.
    EXPECT_TRUE(t.ok());
    negotiate();
    s.remote = remote_video(*bob_events);
    auto pictures = std::make_unique<Pictures>();
    s.seen = pictures.get();
    s.remote->add_sink(new_native_video_sink(std::move(pictures)));

    auto alice_keys = new_key_provider({});
    auto bob_keys = new_key_provider({});
    // Both providers file the key under the sender's name and index 0, since bob has to find the
    // key of the participant he is hearing. The receiver_key "key" gives the same three bytes as
    // here; another text gives a key that can't decrypt.
    alice_keys->set_key("alice", 0, {'k', 'e', 'y'});
    bob_keys->set_key("alice", 0,
                      std::vector<std::uint8_t>(receiver_key.begin(), receiver_key.end()));
    // The call interface's forms: the factory and the bridge's sender and receiver.
    auto sender = (*t)->sender();
    auto receiver = bob_events->tracks[0]->receiver();
    if (trailers) {
      s.trailer_out = new_packet_trailer_sender(factory, sender);
      s.trailer_in = new_packet_trailer_receiver(factory, receiver);
      // The source and the outgoing cryptor are given the same handler. Metadata captured with a
      // picture is thereby at hand when the encrypted frame gets its trailer.
      s.source->set_packet_trailer_handler(s.trailer_out);
    }
    s.out =
        new_frame_cryptor_for_rtp_sender(factory, "alice", Algorithm::AesGcm, alice_keys, sender);
    s.in =
        new_frame_cryptor_for_rtp_receiver(factory, "alice", Algorithm::AesGcm, bob_keys, receiver);
    // Records each change with the participant's name. It holds a plain pointer to the caller's
    // list and owns nothing.
    struct Report : RtcFrameCryptorObserverWrapper {
      explicit Report(Reports* s) : s(s) {}
      void on_frame_cryption_state_change(const std::string& p, FrameCryptionState st) override {
        std::lock_guard lock(s->m);
        s->states.emplace_back(p, st);
      }
      Reports* s;
    };
    s.in->register_observer(std::make_unique<Report>(states));
    // The handlers are attached while the cryptors are still off, so the first encrypted frame is
    // already treated as one with a trailer.
    if (trailers) {
      s.out->set_packet_trailer_handler(s.trailer_out);
      s.in->set_packet_trailer_handler(s.trailer_in);
    }
    // Both ends are switched on before start() returns, and thus before a test captures its first
    // picture. A picture sent earlier would leave without frame encryption.
    s.out->set_enabled(true);
    s.in->set_enabled(true);
    return s;
  }
};

TEST_F(EncryptedCall, OneKeyGivesTheSamePictures) {
  Reports states;
  Setup s = start("key", false, &states);
  // Below SRTP: the frame encryption alone hides the pixels.
  LinkTap tap(webrtc::control::port_of(alice->get().get()), LinkTap::kMedia);
  for (int n = 0; n < 3; ++n) {
    auto frame = pattern(n);
    EXPECT_TRUE(s.source->on_captured_frame(*frame, {}));
    ASSERT_TRUE(s.seen->wait_for(std::size_t(n + 1)));
    EXPECT_TRUE(looks_like(*frame, *s.seen->frames[std::size_t(n)]));
    std::unique_ptr<I420Buffer> keep;
    EXPECT_FALSE(tap.carried(first_row(*frame, keep), 32)) << "pixels in the clear on the link";
  }
  // Three pictures were decrypted but there is one report: the observer hears about a change of
  // state, not about each frame.
  EXPECT_EQ(states.copy(), (States{{"alice", FrameCryptionState::Ok}}));
}

TEST_F(EncryptedCall, AWrongKeyShowsNothingAndTellsTheObserver) {
  Reports states;
  Setup s = start("not the key", false, &states);
  // The captures succeed as usual, because the sender can't know that the other side holds a
  // different key. The pictures aren't awaited, since none may arrive.
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(s.source->on_captured_frame(*pattern(n), {}));
  auto bounded = std::chrono::steady_clock::now() + kWait;
  while (states.copy().empty() && std::chrono::steady_clock::now() < bounded) {
    std::this_thread::sleep_for(1ms);
  }
  // One entry for three undecryptable frames, again because only the change is reported. The wait
  // above ends with the first report or at the deadline, and in the second case the empty list
  // fails here.
  EXPECT_EQ(states.copy(), (States{{"alice", FrameCryptionState::DecryptionFailed}}))
      << "the observer heard nothing";
  EXPECT_EQ(s.seen->count(), 0u);
}

TEST_F(EncryptedCall, TrailersOutsideTheCiphertextGiveTheSentMetadata) {
  Reports states;
  Setup s = start("key", true, &states);
  LinkTap tap(webrtc::control::port_of(alice->get().get()), LinkTap::kMedia);
  for (int n = 0; n < 3; ++n) {
    // The values differ for each picture, for example frame id 102 and user data {2, 9} for n = 2.
    // A lookup that returned the metadata of a neighbouring frame would be noticed.
    FrameMetadata metadata{
        true, std::uint64_t(1'700'000'000'000 + n), std::uint32_t(100 + n), {std::uint8_t(n), 9}};
    auto sent = pattern(n);
    EXPECT_TRUE(s.source->on_captured_frame(*sent, metadata));
    ASSERT_TRUE(s.seen->wait_for(std::size_t(n + 1)));
    // In the RTP payloads: ciphertext, then the trailer in the clear.
    std::unique_ptr<I420Buffer> keep;
    EXPECT_FALSE(tap.carried(first_row(*sent, keep), 32)) << "pixels in the clear on the link";
    // The trailer follows the ciphertext and ends with this four-letter mark, visible without the
    // key. It shows that the metadata isn't part of what was encrypted.
    EXPECT_TRUE(tap.ends_with({'L', 'K', 'T', 'S'})) << "no trailer at the end of a frame";
    auto& frame = *s.seen->frames[std::size_t(n)];
    // This lookup has to come first: it finds the entry by the received frame's timestamp, and the
    // two last_lookup calls below report the id and user data of that same entry.
    EXPECT_EQ(s.trailer_in->lookup_timestamp(frame.timestamp()),
              std::int64_t(metadata.user_timestamp));
    EXPECT_EQ(s.trailer_in->last_lookup_frame_id(), metadata.frame_id);
    EXPECT_EQ(s.trailer_in->last_lookup_user_data(), metadata.user_data);
  }
}

// Parameters are read, changed and written back under the transaction id that came with the read.
// The test goes from a wrong id through a bad value and a valid change to a second use of the same
// read.
TEST_F(Call, SenderParametersReadBackAndChangeOnlyUnderTheirTransaction) {
  auto source = new_video_track_source({0, 0}, false);
  auto track = factory->create_video_track("cam", source);
  auto t =
      alice->add_transceiver(video_to_media(track), {RtpTransceiverDirection::SendOnly, {"s"}, {}});
  ASSERT_TRUE(t.ok());
  // The mid is given out by negotiation, so a new transceiver has an empty one. The first media
  // section then gets "0".
  EXPECT_EQ((*t)->mid(), "");
  negotiate();
  EXPECT_EQ((*t)->mid(), "0");
  EXPECT_THAT(offer_text, HasSubstr("a=rtcp-fb:96 nack pli\r\n"));
  EXPECT_THAT(answer_text, HasSubstr("a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"));

  auto sender = (*t)->sender();
  RtpParameters p = sender->get_parameters();
  EXPECT_EQ(p.mid, "0");
  ASSERT_FALSE(p.codecs.empty());
  EXPECT_EQ(p.codecs[0].mime_type, "video/VP8");
  EXPECT_EQ(p.codecs[0].payload_type, 96);
  EXPECT_EQ(p.codecs[0].clock_rate, 90000);
  EXPECT_NE(std::find(p.codecs[0].rtcp_feedback.begin(), p.codecs[0].rtcp_feedback.end(),
                      RtcpFeedback{RtcpFeedbackType::Nack, true, RtcpFeedbackMessageType::Pli}),
            p.codecs[0].rtcp_feedback.end());
  EXPECT_NE(std::find(p.header_extensions.begin(), p.header_extensions.end(),
                      RtpExtension{"urn:ietf:params:rtp-hdrext:sdes:mid", 1, false}),
            p.header_extensions.end());
  ASSERT_EQ(p.encodings.size(), 1u);
  EXPECT_TRUE(p.encodings[0].has_ssrc);
  EXPECT_EQ(p.rtcp.cname, "fenla");
  // The SSRC bob reports must be the one alice sends with, which shows that both wrappers describe
  // the same stream.
  auto received = bob_events->tracks.at(0)->receiver()->get_parameters();
  ASSERT_EQ(received.encodings.size(), 1u);
  EXPECT_EQ(received.encodings[0].ssrc, p.encodings[0].ssrc);

  // Takes a failed result and gives its numeric type. Text that can't be parsed gives 99, which
  // none of the expected types equals, so the comparison fails instead of reading an empty value.
  auto error_type = [](const base::Result<void>& r) {
    auto parsed = media_bridge::RtcError::parse(r.error().to_string());
    return parsed ? parsed->error_type : 99u;
  };
  // Only the transaction id is altered, so the refusal is about the id and not the contents.
  RtpParameters stale = p;
  stale.transaction_id += "x";
  auto refused = sender->set_parameters(stale);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_type(refused), 7u);  // INVALID_MODIFICATION
  RtpParameters smaller = p;
  smaller.encodings[0].has_scale_resolution_down_by = true;
  // A factor below 1 would ask the sender to enlarge the picture: 0.5 would double each side. The
  // range check is reached because this copy still has the valid transaction id.
  smaller.encodings[0].scale_resolution_down_by = 0.5;
  refused = sender->set_parameters(smaller);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_type(refused), 4u);  // INVALID_RANGE

  p.encodings[0].has_max_bitrate_bps = true;
  p.encodings[0].max_bitrate_bps = 300'000;
  // The same read still works here, so the two refused calls didn't use up the transaction. This
  // success does.
  ASSERT_TRUE(sender->set_parameters(p).ok());
  // Each change needs a fresh read.
  refused = sender->set_parameters(p);
  // The type tells the cases apart: a foreign id is an invalid modification, while an id that was
  // already used is an invalid state.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_type(refused), 6u);  // INVALID_STATE
  EXPECT_EQ(sender->get_parameters().encodings[0].max_bitrate_bps, 300'000);
}

TEST_F(Call, SendCapabilitiesListCodecsWithFeedbackExtensionsAndFec) {
  auto video = factory->rtp_sender_capabilities(MediaType::Video);
  std::vector<std::string> names;
  for (const auto& c : video.codecs) names.push_back(c.mime_type);
  // The order counts as well as the names, since it is the default order of preference when a
  // caller sets none: the first offer in this suite lists the payload types in the same order.
  EXPECT_EQ(names, (std::vector<std::string>{"video/VP8", "video/VP9", "video/H264", "video/AV1"}));
  EXPECT_TRUE(video.codecs[0].has_preferred_payload_type);
  EXPECT_FALSE(video.codecs[0].rtcp_feedback.empty());
  EXPECT_EQ(video.fec, (std::vector<FecMechanism>{FecMechanism::Red, FecMechanism::RedAndUlpfec}));
  // Simulcast names its layers in the packets through this header extension, so it must be listed
  // together with an id to use for it.
  bool rid = false;
  for (const auto& h : video.header_extensions)
    rid |= h.uri == "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id" && h.has_preferred_id;
  EXPECT_TRUE(rid);

  auto audio = factory->rtp_sender_capabilities(MediaType::Audio);
  ASSERT_EQ(audio.codecs.size(), 2u);
  EXPECT_EQ(audio.codecs[0].mime_type, "audio/opus");
  EXPECT_EQ(audio.codecs[1].mime_type, "audio/red");
  EXPECT_TRUE(audio.codecs[0].has_num_channels);
  // Opus is declared with two channels in SDP whether or not the sound is stereo.
  EXPECT_EQ(audio.codecs[0].num_channels, 2);
  EXPECT_TRUE(audio.fec.empty());
  // Data channels have no codecs. The call answers with an empty list and not with an error.
  EXPECT_TRUE(factory->rtp_sender_capabilities(MediaType::Data).codecs.empty());
}

// The value of `field` in the stats entry that names `rid`.
long stat_of(const std::string& json, const std::string& rid, const std::string& field) {
  // A plain text search, not a JSON parser: it finds the entry by its rid and takes the next
  // occurrence of the field after it. The field therefore has to follow the rid in the text. A
  // missing rid or field gives -1, which fails the comparisons without throwing.
  auto at = json.find("\"rid\":\"" + rid + "\"");
  if (at == std::string::npos) return -1;
  auto f = json.find("\"" + field + "\":", at);
  if (f == std::string::npos) return -1;
  // Skips the name, its two quotes and the colon, which is the name's length plus 3: 13 characters
  // for frameWidth. std::stol then stops at the first character that isn't part of the number.
  return std::stol(json.substr(f + field.size() + 3));
}

TEST_F(Call, SimulcastSendsEveryActiveLayerAndTheTopOneArrives) {
  auto source = new_video_track_source({0, 0}, false);
  auto track = factory->create_video_track("cam", source);
  RtpTransceiverInit init{RtpTransceiverDirection::SendOnly, {"s"}, {}};
  // Three layers from smallest to largest. For a 64x36 picture the factors 4, 2 and 1 give 16x9,
  // 32x18 and 64x36, which are the widths checked in the statistics.
  for (auto [rid, scale] : {std::pair{"q", 4.0}, {"h", 2.0}, {"f", 1.0}}) {
    RtpEncodingParameters e;
    e.rid = rid;
    e.has_scale_resolution_down_by = true;
    e.scale_resolution_down_by = scale;
    init.send_encodings.push_back(e);
  }
  auto t = alice->add_transceiver(video_to_media(track), init);
  ASSERT_TRUE(t.ok());
  negotiate();
  // The layers are announced in the order they were added. The SIM group ties their SSRCs together
  // as versions of one picture.
  EXPECT_THAT(offer_text, HasSubstr("a=simulcast:send q;h;f\r\n"));
  EXPECT_THAT(offer_text, HasSubstr("a=ssrc-group:SIM "));
  auto remote = remote_video(*bob_events);
  ASSERT_TRUE(remote);
  auto pictures = std::make_unique<Pictures>();
  Pictures* seen = pictures.get();
  remote->add_sink(new_native_video_sink(std::move(pictures)));

  for (int n = 0; n < 3; ++n) {
    // The size divides evenly by 4, so the layers get whole sizes without rounding.
    auto frame = pattern(n, 64, 36);
    EXPECT_TRUE(source->on_captured_frame(*frame, {}));
    ASSERT_TRUE(seen->wait_for(std::size_t(n + 1))) << "picture " << n;
    EXPECT_TRUE(looks_like(*frame, *seen->frames[std::size_t(n)]));
  }
  std::string json = stats(*alice);
  EXPECT_EQ(stat_of(json, "q", "frameWidth"), 16);
  EXPECT_EQ(stat_of(json, "h", "frameWidth"), 32);
  EXPECT_EQ(stat_of(json, "f", "frameWidth"), 64);
  // The smallest layer is encoded for each captured picture even though bob is shown the largest
  // one.
  EXPECT_EQ(stat_of(json, "q", "framesEncoded"), 3);
  EXPECT_GT(stat_of(json, "q", "bytesSent"), 0);
  EXPECT_GT(stat_of(json, "f", "bytesSent"), stat_of(json, "h", "bytesSent"));
  // No ceilings asked: a camera's usual 1.7 Mbit/s, shared 9:26:100 by the layers' sizes.
  EXPECT_EQ(stat_of(json, "q", "targetBitrate"), 1'700'000L * 9 / 135);
  // The shares add up to 9 + 26 + 100 = 135. Integer division rounds down, so the three targets
  // are 113333, 327407 and 1259259 bit/s.
  EXPECT_EQ(stat_of(json, "h", "targetBitrate"), 1'700'000L * 26 / 135);
  EXPECT_EQ(stat_of(json, "f", "targetBitrate"), 1'700'000L * 100 / 135);

  // Without the full layer the half one arrives, once its decoder got a key frame.
  auto sender = (*t)->sender();
  RtpParameters p = sender->get_parameters();
  ASSERT_EQ(p.encodings.size(), 3u);
  // The encodings come back in the order they were given, so index 2 is the full layer that is
  // switched off next.
  EXPECT_EQ(p.encodings[2].rid, "f");
  p.encodings[2].active = false;
  ASSERT_TRUE(sender->set_parameters(p).ok());
  EXPECT_TRUE(source->on_captured_frame(*pattern(3, 64, 36), {}));
  ASSERT_TRUE(seen->wait_for(4)) << "the half layer never arrived";
  // 64x36 halved on each side. The size shows which layer arrived, as the picture itself is not
  // compared here.
  EXPECT_EQ(seen->frames[3]->video_frame_buffer()->width(), 32);
  EXPECT_EQ(seen->frames[3]->video_frame_buffer()->height(), 18);
  // The count stays at three after the fourth capture: an inactive layer isn't encoded at all,
  // rather than encoded and thrown away.
  EXPECT_EQ(stat_of(stats(*alice), "f", "framesEncoded"), 3);
}

// Encodes pictures to VP8 access units, as an outside producer of pre-encoded frames would.
class Vp8Units : public webrtc::EncodedImageCallback {
 public:
  // Follows the encoder's calling order: initialise, register the callback, set the rates, and
  // only then encode. The object registers itself as the callback and owns the encoder, so the
  // encoder can't outlive its callback.
  Vp8Units() {
    encoder_ = webrtc::CreateBuiltinSoftwareVideoEncoderFactory()->Create(
        webrtc::EnvironmentFactory().Create(), webrtc::SdpVideoFormat("VP8"));
    webrtc::VideoCodec settings{webrtc::kVideoCodecVP8};
    EXPECT_EQ(encoder_->InitEncode(&settings, {}), 0);
    encoder_->RegisterEncodeCompleteCallback(this);
    encoder_->SetRates({1'000'000, 30});
  }
  // Returns what OnEncodedImage() stored during the call, so it relies on the encoder delivering
  // its output before Encode() returns.
  std::vector<std::uint8_t> encode(const VideoFrame& picture, bool key) {
    std::vector<webrtc::VideoFrameType> types = {key ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    // Cleared first, so a picture for which the encoder delivers nothing gives an empty unit and
    // not the previous one again.
    unit_.clear();
    EXPECT_EQ(encoder_->Encode(picture.get(), &types), 0);
    return unit_;
  }
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo*) override {
    // The bytes are copied because the image is lent for the length of the callback. The image's
    // size is used and not the buffer's, which may be larger.
    unit_.assign(image.data->data(), image.data->data() + image.size());
    return {};
  }

 private:
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  std::vector<std::uint8_t> unit_;
};

TEST_F(Call, PreEncodedUnitsGoOutUnchangedOnTheirBackend) {
  auto source = new_video_track_source({0, 0}, false);
  auto track = factory->create_video_track("cam", source);
  auto t =
      alice->add_transceiver(video_to_media(track), {RtpTransceiverDirection::SendOnly, {"s"}, {}});
  ASSERT_TRUE(t.ok());
  (*t)->sender()->set_video_encoder_backend(VideoEncoderBackend::Preencoded);
  // The backend was chosen before this, so the sender starts out with pre-encoded input and no
  // other encoder comes first.
  negotiate();
  auto remote = remote_video(*bob_events);
  ASSERT_TRUE(remote);
  auto pictures = std::make_unique<Pictures>();
  Pictures* seen = pictures.get();
  remote->add_sink(new_native_video_sink(std::move(pictures)));
  LinkTap tap(webrtc::control::port_of(alice->get().get()), LinkTap::kMedia);

  // The producer's units: VP8 from an encoder of its own.
  Vp8Units producer;
  // Shared with every buffer, so that the sending side can tell the producer that a key frame is
  // needed. Here it must stay false.
  auto key_request = std::make_shared<std::atomic<bool>>(false);
  for (int n = 0; n < 3; ++n) {
    auto picture = pattern(n);
    auto i420 = picture->get().video_frame_buffer()->ToI420();
    // The two flags have opposite senses: encode() is told whether to make a key frame, while the
    // buffer below is told whether the unit is a delta frame. The first unit is the key frame that
    // the others build on.
    auto unit = producer.encode(*picture, n == 0);
    auto buffer = EncodedVideoFrameBuffer::Create(
        EncodedVideoCodec::VP8, n != 0,
        webrtc::EncodedImageBuffer::Create(unit.data(), unit.size()), i420->width(), i420->height(),
        key_request);
    VideoFrame frame(webrtc::VideoFrame::Builder()
                         .set_video_frame_buffer(buffer)
                         .set_timestamp_us(2'000'000 + n * 33'000)
                         .build());
    EXPECT_TRUE(source->on_captured_frame(frame, {}));
    ASSERT_TRUE(seen->wait_for(std::size_t(n + 1))) << "unit " << n << " never arrived";
    EXPECT_TRUE(looks_like(*picture, *seen->frames[std::size_t(n)]));
    // The tap must find the whole unit byte for byte. A unit that was decoded and encoded again
    // could still look right to the check above but would not match here.
    EXPECT_TRUE(tap.carried(unit.data(), unit.size())) << "the unit was changed on its way";
  }
  // The first unit was a key frame and nothing was lost, so there was no reason to ask for
  // another.
  EXPECT_FALSE(key_request->load());

  // A rate the sender is given reaches the producer with the next unit.
  auto sender = (*t)->sender();
  RtpParameters p = sender->get_parameters();
  // Both limits are set before the next capture, because the producer learns of them only when a
  // unit of its own passes through.
  p.encodings[0].has_max_bitrate_bps = true;
  p.encodings[0].max_bitrate_bps = 300'000;
  p.encodings[0].has_max_framerate = true;
  p.encodings[0].max_framerate = 15;
  ASSERT_TRUE(sender->set_parameters(p).ok());
  auto picture = pattern(3);
  auto i420 = picture->get().video_frame_buffer()->ToI420();
  auto unit = producer.encode(*picture, false);
  // Starts without a request and is filled in on the sending side while the unit goes out. The
  // unit's arrival at bob shows that this has happened.
  auto rate = std::make_shared<EncodedRateState>();
  auto buffer = EncodedVideoFrameBuffer::Create(
      EncodedVideoCodec::VP8, true, webrtc::EncodedImageBuffer::Create(unit.data(), unit.size()),
      i420->width(), i420->height(), key_request, rate);
  EXPECT_TRUE(source->on_captured_frame(
      VideoFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).build()), {}));
  ASSERT_TRUE(seen->wait_for(4));
  // The state is shared with the sending side, so its lock is held for all three reads. The values
  // are exactly the limits set on the sender.
  std::lock_guard lock(rate->lock);
  EXPECT_TRUE(rate->has_request);
  EXPECT_EQ(rate->bitrate_bps, 300'000u);
  EXPECT_EQ(rate->framerate_fps, 15.0);
}

// Every observer call as a line of text.
struct Forwarded : PeerConnectionObserverWrapper {
  // Filled and read without a lock: the callbacks run inside the calls the test makes, and the
  // list is compared before the connection is put to other use.
  std::vector<std::string> calls;
  void on_add_stream(std::shared_ptr<MediaStream> s) override {
    calls.push_back("add_stream " + s->id());
  }
  void on_ice_candidates_removed(std::vector<CandidatePtr> removed) override {
    std::string line = "removed";
    // Each candidate adds its port to the line, so an empty list leaves the bare word "removed".
    for (const auto& c : removed) line += " " + std::to_string(c.ptr->get().port);
    calls.push_back(line);
  }
  void on_ice_candidate_error(const std::string& address, std::int32_t port, const std::string& url,
                              std::int32_t code, const std::string& text) override {
    calls.push_back("error " + address + " " + std::to_string(port) + " " + url + " " +
                    std::to_string(code) + " " + text);
  }
  void on_interesting_usage(std::int32_t usage) override {
    calls.push_back("usage " + std::to_string(usage));
  }
  void on_negotiation_needed_event(std::uint32_t id) override {
    calls.push_back("negotiation " + std::to_string(id));
  }
};

TEST_F(Call, LibraryCallbacksReachTheObserverWrapped) {
  auto* forwarded = new Forwarded();
  auto made = factory->create_peer_connection({}, std::unique_ptr<Forwarded>(forwarded));
  ASSERT_TRUE(made.ok());
  auto pc = *made;
  EXPECT_EQ(pc->current_remote_description(), nullptr);
  EXPECT_EQ(pc->current_local_description(), nullptr);

  // Only the library's own objects cross; the calls come as the library's thread would make them.
  webrtc::Candidate candidate;
  candidate.address = "127.0.0.1";
  candidate.port = 5000;
  // A null candidate must not be dereferenced. It still reaches the observer, as an empty list,
  // and gives the first line "removed" without a port.
  pc->OnIceCandidateRemoved(nullptr);
  pc->OnIceCandidateRemoved(&candidate);
  // Forwarded has no method for a removed stream, so this adds no line: the expected list goes
  // straight from "removed 5000" to "add_stream s1".
  pc->OnRemoveStream(webrtc::MediaStream::Create("gone"));
  pc->OnAddStream(webrtc::MediaStream::Create("s1"));
  pc->OnIceCandidateError("127.0.0.1", 9, "stun:127.0.0.1", 701, "timed out");
  pc->OnInterestingUsage(3);
  pc->OnNegotiationNeededEvent(42);
  EXPECT_EQ(forwarded->calls,
            (std::vector<std::string>{"removed", "removed 5000", "add_stream s1",
                                      "error 127.0.0.1 9 stun:127.0.0.1 701 timed out", "usage 3",
                                      "negotiation 42"}));

  // Stats of a connection without traffic still come, once.
  int delivered = 0;
  // The promise hands the text to the test and can be fulfilled once. The counter beside it is
  // raised before the value is set, so it is up to date when the future becomes ready.
  std::promise<std::string> json;
  pc->get_stats(std::make_unique<Context>(4),
                [&](std::unique_ptr<PeerContext>, const std::string& j) {
                  ++delivered;
                  json.set_value(j);
                });
  // The future may be taken after the request, since the promise keeps a value that was set
  // earlier.
  auto f = json.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_THAT(f.get(), HasSubstr("\"type\":\"peer-connection\""));
  EXPECT_EQ(delivered, 1);

  // Sender wrappers are fresh on every call, over the same library sender.
  ASSERT_TRUE(pc->add_transceiver_for_media(MediaType::Audio, {}).ok());
  auto first = pc->get_senders(), second = pc->get_senders();
  ASSERT_EQ(first.size(), 1u);
  // Two wrappers of the same sender differ as pointers, so identity has to be judged by the
  // library object underneath, as the next line does.
  EXPECT_NE(first[0].ptr, second[0].ptr);
  EXPECT_EQ(first[0].ptr->get(), second[0].ptr->get());
  // The transceiver was added for a kind of media and without a track, so its sender has none yet.
  EXPECT_EQ(first[0].ptr->track(), nullptr);
}

TEST_F(Call, OnlyTheLastObserverOfAChannelHearsIt) {
  auto channel = alice->create_data_channel("chat", {});
  ASSERT_TRUE(channel.ok());
  negotiate();
  ASSERT_TRUE(bob_events->wait_for([&] { return !bob_events->channels.empty(); }));
  auto remote = bob_events->channels[0];
  auto second = std::make_unique<Messages>();
  Messages* replaced = second.get();
  bool first_gone = false;
  // Its destructor sets the flag, which lets the test see the moment the replaced observer is
  // destroyed.
  struct Watched : Messages {
    explicit Watched(bool* gone) : gone(gone) {}
    ~Watched() override { *gone = true; }
    bool* gone;
  };
  remote->register_observer(std::make_unique<Watched>(&first_gone));
  // Registering a second observer replaces the first and destroys it before the call returns. The
  // flag is therefore checked at once, without waiting.
  remote->register_observer(std::move(second));
  EXPECT_TRUE(first_gone) << "the first observer was kept";

  // An empty message with a null pointer is valid. It must arrive as a message of length zero,
  // with its binary flag, and not be dropped.
  EXPECT_TRUE((*channel)->send({nullptr, 0, true}));
  std::string text = "after";
  EXPECT_TRUE(
      (*channel)->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false}));
  // Both messages were sent after the replacement, so both must reach the second observer, in the
  // order they were sent.
  ASSERT_TRUE(replaced->wait_for(2));
  EXPECT_EQ(replaced->got[0], (std::pair{std::string(), true}));
  EXPECT_EQ(replaced->got[1], (std::pair{text, false}));
}

TEST_F(Call, AChannelWrapperLogsItsLifeAtTheVerboseLevel) {
  // Set up before the channel is made, or the constructor's line would be missed.
  log_testing::LogLines log;
  auto channel = alice->create_data_channel("life", {});
  ASSERT_TRUE(channel.ok());
  EXPECT_EQ(log.count("DataChannel::DataChannel()"), 1u);
  (*channel)->register_observer(std::make_unique<Messages>());
  // Registering an observer must not replace or destroy the wrapper.
  EXPECT_EQ(log.count("DataChannel::~DataChannel()"), 0u);
  // This resets the pointer held inside the result, not the result itself. It was the last owner,
  // so the destructor runs here and its line is already there for the next check.
  channel->reset();
  EXPECT_EQ(log.count("DataChannel::~DataChannel()"), 1u);
}

TEST_F(Call, StatsCountTheBytesReallySent) {
  auto channel = alice->create_data_channel("d", {});
  ASSERT_TRUE(channel.ok());
  auto mine = std::make_unique<Messages>();
  Messages* alice_side = mine.get();
  (*channel)->register_observer(std::move(mine));
  negotiate();
  // The channel opens once SCTP is up over the connected DTLS.
  {
    std::unique_lock lock(alice_side->signal.mutex());
    ASSERT_TRUE(alice_side->signal.wait(lock, [&] { return !alice_side->states.empty(); }));
  }
  ASSERT_TRUE(bob_events->wait_for([&] { return !bob_events->channels.empty(); }));
  auto theirs = std::make_unique<Messages>();
  Messages* bob_side = theirs.get();
  bob_events->channels[0]->register_observer(std::move(theirs));
  // Taken once the channel is open, so the bytes spent on the handshakes are in both readings and
  // cancel out.
  std::string before = stats(*alice);
  EXPECT_THAT(before, HasSubstr("\"type\":\"transport\""));
  std::string big(5000, 'x');
  ASSERT_TRUE(
      (*channel)->send({reinterpret_cast<const std::uint8_t*>(big.data()), big.size(), true}));
  ASSERT_TRUE(bob_side->wait_for(1)) << "the message never arrived";
  std::string after = stats(*alice);
  // Reads the first bytesSent in the text. The 12 characters skipped are the nine of the name, two
  // quotes and the colon.
  auto sent = [](const std::string& json) {
    auto at = json.find("\"bytesSent\":");
    return std::stoull(json.substr(at + 12));
  };
  // At least the message's own 5000 bytes must be added. The packets around them cost more, hence
  // no exact figure.
  EXPECT_GE(sent(after) - sent(before), 5000u);
}

// Texts parsed from the wire may carry any bytes; what is printed back is UTF-8, with U+FFFD for
// each byte that starts no sequence.
TEST(Jsep, PrintedTextsReplaceBytesThatAreNotUtf8) {
  // 0xff can't begin a UTF-8 sequence. 0xc3 begins one of two bytes, but the letter put after it
  // is no continuation byte. Each is replaced by itself, so two replacement characters are
  // expected, three bytes EF BF BD apiece.
  const std::string bad = "\xff\xc3";  // a stray byte, then a sequence cut short
  const std::string replaced = "\xef\xbf\xbd\xef\xbf\xbd";
  auto desc = create_session_description(
      SdpType::Offer, "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=ice-ufrag:u" +
                          bad + "x\r\na=ice-pwd:p\r\na=rtpmap:111 opus/48000/2\r\n");
  // Parsing accepts the bytes as they are; the replacement shows when the text is printed.
  ASSERT_TRUE(desc.ok()) << desc.error().to_string();
  std::string sdp = (*desc)->stringify();
  EXPECT_THAT(sdp, HasSubstr("a=ice-ufrag:u" + replaced + "x\r\n"));
  EXPECT_TRUE(base::is_valid_utf8(sdp));

  auto candidate =
      create_ice_candidate("0", 0, "candidate:f" + bad + "o 1 udp 1 127.0.0.1 5000 typ host");
  ASSERT_TRUE(candidate.ok()) << candidate.error().to_string();
  EXPECT_EQ((*candidate)->candidate(),
            "candidate:f" + replaced + "o 1 udp 1 127.0.0.1 5000 typ host");
  EXPECT_EQ((*candidate)->stringify(), (*candidate)->candidate());

  // Well-formed text other than ASCII passes unchanged.
  auto accented = create_ice_candidate("0", 0, "candidate:\xc3\xa9 1 udp 1 127.0.0.1 5000 typ host");
  ASSERT_TRUE(accented.ok());
  // C3 A9 is a complete two-byte sequence, so it isn't touched.
  EXPECT_EQ((*accented)->candidate(), "candidate:\xc3\xa9 1 udp 1 127.0.0.1 5000 typ host");
}

TEST_F(Call, FailuresCrossAsErrorText) {
  // Makes the next creation fail on purpose, to check how a library failure looks once it has
  // crossed the bridge.
  webrtc::control::fail_next_peer_connection();
  auto failed = factory->create_peer_connection({}, std::make_unique<Events>());
  ASSERT_FALSE(failed.ok());
  // Hex digits come first and the message follows without a separator, the form that
  // RtcError::parse() takes apart elsewhere in these tests.
  EXPECT_EQ(failed.error().to_string(), "0000000a00000000000000failed to initialize pc");

  // A media line needs a kind, a port, a protocol and at least one format. This one has just the
  // kind, and the error quotes the line without its line ending.
  auto bad = create_session_description(SdpType::Offer, "v=0\r\nm=video\r\n");
  ASSERT_FALSE(bad.ok());
  auto sdp_error = media_bridge::jsep::SdpParseError::from(bad.error().to_string());
  ASSERT_TRUE(sdp_error);
  EXPECT_EQ(sdp_error->line, "m=video");
  EXPECT_EQ(sdp_error->description, "Expects at least 4 fields.");

  auto candidate = create_ice_candidate("0", 0, "candidate:1 1 udp 1 127.0.0.1 notaport typ host");
  ASSERT_FALSE(candidate.ok());
  EXPECT_TRUE(media_bridge::jsep::SdpParseError::from(candidate.error().to_string()));

  // Texts stop at their first NUL.
  auto cut = create_ice_candidate(
      "0", 0, std::string("candidate:1 1 udp 1 127.0.0.1 5000 typ host\0junk", 49));
  // The 49 characters are 43 of candidate text, the NUL, four of "junk" and the literal's own NUL.
  // What follows the first NUL is ignored, so parsing succeeds.
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ((*cut)->candidate(), "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  EXPECT_EQ((*cut)->stringify(), (*cut)->candidate());

  // A candidate before any remote description.
  EXPECT_EQ(add(*alice, *cut).error_type, 6u);  // INVALID_STATE
  // Consumed wrappers read empty and are refused, never dereferenced.
  EXPECT_TRUE((*cut)->empty());
  // The refused attempt before this had already taken the candidate out of its wrapper. Handing in
  // the empty wrapper is an invalid parameter, not the invalid state of the first attempt.
  EXPECT_EQ(add(*alice, *cut).error_type, 3u);
  auto desc = create_session_description(SdpType::Offer, create(*alice, true));
  ASSERT_TRUE(desc.ok());
  // The copy is made before the original is released. It is independent, so it can still be
  // applied once the original has become empty.
  auto copy = (*desc)->clone();
  (void)(*desc)->release();
  EXPECT_TRUE((*desc)->empty());
  EXPECT_EQ((*desc)->stringify(), "");
  EXPECT_EQ(set(*alice, true, std::move(*desc)).error_type, 3u);
  EXPECT_EQ(set(*alice, true, std::move(copy)).error_type, 0u);

  // An answer whose m-lines do not follow the offer is refused.
  auto answer = set(*alice, false, SdpType::Answer,
                    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:9\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
                    "a=rtpmap:111 opus/48000/2\r\n");
  // Alice has a local offer pending, so an answer is due in this state. The refusal comes from the
  // contents: her offer had no audio section with mid 9.
  EXPECT_EQ(answer.error_type, 3u);

  // An offer without the certificate's fingerprint cannot be secured and is refused.
  ASSERT_TRUE(alice->create_data_channel("d", {}).ok());
  auto offer = create(*alice, true);
  auto at = offer.find("a=fingerprint:");
  ASSERT_NE(at, std::string::npos);
  // Erases the whole line with its ending: the count runs from the attribute's start to the two
  // characters after the next line break. A blank line left behind would make the text malformed
  // for another reason.
  offer.erase(at, offer.find("\r\n", at) + 2 - at);
  auto unsigned_offer = set(*bob, false, SdpType::Offer, offer);
  EXPECT_EQ(unsigned_offer.error_type, 3u);  // INVALID_PARAMETER
  EXPECT_THAT(unsigned_offer.message, HasSubstr("without DTLS fingerprint"));
}

TEST_F(Call, ACutLinkCarriesNothingAndWhatItLostIsSentAgainOnceItIsBack) {
  auto source = new_video_track_source({0, 0}, false);
  auto track = factory->create_video_track("cam", source);
  ASSERT_TRUE(alice->add_transceiver(video_to_media(track), {}).ok());
  negotiate();
  auto remote = remote_video(*bob_events);
  auto pictures = std::make_unique<Pictures>();
  Pictures* seen = pictures.get();
  remote->add_sink(new_native_video_sink(std::move(pictures)));
  EXPECT_TRUE(source->on_captured_frame(*pattern(0), {}));
  // This picture gives bob a key frame and a start to the packet numbering, so the loss that
  // follows shows up as a gap.
  ASSERT_TRUE(seen->wait_for(1));

  int port = webrtc::control::port_of(alice->get().get());
  // Port 0 would mean that no socket is bound, and cutting it would test nothing.
  ASSERT_NE(port, 0);
  webrtc::control::Network::instance().Cut(port, true);
  auto lost = pattern(1);
  EXPECT_TRUE(source->on_captured_frame(*lost, {}));
  // Whatever reached bob's socket is handled once his network thread is through its queue.
  factory->runtime()->network_thread()->BlockingCall([] {});
  // Checked after the network thread has drained its queue, so a picture that did cross would have
  // been counted by now.
  EXPECT_EQ(seen->count(), 1u) << "a picture crossed a cut link";
  webrtc::control::Network::instance().Cut(port, false);
  auto last = pattern(2);
  EXPECT_TRUE(source->on_captured_frame(*last, {}));
  // The gap before the last picture is asked for (NACK) and sent again from alice's history.
  ASSERT_TRUE(seen->wait_for(3)) << "the lost picture never came again";
  EXPECT_TRUE(looks_like(*lost, *seen->frames[1]));
  EXPECT_TRUE(looks_like(*last, *seen->frames[2]));
  EXPECT_EQ(seen->count(), 3u);
}

// The value of `field` in the stats entry of `type` (the first one).
double stat_in(const std::string& json, const std::string& type, const std::string& field) {
  // Finds the first entry of the type and accepts the field only before the entry's closing brace,
  // so a value from the next entry isn't taken by mistake. Missing entries and fields give -1. The
  // result is a double, because times such as the jitter have fractions.
  auto at = json.find("\"type\":\"" + type + "\"");
  if (at == std::string::npos) return -1;
  auto f = json.find("\"" + field + "\":", at);
  auto end = json.find('}', at);
  if (f == std::string::npos || f > end) return -1;
  return std::stod(json.substr(f + field.size() + 3));
}

TEST_F(Call, ALossyLinkIsRepairedAndTheStatsSayHow) {
  auto link = video_link("VP8");
  ASSERT_TRUE(link.seen);
  int port = webrtc::control::port_of(alice->get().get());
  // About three packets in ten are dropped. The fixed seed makes the choice of lost packets
  // repeatable.
  webrtc::control::LinkConditions lossy;
  lossy.loss = 0.3;
  lossy.seed = 7;
  webrtc::control::Network::instance().SetConditions(port, lossy);
  for (int n = 0; n < 20; ++n) EXPECT_TRUE(link.source->on_captured_frame(*pattern(n), {}));
  // The link is clean again before the last picture, so that it gets through and reveals the gaps
  // before it.
  webrtc::control::Network::instance().ClearConditions(port);
  auto last = pattern(20);
  EXPECT_TRUE(link.source->on_captured_frame(*last, {}));
  // The last picture is recognised by its looks and not by a count, since the number of pictures
  // shown before it isn't fixed.
  ASSERT_TRUE(link.seen->wait_for_frame([&](const VideoFrame& f) {
    return looks_like(*last, f);
  })) << "the last picture never came";

  std::string sent = stats(*alice), got = stats(*bob);
  // Twenty pictures on the lossy link and one after it. The encoder handled all of them, whatever
  // became of their packets.
  EXPECT_EQ(stat_in(sent, "outbound-rtp", "framesEncoded"), 21);
  EXPECT_GT(stat_in(sent, "outbound-rtp", "packetsSent"), 20);
  // At the sender this counts the requests that arrived, at the receiver below those it made.
  // Checking both shows that the requests crossed the link.
  EXPECT_GT(stat_in(sent, "outbound-rtp", "nackCount"), 0) << "no NACK reached the sender";
  EXPECT_GT(stat_in(sent, "outbound-rtp", "retransmittedPacketsSent"), 0);
  EXPECT_GT(stat_in(got, "inbound-rtp", "nackCount"), 0);
  EXPECT_GT(stat_in(got, "inbound-rtp", "packetsReceived"), 20);
  EXPECT_GE(stat_in(got, "inbound-rtp", "framesDecoded"), 1);
  // A missing field reads as -1, so zero or more means that the value is there. The same goes for
  // the round trip time below.
  EXPECT_GE(stat_in(got, "inbound-rtp", "jitter"), 0);
  EXPECT_THAT(got, HasSubstr("\"mimeType\":\"video/VP8\""));
  EXPECT_GE(stat_in(got, "candidate-pair", "currentRoundTripTime"), 0);
  EXPECT_GT(stat_in(got, "candidate-pair", "responsesReceived"), 0);
}

// Packets that later ones overtook arrive after their time was played (concealed, or rebuilt from
// the later packet's FEC data): the sinks hear the stream's timeline once, in order, not the late
// packets again after it.
TEST_F(Call, AudioOvertakenOnTheWayIsNotPlayedAgainOutOfOrder) {
  auto [local, library, remote, heard] = audio_link(48000);
  ASSERT_TRUE(heard);
  const auto block = tone_block();
  auto send_packet = [&] {  // two 10 ms blocks: one 20 ms Opus packet
    library->Deliver(block.data(), 48000, 2, 480);
    library->Deliver(block.data(), 48000, 2, 480);
  };
  // The first packet goes over an undisturbed link and is awaited, so playout has begun before the
  // order is shuffled.
  send_packet();
  ASSERT_TRUE(heard->wait_for(2));
  const int port = webrtc::control::port_of(alice->get().get());
  webrtc::control::LinkConditions shuffled;
  shuffled.reorder = 0.5;
  shuffled.seed = 3;
  // Half of the packets may be overtaken by later ones, in an order that the seed keeps the same
  // from run to run.
  webrtc::control::Network::instance().SetConditions(port, shuffled);
  constexpr int kPackets = 30;
  for (int n = 1; n < kPackets; ++n) send_packet();
  // The last packet travels undisturbed. It makes 1 + 29 + 1 = 31 in total, which is kPackets + 1.
  webrtc::control::Network::instance().ClearConditions(port);
  send_packet();
  // Every packet has reached bob's socket and been handled once his network thread is through.
  const auto guard = std::chrono::steady_clock::now() + kWait;
  // Reordering loses nothing, so the receiver's count must reach 31. The deadline inside the loop
  // turns a missing packet into a failure.
  while (stat_in(stats(*bob), "inbound-rtp", "packetsReceived") < kPackets + 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "not every packet arrived";
  }
  factory->runtime()->network_thread()->BlockingCall([] {});
  std::lock_guard lock(heard->signal.mutex());
  // A 20 ms packet is 960 mono samples at 48 kHz, so 31 packets give 29760 samples or 620 ms. A
  // late packet played again would add to that, and one left unconcealed would take from it.
  EXPECT_EQ(heard->samples.size(), std::size_t(kPackets + 1) * 960)
      << "the sinks heard more (or less) than the stream's " << (kPackets + 1) * 20 << " ms";
}

// Two flags give four combinations. Each is checked in the trial values that the environment
// returns and in the lines logged while the factory is made.
TEST(FieldTrials, TheFlagsDecideWhatTheEnvironmentAnswers) {
  struct Row {
    const char* name;
    bool zero_delay, warp;
    const char* playout;
    const char* dtls;
  } rows[] = {
      {"neither", false, false, "", ""},
      {"warp only", false, true, "", "Enabled"},
      {"zero delay only", true, false, "min_ms:0,max_ms:0", ""},
      {"both", true, true, "min_ms:0,max_ms:0", "Enabled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> lines;
    // Installed before the factory is created, because the lines looked for are logged during
    // creation.
    auto sink =
        new_log_sink([&](const std::string& line, LoggingSeverity) { lines.push_back(line); });
    auto factory = create_peer_connection_factory_with_options(row.zero_delay, row.warp);
    const auto& trials = factory->environment().field_trials();
    EXPECT_EQ(trials.Lookup("WebRTC-ForcePlayoutDelay"), row.playout);
    EXPECT_EQ(trials.Lookup("WebRTC-IceHandshakeDtls"), row.dtls);
    EXPECT_EQ(trials.Lookup("WebRTC-Other"), "");
    // The real name without its last letter. A lookup that compared beginnings would find a value
    // here; the whole name has to match.
    EXPECT_EQ(trials.Lookup("WebRTC-IceHandshakeDtl"), "");
    std::string all;
    for (const auto& l : lines) all += l;
    // The search result is compared with the flag, so the line must be there when the flag is set
    // and must be missing when it isn't.
    EXPECT_EQ(all.find("WebRTC zero playout delay enabled with field trial: "
                       "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/") != std::string::npos,
              row.zero_delay);
    EXPECT_EQ(all.find("WebRTC WARP: SPED enabled via field trial WebRTC-IceHandshakeDtls/Enabled/ "
                       "(SNAP via RtcConfiguration.enable_sctp_snap)") != std::string::npos,
              row.warp);
  }
}

TEST(DeviceAudio, TheDeviceSwitchesAreReadWhenTheTrackIsMade) {
  auto factory = create_peer_connection_factory_with_options(false, true);
  // The switches are process-wide and are set before the track is made, which is when they are
  // read.
  fenla_set_device_noise_suppression(false);
  fenla_set_device_gain_control(true);
  ASSERT_TRUE(factory->create_device_audio_track("mic"));
  auto options = factory->last_device_audio_options();
  // Echo cancellation isn't set in this test, so true is its default. The high-pass filter is left
  // without a value, which leaves the choice to the library.
  EXPECT_EQ(options.echo_cancellation, true);
  EXPECT_EQ(options.noise_suppression, false);
  EXPECT_EQ(options.auto_gain_control, true);
  EXPECT_FALSE(options.highpass_filter.has_value());
  // Switched back on, as other tests share the setting.
  fenla_set_device_noise_suppression(true);
}

TEST(DataChannelInit, ConvertsToTheLibrarysSettings) {
  DataChannelInit init;
  init.ordered = false;
  init.has_max_retransmits = true;
  init.max_retransmits = 3;
  // Ten characters with a NUL after the fifth. The conversion stops there, which is why "proto" is
  // expected below.
  init.protocol = std::string("proto\0rest", 10);
  init.has_priority = true;
  struct Row {
    int level;
    // The four levels map to the priority values of the WebRTC data channel standard, each twice
    // the one before.
    int value;
  } rows[] = {{0, 128}, {1, 256}, {2, 512}, {3, 1024}};
  for (auto row : rows) {
    init.priority = row.level;
    auto native = to_native_data_channel_init(init);
    EXPECT_EQ(native.priority, row.value);
    EXPECT_FALSE(native.reliable);
    EXPECT_FALSE(native.ordered);
    EXPECT_EQ(native.maxRetransmits, 3);
    // Only the number of retransmissions was given. The time limit must stay unset, because a
    // channel can have one of the two limits but not both.
    EXPECT_FALSE(native.maxRetransmitTime.has_value());
    EXPECT_EQ(native.protocol, "proto");
  }
  init.has_priority = false;
  // The level is still 3 from the last row, but the flag decides: without it the priority stays
  // unset.
  EXPECT_FALSE(to_native_data_channel_init(init).priority.has_value());
}

TEST(Configuration, OnlyTheFourFieldsAreSet) {
  RtcConfiguration config;
  // Three URLs under one set of credentials stay together as one server and aren't split into
  // three.
  config.ice_servers.push_back({{"stun:a", "stun:b", "turn:c"}, "user", "pass"});
  config.continual_gathering_policy = 1;
  config.ice_transport_type = 2;
  config.enable_sctp_snap = true;
  auto native = PeerConnection::to_native_rtc_configuration(config);
  ASSERT_EQ(native.servers.size(), 1u);
  EXPECT_EQ(native.servers[0].urls, (std::vector<std::string>{"stun:a", "stun:b", "turn:c"}));
  EXPECT_EQ(native.servers[0].username, "user");
  EXPECT_EQ(native.continual_gathering_policy, webrtc::PeerConnectionInterface::GATHER_CONTINUALLY);
  EXPECT_EQ(native.type, webrtc::PeerConnectionInterface::kNoHost);
  EXPECT_TRUE(native.enable_sctp_snap);
  // An untouched configuration restricts nothing: it has no servers, and every type of candidate
  // is allowed.
  auto empty = PeerConnection::to_native_rtc_configuration({});
  EXPECT_TRUE(empty.servers.empty());
  EXPECT_EQ(empty.type, webrtc::PeerConnectionInterface::kAll);
}

}  // namespace
}  // namespace fenla_rtc
