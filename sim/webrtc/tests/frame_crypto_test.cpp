/*
 * Encrypts one frame through the transformer and opens it again with plain OpenSSL calls, so the
 * key derivation and the byte layout are checked independently of the code under test. The helpers
 * recompute the frame key from the provider's salt and the key material; a callback keeps the
 * output bytes. The test runs once for 128-bit and once for 256-bit keys.
 */
#include "webrtc/frame_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hmac_sha256(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &length);
  return out;
}

// HKDF-SHA-256 spelled out (extract, then the first expand blocks), to pin the derivation.
Bytes hkdf(const Bytes& salt, const Bytes& material, const std::string& info, std::size_t size) {
  Bytes prk = hmac_sha256(salt, material);
  Bytes out, block;
  // The counter is one byte and starts at 1, as HKDF requires. Each round yields 32 bytes, so the
  // 16 and 32 byte keys here take a single round, with `block` still empty.
  for (std::uint8_t i = 1; out.size() < size; ++i) {
    Bytes input = block;
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(i);
    block = hmac_sha256(prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(size);
  return out;
}

// Copies each frame's bytes, since the frame itself is destroyed when the callback returns.
class Collect : public TransformedFrameCallback {
 public:
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override {
    auto data = frame->GetData();
    frames.emplace_back(data.begin(), data.end());
  }
  std::vector<Bytes> frames;
};

TEST(FrameCrypto, FramesFollowTheDocumentedKeyAndLayout) {
  for (int bits : {128, 256}) {
    SCOPED_TRACE(bits);
    KeyProviderOptions options;
    options.key_bits = bits;
    auto keys = make_ref_counted<DefaultKeyProviderImpl>(options);
    Bytes material = {'s', 'e', 'c', 'r', 'e', 't'};
    ASSERT_TRUE(keys->SetKey("p", 3, material));
    Bytes key = hkdf(options.ratchet_salt, material, "fenla frame key", std::size_t(bits / 8));
    ASSERT_EQ(control::derived_key(*keys, "p", 3), key);

    auto cryptor = make_ref_counted<FrameCryptorTransformer>(
        "p", FrameCryptorTransformer::MediaType::kVideoFrame, FrameCryptorAlgorithm::kAesGcm, keys);
    auto out = make_ref_counted<Collect>();
    cryptor->RegisterTransformedFrameCallback(out);
    cryptor->SetKeyIndex(3);
    cryptor->SetEnabled(true);
    Bytes plain(100, 0x5A);
    cryptor->Transform(std::make_unique<EncodedFrame>(EncodedFrame::Info{}, plain));
    ASSERT_EQ(out->frames.size(), 1u);
    const Bytes& frame = out->frames[0];
    // Key index, 12-byte nonce, ciphertext as long as the plaintext, 16-byte tag: 129 bytes for
    // 100.
    ASSERT_EQ(frame.size(), 1 + 12 + plain.size() + 16);
    EXPECT_EQ(frame[0], 3);

    // Open it with OpenSSL directly: the key index byte is the associated data.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, bits == 256 ? EVP_aes_256_gcm() : EVP_aes_128_gcm(), nullptr,
                                 key.data(), frame.data() + 1),
              1);
    int n = 0;
    // A null output buffer feeds the byte as associated data, which must come before any
    // ciphertext.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, frame.data(), 1), 1);
    Bytes opened(plain.size());
    ASSERT_EQ(EVP_DecryptUpdate(ctx, opened.data(), &n, frame.data() + 13, int(plain.size())), 1);
    Bytes tag(frame.end() - 16, frame.end());
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
    // Succeeds only if the tag set above matches both the index byte and the ciphertext.
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, opened.data() + n, &n), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(opened, plain);
  }
}

}  // namespace
}  // namespace webrtc
