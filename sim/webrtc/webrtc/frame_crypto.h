// End-to-end encryption of media frames and data packets, as this build of the media library
// does it.
//
// Keys: a key provider holds key material per participant (or one shared set) in slots numbered
// by key index. The AES-GCM key of a slot is derived from its material with HKDF-SHA-256 (salt:
// the provider's ratchet salt, info "fenla frame key"), 128 or 256 bits as the provider's options
// say. Each slot keeps one cipher context per direction for its key.
//
// Frame layout: key index (1 byte) | IV (12 bytes) | ciphertext | tag (16 bytes); the key index
// byte is authenticated too. The IV is 4 random bytes of the cryptor and a 64-bit frame counter,
// so no IV repeats under one key while the counter runs. A received frame that ends in the
// provider's server-injected-frame trailer passes unchanged.
//
// Only AES-GCM (algorithm 0) is built in; algorithm 1 is refused with "Unsupported algorithm.".
//
// Threads: any. The provider's slots are guarded by its lock and each key's contexts by their
// own; a frame cryptor reports states to its observer on the thread that transformed the frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "webrtc/frame_transformer.h"
#include "webrtc/rtc_error.h"
#include "webrtc/scoped_refptr.h"

namespace webrtc {

enum class FrameCryptorAlgorithm { kAesGcm = 0, kAesCbc = 1 };

enum FrameCryptionState {
  kNew = 0,
  kOk = 1,
  kEncryptionFailed = 2,
  kDecryptionFailed = 3,
  kMissingKey = 4,
  kKeyRatcheted = 5,
  kInternalError = 6,
};

struct KeyProviderOptions {
  bool shared_key = false;
  std::vector<std::uint8_t> ratchet_salt = {'F', 'e', 'n', 'l', 'a'};
  int key_ring_size = 16;
  // 128 or 256.
  int key_bits = 128;
};

// One derived key with its cipher contexts.
class FrameKey;

class KeyProvider : public RefCountInterface {
 public:
  virtual bool SetSharedKey(int key_index, std::vector<std::uint8_t> key) = 0;
  virtual bool SetKey(const std::string& participant_id, int key_index,
                      std::vector<std::uint8_t> key) = 0;
  // The slot's key: the participant's own, or the shared one with shared keys; null when unset
  // or out of the ring.
  virtual std::shared_ptr<FrameKey> GetKey(const std::string& participant_id,
                                           int key_index) const = 0;
  virtual void SetSifTrailer(std::vector<std::uint8_t> trailer) = 0;
  virtual std::vector<std::uint8_t> GetSifTrailer() const = 0;
  virtual KeyProviderOptions options() const = 0;
};

class DefaultKeyProviderImpl : public KeyProvider {
 public:
  explicit DefaultKeyProviderImpl(KeyProviderOptions options) : options_(std::move(options)) {}
  ~DefaultKeyProviderImpl() override;

  bool SetSharedKey(int key_index, std::vector<std::uint8_t> key) override;
  bool SetKey(const std::string& participant_id, int key_index,
              std::vector<std::uint8_t> key) override;
  std::shared_ptr<FrameKey> GetKey(const std::string& participant_id, int key_index) const override;
  void SetSifTrailer(std::vector<std::uint8_t> trailer) override;
  std::vector<std::uint8_t> GetSifTrailer() const override;
  KeyProviderOptions options() const override { return options_; }

 private:
  const KeyProviderOptions options_;
  mutable std::mutex lock_;
  std::map<std::pair<std::string, int>, std::shared_ptr<FrameKey>> keys_;  // "" for shared keys
  std::vector<std::uint8_t> sif_trailer_;
};

class FrameCryptorTransformerObserver : public RefCountInterface {
 public:
  virtual void OnFrameCryptionStateChanged(const std::string& participant_id,
                                           FrameCryptionState state) = 0;
};

class FrameCryptorTransformer : public FrameTransformerInterface {
 public:
  enum class MediaType { kAudioFrame, kVideoFrame };
  // What encryption adds to a frame (key index, IV, tag). The stand-in's own frames are sealed
  // and opened in their own buffer; a producer that reserves this much more allocates nothing
  // per frame here.
  static constexpr std::size_t kFrameOverhead = 1 + 12 + 16;

  FrameCryptorTransformer(std::string participant_id, MediaType type,
                          FrameCryptorAlgorithm algorithm, scoped_refptr<KeyProvider> key_provider);
  ~FrameCryptorTransformer() override;

  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }
  void SetKeyIndex(int index) { key_index_.store(index); }
  int key_index() const { return key_index_.load(); }
  MediaType type() const { return type_; }
  const std::string& participant_id() const { return participant_id_; }
  void RegisterFrameCryptorTransformerObserver(
      scoped_refptr<FrameCryptorTransformerObserver> observer);
  void UnRegisterFrameCryptorTransformerObserver();

  void Transform(std::unique_ptr<TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(scoped_refptr<TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback> callback,
                                            std::uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) override;

 private:
  scoped_refptr<TransformedFrameCallback> callback_for(std::uint32_t ssrc);
  void report(FrameCryptionState state);
  void encrypt(std::unique_ptr<TransformableFrameInterface> frame);
  void decrypt(std::unique_ptr<TransformableFrameInterface> frame);

  const std::string participant_id_;
  const MediaType type_;
  const FrameCryptorAlgorithm algorithm_;
  const scoped_refptr<KeyProvider> key_provider_;
  std::atomic<bool> enabled_{false};
  std::atomic<int> key_index_{0};
  std::uint8_t iv_prefix_[4];
  std::atomic<std::uint64_t> frame_counter_{0};

  std::mutex lock_;
  scoped_refptr<TransformedFrameCallback> callback_;
  std::map<std::uint32_t, scoped_refptr<TransformedFrameCallback>> sink_callbacks_;
  scoped_refptr<FrameCryptorTransformerObserver> observer_;
  FrameCryptionState last_state_ = kNew;
};

class EncryptedPacket : public RefCountInterface {
 public:
  EncryptedPacket(std::vector<std::uint8_t> data, std::vector<std::uint8_t> iv,
                  std::uint8_t key_index)
      : data(std::move(data)), iv(std::move(iv)), key_index(key_index) {}
  std::vector<std::uint8_t> data;  // ciphertext and tag
  std::vector<std::uint8_t> iv;
  std::uint8_t key_index;
};

template <class T>
class RTCErrorOr {
 public:
  RTCErrorOr(RTCError error) : value_(std::move(error)) {}  // NOLINT
  RTCErrorOr(T value) : value_(std::move(value)) {}         // NOLINT
  bool ok() const { return std::holds_alternative<T>(value_); }
  const RTCError& error() const { return std::get<RTCError>(value_); }
  T& value() { return std::get<T>(value_); }

 private:
  std::variant<RTCError, T> value_;
};

class DataPacketCryptor : public RefCountInterface {
 public:
  DataPacketCryptor(FrameCryptorAlgorithm algorithm, scoped_refptr<KeyProvider> key_provider);
  ~DataPacketCryptor() override;

  RTCErrorOr<scoped_refptr<EncryptedPacket>> Encrypt(const std::string& participant_id,
                                                     std::uint32_t key_index,
                                                     std::vector<std::uint8_t> data);
  RTCErrorOr<std::vector<std::uint8_t>> Decrypt(const std::string& participant_id,
                                                const scoped_refptr<EncryptedPacket>& packet);

 private:
  const FrameCryptorAlgorithm algorithm_;
  const scoped_refptr<KeyProvider> key_provider_;
  std::uint8_t iv_prefix_[4];
  std::atomic<std::uint64_t> counter_{0};
};

namespace control {
// The AES-GCM key derived for a slot, for checks against a second implementation.
std::vector<std::uint8_t> derived_key(const KeyProvider& provider,
                                      const std::string& participant_id, int key_index);
}  // namespace control

}  // namespace webrtc
