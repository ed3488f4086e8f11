#include "webrtc/net/srtp.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/lazy_link.h"

namespace webrtc::net {
namespace {

// Two ends with mirrored keys of `profile`: what one protects the other unprotects.
struct Pair {
  explicit Pair(SrtpProfile profile) {
    const std::size_t size = profile == SrtpProfile::kAeadAes128Gcm ? 28 : 30;
    SrtpKeys one{profile, std::vector<std::uint8_t>(size, 0x11),
                 std::vector<std::uint8_t>(size, 0x22)};
    SrtpKeys two{profile, one.receive, one.send};
    auto a = SrtpSession::Create(one);
    auto b = SrtpSession::Create(two);
    if (a.ok() && b.ok()) {
      sender = std::move(*a);
      receiver = std::move(*b);
    }
  }

  // Protects an RTP packet of sequence number `seq` and unprotects it at the other end.
  SrtpSession::Verdict carry(std::uint16_t seq, std::string* plain_out = nullptr,
                             bool spoil = false) {
    std::vector<std::uint8_t> rtp = {
        0x80, 0x60, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0, 1, 0xca, 0xfe, 0xba, 0xbe};
    const std::string payload = "payload " + std::to_string(seq);
    rtp.insert(rtp.end(), payload.begin(), payload.end());
    std::vector<std::uint8_t> wire;
    if (!sender->ProtectRtp(rtp, &wire)) return SrtpSession::Verdict::kMalformed;
    if (spoil) wire[14] ^= 1;
    std::size_t size = 0;
    auto verdict = receiver->UnprotectRtp(wire, &size);
    if (verdict == SrtpSession::Verdict::kOk && plain_out) {
      plain_out->assign(wire.begin() + 12, wire.begin() + std::ptrdiff_t(size));
    }
    return verdict;
  }

  std::unique_ptr<SrtpSession> sender;
  std::unique_ptr<SrtpSession> receiver;
};

TEST(Srtp, PacketsCrossAndSpoiledOrReplayedOnesAreRefused) {
  for (SrtpProfile profile : {SrtpProfile::kAes128CmSha1_80, SrtpProfile::kAeadAes128Gcm}) {
    if (profile == SrtpProfile::kAeadAes128Gcm && !SrtpSession::GcmSupported()) continue;
    SCOPED_TRACE(int(profile));
    Pair pair(profile);
    ASSERT_TRUE(pair.sender && pair.receiver);
    std::string plain;
    EXPECT_EQ(pair.carry(1, &plain), SrtpSession::Verdict::kOk);
    EXPECT_EQ(plain, "payload 1");
    EXPECT_EQ(pair.carry(2, nullptr, true), SrtpSession::Verdict::kAuthFailed);
    EXPECT_EQ(pair.carry(3), SrtpSession::Verdict::kOk);
    // The sender may send 3 again (a retransmission); the receiver has seen it.
    EXPECT_EQ(pair.carry(3), SrtpSession::Verdict::kReplay);
  }
}

// Between calls libsrtp2 and NSS leave the process (NSPR under them stays), and a thread that
// used them ends safely afterwards; the next session starts them again and works as before.
TEST(Srtp, TheLibrariesLeaveWhenNoSessionIsLeftAndComeBackForTheNext) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "libsrtp2 is linked in, not loaded on first use";
#endif
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A thread of its own starts the libraries and uses the sessions, and outlives them.
    std::unique_ptr<Pair> pair;
    std::mutex lock;
    std::condition_variable changed;
    int step = 0;
    std::thread user([&] {
      std::unique_lock held(lock);
      pair = std::make_unique<Pair>(SrtpProfile::kAes128CmSha1_80);
      if (pair->sender && pair->receiver) {
        EXPECT_EQ(pair->carry(10), SrtpSession::Verdict::kOk);
      }
      step = 1;
      changed.notify_all();
      changed.wait(held, [&] { return step == 2; });
    });
    {
      std::unique_lock held(lock);
      changed.wait(held, [&] { return step == 1; });
    }
    const bool made = pair->sender && pair->receiver;
    if (made) {
      base::lazy_link::unload_unused();
      EXPECT_TRUE(base::lazy_link::loaded(kSrtpLibraries)) << "unloaded under live sessions";
      EXPECT_EQ(pair->carry(11), SrtpSession::Verdict::kOk);

      pair.reset();
      base::lazy_link::unload_unused();
      EXPECT_FALSE(base::lazy_link::loaded(kSrtpLibraries));
      for (const char* gone :
           {"libsrtp2.so", "libnss3.so", "libsoftokn3.so", "libfreeblpriv3.so"}) {
        EXPECT_FALSE(base::lazy_link::in_process(gone)) << gone;
      }
      EXPECT_TRUE(base::lazy_link::in_process("libnspr4.so"));
    }
    {
      std::lock_guard held(lock);
      step = 2;
    }
    changed.notify_all();
    user.join();
    ASSERT_TRUE(made) << "no SRTP sessions";
  }
}

}  // namespace
}  // namespace webrtc::net
