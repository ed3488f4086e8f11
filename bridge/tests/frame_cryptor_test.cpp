/*
 * Runs encoded video frames from one end of a call to the other through frame encryption, and
 * checks the bytes in between. The fixture plays the network: a frame pushed into the sender's
 * path comes out changed by whatever transformer sits there, and those bytes are then pushed into
 * the receiver's path. Cryptors install themselves on a path when made and do nothing until
 * enabled, so a test makes them, enables them and then sends. The two ends share no key store,
 * which lets a test choose what the receiver knows. The last test seals and opens data packets
 * without any media path.
 */
#include "fenla_rtc/frame_cryptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenla_rtc/packet_trailer.h"

namespace fenla_rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::size_t kOverhead = 1 + 12 + 16;  // key index, IV, tag

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Bytes count up from seed * 31 and wrap at 256: seed 1 gives 31, 32 and so on, reaching 0 at
// index 225. Different small seeds start at different values, so one picture can't be taken for
// another.
Bytes picture(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(seed * 31 + i);
  return out;
}

// The cryptor takes ownership of the observer, so the states go into a vector owned by the test,
// which can still be read afterwards. That vector must exist for as long as states are reported.
struct States : RtcFrameCryptorObserverWrapper {
  explicit States(std::vector<std::pair<std::string, FrameCryptionState>>* seen) : seen(seen) {}
  void on_frame_cryption_state_change(const std::string& participant,
                                      FrameCryptionState state) override {
    seen->emplace_back(participant, state);
  }
  std::vector<std::pair<std::string, FrameCryptionState>>* seen;
};

// Alice publishes a video track to Bob; each side has its own key provider.
class Encryption : public testing::Test {
 protected:
  Encryption()
      : alice_keys(new_key_provider({})),
        bob_keys(new_key_provider({})),
        sender(webrtc::make_ref_counted<webrtc::control::TestRtpSender>(
            webrtc::control::make_track("video", "cam"))),
        receiver(webrtc::make_ref_counted<webrtc::control::TestRtpReceiver>(
            webrtc::control::make_track("video", "cam"))) {
    // Bob's provider stays empty here; a test that wants him to decrypt gives him the key itself.
    // A fatal ASSERT can't be used in a constructor, hence EXPECT.
    EXPECT_TRUE(alice_keys->set_key("alice", 0, bytes_of("alice's key material")));
  }

  // Uses whichever provider alice_keys holds at the time of the call, so a test that swaps
  // providers must do so first.
  std::shared_ptr<FrameCryptor> sending(Algorithm algorithm = Algorithm::AesGcm) {
    return new_frame_cryptor_for_rtp_sender("alice", algorithm, alice_keys, sender);
  }
  // Bob's cryptor is also made for "alice": keys are filed under the publisher's name, so his copy
  // of her key must be set under that name too.
  std::shared_ptr<FrameCryptor> receiving() {
    return new_frame_cryptor_for_rtp_receiver("alice", Algorithm::AesGcm, bob_keys, receiver);
  }

  // One encoded frame from Alice's encoder: the bytes on the link, and what Bob's decoder got.
  struct Trip {
    // Empty when the sender's transformer let nothing out, in which case decoded is empty as well.
    std::vector<Bytes> link;
    std::vector<Bytes> decoded;
  };
  Trip send(const Bytes& encoded, std::uint32_t rtp = 3000, std::int64_t capture_ms = 1) {
    webrtc::EncodedFrame::Info info;
    info.direction = webrtc::TransformableFrameInterface::Direction::kSender;
    info.ssrc = 77;
    info.rtp_timestamp = rtp;
    info.capture_time_ms = capture_ms;
    sender->path.Push(std::make_unique<webrtc::EncodedFrame>(info, encoded));
    Trip trip;
    for (auto& frame : sender->path.TakeOutput()) {
      auto data = frame->GetData();
      trip.link.emplace_back(data.begin(), data.end());
      webrtc::EncodedFrame::Info in = info;
      in.direction = webrtc::TransformableFrameInterface::Direction::kReceiver;
      // The receiving side gets the same SSRC and RTP timestamp but no capture time, so anything
      // it matches to a frame has to go by the RTP timestamp.
      in.capture_time_ms.reset();
      receiver->path.Push(std::make_unique<webrtc::EncodedFrame>(in, trip.link.back()));
    }
    for (auto& frame : receiver->path.TakeOutput()) {
      auto data = frame->GetData();
      trip.decoded.emplace_back(data.begin(), data.end());
    }
    return trip;
  }

  std::shared_ptr<KeyProvider> alice_keys;
  std::shared_ptr<KeyProvider> bob_keys;
  webrtc::scoped_refptr<webrtc::control::TestRtpSender> sender;
  webrtc::scoped_refptr<webrtc::control::TestRtpReceiver> receiver;
};

TEST_F(Encryption, FramesPassInTheClearUntilEnabled) {
  auto out = sending();
  auto in = receiving();
  ASSERT_TRUE(out && in);
  EXPECT_FALSE(out->enabled());
  Bytes encoded = picture(500, 1);
  Trip trip = send(encoded);
  EXPECT_THAT(trip.link, ElementsAre(encoded));
  EXPECT_THAT(trip.decoded, ElementsAre(encoded));
}

TEST_F(Encryption, OneKeyOnBothEndsCarriesTheSamePicturesAsOtherBytes) {
  ASSERT_TRUE(bob_keys->set_key("alice", 0, bytes_of("alice's key material")));
  auto out = sending();
  auto in = receiving();
  std::vector<std::pair<std::string, FrameCryptionState>> seen;
  in->register_observer(std::make_unique<States>(&seen));
  out->set_enabled(true);
  in->set_enabled(true);

  for (std::uint8_t i = 1; i <= 3; ++i) {
    Bytes encoded = picture(1000 + i, i);
    Trip trip = send(encoded);
    ASSERT_EQ(trip.link.size(), 1u);
    // The first picture has 1001 bytes and leaves as 1 + 12 + 1001 + 16 = 1030.
    EXPECT_EQ(trip.link[0].size(), encoded.size() + kOverhead);
    EXPECT_EQ(trip.link[0][0], 0);  // key index
    // Looks for the picture's first 16 bytes anywhere in the frame; reaching the end means they do
    // not appear in the clear.
    EXPECT_EQ(std::search(trip.link[0].begin(), trip.link[0].end(), encoded.begin(),
                          encoded.begin() + 16),
              trip.link[0].end());
    EXPECT_THAT(trip.decoded, ElementsAre(encoded));
  }
  // Three frames were decrypted but one Ok is expected: a state is reported when it changes, not
  // once per frame.
  EXPECT_THAT(seen, ElementsAre(std::pair{std::string("alice"), FrameCryptionState::Ok}));
}

TEST_F(Encryption, NoPictureWithAWrongOrMissingKeyAndTheObserverIsTold) {
  auto out = sending();
  auto in = receiving();
  std::vector<std::pair<std::string, FrameCryptionState>> seen;
  in->register_observer(std::make_unique<States>(&seen));
  out->set_enabled(true);
  in->set_enabled(true);

  Trip missing = send(picture(100, 2));
  EXPECT_TRUE(missing.decoded.empty());
  // Same name and index as Alice's key, so the lookup now succeeds and decryption itself fails.
  // That is what moves the state from MissingKey to DecryptionFailed, on a cryptor that was
  // already running.
  ASSERT_TRUE(bob_keys->set_key("alice", 0, bytes_of("someone else's key")));
  Trip wrong = send(picture(100, 3));
  EXPECT_EQ(wrong.link.size(), 1u);
  EXPECT_TRUE(wrong.decoded.empty());
  EXPECT_THAT(seen,
              ElementsAre(std::pair{std::string("alice"), FrameCryptionState::MissingKey},
                          std::pair{std::string("alice"), FrameCryptionState::DecryptionFailed}));
}

TEST_F(Encryption, KeysOf256BitsAndSharedKeysWork) {
  KeyProviderOptions options;
  options.shared_key = true;
  options.key_bits = 256;
  alice_keys = new_key_provider(options);
  bob_keys = new_key_provider(options);
  ASSERT_TRUE(alice_keys->set_shared_key(2, bytes_of("room key")));
  ASSERT_TRUE(bob_keys->set_shared_key(2, bytes_of("room key")));
  // 32 bytes are the 256 bits asked for. The names differ between these calls because a shared key
  // must come out the same whoever is asked for.
  EXPECT_EQ(webrtc::control::derived_key(*alice_keys->get(), "anyone", 2).size(), 32u);
  EXPECT_EQ(webrtc::control::derived_key(*alice_keys->get(), "x", 2),
            webrtc::control::derived_key(*bob_keys->get(), "y", 2));
  // Index 16 and an empty key are both refused, and the call says so by returning false.
  EXPECT_FALSE(alice_keys->set_shared_key(16, bytes_of("past the ring")));
  EXPECT_FALSE(alice_keys->set_shared_key(0, {}));

  auto out = sending();
  auto in = receiving();
  // Storing a key at index 2 does not make the sender use it, so the index is chosen here. The
  // receiver needs no such call, as the frame's first byte tells it which key to take.
  out->transformer()->SetKeyIndex(2);
  out->set_enabled(true);
  in->set_enabled(true);
  Bytes encoded = picture(300, 4);
  Trip trip = send(encoded);
  ASSERT_EQ(trip.link.size(), 1u);
  EXPECT_EQ(trip.link[0][0], 2);
  EXPECT_THAT(trip.decoded, ElementsAre(encoded));
}

TEST_F(Encryption, ServerInjectedFramesPassTheReceiverUnchanged) {
  Bytes sif = {'S', 'I', 'F', '!'};
  bob_keys->set_sif_trailer(sif);
  // No cryptor sits on the sender and Bob has no key, so an ordinary frame would be dropped as
  // MissingKey. The four trailer bytes at the end let this one through, and they stay on it: 44
  // bytes go in and 44 come out.
  auto in = receiving();
  in->set_enabled(true);
  Bytes injected = picture(40, 5);
  injected.insert(injected.end(), sif.begin(), sif.end());
  Trip trip = send(injected);
  EXPECT_THAT(trip.decoded, ElementsAre(injected));
}

TEST_F(Encryption, TheTrailerStaysOutsideTheCiphertext) {
  ASSERT_TRUE(bob_keys->set_key("alice", 0, bytes_of("alice's key material")));
  auto trailer_out = new_packet_trailer_sender(sender);
  auto trailer_in = new_packet_trailer_receiver(receiver);
  auto out = sending();
  auto in = receiving();
  // Making the cryptors took the trailer handlers off both paths, so each handler has to be handed
  // to its cryptor to go on working.
  out->set_packet_trailer_handler(trailer_out);
  in->set_packet_trailer_handler(trailer_in);
  out->set_enabled(true);
  in->set_enabled(true);

  // Must be stored before the frame is sent. The two are matched by capture time in whole
  // milliseconds: 5'000'250 microseconds falls in the 5'000 ms passed to send below.
  trailer_out->store_frame_metadata(5'000'250, 123456, 9, Bytes{4, 5});
  Bytes encoded = picture(800, 6);
  Trip trip = send(encoded, 4000, 5'000);
  ASSERT_EQ(trip.link.size(), 1u);
  EXPECT_THAT(Bytes(trip.link[0].end() - 4, trip.link[0].end()), ElementsAre('L', 'K', 'T', 'S'));
  Bytes payload;
  auto metadata = PacketTrailerTransformer::ExtractTrailer(trip.link[0], payload, false);
  ASSERT_TRUE(metadata.has_value());
  // With the trailer cut off, 800 + 29 = 829 bytes remain, so the trailer was added after
  // encryption and is readable without a key.
  EXPECT_EQ(payload.size(), encoded.size() + kOverhead);
  EXPECT_THAT(trip.decoded, ElementsAre(encoded));
  // This lookup must come first: the two last_lookup calls below return what it found.
  EXPECT_EQ(trailer_in->lookup_timestamp(4000), 123456);
  EXPECT_EQ(trailer_in->last_lookup_frame_id(), 9u);
  EXPECT_THAT(trailer_in->last_lookup_user_data(), ElementsAre(4, 5));
}

TEST_F(Encryption, ACryptorMadeAfterATrailerHandlerReplacesIt) {
  auto trailer_out = new_packet_trailer_sender(sender);
  trailer_out->store_frame_metadata(1'000, 5, 5, {});
  // The default capture time of 1 ms matches the 1'000 microseconds stored above, so this frame
  // carries a trailer.
  Trip before = send(picture(50, 7));
  ASSERT_EQ(before.link.size(), 1u);
  EXPECT_EQ(before.link[0].back(), 'S');

  auto out = sending();
  out->set_enabled(true);
  Trip after = send(picture(50, 7));
  ASSERT_EQ(after.link.size(), 1u);
  // 50 + 29 = 79 bytes with no room for a trailer, since this cryptor was never given the handler.
  EXPECT_EQ(after.link[0].size(), 50 + kOverhead);
  Bytes payload;
  EXPECT_FALSE(PacketTrailerTransformer::ExtractTrailer(after.link[0], payload, false));
}

TEST_F(Encryption, TheTracksKindDecidesAudioOrVideoAndATracklessSenderGetsNoCryptor) {
  struct Row {
    const char* name;
    webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
    bool made;
    webrtc::FrameCryptorTransformer::MediaType type;
  } rows[] = {
      {"audio", webrtc::control::make_track("audio", "mic"), true,
       webrtc::FrameCryptorTransformer::MediaType::kAudioFrame},
      {"video", webrtc::control::make_track("video", "cam"), true,
       webrtc::FrameCryptorTransformer::MediaType::kVideoFrame},
      {"Audio in capitals", webrtc::control::make_track("Audio", "x"), true,
       webrtc::FrameCryptorTransformer::MediaType::kVideoFrame},
      {"no track", nullptr, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = webrtc::make_ref_counted<webrtc::control::TestRtpSender>(row.track);
    auto r = webrtc::make_ref_counted<webrtc::control::TestRtpReceiver>(row.track);
    auto out = new_frame_cryptor_for_rtp_sender("alice", Algorithm::AesGcm, alice_keys, s);
    auto in = new_frame_cryptor_for_rtp_receiver("alice", Algorithm::AesGcm, alice_keys, r);
    // The comparison with "audio" is case-sensitive, so the "Audio" row counts as video. These
    // checks are fatal because the pointers are dereferenced below.
    ASSERT_EQ(out != nullptr, row.made);
    ASSERT_EQ(in != nullptr, row.made);
    if (!row.made) {
      // Besides returning null, the refused call must leave the path without a transformer.
      EXPECT_FALSE(s->path.transformer());
      continue;
    }
    EXPECT_EQ(out->transformer()->type(), row.type);
    EXPECT_EQ(in->transformer()->type(), row.type);
  }
  EXPECT_FALSE(new_frame_cryptor_for_rtp_sender("alice", Algorithm::AesGcm, alice_keys, nullptr));
}

TEST_F(Encryption, TheSecondAlgorithmIsRefused) {
  auto out = sending(Algorithm::AesCbc);
  std::vector<std::pair<std::string, FrameCryptionState>> seen;
  out->register_observer(std::make_unique<States>(&seen));
  // The cryptor is made and enabled without complaint; the refusal comes with the first frame,
  // which is dropped rather than sent in the clear.
  out->set_enabled(true);
  EXPECT_TRUE(send(picture(10, 8)).link.empty());
  EXPECT_THAT(seen,
              ElementsAre(std::pair{std::string("alice"), FrameCryptionState::EncryptionFailed}));

  auto packets = new_data_packet_cryptor(Algorithm::AesCbc, alice_keys);
  auto sealed = packets->encrypt_data_packet("alice", 0, bytes_of("hi"));
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().to_string(), "Failed to encrypt data packet: Unsupported algorithm.");
}

TEST_F(Encryption, DataPacketsRoundTripAndAnyChangeFailsToDecrypt) {
  // Any value other than 1 means AES-GCM.
  auto packets = new_data_packet_cryptor(Algorithm(7), alice_keys);
  Bytes message = bytes_of("{\"poke\":\"bob\"}");
  auto sealed = packets->encrypt_data_packet("alice", 0, message);
  ASSERT_TRUE(sealed.ok()) << sealed.error().to_string();
  EXPECT_EQ(sealed->iv.size(), 12u);
  EXPECT_EQ(sealed->key_index, 0u);
  EXPECT_NE(sealed->data, message);
  auto opened = packets->decrypt_data_packet("alice", *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(*opened, message);

  auto second = packets->encrypt_data_packet("alice", 0, message);
  ASSERT_TRUE(second.ok());
  // AES-GCM loses its protection if an IV is used twice with one key, so even the same message
  // must get a new one.
  EXPECT_NE(second->iv, sealed->iv);

  struct Row {
    const char* name;
    std::function<void(EncryptedPacket&)> change;
  } rows[] = {
      {"one data byte", [](EncryptedPacket& p) { p.data[3] ^= 0x01; }},
      {"the tag", [](EncryptedPacket& p) { p.data.back() ^= 0x80; }},
      {"the iv", [](EncryptedPacket& p) { p.iv[0] ^= 0x01; }},
      {"the key index", [](EncryptedPacket& p) { p.key_index = 1; }},
      {"a short iv", [](EncryptedPacket& p) { p.iv.pop_back(); }},
      {"nothing left", [](EncryptedPacket& p) { p.data.clear(); }},
      {"a key index past a byte", [](EncryptedPacket& p) { p.key_index = 256; }},
  };
  // Gives the changed key index 1 a real key, so that row fails on the wrong key and not on a
  // missing one. The row with 256 guards against cutting the index to a byte: that would give 0,
  // the right key, and the packet would open.
  ASSERT_TRUE(alice_keys->set_key("alice", 1, bytes_of("another key")));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh copy, so changes don't add up and each one must cause the
    // failure alone.
    EncryptedPacket changed = *sealed;
    row.change(changed);
    auto result = packets->decrypt_data_packet("alice", changed);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().to_string(), StartsWith("Failed to decrypt data packet: "));
  }
  // The packet is unchanged here; it fails because no key is stored under this name.
  auto stranger = packets->decrypt_data_packet("mallory", *sealed);
  ASSERT_FALSE(stranger.ok());
  EXPECT_THAT(stranger.error().to_string(), StartsWith("Failed to decrypt data packet: "));
  // Alice has keys at 0 and 1 only, so sealing with index 5 must return an error and no packet.
  auto no_key = packets->encrypt_data_packet("alice", 5, message);
  ASSERT_FALSE(no_key.ok());
  EXPECT_THAT(no_key.error().to_string(), StartsWith("Failed to encrypt data packet: "));
}

}  // namespace
}  // namespace fenla_rtc
