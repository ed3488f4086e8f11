/*
 * Encrypts and decrypts media frames and data packets with the library's cryptors, using keys from
 * a shared KeyProvider. For media, the factory functions create a transformer, install it on an
 * RTP sender or receiver and wrap it in a FrameCryptor, which starts disabled. Adding a packet
 * trailer handler later replaces the installed transformer with a chain that runs both. Data
 * packets take no part in this: DataPacketCryptor handles each one in a direct call and reports
 * failure as an error result.
 */
#include "fenla_rtc/frame_cryptor.h"

#include "fenla_rtc/packet_trailer.h"
#include "fenla_rtc/peer_connection_factory.h"
#include "fenla_rtc/rtp_sender.h"

namespace fenla_rtc {

namespace {

// Any value other than AesCbc selects GCM.
webrtc::FrameCryptorAlgorithm library_algorithm(Algorithm algorithm) {
  return algorithm == Algorithm::AesCbc ? webrtc::FrameCryptorAlgorithm::kAesCbc
                                        : webrtc::FrameCryptorAlgorithm::kAesGcm;
}

// Reads the track without a null check, so callers must make sure there is one. Every kind other
// than audio counts as video.
webrtc::FrameCryptorTransformer::MediaType media_type(
    const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) {
  return track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind
             ? webrtc::FrameCryptorTransformer::MediaType::kAudioFrame
             : webrtc::FrameCryptorTransformer::MediaType::kVideoFrame;
}

}  // namespace

// --- key provider -----------------------------------------------------------------------------

KeyProvider::KeyProvider(const KeyProviderOptions& options) {
  // Library options that are not assigned here keep the library's defaults.
  webrtc::KeyProviderOptions library;
  library.shared_key = options.shared_key;
  library.ratchet_salt = options.ratchet_salt;
  library.key_ring_size = options.key_ring_size;
  library.key_bits = options.key_bits;
  provider_ = webrtc::make_ref_counted<webrtc::DefaultKeyProviderImpl>(library);
}

bool KeyProvider::set_shared_key(std::int32_t key_index, std::vector<std::uint8_t> key) {
  return provider_->SetSharedKey(key_index, std::move(key));
}

bool KeyProvider::set_key(const std::string& participant_id, std::int32_t key_index,
                          std::vector<std::uint8_t> key) {
  return provider_->SetKey(participant_id, key_index, std::move(key));
}

void KeyProvider::set_sif_trailer(std::vector<std::uint8_t> trailer) {
  provider_->SetSifTrailer(std::move(trailer));
}

std::shared_ptr<KeyProvider> new_key_provider(const KeyProviderOptions& options) {
  return std::make_shared<KeyProvider>(options);
}

// --- chain ------------------------------------------------------------------------------------

class ChainedFrameTransformer::Link : public webrtc::TransformedFrameCallback {
 public:
  // A link sits between the two transformers of a chain: it poses as the first one's output
  // callback and feeds the second one.
  explicit Link(webrtc::scoped_refptr<webrtc::FrameTransformerInterface> next)
      : next_(std::move(next)) {}
  // Called by the first transformer when it is done with a frame. Ownership moves on to the
  // second, whose own callback delivers the final result.
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    next_->Transform(std::move(frame));
  }
  // Every frame must pass the second transformer too.
  void StartShortCircuiting() override {}

 private:
  webrtc::scoped_refptr<webrtc::FrameTransformerInterface> next_;
};

// The link is made from the member second_, because the parameter of that name has already been
// moved from. This relies on second_ being declared before link_ in the class.
ChainedFrameTransformer::ChainedFrameTransformer(
    webrtc::scoped_refptr<webrtc::FrameTransformerInterface> first,
    webrtc::scoped_refptr<webrtc::FrameTransformerInterface> second)
    : first_(std::move(first)),
      second_(std::move(second)),
      link_(webrtc::make_ref_counted<Link>(second_)) {}

void ChainedFrameTransformer::Transform(
    std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  // Only the first transformer is called here; the second gets the frame through the link, once
  // the first hands it on.
  first_->Transform(std::move(frame));
}

void ChainedFrameTransformer::RegisterTransformedFrameCallback(
    webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) {
  // The caller's callback goes to the second transformer, where finished frames come out, and the
  // link goes to the first. The second is connected before the first, so a frame passing the link
  // already has somewhere to go.
  second_->RegisterTransformedFrameCallback(std::move(callback));
  first_->RegisterTransformedFrameCallback(link_);
}

void ChainedFrameTransformer::RegisterTransformedFrameSinkCallback(
    webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback, std::uint32_t ssrc) {
  // The same wiring for one stream: the caller's callback is kept per ssrc, while a single link
  // serves every ssrc, as it only passes frames along.
  second_->RegisterTransformedFrameSinkCallback(std::move(callback), ssrc);
  first_->RegisterTransformedFrameSinkCallback(link_, ssrc);
}

void ChainedFrameTransformer::UnregisterTransformedFrameCallback() {
  // Reverse of registering: the first transformer loses its link before the second loses its
  // output, so the chain is cut at its entry first.
  first_->UnregisterTransformedFrameCallback();
  second_->UnregisterTransformedFrameCallback();
}

void ChainedFrameTransformer::UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) {
  // Entry before exit again, for this ssrc alone; other streams stay connected.
  first_->UnregisterTransformedFrameSinkCallback(ssrc);
  second_->UnregisterTransformedFrameSinkCallback(ssrc);
}

// --- frame cryptor ----------------------------------------------------------------------------

FrameCryptor::FrameCryptor(std::string participant_id,
                           webrtc::scoped_refptr<webrtc::FrameCryptorTransformer> transformer,
                           std::shared_ptr<KeyProvider> key_provider,
                           webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                           webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver)
    : participant_id_(std::move(participant_id)),
      transformer_(std::move(transformer)),
      key_provider_(std::move(key_provider)),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)) {}

FrameCryptor::~FrameCryptor() {
  std::lock_guard lock(lock_);
  // The transformer is reference counted and may live on in the sender or receiver after this
  // object is gone, so the observer has to be detached here. Without a registered observer there
  // is nothing to undo.
  if (observer_) transformer_->UnRegisterFrameCryptorTransformerObserver();
  observer_ = nullptr;
}

void FrameCryptor::set_enabled(bool enabled) {
  std::lock_guard lock(lock_);
  transformer_->SetEnabled(enabled);
}

bool FrameCryptor::enabled() const {
  std::lock_guard lock(lock_);
  return transformer_->enabled();
}

void FrameCryptor::register_observer(std::unique_ptr<RtcFrameCryptorObserverWrapper> observer) {
  std::lock_guard lock(lock_);
  // The wrapper is owned by a reference-counted adapter, which is held here as well so that the
  // destructor knows whether one was registered.
  observer_ = webrtc::make_ref_counted<NativeFrameCryptorObserver>(std::move(observer));
  transformer_->RegisterFrameCryptorTransformerObserver(observer_);
}

void FrameCryptor::install(webrtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer) {
  // The functions below create a FrameCryptor with either a sender or a receiver and null for the
  // other, so just one of these two calls applies.
  if (sender_) sender_->SetEncoderToPacketizerFrameTransformer(transformer);
  if (receiver_) receiver_->SetDepacketizerToDecoderFrameTransformer(transformer);
}

void FrameCryptor::set_packet_trailer_handler(
    const std::shared_ptr<PacketTrailerHandler>& handler) {
  if (!handler) return;
  webrtc::scoped_refptr<webrtc::FrameTransformerInterface> trailer = handler->transformer();
  webrtc::scoped_refptr<webrtc::FrameTransformerInterface> cryptor = transformer_;
  // The two directions mirror each other. An outgoing frame passes the cryptor first and the
  // trailer transformer second; an incoming frame meets the trailer transformer first and the
  // cryptor second. Swapping one side alone would hand the receiving cryptor a frame in a
  // different state from the one the sending cryptor produced.
  auto chain = sender_ ? webrtc::make_ref_counted<ChainedFrameTransformer>(cryptor, trailer)
                       : webrtc::make_ref_counted<ChainedFrameTransformer>(trailer, cryptor);
  {
    // Guards just the chain_ member; the lock is released before install calls into the sender or
    // receiver.
    std::lock_guard lock(lock_);
    chain_ = chain;
  }
  // Takes the place of the bare cryptor that the factory function installed. The cryptor is the
  // same object inside the chain, so its enabled state and observer carry over.
  install(chain);
}

std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_sender(
    const std::string& participant_id, Algorithm algorithm,
    const std::shared_ptr<KeyProvider>& key_provider,
    webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender) {
  if (!sender || !key_provider) return nullptr;
  auto track = sender->track();
  // The track's kind decides between audio and video handling, so a sender without a track cannot
  // get a cryptor.
  if (!track) return nullptr;
  auto transformer = webrtc::make_ref_counted<webrtc::FrameCryptorTransformer>(
      participant_id, media_type(track), library_algorithm(algorithm), key_provider->get());
  sender->SetEncoderToPacketizerFrameTransformer(transformer);
  // The caller has to turn it on with set_enabled(true).
  transformer->SetEnabled(false);
  return std::make_shared<FrameCryptor>(participant_id, std::move(transformer), key_provider,
                                        std::move(sender), nullptr);
}

std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_receiver(
    const std::string& participant_id, Algorithm algorithm,
    const std::shared_ptr<KeyProvider>& key_provider,
    webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  // Same preconditions as for the sender: a missing receiver, key provider or track gives null,
  // and nothing is installed.
  if (!receiver || !key_provider) return nullptr;
  auto track = receiver->track();
  if (!track) return nullptr;
  auto transformer = webrtc::make_ref_counted<webrtc::FrameCryptorTransformer>(
      participant_id, media_type(track), library_algorithm(algorithm), key_provider->get());
  // Incoming frames are intercepted between depacketizer and decoder, the counterpart of the
  // sender's place between encoder and packetizer.
  receiver->SetDepacketizerToDecoderFrameTransformer(transformer);
  transformer->SetEnabled(false);
  return std::make_shared<FrameCryptor>(participant_id, std::move(transformer), key_provider,
                                        nullptr, std::move(receiver));
}

std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_sender(
    const std::shared_ptr<PeerConnectionFactory>& factory, const std::string& participant_id,
    Algorithm algorithm, const std::shared_ptr<KeyProvider>& key_provider,
    const std::shared_ptr<RtpSender>& sender) {
  if (!factory || !sender) return nullptr;
  auto cryptor =
      new_frame_cryptor_for_rtp_sender(participant_id, algorithm, key_provider, sender->get());
  // The overload above may have returned null, for instance for a sender without a track.
  // Otherwise the cryptor is given the factory's runtime.
  if (cryptor) cryptor->keep_runtime(factory->runtime());
  return cryptor;
}

std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_receiver(
    const std::shared_ptr<PeerConnectionFactory>& factory, const std::string& participant_id,
    Algorithm algorithm, const std::shared_ptr<KeyProvider>& key_provider,
    const std::shared_ptr<RtpReceiver>& receiver) {
  if (!factory || !receiver) return nullptr;
  // Checks of the key provider and the track are left to the overload above, whose null result is
  // passed on.
  auto cryptor =
      new_frame_cryptor_for_rtp_receiver(participant_id, algorithm, key_provider, receiver->get());
  if (cryptor) cryptor->keep_runtime(factory->runtime());
  return cryptor;
}

// --- data packets -----------------------------------------------------------------------------

base::Result<EncryptedPacket> DataPacketCryptor::encrypt_data_packet(
    const std::string& participant_id, std::uint32_t key_index,
    std::vector<std::uint8_t> payload) const {
  // The payload is moved into the library call, so the caller's bytes are not available for a
  // retry after a failure unless it passed a copy.
  auto result = cryptor_->Encrypt(participant_id, key_index, std::move(payload));
  if (!result.ok()) {
    return base::Error(std::string("Failed to encrypt data packet: ") + result.error().message());
  }
  auto& packet = result.value();
  return EncryptedPacket{packet->data, packet->iv, packet->key_index};
}

base::Result<std::vector<std::uint8_t>> DataPacketCryptor::decrypt_data_packet(
    const std::string& participant_id, const EncryptedPacket& packet) const {
  // The library packet takes an 8-bit index. Without this check the cast below would turn 256 into
  // 0 and decryption would use the wrong key.
  if (packet.key_index > 255) {
    return base::Error("Failed to decrypt data packet: key index out of range");
  }
  auto library = webrtc::make_ref_counted<webrtc::EncryptedPacket>(packet.data, packet.iv,
                                                                   std::uint8_t(packet.key_index));
  auto result = cryptor_->Decrypt(participant_id, library);
  if (!result.ok()) {
    return base::Error(std::string("Failed to decrypt data packet: ") + result.error().message());
  }
  // Moves the plaintext out of the local result instead of copying it.
  return std::move(result.value());
}

std::shared_ptr<DataPacketCryptor> new_data_packet_cryptor(
    Algorithm algorithm, const std::shared_ptr<KeyProvider>& key_provider) {
  // Null when there is no key provider, so callers must check before encrypting or decrypting.
  if (!key_provider) return nullptr;
  return std::make_shared<DataPacketCryptor>(webrtc::make_ref_counted<webrtc::DataPacketCryptor>(
      library_algorithm(algorithm), key_provider->get()));
}

}  // namespace fenla_rtc
