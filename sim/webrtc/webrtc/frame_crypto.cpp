/*
 * Encrypts and decrypts media frames and data packets with AES-GCM, under keys derived from the
 * application's key material by HKDF. The key provider stores derived keys by participant and
 * index, and both cryptors look one up for each frame or packet. A sealed frame is one key index
 * byte, a 12-byte IV, the ciphertext and a 16-byte tag; a data packet carries the same parts in
 * separate fields. The index byte is authenticated along with the content. A frame that fails on
 * the way is dropped and its state reported to the observer, while a data packet returns an error.
 */
#include "webrtc/frame_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "webrtc/logging.h"

namespace webrtc {

namespace {

// 12 bytes is the IV length OpenSSL assumes for GCM, so no call sets it; another size here would
// need one.
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr char kKeyInfo[] = "fenla frame key";
constexpr char kUnsupported[] = "Unsupported algorithm.";

// Derives `length` bytes from the material, or gives an empty vector when OpenSSL fails. The salt
// and the info text shape the result, so both ends must use the same ones or their keys differ.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> material,
                                      std::span<const std::uint8_t> salt, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (!ctx) return {};
  char digest[] = "SHA256";
  // The array only points at the caller's bytes, which must live until the derive call. The info
  // text goes in without its closing zero.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(material.data()), material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKeyInfo),
                                        sizeof(kKeyInfo) - 1),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) return {};
  return out;
}

void random_prefix(std::uint8_t (&prefix)[4]) {
  if (RAND_bytes(prefix, sizeof(prefix)) != 1) std::memset(prefix, 0, sizeof(prefix));
}

// Four prefix bytes, then the counter with its highest byte first: counter 258 ends the IV in 01
// 02.
void make_iv(const std::uint8_t (&prefix)[4], std::uint64_t counter, std::uint8_t* iv) {
  std::memcpy(iv, prefix, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = std::uint8_t(counter >> (56 - 8 * i));
}

}  // namespace

// One derived AES-GCM key; a context per direction, set up once and reused for every frame.
class FrameKey {
 public:
  // 256 key bits give a 32-byte key, and any other value gives 16. Both contexts take the key here
  // without an IV, so the key schedule is computed once and each message sets only its IV. If a
  // step fails, valid_ stays false and Seal and Open refuse to work.
  FrameKey(std::span<const std::uint8_t> material, const KeyProviderOptions& options)
      : key_(hkdf_sha256(material, options.ratchet_salt, options.key_bits == 256 ? 32 : 16)),
        seal_(EVP_CIPHER_CTX_new()),
        open_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = key_.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    valid_ = !key_.empty() && seal_ && open_ &&
             EVP_EncryptInit_ex(seal_, cipher, nullptr, key_.data(), nullptr) == 1 &&
             EVP_DecryptInit_ex(open_, cipher, nullptr, key_.data(), nullptr) == 1;
  }
  ~FrameKey() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
  }
  FrameKey(const FrameKey&) = delete;
  FrameKey& operator=(const FrameKey&) = delete;

  const std::vector<std::uint8_t>& key() const { return key_; }

  // `out` gets plain.size() + 16 bytes: the ciphertext, then the tag.
  bool Seal(const std::uint8_t* iv, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain, std::uint8_t* out) {
    if (!valid_) return false;
    // The context carries the state of one message, and several cryptors can share this key, so a
    // message must run from IV to tag under the lock. Sealing and opening have separate contexts
    // and locks and do not wait for each other.
    std::lock_guard lock(seal_lock_);
    int n = 0;
    // Null for cipher and key keeps those set in the constructor; only the IV changes.
    if (EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, iv) != 1) return false;
    // A null output marks the input as additional data: authenticated but not encrypted.
    if (!aad.empty() && EVP_EncryptUpdate(seal_, nullptr, &n, aad.data(), int(aad.size())) != 1)
      return false;
    // `out` may be the very address of `plain`, which encrypt uses to seal in place; a partial
    // overlap is not allowed.
    if (EVP_EncryptUpdate(seal_, out, &n, plain.data(), int(plain.size())) != 1) return false;
    int tail = 0;
    if (EVP_EncryptFinal_ex(seal_, out + n, &tail) != 1) return false;
    // The tag exists only after the final step, which writes no bytes of its own in GCM.
    return EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
  }

  // `sealed` is ciphertext then tag; `out` gets sealed.size() - 16 bytes.
  bool Open(const std::uint8_t* iv, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed, std::uint8_t* out) {
    // Anything shorter than a tag would make the subtraction below wrap around.
    if (!valid_ || sealed.size() < kTagSize) return false;
    std::lock_guard lock(open_lock_);
    std::size_t length = sealed.size() - kTagSize;
    int n = 0;
    if (EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, iv) != 1) return false;
    if (!aad.empty() && EVP_DecryptUpdate(open_, nullptr, &n, aad.data(), int(aad.size())) != 1)
      return false;
    // Writes plain bytes before the tag has been checked. When Open returns false, `out` may hold
    // unverified data that the caller must not use.
    if (EVP_DecryptUpdate(open_, out, &n, sealed.data(), int(length)) != 1) return false;
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, sealed.data() + length, kTagSize);
    // The expected tag must be in place before the final step, which compares it and fails on a
    // mismatch.
    if (EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) return false;
    int tail = 0;
    return EVP_DecryptFinal_ex(open_, out + n, &tail) == 1;
  }

 private:
  std::vector<std::uint8_t> key_;
  bool valid_ = false;
  std::mutex seal_lock_, open_lock_;
  EVP_CIPHER_CTX* seal_;
  EVP_CIPHER_CTX* open_;
};

// --- key provider -----------------------------------------------------------------------------

DefaultKeyProviderImpl::~DefaultKeyProviderImpl() = default;

bool DefaultKeyProviderImpl::SetSharedKey(int key_index, std::vector<std::uint8_t> key) {
  return SetKey("", key_index, std::move(key));
}

// Valid indexes run from 0 to key_ring_size - 1, so a ring of 16 takes 0 to 15. The key is derived
// before the lock is taken, so that lookups for running media do not wait for it. A key already at
// this place is replaced, and a frame still using the old one keeps it alive through its shared
// pointer.
bool DefaultKeyProviderImpl::SetKey(const std::string& participant_id, int key_index,
                                    std::vector<std::uint8_t> key) {
  if (key_index < 0 || key_index >= options_.key_ring_size || key.empty()) return false;
  auto derived = std::make_shared<FrameKey>(key, options_);
  if (derived->key().empty()) return false;
  std::lock_guard lock(lock_);
  keys_[{participant_id, key_index}] = std::move(derived);
  return true;
}

// With shared_key on, participant_id is ignored and everyone gets the same entry. Null means that
// no key is set for this index.
std::shared_ptr<FrameKey> DefaultKeyProviderImpl::GetKey(const std::string& participant_id,
                                                         int key_index) const {
  std::lock_guard lock(lock_);
  auto it = keys_.find({options_.shared_key ? std::string() : participant_id, key_index});
  return it != keys_.end() ? it->second : nullptr;
}

void DefaultKeyProviderImpl::SetSifTrailer(std::vector<std::uint8_t> trailer) {
  std::lock_guard lock(lock_);
  sif_trailer_ = std::move(trailer);
}

// Returns a copy, so a trailer set meanwhile cannot change the bytes under the reader.
std::vector<std::uint8_t> DefaultKeyProviderImpl::GetSifTrailer() const {
  std::lock_guard lock(lock_);
  return sif_trailer_;
}

// --- frame cryptor ----------------------------------------------------------------------------

FrameCryptorTransformer::FrameCryptorTransformer(std::string participant_id, MediaType type,
                                                 FrameCryptorAlgorithm algorithm,
                                                 scoped_refptr<KeyProvider> key_provider)
    : participant_id_(std::move(participant_id)),
      type_(type),
      algorithm_(algorithm),
      key_provider_(std::move(key_provider)) {
  random_prefix(iv_prefix_);
}

FrameCryptorTransformer::~FrameCryptorTransformer() = default;

void FrameCryptorTransformer::RegisterFrameCryptorTransformerObserver(
    scoped_refptr<FrameCryptorTransformerObserver> observer) {
  std::lock_guard lock(lock_);
  observer_ = std::move(observer);
}

void FrameCryptorTransformer::UnRegisterFrameCryptorTransformerObserver() {
  std::lock_guard lock(lock_);
  observer_ = nullptr;
}

void FrameCryptorTransformer::RegisterTransformedFrameCallback(
    scoped_refptr<TransformedFrameCallback> callback) {
  std::lock_guard lock(lock_);
  callback_ = std::move(callback);
}

void FrameCryptorTransformer::RegisterTransformedFrameSinkCallback(
    scoped_refptr<TransformedFrameCallback> callback, std::uint32_t ssrc) {
  std::lock_guard lock(lock_);
  sink_callbacks_[ssrc] = std::move(callback);
}

void FrameCryptorTransformer::UnregisterTransformedFrameCallback() {
  std::lock_guard lock(lock_);
  callback_ = nullptr;
}

void FrameCryptorTransformer::UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) {
  std::lock_guard lock(lock_);
  sink_callbacks_.erase(ssrc);
}

// A callback registered for this ssrc wins over the general one. The reference is taken under the
// lock and returned, so the caller can invoke it with the lock released.
scoped_refptr<TransformedFrameCallback> FrameCryptorTransformer::callback_for(std::uint32_t ssrc) {
  std::lock_guard lock(lock_);
  auto it = sink_callbacks_.find(ssrc);
  return it != sink_callbacks_.end() ? it->second : callback_;
}

// Tells the observer about changes only: a run of frames without a key gives one call, not one per
// frame. The observer is called outside the lock, since it may call back into this object.
void FrameCryptorTransformer::report(FrameCryptionState state) {
  scoped_refptr<FrameCryptorTransformerObserver> observer;
  {
    std::lock_guard lock(lock_);
    if (state == last_state_) return;
    last_state_ = state;
    observer = observer_;
  }
  if (observer) observer->OnFrameCryptionStateChanged(participant_id_, state);
}

// While disabled, frames pass through unchanged. A frame without a callback to take it is
// destroyed here.
void FrameCryptorTransformer::Transform(std::unique_ptr<TransformableFrameInterface> frame) {
  if (!frame) return;
  if (enabled()) {
    if (frame->GetDirection() == TransformableFrameInterface::Direction::kReceiver) {
      return decrypt(std::move(frame));
    }
    return encrypt(std::move(frame));
  }
  if (auto callback = callback_for(frame->GetSsrc()))
    callback->OnTransformedFrame(std::move(frame));
}

// Every failure returns before the callback, so a frame that could not be sealed is dropped
// instead of going out in plain.
void FrameCryptorTransformer::encrypt(std::unique_ptr<TransformableFrameInterface> frame) {
  if (algorithm_ != FrameCryptorAlgorithm::kAesGcm) {
    RTC_LOG(LS_ERROR) << kUnsupported;
    return report(kEncryptionFailed);
  }
  // Read once, so the key used and the index byte in the header agree even if the index changes
  // meanwhile.
  int index = key_index();
  auto key = key_provider_->GetKey(participant_id_, index);
  if (!key) return report(kMissingKey);
  std::uint8_t* iv = nullptr;
  bool sealed = false;
  if (auto* own = dynamic_cast<EncodedFrame*>(frame.get())) {
    // In place: the plain bytes move up behind the header and are sealed where they lie.
    std::vector<std::uint8_t>& data = own->data();
    std::size_t n = data.size();
    // A frame of 100 bytes grows to 1 + 12 + 100 + 16 = 129. The ranges of the move that follows
    // can overlap, which memmove allows and memcpy does not.
    data.resize(1 + kIvSize + n + kTagSize);
    std::memmove(data.data() + 1 + kIvSize, data.data(), n);
    data[0] = std::uint8_t(index);
    iv = data.data() + 1;
    // The atomic step gives frames sealed at the same time different counters; GCM loses its
    // protection when an IV repeats under one key. The IV is written before Seal because it is
    // read from its place in the header.
    make_iv(iv_prefix_, frame_counter_.fetch_add(1), iv);
    sealed = key->Seal(iv, std::span(data.data(), 1), std::span(data.data() + 1 + kIvSize, n),
                       data.data() + 1 + kIvSize);
  } else {
    // Another kind of frame copies its bytes in: seal into this thread's kept buffer.
    thread_local std::vector<std::uint8_t> out;
    auto plain = frame->GetData();
    out.resize(1 + kIvSize + plain.size() + kTagSize);
    out[0] = std::uint8_t(index);
    make_iv(iv_prefix_, frame_counter_.fetch_add(1), out.data() + 1);
    sealed = key->Seal(out.data() + 1, std::span(out.data(), 1), plain, out.data() + 1 + kIvSize);
    if (sealed) frame->SetData(out);
  }
  if (!sealed) return report(kEncryptionFailed);
  report(kOk);
  if (auto callback = callback_for(frame->GetSsrc()))
    callback->OnTransformedFrame(std::move(frame));
}

void FrameCryptorTransformer::decrypt(std::unique_ptr<TransformableFrameInterface> frame) {
  auto data = frame->GetData();
  auto sif = key_provider_->GetSifTrailer();
  // A frame that ends in the trailer goes on as it is, trailer included, without a state report.
  // The empty case is tested first because an empty trailer would match every frame.
  if (!sif.empty() && data.size() >= sif.size() &&
      std::equal(sif.begin(), sif.end(), data.end() - std::ptrdiff_t(sif.size()))) {
    if (auto callback = callback_for(frame->GetSsrc())) {
      callback->OnTransformedFrame(std::move(frame));
    }
    return;
  }
  if (algorithm_ != FrameCryptorAlgorithm::kAesGcm) {
    RTC_LOG(LS_ERROR) << kUnsupported;
    return report(kDecryptionFailed);
  }
  // The least is 1 + 12 + 16 = 29 bytes, which holds an empty frame; less would make the length
  // below wrap around.
  if (data.size() < 1 + kIvSize + kTagSize) return report(kDecryptionFailed);
  // The key is chosen by the index in the frame, not by this object's own key_index(), so the
  // sender can change keys without notice here.
  auto key = key_provider_->GetKey(participant_id_, data[0]);
  if (!key) return report(kMissingKey);
  std::size_t length = data.size() - 1 - kIvSize - kTagSize;
  if (auto* own = dynamic_cast<EncodedFrame*>(frame.get())) {
    // In place: opened where it lies, then moved down over the header.
    std::vector<std::uint8_t>& bytes = own->data();
    if (!key->Open(bytes.data() + 1, std::span(bytes.data(), 1),
                   std::span(bytes.data() + 1 + kIvSize, length + kTagSize),
                   bytes.data() + 1 + kIvSize)) {
      return report(kDecryptionFailed);
    }
    // Runs only after the tag was verified: 129 bytes shrink back to 100.
    std::memmove(bytes.data(), bytes.data() + 1 + kIvSize, length);
    bytes.resize(length);
  } else {
    thread_local std::vector<std::uint8_t> plain;
    plain.resize(length);
    if (!key->Open(data.data() + 1, data.first(1), data.subspan(1 + kIvSize), plain.data())) {
      return report(kDecryptionFailed);
    }
    frame->SetData(plain);
  }
  report(kOk);
  if (auto callback = callback_for(frame->GetSsrc()))
    callback->OnTransformedFrame(std::move(frame));
}

// --- data packets -----------------------------------------------------------------------------

DataPacketCryptor::DataPacketCryptor(FrameCryptorAlgorithm algorithm,
                                     scoped_refptr<KeyProvider> key_provider)
    : algorithm_(algorithm), key_provider_(std::move(key_provider)) {
  random_prefix(iv_prefix_);
}

DataPacketCryptor::~DataPacketCryptor() = default;

RTCErrorOr<scoped_refptr<EncryptedPacket>> DataPacketCryptor::Encrypt(
    const std::string& participant_id, std::uint32_t key_index, std::vector<std::uint8_t> data) {
  if (algorithm_ != FrameCryptorAlgorithm::kAesGcm) {
    return RTCError(RTCErrorType::UNSUPPORTED_OPERATION, kUnsupported);
  }
  // The index travels as a single byte, which is also the authenticated data.
  if (key_index > 255) return RTCError(RTCErrorType::INVALID_RANGE, "key index out of range");
  auto key = key_provider_->GetKey(participant_id, int(key_index));
  if (!key) return RTCError(RTCErrorType::INVALID_PARAMETER, "no key for this key index");
  std::vector<std::uint8_t> iv(kIvSize);
  make_iv(iv_prefix_, counter_.fetch_add(1), iv.data());
  std::uint8_t aad = std::uint8_t(key_index);
  // 10 bytes of data give 26 sealed bytes; the IV is not among them but goes into the packet's own
  // field.
  std::vector<std::uint8_t> sealed(data.size() + kTagSize);
  if (!key->Seal(iv.data(), std::span(&aad, 1), data, sealed.data())) {
    return RTCError(RTCErrorType::INTERNAL_ERROR, "encryption failed");
  }
  return make_ref_counted<EncryptedPacket>(std::move(sealed), std::move(iv), aad);
}

RTCErrorOr<std::vector<std::uint8_t>> DataPacketCryptor::Decrypt(
    const std::string& participant_id, const scoped_refptr<EncryptedPacket>& packet) {
  if (algorithm_ != FrameCryptorAlgorithm::kAesGcm) {
    return RTCError(RTCErrorType::UNSUPPORTED_OPERATION, kUnsupported);
  }
  // The sizes are checked first because Open reads a full IV through a bare pointer, and the size
  // of the plain buffer would wrap for a packet shorter than its tag.
  if (!packet || packet->iv.size() != kIvSize || packet->data.size() < kTagSize) {
    return RTCError(RTCErrorType::INVALID_PARAMETER, "malformed packet");
  }
  auto key = key_provider_->GetKey(participant_id, packet->key_index);
  if (!key) return RTCError(RTCErrorType::INVALID_PARAMETER, "no key for this key index");
  std::vector<std::uint8_t> plain(packet->data.size() - kTagSize);
  // The index must enter as the same single byte Encrypt used, or the tag does not match.
  if (!key->Open(packet->iv.data(), std::span(&packet->key_index, 1), packet->data, plain.data())) {
    return RTCError(RTCErrorType::INTERNAL_ERROR, "decryption failed");
  }
  return plain;
}

namespace control {

// Gives a copy of the bytes after derivation, not the material that was set; empty when there is
// no such key.
std::vector<std::uint8_t> derived_key(const KeyProvider& provider,
                                      const std::string& participant_id, int key_index) {
  auto key = provider.GetKey(participant_id, key_index);
  return key ? key->key() : std::vector<std::uint8_t>{};
}

}  // namespace control

}  // namespace webrtc
