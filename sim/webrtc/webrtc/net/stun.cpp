/*
 * Turns packets into Message values and Message values into packets. Parse screens a packet with
 * Looks, then walks its attributes once; it checks the fingerprint itself, but for
 * MESSAGE-INTEGRITY it only notes the position, because the key is not known yet. The caller then
 * gives the same bytes, the Message and the key to IntegrityOk. Write goes the other way and
 * appends integrity and then the fingerprint last, as both are computed over the bytes before
 * them.
 */
#include "webrtc/net/stun.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>

namespace webrtc::net::stun {

namespace {

constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kPriority = 0x0024;
constexpr std::uint16_t kUseCandidate = 0x0025;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint16_t kIceControlled = 0x8029;
constexpr std::uint16_t kIceControlling = 0x802A;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::size_t kHeader = 20;

// The readers and set16 work in network byte order and check no bounds: the caller must have made
// sure that the bytes exist.
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}
std::uint64_t get64(const std::uint8_t* p) {
  return (std::uint64_t(get32(p)) << 32) | get32(p + 4);
}
void put16(std::vector<std::uint8_t>* out, std::uint16_t v) {
  out->push_back(std::uint8_t(v >> 8));
  out->push_back(std::uint8_t(v));
}
void put32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  put16(out, std::uint16_t(v >> 16));
  put16(out, std::uint16_t(v));
}
void set16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

std::uint32_t crc(const std::uint8_t* data, std::size_t n) {
  return std::uint32_t(crc32(crc32(0, nullptr, 0), data, uInt(n)));
}

// HMAC-SHA1 of the message up to `end`, its length field saying the message ends right after a
// MESSAGE-INTEGRITY placed at `end`.
std::array<std::uint8_t, 20> hmac(std::span<const std::uint8_t> message, std::size_t end,
                                  std::string_view key) {
  std::array<std::uint8_t, 20> out{};
  std::array<std::uint8_t, 2> length{};
  // The 24 bytes are the attribute's 4-byte header and the 20-byte digest. With the attribute at
  // offset 48 the length hashed is 48 - 20 + 24 = 52, whatever the packet's own field says; that
  // field also counts a FINGERPRINT that follows.
  set16(length.data(), std::uint16_t(end - kHeader + 24));
  // Fetched on the first call and kept for the life of the process, so later calls skip the
  // lookup.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  // Fed in three pieces, so that the substitute length takes the place of bytes 2 and 3 without
  // copying or changing the message.
  EVP_MAC_update(ctx, message.data(), 2);
  EVP_MAC_update(ctx, length.data(), 2);
  EVP_MAC_update(ctx, message.data() + 4, end - 4);
  std::size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

// The length field gives the size without padding; zeros then fill up to a multiple of 4. A 9-byte
// value takes 4 + 9 + 3 = 16 bytes. Testing the size of the whole buffer works because the header
// is 20 bytes and each attribute before ended on such a boundary.
void attribute(std::vector<std::uint8_t>* out, std::uint16_t type,
               std::span<const std::uint8_t> value) {
  put16(out, type);
  put16(out, std::uint16_t(value.size()));
  out->insert(out->end(), value.begin(), value.end());
  while (out->size() % 4) out->push_back(0);
}

}  // namespace

// The size test comes first, as the reads after it need the header. The length field leaves the
// header out, so a 28-byte packet must say 8; trailing bytes make it fail.
bool Looks(std::span<const std::uint8_t> p) {
  return p.size() >= kHeader && (p[0] & 0xC0) == 0 && get32(p.data() + 4) == kMagicCookie &&
         get16(p.data() + 2) + kHeader == p.size() && get16(p.data() + 2) % 4 == 0;
}

base::Result<Message> Parse(std::span<const std::uint8_t> p) {
  if (!Looks(p)) return base::Error("not a STUN message");
  Message m;
  m.type = get16(p.data());
  std::memcpy(m.transaction.data(), p.data() + 8, 12);
  std::size_t at = kHeader;
  // Types without a branch below are stepped over, with only their length checked.
  while (at < p.size()) {
    if (at + 4 > p.size()) return base::Error("STUN attribute header truncated");
    std::uint16_t type = get16(p.data() + at);
    std::size_t len = get16(p.data() + at + 2);
    const std::uint8_t* v = p.data() + at + 4;
    if (at + 4 + len > p.size()) return base::Error("STUN attribute longer than the message");
    if (m.has_fingerprint) return base::Error("STUN attribute after FINGERPRINT");
    // An offset is at least 20, so 0 can stand for "none seen". A second MESSAGE-INTEGRITY lands
    // here too, and integrity_at keeps pointing at the first.
    if (m.integrity_at && type != kFingerprint) {
      // Anything after MESSAGE-INTEGRITY but FINGERPRINT is not covered by it: ignored.
    } else if (type == kUsername) {
      if (len > 513) return base::Error("STUN USERNAME too long");
      m.username.assign(reinterpret_cast<const char*>(v), len);
    } else if (type == kMessageIntegrity) {
      if (len != 20) return base::Error("STUN MESSAGE-INTEGRITY of a wrong size");
      m.integrity_at = at;
    } else if (type == kFingerprint) {
      if (len != 4) return base::Error("STUN FINGERPRINT of a wrong size");
      std::array<std::uint8_t, 2> length{};
      // The length as it is when the message ends with this attribute (4 bytes of header, 4 of
      // value): at offset 20 it is 20 + 8 - 20 = 8. The CRC covers all bytes before the attribute,
      // with this length in place.
      set16(length.data(), std::uint16_t(at + 8 - kHeader));
      std::uint32_t c = std::uint32_t(crc32(0, nullptr, 0));
      c = std::uint32_t(crc32(c, p.data(), 2));
      c = std::uint32_t(crc32(c, length.data(), 2));
      c = std::uint32_t(crc32(c, p.data() + 4, uInt(at - 4)));
      if ((c ^ kFingerprintXor) != get32(v)) return base::Error("STUN FINGERPRINT mismatch");
      m.has_fingerprint = true;
    } else if (type == kPriority) {
      if (len != 4) return base::Error("STUN PRIORITY of a wrong size");
      m.priority = get32(v);
    } else if (type == kUseCandidate) {
      m.use_candidate = true;
    } else if (type == kIceControlling || type == kIceControlled) {
      if (len != 8) return base::Error("STUN ICE role of a wrong size");
      (type == kIceControlling ? m.ice_controlling : m.ice_controlled) = get64(v);
    } else if (type == kXorMappedAddress) {
      // The length is tested before v[1] is read. Another address family fails the whole message,
      // not just this attribute.
      if (len < 8 || v[1] != 0x01) return base::Error("STUN XOR-MAPPED-ADDRESS not IPv4");
      SocketAddress a;
      // The port is XORed with the upper half of the cookie: 0x329A on the wire gives 0x329A ^
      // 0x2112 = 0x1388, port 5000.
      a.port = std::uint16_t(get16(v + 2) ^ (kMagicCookie >> 16));
      std::uint32_t ip = get32(v + 4) ^ kMagicCookie;
      a.ip = {std::uint8_t(ip >> 24), std::uint8_t(ip >> 16), std::uint8_t(ip >> 8),
              std::uint8_t(ip)};
      m.xor_mapped = a;
    } else if (type == kErrorCode) {
      if (len < 4) return base::Error("STUN ERROR-CODE too short");
      // The hundreds are in the low three bits of one byte, the rest in the next: 4 and 87 give
      // 487.
      m.error_code = (v[2] & 0x7) * 100 + v[3];
    }
    // The length is rounded up to a multiple of 4 to step over the padding: 9 becomes 12, so the
    // next attribute is 16 bytes on.
    at += 4 + ((len + 3) & ~std::size_t(3));
  }
  if (at != p.size()) return base::Error("STUN attribute padding past the message");
  return m;
}

// Needs the very bytes `m` was parsed from, since integrity_at is an offset into them. A message
// without the attribute fails whatever the key.
bool IntegrityOk(std::span<const std::uint8_t> p, const Message& m, std::string_view key) {
  if (!m.integrity_at || m.integrity_at + 24 > p.size()) return false;
  auto expected = hmac(p, m.integrity_at, key);
  // The comparison takes the same time wherever the digests differ; the 4 skipped bytes are the
  // attribute's header.
  return CRYPTO_memcmp(expected.data(), p.data() + m.integrity_at + 4, 20) == 0;
}

void Write(const Message& m, std::string_view key, std::vector<std::uint8_t>* out) {
  out->clear();
  put16(out, m.type);
  // A placeholder for the length, filled in once the attributes are written.
  put16(out, 0);
  put32(out, kMagicCookie);
  out->insert(out->end(), m.transaction.begin(), m.transaction.end());
  if (!m.username.empty()) {
    attribute(out, kUsername,
              {reinterpret_cast<const std::uint8_t*>(m.username.data()), m.username.size()});
  }
  if (m.xor_mapped) {
    std::uint8_t v[8] = {0, 0x01};
    set16(v + 2, std::uint16_t(m.xor_mapped->port ^ (kMagicCookie >> 16)));
    for (int i = 0; i < 4; ++i) {
      v[4 + i] = std::uint8_t(m.xor_mapped->ip[std::size_t(i)] ^ (kMagicCookie >> (24 - 8 * i)));
    }
    attribute(out, kXorMappedAddress, v);
  }
  if (m.priority) {
    std::uint8_t v[4];
    set16(v, std::uint16_t(*m.priority >> 16));
    set16(v + 2, std::uint16_t(*m.priority));
    attribute(out, kPriority, v);
  }
  if (m.use_candidate) attribute(out, kUseCandidate, {});
  for (auto [type, value] : {std::pair{kIceControlling, m.ice_controlling},
                             std::pair{kIceControlled, m.ice_controlled}}) {
    if (!value) continue;
    std::uint8_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = std::uint8_t(*value >> (56 - 8 * i));
    attribute(out, type, v);
  }
  if (m.error_code) {
    std::uint8_t v[4] = {0, 0, std::uint8_t(*m.error_code / 100), std::uint8_t(*m.error_code % 100)};
    attribute(out, kErrorCode, v);
  }
  if (!key.empty()) {
    std::size_t at = out->size();
    // The length field is still 0 here, which does no harm: hmac puts its own value in its place.
    auto mac = hmac(*out, at, key);
    attribute(out, kMessageIntegrity, mac);
  }
  std::size_t at = out->size();
  // The length must be final before the CRC is taken, as the CRC covers the header. It already
  // counts the 8 bytes of the FINGERPRINT appended below.
  set16(out->data() + 2, std::uint16_t(at + 8 - kHeader));
  std::uint32_t c = crc(out->data(), at) ^ kFingerprintXor;
  std::uint8_t v[4] = {std::uint8_t(c >> 24), std::uint8_t(c >> 16), std::uint8_t(c >> 8),
                       std::uint8_t(c)};
  attribute(out, kFingerprint, v);
}

TransactionId RandomTransaction() {
  TransactionId t;
  RAND_bytes(t.data(), int(t.size()));
  return t;
}

}  // namespace webrtc::net::stun
