// A call of two room clients through the media server, looked at through the media bridge under
// them: what both peer connections negotiated, which encoder sends, the packet trailer's metadata
// and frame encryption across the server, and the simulcast layer each quality asks for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "call_fixture.h"
#include "fenla_core/internal/call.h"
#include "fenla_core/traffic.h"
#include "fenla_rtc/frame_cryptor.h"
#include "fenla_rtc/media_stream.h"
#include "fenla_rtc/packet_trailer.h"
#include "fenla_rtc/peer_connection.h"
#include "fenla_rtc/rtp_sender.h"
#include "fixture.h"
#include "livekit/internal/room_core.h"
#include "livekit/internal/rtc_session.h"
#include "log_lines.h"
#include "support/scoped_env.h"
#include "webrtc/logging.h"
#include "webrtc/network.h"

namespace livekit_test {
namespace {

namespace async = base::async;
namespace json = base::json;
namespace call = fenla_rtc::call_testing;
using livekit::TrackKind;
using livekit::TrackSubscribed;
using sim::livekit::Notice;
using testing::HasSubstr;
using testing::Not;
using fenla_rtc::log_testing::LogLines;
using test_support::ScopedEnv;

livekit::internal::RtcSession::Bridge bridge_of(const Client& c) {
  std::shared_ptr<livekit::internal::RtcSession> rtc;
  {
    std::lock_guard lock(c.room->core()->m);
    rtc = c.room->core()->rtc;
  }
  EXPECT_TRUE(rtc) << c.identity << " has no media session";
  return rtc ? rtc->bridge() : livekit::internal::RtcSession::Bridge{};
}

std::shared_ptr<fenla_rtc::VideoTrackSource> video_source_of(const Client& c,
                                                             const std::string& cid) {
  std::lock_guard lock(c.room->core()->m);
  auto& rtc = c.room->core()->rtc;
  return rtc ? rtc->video_source(cid) : nullptr;
}

std::string sdp(const std::unique_ptr<fenla_rtc::SessionDescription>& d) {
  return d ? d->stringify() : "";
}

// A connection's statistics, parsed.
json::Value stats(const fenla_rtc::PeerConnection& pc) {
  struct Reply {
    call::Signal signal;
    std::optional<std::string> text;
  };
  auto reply = std::make_shared<Reply>();
  pc.get_stats(std::make_unique<call::Context>(0),
               [reply](std::unique_ptr<fenla_rtc::PeerContext>, const std::string& text) {
                 {
                   std::lock_guard lock(reply->signal.mutex());
                   reply->text = text;
                 }
                 reply->signal.notify();
               });
  std::unique_lock lock(reply->signal.mutex());
  EXPECT_TRUE(reply->signal.wait(lock, [&] { return reply->text.has_value(); }))
      << "no statistics";
  auto parsed = json::parse(reply->text.value_or("[]"));
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? *parsed : json::Value::array();
}

// The entries of `type` (whose `key` is `value`, when given).
std::vector<json::Value> entries(const json::Value& all, const std::string& type,
                                 const std::string& key = "", const std::string& value = "") {
  std::vector<json::Value> out;
  for (const auto& e : all) {
    if (!e.is_object() || !e.contains("type") || e["type"] != type) continue;
    if (!key.empty() && (!e.contains(key) || e[key] != value)) continue;
    out.push_back(e);
  }
  return out;
}

double number(const json::Value& e, const std::string& key) {
  return e.is_object() && e.contains(key) && e[key].is_number() ? e[key].get<double>() : 0;
}

class BridgeCall : public LiveKitTest {
 protected:
  // A camera of the fixture's picture size, published with `options`; the publication's sid.
  std::string publish_camera(Client& c, livekit::TrackPublishOptions options) {
    source_ =
        std::make_shared<livekit::NativeVideoSource>(livekit::VideoResolution{width_, height_});
    auto camera = livekit::LocalVideoTrack::create_video_track("camera", source_);
    options.source = livekit::TrackSource::Camera;
    auto pub = run(c.room->local_participant()->publish_track(camera, options));
    EXPECT_TRUE(pub.ok()) << (pub.ok() ? "" : pub.error().to_string());
    return pub.ok() ? (*pub)->sid() : "";
  }

  // `from`'s camera, published with `options`, as `to` is subscribed to it.
  std::optional<TrackSubscribed> camera_to(Client& from, Client& to,
                                           livekit::TrackPublishOptions options) {
    publish_camera(from, options);
    return next<TrackSubscribed>(to, [&](const TrackSubscribed& e) {
      return e.participant->identity() == from.identity && e.track->kind() == TrackKind::Video;
    });
  }

  // `from`'s camera as `to` receives it, with both sides' bridge objects: the sender, its
  // source and the receiver.
  struct CameraLink {
    livekit::internal::RtcSession::Bridge a, b;
    std::shared_ptr<fenla_rtc::RtpSender> out;
    std::shared_ptr<fenla_rtc::RtpReceiver> in;
    std::shared_ptr<fenla_rtc::VideoTrackSource> source;
  };
  std::optional<CameraLink> camera_link(Client& from, Client& to, bool simulcast) {
    livekit::TrackPublishOptions options;
    options.simulcast = simulcast;
    auto sub = camera_to(from, to, options);
    if (!sub) return std::nullopt;
    CameraLink l{bridge_of(from), bridge_of(to), nullptr, nullptr, nullptr};
    l.out = sender(*l.a.publisher, "video");
    l.in = receiver(*l.b.subscriber, sub->track->sid());
    if (!l.out || !l.in) return std::nullopt;
    l.source = video_source_of(from, l.out->track()->id());
    if (!l.source) return std::nullopt;
    return l;
  }

  // A picture the stream holds now, without waiting for one.
  static std::optional<livekit::VideoFrame> waiting_picture(livekit::NativeVideoStream& stream) {
    auto f = async::block_on(async::timeout(std::chrono::milliseconds(0), stream.next()));
    if (!f || !*f) return std::nullopt;
    return std::move(**f);
  }

  // One moving picture through the room client's own path, 30 per second of media time.
  void capture(int n) {
    const uint32_t width = width_, height = height_;
    auto picture = call::pattern(n, int(width), int(height));
    auto i420 = picture->video_frame_buffer()->to_i420();
    auto b = livekit::I420Buffer::create(width, height);
    for (uint32_t r = 0; r < height; ++r)
      std::memcpy(&b->y[r * width], i420->data_y() + r * i420->stride_y(), width);
    for (uint32_t r = 0; r < b->chroma_height(); ++r) {
      std::memcpy(&b->u[r * b->chroma_width()], i420->data_u() + r * i420->stride_u(),
                  b->chroma_width());
      std::memcpy(&b->v[r * b->chroma_width()], i420->data_v() + r * i420->stride_v(),
                  b->chroma_width());
    }
    source_->capture_frame(livekit::VideoFrame{livekit::VideoRotation::R0,
                                               1'000'000 + int64_t(n) * 33'333, std::move(b)});
  }

  // The sender of the publisher connection whose track is of `kind`.
  static std::shared_ptr<fenla_rtc::RtpSender> sender(const fenla_rtc::PeerConnection& pc,
                                                      const std::string& kind) {
    for (const auto& s : pc.get_senders()) {
      auto sender = s.ptr;
      if (sender && sender->track() && sender->track()->kind() == kind) return sender;
    }
    return nullptr;
  }
  // The receiver of the subscriber connection that carries the track `sid`.
  static std::shared_ptr<fenla_rtc::RtpReceiver> receiver(const fenla_rtc::PeerConnection& pc,
                                                          const std::string& sid) {
    for (const auto& t : pc.get_transceivers()) {
      auto r = t.ptr ? t.ptr->receiver() : nullptr;
      if (r && r->track() && r->track()->id() == sid) return r;
    }
    return nullptr;
  }

  std::shared_ptr<livekit::NativeVideoSource> source_;
  // Small pictures: many go out, and the machine is shared.
  uint32_t width_ = 160, height_ = 90;
};

TEST_F(BridgeCall, BothConnectionsAreNegotiatedThroughTheBridge) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  livekit::TrackPublishOptions options;
  options.video_codec = livekit::VideoCodec::VP8;
  options.simulcast = true;
  auto video = camera_to(alice, bob, options);
  ASSERT_TRUE(video);
  // Once a picture got through, both negotiations that carry it are done.
  livekit::NativeVideoStream stream(
      std::static_pointer_cast<livekit::RemoteVideoTrack>(video->track)->rtc_track(), 64);
  bool arrived = false;
  for (int n = 0; n < 600 && !arrived; ++n) {
    capture(n);
    (void)server_->room(kRoom);
    arrived = waiting_picture(stream).has_value();
  }
  ASSERT_TRUE(arrived) << "no picture reached bob";

  auto a = bridge_of(alice);
  auto b = bridge_of(bob);
  ASSERT_TRUE(a.publisher && a.subscriber && b.publisher && b.subscriber);
  // Alice's offer on her publisher connection: the camera in three layers and the data channel;
  // the server's answer takes both, and tells the layers apart by their stream id.
  const std::string offer = sdp(a.publisher->current_local_description());
  const std::string answer = sdp(a.publisher->current_remote_description());
  for (const char* line : {"m=video", "VP8/90000", "a=rid:q send", "a=rid:h send", "a=rid:f send",
                           "a=simulcast:send q;h;f", "m=application", "webrtc-datachannel",
                           "a=setup:actpass"})
    EXPECT_THAT(offer, HasSubstr(line));
  for (const char* line : {"m=video", "VP8/90000", "a=recvonly",
                           "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", "a=rid:q recv",
                           "a=rid:h recv", "a=rid:f recv", "a=simulcast:recv q;h;f",
                           "m=application", "a=setup:active"})
    EXPECT_THAT(answer, HasSubstr(line));
  // Bob's subscriber connection: the server offers one stream of alice's camera (no layers: it
  // forwards one) and its data channel; bob answers to receive.
  const std::string server_offer = sdp(b.subscriber->current_remote_description());
  const std::string bob_answer = sdp(b.subscriber->current_local_description());
  for (const char* line : {"m=video", "VP8/90000", "m=application"})
    EXPECT_THAT(server_offer, HasSubstr(line));
  EXPECT_THAT(server_offer, Not(HasSubstr("a=simulcast")));
  EXPECT_THAT(bob_answer, HasSubstr("a=recvonly"));
  EXPECT_THAT(bob_answer, HasSubstr("m=application"));

  // Data rides the publisher's channel to the server and the subscriber's to bob.
  ASSERT_TRUE(run(alice.room->local_participant()->publish_data(
                      livekit::DataPacket{{'h', 'i'}, true, "chat", {}}))
                  .ok());
  auto data = next<livekit::DataReceived>(bob);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(data->participant->identity(), "alice");
  auto peer = entries(stats(*b.subscriber), "peer-connection");
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_GE(number(peer[0], "dataChannelsOpened"), 1);
}

TEST_F(BridgeCall, TheEncoderBackendChoosesTheEncoderAndTheVariableOnlyWarns) {
  const std::string nvenc =
      "FENLA_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; "
      "falling back to other encoders.";
  const std::string vaapi =
      "FENLA_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; "
      "falling back to other encoders.";
  struct Row {
    const char* name;
    livekit::VideoCodec codec;
    livekit::VideoEncoderBackend backend;
    const char* variable;  // null: unset
    const char* implementation;
    std::string warning;  // empty: no variable warning
  } rows[] = {
      {"VP8 auto", livekit::VideoCodec::VP8, livekit::VideoEncoderBackend::Auto, nullptr,
       "software", ""},
      {"H.264 auto: the platform first", livekit::VideoCodec::H264,
       livekit::VideoEncoderBackend::Auto, nullptr, "VideoToolbox", ""},
      {"H.264 software", livekit::VideoCodec::H264, livekit::VideoEncoderBackend::Software,
       nullptr, "software", ""},
      {"nvenc asked by the variable: still the platform", livekit::VideoCodec::H264,
       livekit::VideoEncoderBackend::Auto, "nvenc", "VideoToolbox", nvenc},
      {"vaapi asked by the variable: still software VP8", livekit::VideoCodec::VP8,
       livekit::VideoEncoderBackend::Auto, "vaapi", "software", vaapi},
      {"a misspelt variable is ignored", livekit::VideoCodec::H264,
       livekit::VideoEncoderBackend::Software, "NVENC", "software",
       "Ignoring invalid FENLA_PREFERRED_HW_ENCODER=\"NVENC\"; expected \"nvenc\" or \"vaapi\"."},
  };
  width_ = 64;
  height_ = 48;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogLines log;
    Client* c;
    {
      // The factory reads the variable when the room client makes it, at the join.
      ScopedEnv env("FENLA_PREFERRED_HW_ENCODER", row.variable);
      c = &join("sender" + std::to_string(n));
    }
    livekit::TrackPublishOptions options;
    options.video_codec = row.codec;
    options.video_encoder_backend = row.backend;
    options.simulcast = false;
    publish_camera(*c, options);
    auto a = bridge_of(*c);
    ASSERT_TRUE(a.publisher);
    // Pictures go out until the encoder has made one.
    std::vector<json::Value> out;
    for (int i = 0; i < 300; ++i) {
      capture(n * 1000 + i);
      out = entries(stats(*a.publisher), "outbound-rtp", "kind", "video");
      if (!out.empty() && number(out[0], "framesEncoded") > 0) break;
    }
    ASSERT_EQ(out.size(), 1u);
    ASSERT_GT(number(out[0], "framesEncoded"), 0) << "nothing was encoded";
    EXPECT_EQ(out[0]["encoderImplementation"], row.implementation);
    EXPECT_THAT(out[0]["mimeType"].get<std::string>(),
                HasSubstr(row.codec == livekit::VideoCodec::VP8 ? "VP8" : "H264"));
    const std::string lines = log.all();
    if (row.warning.empty()) {
      EXPECT_THAT(lines, Not(HasSubstr("FENLA_PREFERRED_HW_ENCODER")));
    } else {
      EXPECT_THAT(lines, HasSubstr(row.warning));
    }
    // Its media threads end before the environment changes again.
    ASSERT_TRUE(run(c->room->close()).ok());
    ++n;
  }
}

TEST_F(BridgeCall, TheTrailersUserTimestampComesBackOnTheReceivingSide) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  auto link = camera_link(alice, bob, true);
  ASSERT_TRUE(link) << "no camera between alice and bob";
  auto& [a, b, out, in, source] = *link;
  auto trailer_out = fenla_rtc::new_packet_trailer_sender(a.factory, out);
  auto trailer_in = fenla_rtc::new_packet_trailer_receiver(b.factory, in);
  source->set_packet_trailer_handler(trailer_out);
  auto remote = fenla_rtc::media_to_video(in->track());
  ASSERT_TRUE(remote);
  auto pictures = std::make_unique<call::Pictures>();
  call::Pictures* seen = pictures.get();
  remote->add_sink(fenla_rtc::new_native_video_sink(std::move(pictures)));

  // Pictures with their application timestamps go out until one comes back with its own.
  const uint64_t base = 1'700'000'000'000;
  std::vector<std::unique_ptr<fenla_rtc::VideoFrame>> sent;
  std::optional<std::pair<std::size_t, int64_t>> found;  // picture seen, its user timestamp
  std::size_t looked = 0;
  for (int n = 0; n < 600 && !found; ++n) {
    sent.push_back(call::pattern(n, int(width_), int(height_)));
    fenla_rtc::FrameMetadata metadata{true, base + uint64_t(n), uint32_t(100 + n), {7}};
    EXPECT_TRUE(source->on_captured_frame(*sent.back(), metadata));
    (void)server_->room(kRoom);
    std::lock_guard lock(seen->signal.mutex());
    for (; looked < seen->frames.size() && !found; ++looked) {
      int64_t stamp = trailer_in->lookup_timestamp(seen->frames[looked]->timestamp());
      if (stamp >= 0) found.emplace(looked, stamp);
    }
  }
  ASSERT_TRUE(found) << "no picture came with its trailer";
  const int64_t n = found->second - int64_t(base);
  ASSERT_TRUE(n >= 0 && n < int64_t(sent.size())) << "a timestamp never sent: " << found->second;
  EXPECT_EQ(trailer_in->last_lookup_frame_id(), uint32_t(100 + n));
  EXPECT_EQ(trailer_in->last_lookup_user_data(), (std::vector<uint8_t>{7}));
  std::lock_guard lock(seen->signal.mutex());
  EXPECT_TRUE(call::looks_like(*sent[std::size_t(n)], *seen->frames[found->first]))
      << "the timestamp came with another picture";
}

// VP8 key frames begin with a start code behind the frame tag; whether one of the sender's
// packets shows it in the clear, below SRTP.
bool shows_key_frame_start(call::LinkTap& tap) {
  bool seen = false;
  tap.each([&](const std::vector<uint8_t>& p) {
    if (seen || p.size() < 12 || (p[0] & 0xC0) != 0x80) return;
    const int type = p[1] & 0x7F;
    if (type >= 72 && type <= 79) return;  // RTCP
    std::size_t at = 12 + 4 * std::size_t(p[0] & 0x0F);
    if (p[0] & 0x10) {
      if (at + 4 > p.size()) return;
      at += 4 + 4 * ((std::size_t(p[at + 2]) << 8) | p[at + 3]);
    }
    if (at >= p.size()) return;
    // The VP8 payload descriptor.
    const uint8_t first = p[at++];
    if (!(first & 0x10)) return;  // not a frame's first packet
    if (first & 0x80) {
      if (at >= p.size()) return;
      const uint8_t x = p[at++];
      if (x & 0x80) at += (at < p.size() && (p[at] & 0x80)) ? 2 : 1;
      if (x & 0x40) ++at;
      if (x & 0x30) ++at;
    }
    if (at + 6 > p.size()) return;
    seen = (p[at] & 1) == 0 && p[at + 3] == 0x9D && p[at + 4] == 0x01 && p[at + 5] == 0x2A;
  });
  return seen;
}

TEST_F(BridgeCall, FrameEncryptionAcrossTheServer) {
  struct Row {
    const char* name;
    bool encrypt;
    std::string receiver_key;
    bool pictures;
    std::optional<fenla_rtc::FrameCryptionState> state;
  } rows[] = {
      {"in the clear", false, "", true, std::nullopt},
      {"one shared key", true, "shared key", true, fenla_rtc::FrameCryptionState::Ok},
      {"a wrong key", true, "another key", false, fenla_rtc::FrameCryptionState::DecryptionFailed},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client& alice = join("alice" + std::to_string(round));
    Client& bob = join("bob" + std::to_string(round));
    auto link = camera_link(alice, bob, false);
    ASSERT_TRUE(link) << "no camera between alice and bob";
    auto& [a, b, out, in, source] = *link;

    struct Reports : fenla_rtc::RtcFrameCryptorObserverWrapper {
      void on_frame_cryption_state_change(const std::string& who,
                                          fenla_rtc::FrameCryptionState s) override {
        {
          std::lock_guard lock(signal.mutex());
          states.emplace_back(who, s);
        }
        signal.notify();
      }
      call::Signal signal;
      std::vector<std::pair<std::string, fenla_rtc::FrameCryptionState>> states;
    };
    auto reports = std::make_unique<Reports>();
    Reports* heard = reports.get();
    std::shared_ptr<fenla_rtc::FrameCryptor> encrypt, decrypt;
    if (row.encrypt) {
      auto alice_keys = fenla_rtc::new_key_provider({});
      auto bob_keys = fenla_rtc::new_key_provider({});
      alice_keys->set_key(alice.identity, 0, {'s', 'h', 'a', 'r', 'e', 'd', ' ', 'k', 'e', 'y'});
      bob_keys->set_key(alice.identity, 0,
                        std::vector<uint8_t>(row.receiver_key.begin(), row.receiver_key.end()));
      encrypt = fenla_rtc::new_frame_cryptor_for_rtp_sender(
          a.factory, alice.identity, fenla_rtc::Algorithm::AesGcm, alice_keys, out);
      decrypt = fenla_rtc::new_frame_cryptor_for_rtp_receiver(
          b.factory, alice.identity, fenla_rtc::Algorithm::AesGcm, bob_keys, in);
      ASSERT_TRUE(encrypt && decrypt);
      decrypt->register_observer(std::move(reports));
      encrypt->set_enabled(true);
      decrypt->set_enabled(true);
    }
    auto remote = fenla_rtc::media_to_video(in->track());
    ASSERT_TRUE(remote);
    auto pictures = std::make_unique<call::Pictures>();
    call::Pictures* seen = pictures.get();
    remote->add_sink(fenla_rtc::new_native_video_sink(std::move(pictures)));
    call::LinkTap tap(webrtc::control::port_of(a.publisher->get().get()), call::LinkTap::kMedia);

    // Pictures go out until one is shown, or, where none may be, until the receiver has told
    // its state.
    std::vector<std::unique_ptr<fenla_rtc::VideoFrame>> sent;
    auto done = [&] {
      if (row.pictures) return seen->count() > 0;
      std::lock_guard lock(heard->signal.mutex());
      return !heard->states.empty();
    };
    for (int n = 0; n < 600 && !done(); ++n) {
      sent.push_back(call::pattern(round * 1000 + n, int(width_), int(height_)));
      EXPECT_TRUE(source->on_captured_frame(*sent.back(), {}));
      (void)server_->room(kRoom);
    }
    ASSERT_TRUE(done()) << "neither a picture nor a state came";
    if (row.pictures) {
      // The first picture shown is a key frame of one of those sent, give or take coding loss.
      std::lock_guard lock(seen->signal.mutex());
      double best = 0;
      for (const auto& s : sent) best = std::max(best, call::psnr(*s, *seen->frames[0]));
      EXPECT_GE(best, call::kSamePictureDb) << "the picture shown is none of those sent";
    } else {
      EXPECT_EQ(seen->count(), 0u) << "a picture decrypted with the wrong key";
    }
    // The server forwards what it cannot read: the frames' bytes are VP8 only in the clear.
    EXPECT_EQ(shows_key_frame_start(tap), !row.encrypt);
    if (row.state) {
      std::lock_guard lock(heard->signal.mutex());
      ASSERT_FALSE(heard->states.empty());
      EXPECT_EQ(heard->states.front(), std::make_pair(alice.identity, *row.state));
    }
    ++round;
  }
}

// A still screen sends nothing new: a viewer who comes late has the server ask for a key frame,
// which reaches the capture as a wish for its picture again; one picture is then enough.
TEST_F(BridgeCall, ALateViewerOfAStillScreenHasThePictureSentAgainForIt) {
  Client& alice = join("alice");
  source_ = std::make_shared<livekit::NativeVideoSource>(
      livekit::VideoResolution{width_, height_}, true);
  call::Signal asked;
  int requests = 0;
  source_->set_refresh_handler([&] {
    {
      std::lock_guard lock(asked.mutex());
      ++requests;
    }
    asked.notify();
  });
  auto screen = livekit::LocalVideoTrack::create_video_track("screen", source_);
  livekit::TrackPublishOptions options;
  options.source = livekit::TrackSource::Screenshare;
  auto pub = run(alice.room->local_participant()->publish_track(screen, options));
  ASSERT_TRUE(pub.ok()) << pub.error().to_string();
  capture(0);  // the picture, with nobody watching yet; then the screen stands still

  Client& bob = join("bob");
  auto sub = next<TrackSubscribed>(bob, [&](const TrackSubscribed& e) {
    return e.participant->identity() == alice.identity && e.track->kind() == TrackKind::Video;
  });
  ASSERT_TRUE(sub);
  livekit::NativeVideoStream stream(
      std::static_pointer_cast<livekit::RemoteVideoTrack>(sub->track)->rtc_track(), 4);
  {
    std::unique_lock lock(asked.mutex());
    ASSERT_TRUE(asked.wait(lock, [&] { return requests > 0; }))
        << "the request for a key frame never reached the screen's capture";
  }
  capture(1);  // what the capture sends again, newer
  auto shown = async::block_on(async::timeout(call::kWait, stream.next()));
  ASSERT_TRUE(shown && *shown) << "bob saw no picture";
  EXPECT_EQ((**shown).buffer ? (**shown).buffer->width : 0, width_);
}

TEST_F(BridgeCall, LowGetsTheLowestLayerAndHighItsTopLayerFromAKeyFrame) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  livekit::TrackPublishOptions options;
  options.simulcast = true;
  options.video_encoding = livekit::VideoEncoding{900'000, 30};
  // Layers of 80x45, 160x90 and 320x180.
  width_ = 320;
  height_ = 180;
  auto sub = camera_to(alice, bob, options);
  ASSERT_TRUE(sub);
  auto b = bridge_of(bob);
  auto a = bridge_of(alice);
  ASSERT_TRUE(b.subscriber && a.publisher);
  livekit::NativeVideoStream stream(
      std::static_pointer_cast<livekit::RemoteVideoTrack>(sub->track)->rtc_track(), 64);
  int n = 0;
  // Pictures go out until one of `width` arrives; how many went.
  auto send_until = [&](uint32_t width) {
    for (int i = 0; i < 600; ++i) {
      capture(n++);
      (void)server_->room(kRoom);
      while (auto f = waiting_picture(stream))
        if (f->buffer && f->buffer->width == width) return i + 1;
    }
    return 0;
  };
  auto inbound = [&] {
    auto in = entries(stats(*b.subscriber), "inbound-rtp", "kind", "video");
    EXPECT_EQ(in.size(), 1u) << "bob receives one stream of the camera";
    return in.empty() ? json::Value::object() : in[0];
  };
  // Bytes per received picture while `pictures` more go out, as a rate at 30 pictures a second.
  auto rate = [&](uint32_t width, int pictures) {
    auto before = inbound();
    for (int i = 0; i < pictures; ++i) EXPECT_GT(send_until(width), 0);
    auto after = inbound();
    const double frames = number(after, "framesDecoded") - number(before, "framesDecoded");
    const double bytes = number(after, "bytesReceived") - number(before, "bytesReceived");
    return frames > 0 ? bytes / frames * 8 * 30 : 0;
  };

  sub->publication->set_video_quality(livekit::VideoQuality::Low);
  EXPECT_EQ(notice(Notice::Kind::TrackSetting, "bob").quality, 0);
  ASSERT_GT(send_until(80), 0) << "the lowest layer never came";
  const double low = rate(80, 60);

  // High: the server asks alice for a key frame of her top layer and switches bob to it there.
  auto top = [&] {
    auto out = entries(stats(*a.publisher), "outbound-rtp", "rid", "f");
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? json::Value::object() : out[0];
  };
  const double requests = number(top(), "pliCount");
  const double key_frames = number(inbound(), "keyFramesDecoded");
  sub->publication->set_video_quality(livekit::VideoQuality::High);
  EXPECT_EQ(notice(Notice::Kind::TrackSetting, "bob").quality, 2);
  const double asked_at = number(inbound(), "timestamp");
  // Pictures go on while the request travels to alice (its way is real time, which a loaded
  // machine stretches over any number of unpaced pictures); from its arrival the key frame is
  // counted in pictures, 30 a second of media time.
  bool top_came = false;
  for (int i = 0; i < 600 && number(top(), "pliCount") <= requests; ++i) {
    capture(n++);
    while (auto f = waiting_picture(stream))
      if (f->buffer && f->buffer->width == 320) top_came = true;
  }
  EXPECT_GT(number(top(), "pliCount"), requests) << "nobody asked alice for a key frame";
  const int pictures = top_came ? 1 : send_until(320);
  ASSERT_GT(pictures, 0) << "the top layer never came";
  auto after = inbound();
  EXPECT_GT(number(after, "keyFramesDecoded"), key_frames) << "the switch came without a key frame";
  // Within a second of media time; the stats' clock only guards against a hang.
  const double media_ms = pictures * 1000.0 / 30;
  const double stats_ms = (number(after, "timestamp") - asked_at) / 1000;
  EXPECT_LE(media_ms, 1000) << pictures << " pictures before the top layer";
  EXPECT_LT(stats_ms, 10'000);
  const double high = rate(320, 60);
  EXPECT_GT(low, 0);
  EXPECT_LT(low, 90'000 * 1.5) << "above the lowest layer's 90 kbit/s";
  EXPECT_LT(low * 3, high) << "low " << low << " bit/s, high " << high << " bit/s";
  RecordProperty("low_layer_bps", std::to_string(int64_t(low)));
  RecordProperty("top_layer_bps", std::to_string(int64_t(high)));
  RecordProperty("key_frame_pictures", pictures);
  RecordProperty("key_frame_stats_ms", std::to_string(int64_t(stats_ms)));
  std::printf("low layer %.0f bit/s, top layer %.0f bit/s, top layer after %d pictures "
              "(%.0f ms of media), %.0f ms on the stats' clock\n",
              low, high, pictures, media_ms, stats_ms);
}

// The bytes both transports of a client's session counted so far.
struct Wire {
  double sent = 0, received = 0;
};
Wire wire_of(const livekit::internal::RtcSession::Bridge& b) {
  Wire w;
  for (const auto* pc : {b.publisher.get(), b.subscriber.get()}) {
    for (const auto& t : entries(stats(*pc), "transport")) {
      w.sent += number(t, "bytesSent");
      w.received += number(t, "bytesReceived");
    }
  }
  return w;
}

TEST_F(BridgeCall, TrafficCountsTheBytesOfBothPeerConnections) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  livekit::TrackPublishOptions options;
  options.simulcast = false;
  auto sub = camera_to(alice, bob, options);
  ASSERT_TRUE(sub);
  livekit::NativeVideoStream stream(
      std::static_pointer_cast<livekit::RemoteVideoTrack>(sub->track)->rtc_track(), 64);
  int n = 0;
  auto pictures_reach_bob = [&](int count) {
    for (int got = 0, i = 0; got < count && i < 1000; ++i) {
      capture(n++);
      (void)server_->room(kRoom);
      got += waiting_picture(stream).has_value();
    }
  };
  pictures_reach_bob(1);

  // Each client's meter, sampled the way the call's loop samples it: before and after pictures
  // went, each sample read between two looks at the transports themselves.
  struct Metered {
    Client* client;
    fenla_core::traffic::Meter meter;
    Wire before, after;
  };
  Metered metered[] = {{&alice, {}, {}, {}}, {&bob, {}, {}, {}}};
  auto sample = [&](Metered& m) {
    auto b = bridge_of(*m.client);
    ASSERT_TRUE(b.publisher && b.subscriber);
    m.before = wire_of(b);
    auto room = std::make_shared<fenla_core::RoomStats>(m.client->room);
    bool applied = run(fenla_core::traffic::collect(
        room, fenla_core::traffic::kSampleLimit,
        [&](const std::optional<std::string>& sid, const fenla_core::traffic::Stats& publisher,
            const fenla_core::traffic::Stats& subscriber) {
          m.meter.observe(sid, publisher, subscriber);
        }));
    ASSERT_TRUE(applied) << m.client->identity << "'s sample was dropped";
    m.after = wire_of(b);
  };
  for (auto& m : metered) {
    m.meter.new_connection(m.client->room->sid());
    sample(m);
  }
  pictures_reach_bob(30);
  for (auto& m : metered) sample(m);

  for (auto& m : metered) {
    SCOPED_TRACE(m.client->identity);
    ASSERT_TRUE(m.meter.current());
    const auto& c = *m.meter.current();
    EXPECT_EQ(c.room_sid, m.client->room->sid());
    // What both transports counted when the last sample was read: no more, no less.
    EXPECT_GE(double(c.sent_bytes), m.before.sent);
    EXPECT_LE(double(c.sent_bytes), m.after.sent);
    EXPECT_GE(double(c.received_bytes), m.before.received);
    EXPECT_LE(double(c.received_bytes), m.after.received);
  }
  // The camera's bytes are in it: alice sent and bob received at least its RTP payloads.
  auto a = bridge_of(alice);
  auto b = bridge_of(bob);
  auto out = entries(stats(*a.publisher), "outbound-rtp", "kind", "video");
  auto in = entries(stats(*b.subscriber), "inbound-rtp", "kind", "video");
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_GT(number(out[0], "bytesSent"), 30 * 100);
  EXPECT_GE(double(metered[0].meter.current()->sent_bytes), number(out[0], "bytesSent") * 0.9);
  EXPECT_GE(double(metered[1].meter.current()->received_bytes),
            number(in[0], "bytesReceived") * 0.9);
}

}  // namespace
}  // namespace livekit_test
