// End-to-end encryption handles for the room client: a frame cryptor for one RTP sender or
// receiver (optionally chained with the frame-metadata trailer, which then stays outside the
// encrypted part), a data-packet cryptor, and the key provider they share. The encryption, keys
// and frame layout are the media library's.
//
// Threads: any. A frame cryptor's lock guards enabling, its observer and its chain; states reach
// the observer on the media thread that processed the frame.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "webrtc/frame_crypto.h"
#include "webrtc/rtp_transceiver.h"

namespace fenla_rtc {

class PacketTrailerHandler;
class PeerConnectionFactory;
class RtcRuntime;
class RtpReceiver;
class RtpSender;

// 0 AES-GCM; 1 the library's second algorithm, which this build refuses; others count as 0.
enum class Algorithm : std::int32_t { AesGcm = 0, AesCbc = 1 };

// The library's state of one participant's cryptor, 0 to 6.
enum class FrameCryptionState : std::int32_t {
  New = 0,
  Ok = 1,
  EncryptionFailed = 2,
  DecryptionFailed = 3,
  MissingKey = 4,
  KeyRatcheted = 5,
  InternalError = 6,
};

struct EncryptedPacket {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> iv;
  std::uint32_t key_index = 0;
};

struct KeyProviderOptions {
  bool shared_key = false;
  std::vector<std::uint8_t> ratchet_salt = {'F', 'e', 'n', 'l', 'a'};
  std::int32_t key_ring_size = 16;
  std::int32_t key_bits = 128;  // 128 or 256
};

class KeyProvider {
 public:
  explicit KeyProvider(const KeyProviderOptions& options);

  bool set_shared_key(std::int32_t key_index, std::vector<std::uint8_t> key);
  bool set_key(const std::string& participant_id, std::int32_t key_index,
               std::vector<std::uint8_t> key);
  // The trailer that marks frames the server injected unencrypted.
  void set_sif_trailer(std::vector<std::uint8_t> trailer);

  const webrtc::scoped_refptr<webrtc::KeyProvider>& get() const { return provider_; }

 private:
  webrtc::scoped_refptr<webrtc::KeyProvider> provider_;
};

std::shared_ptr<KeyProvider> new_key_provider(const KeyProviderOptions& options);

// The room client's observer.
class RtcFrameCryptorObserverWrapper {
 public:
  virtual ~RtcFrameCryptorObserverWrapper() = default;
  virtual void on_frame_cryption_state_change(const std::string& participant_id,
                                              FrameCryptionState state) = 0;
};

// Hands the library's state changes to the room client's observer.
class NativeFrameCryptorObserver : public webrtc::FrameCryptorTransformerObserver {
 public:
  explicit NativeFrameCryptorObserver(std::unique_ptr<RtcFrameCryptorObserverWrapper> observer)
      : observer_(std::move(observer)) {}
  void OnFrameCryptionStateChanged(const std::string& participant_id,
                                   webrtc::FrameCryptionState state) override {
    observer_->on_frame_cryption_state_change(participant_id, FrameCryptionState(state));
  }

 private:
  std::unique_ptr<RtcFrameCryptorObserverWrapper> observer_;
};

// Every frame through the first transformer, then the second.
class ChainedFrameTransformer : public webrtc::FrameTransformerInterface {
 public:
  ChainedFrameTransformer(webrtc::scoped_refptr<webrtc::FrameTransformerInterface> first,
                          webrtc::scoped_refptr<webrtc::FrameTransformerInterface> second);

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(
      webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(
      webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
      std::uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) override;

 private:
  class Link;
  webrtc::scoped_refptr<webrtc::FrameTransformerInterface> first_;
  webrtc::scoped_refptr<webrtc::FrameTransformerInterface> second_;
  // The first transformer's callback; it holds only the second, so no cycle keeps the chain.
  webrtc::scoped_refptr<webrtc::TransformedFrameCallback> link_;
};

class FrameCryptor {
 public:
  FrameCryptor(std::string participant_id,
               webrtc::scoped_refptr<webrtc::FrameCryptorTransformer> transformer,
               std::shared_ptr<KeyProvider> key_provider,
               webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
               webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver);
  ~FrameCryptor();
  FrameCryptor(const FrameCryptor&) = delete;
  FrameCryptor& operator=(const FrameCryptor&) = delete;

  void set_enabled(bool enabled);
  bool enabled() const;
  void register_observer(std::unique_ptr<RtcFrameCryptorObserverWrapper> observer);
  // Puts the trailer outside the encryption: encrypt then append on a sender, strip then
  // decrypt on a receiver. A null handler does nothing.
  void set_packet_trailer_handler(const std::shared_ptr<PacketTrailerHandler>& handler);

  const std::string& participant_id() const { return participant_id_; }
  // The factory's runtime, kept alive with the cryptor.
  void keep_runtime(std::shared_ptr<RtcRuntime> runtime) { runtime_ = std::move(runtime); }
  const webrtc::scoped_refptr<webrtc::FrameCryptorTransformer>& transformer() const {
    return transformer_;
  }

 private:
  void install(webrtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer);

  std::shared_ptr<RtcRuntime> runtime_;
  const std::string participant_id_;
  mutable std::mutex lock_;
  webrtc::scoped_refptr<webrtc::FrameCryptorTransformer> transformer_;
  std::shared_ptr<KeyProvider> key_provider_;
  webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender_;
  webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
  webrtc::scoped_refptr<NativeFrameCryptorObserver> observer_;
  webrtc::scoped_refptr<ChainedFrameTransformer> chain_;
};

// A cryptor installed on the sender (receiver) in place of its transformer, disabled until
// set_enabled(true). An audio track's frames are encrypted as audio, any other kind as video.
// Empty when the sender (receiver) is null or carries no track.
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_sender(
    const std::string& participant_id, Algorithm algorithm,
    const std::shared_ptr<KeyProvider>& key_provider,
    webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender);
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_receiver(
    const std::string& participant_id, Algorithm algorithm,
    const std::shared_ptr<KeyProvider>& key_provider,
    webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver);

// The call interface's forms: the cryptor also keeps the factory's runtime alive. Empty for a
// null factory, key provider, sender or receiver, or one without a track.
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_sender(
    const std::shared_ptr<PeerConnectionFactory>& factory, const std::string& participant_id,
    Algorithm algorithm, const std::shared_ptr<KeyProvider>& key_provider,
    const std::shared_ptr<RtpSender>& sender);
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_receiver(
    const std::shared_ptr<PeerConnectionFactory>& factory, const std::string& participant_id,
    Algorithm algorithm, const std::shared_ptr<KeyProvider>& key_provider,
    const std::shared_ptr<RtpReceiver>& receiver);

class DataPacketCryptor {
 public:
  explicit DataPacketCryptor(webrtc::scoped_refptr<webrtc::DataPacketCryptor> cryptor)
      : cryptor_(std::move(cryptor)) {}

  // Fails with "Failed to encrypt data packet: " and the library's message.
  base::Result<EncryptedPacket> encrypt_data_packet(const std::string& participant_id,
                                                    std::uint32_t key_index,
                                                    std::vector<std::uint8_t> payload) const;
  // Fails with "Failed to decrypt data packet: " and the library's message.
  base::Result<std::vector<std::uint8_t>> decrypt_data_packet(const std::string& participant_id,
                                                              const EncryptedPacket& packet) const;

 private:
  webrtc::scoped_refptr<webrtc::DataPacketCryptor> cryptor_;
};

std::shared_ptr<DataPacketCryptor> new_data_packet_cryptor(
    Algorithm algorithm, const std::shared_ptr<KeyProvider>& key_provider);

}  // namespace fenla_rtc
