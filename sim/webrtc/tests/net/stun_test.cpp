// STUN messages: a published sample request checks integrity and fingerprint byte for byte; our
// own messages read back; hostile ones give errors, never a read past the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/net/stun.h"

namespace webrtc::net {
namespace {

// The sample request of RFC 5769 (section 2.1), password "VOgYmcXo6WrTqBz/QlBxDz".
const std::vector<std::uint8_t> kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6,
    0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74,
    0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e,
    0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,
    0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20,
    0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5,
    0x7a, 0x3b, 0xcf};

TEST(Stun, ThePublishedSampleRequestPassesIntegrityAndFingerprint) {
  // Parse takes no password: it checks the layout and the fingerprint, while integrity is a
  // separate call that needs the same raw bytes along with the parsed message.
  auto m = stun::Parse(kSampleRequest);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->type, stun::kBindingRequest);
  // The name is nine characters long, so the padding that rounds the attribute up to a multiple of
  // four must not end up in it.
  EXPECT_EQ(m->username, "evtj:h6vY");
  EXPECT_EQ(m->priority, 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled, 0x932ff9b151263b36u);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_TRUE(stun::IntegrityOk(kSampleRequest, *m, "VOgYmcXo6WrTqBz/QlBxDz"));
  // Only the case of the last letter differs, so one changed character in the key has to be enough
  // to fail.
  EXPECT_FALSE(stun::IntegrityOk(kSampleRequest, *m, "VOkJxbRl1RmTxUk/WvJxBT"));
}

TEST(Stun, OurMessagesReadBack) {
  stun::Message request;
  request.transaction = stun::RandomTransaction();
  request.username = "bob1:ali2";
  request.priority = 2130706431;
  // Eight different bytes, so a swapped byte order or swapped halves would show when the value is
  // read back.
  request.ice_controlling = 0x0102030405060708;
  request.use_candidate = true;
  std::vector<std::uint8_t> bytes;
  stun::Write(request, "password-of-bob-24chars!", &bytes);
  auto back = stun::Parse(bytes);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->transaction, request.transaction);
  EXPECT_EQ(back->username, "bob1:ali2");
  EXPECT_EQ(back->priority, request.priority);
  EXPECT_EQ(back->ice_controlling, request.ice_controlling);
  EXPECT_FALSE(back->ice_controlled);
  EXPECT_TRUE(back->use_candidate);
  EXPECT_TRUE(stun::IntegrityOk(bytes, *back, "password-of-bob-24chars!"));
  EXPECT_FALSE(stun::IntegrityOk(bytes, *back, "password-of-eve-24chars!"));

  stun::Message answer;
  answer.type = stun::kBindingSuccess;
  answer.xor_mapped = SocketAddress{{127, 0, 0, 1}, 50123};
  // The vector still holds the request, so this relies on Write replacing the old content rather
  // than adding to it.
  stun::Write(answer, "", &bytes);
  back = stun::Parse(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->xor_mapped, answer.xor_mapped);
  EXPECT_EQ(back->integrity_at, 0u) << "no key, no integrity";
}

TEST(Stun, HostileMessagesAreErrors) {
  stun::Message request;
  request.username = "a:b";
  request.priority = 1;
  std::vector<std::uint8_t> good;
  stun::Write(request, "key", &good);

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  // The offsets follow the STUN layout: a 20-byte header with its length in bytes 2 and 3 and the
  // cookie from byte 4, then the first attribute with its length in bytes 22 and 23. Putting 0x7f
  // in byte 22 claims at least 32512 bytes. The case that adds a byte raises the header length by
  // one as well, so the two still agree and the size is merely unaligned.
  const Case cases[] = {
      {"a flipped byte fails the fingerprint", [](auto& p) { p[25] ^= 1; }},
      {"an attribute longer than the message", [](auto& p) { p[22] = 0x7f; }},
      {"a header length past the end", [](auto& p) { p[3] += 4; }},
      {"not a multiple of four", [](auto& p) { p.push_back(0); p[3] += 1; }},
      {"a wrong magic cookie", [](auto& p) { p[4] = 0; }},
      {"the first bits of another protocol", [](auto& p) { p[0] = 0x80; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = good;
    c.spoil(bad);
    EXPECT_FALSE(stun::Parse(bad).ok());
  }
  // Starting at 0 covers empty input and cuts inside the header; the full size is left out because
  // that message is valid.
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(stun::Parse(std::span(good).first(n)).ok()) << "a truncated message was read";
  }
}

}  // namespace
}  // namespace webrtc::net
