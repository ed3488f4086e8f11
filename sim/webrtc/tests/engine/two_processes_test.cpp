// Two processes hold a call on the real engine: each runs the engine peer program, the test
// carries their descriptions and candidates and reads what each saw. They connect over UDP with
// DTLS and carry voice, a camera in three layers and data both ways; a wrong fingerprint fails
// the connection; a spoiled SRTP packet is dropped and counted; a check with a wrong password
// gets no answer; and on a lossy, jittery link speech stays concealed, video comes back after an
// outage and every reliable message arrives in order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer.h"
#include "support/child_process.h"
#include "webrtc/net/stun.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using nlohmann::json;

// The part of `line` after `prefix` and a space, if the line starts so.
std::optional<std::string> After(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix + " ", 0) != 0) return std::nullopt;
  return line.substr(prefix.size() + 1);
}

// The value of an SDP attribute line "a=<name>:<value>".
std::string Attribute(const std::string& sdp, const std::string& name) {
  auto at = sdp.find("a=" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

class Side {
 public:
  Side(std::string name, std::mutex& lock, std::condition_variable& cv, std::string voice,
       bool red)
      : name(std::move(name)), lock_(lock), cv_(cv),
        child_(std::vector<std::string>{FENLA_ENGINE_PEER, voice, red ? "red" : "opus"}, true) {}
  ~Side() {
    Send("quit");
    if (reader_.joinable()) reader_.join();
  }

  // Reads the child's lines; descriptions and candidates go to `other` (descriptions through
  // `edit` first), everything else is kept for the test.
  void Start(Side* other, std::function<std::string(std::string)> edit) {
    reader_ = std::thread([this, other, edit] {
      for (;;) {
        std::string line = child_.line();
        if (line == "(end)") break;
        if (line.rfind("(nothing within", 0) == 0) continue;
        if (auto sdp = After(line, "sdp")) {
          auto space = sdp->find(' ');
          std::string type = sdp->substr(0, space);
          std::string text = webrtc::tools::FromOneLine(sdp->substr(space + 1));
          {
            std::lock_guard lock(lock_);
            description = text;
          }
          other->Send("remote " + type + " " + webrtc::tools::OneLine(edit ? edit(text) : text));
        } else if (line.rfind("candidate ", 0) == 0) {
          other->Send(line);
        }
        {
          std::lock_guard lock(lock_);
          lines.push_back(line);
        }
        cv_.notify_all();
      }
    });
  }
  bool Send(const std::string& line) {
    std::lock_guard lock(send_lock_);
    return child_.send(line);
  }

  const std::string name;
  // Guarded by the fixture's lock.
  std::vector<std::string> lines;
  std::string description;

 private:
  std::mutex& lock_;
  std::condition_variable& cv_;
  support::ChildProcess child_;
  std::mutex send_lock_;
  std::thread reader_;
};

class TwoProcesses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  // Starts both sides; `edit_answer` (`edit_offer`) changes the answer (offer) on its way.
  void Start(std::function<std::string(std::string)> edit_answer = nullptr,
             std::function<std::string(std::string)> edit_offer = nullptr,
             const std::string& voice = "speech", bool red = false) {
    alice = std::make_unique<Side>("alice", lock, cv, voice, red);
    bob = std::make_unique<Side>("bob", lock, cv, voice, red);
    alice->Start(bob.get(), edit_offer);
    bob->Start(alice.get(), edit_answer);
    alice_port = std::stoi(*After(Next(*alice, "port"), "port"));
    bob_port = std::stoi(*After(Next(*bob, "port"), "port"));
    alice->Send("offer");
  }
  void Connect(std::function<std::string(std::string)> edit_offer = nullptr,
               const std::string& voice = "speech", bool red = false) {
    Start(nullptr, edit_offer, voice, red);
    for (Side* s : {alice.get(), bob.get()}) {
      SCOPED_TRACE(s->name);
      ASSERT_EQ(Next(*s, "state connected"), "state connected");
      ASSERT_EQ(Next(*s, "open"), "open");
    }
  }

  // The first line of `side` from the `from`th on that starts with `prefix`; waits for it.
  std::string Next(Side& side, const std::string& prefix, std::size_t* from = nullptr) {
    std::size_t start = from ? *from : 0;
    std::string found;
    std::unique_lock l(lock);
    cv.wait_for(l, std::chrono::seconds(30), [&] {
      for (std::size_t i = start; i < side.lines.size(); ++i) {
        if (side.lines[i].rfind(prefix, 0) == 0) {
          found = side.lines[i];
          if (from) *from = i + 1;
          return true;
        }
      }
      return false;
    });
    return found.empty() ? "(no \"" + prefix + "\" from " + side.name + ")" : found;
  }
  // Waits for a line that starts with `prefix` and satisfies `pred`.
  std::string NextWhere(Side& side, const std::string& prefix,
                        const std::function<bool(const std::string&)>& pred) {
    std::size_t from = 0;
    for (;;) {
      std::string line = Next(side, prefix, &from);
      if (line.rfind(prefix, 0) != 0 || pred(line)) return line;
    }
  }
  std::size_t Count(Side& side) {
    std::lock_guard l(lock);
    return side.lines.size();
  }
  json Stats(Side& side) {
    std::size_t from = Count(side);
    side.Send("stats");
    auto line = Next(side, "stats ", &from);
    auto text = After(line, "stats");
    return text ? json::parse(*text, nullptr, false) : json();
  }
  static std::vector<json> OfType(const json& report, const std::string& type) {
    std::vector<json> out;
    if (!report.is_array()) return out;
    for (const auto& s : report)
      if (s.value("type", "") == type) out.push_back(s);
    return out;
  }
  // The messages a side received, in the order it received them.
  std::vector<std::string> Messages(Side& side) {
    std::lock_guard l(lock);
    std::vector<std::string> out;
    for (const auto& line : side.lines)
      if (auto m = After(line, "message")) out.push_back(*m);
    return out;
  }
  // Sends `n` messages from `from` and waits until `to` has them all.
  void Chat(Side& from, Side& to, int n, const std::string& prefix) {
    from.Send("send " + std::to_string(n) + " " + prefix);
    ASSERT_EQ(Next(to, "message " + prefix + std::to_string(n - 1)),
              "message " + prefix + std::to_string(n - 1));
    std::vector<std::string> got;
    for (auto& m : Messages(to))
      if (m.rfind(prefix, 0) == 0) got.push_back(m);
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) want.push_back(prefix + std::to_string(i));
    EXPECT_EQ(got, want) << "lost, repeated or out of order";
  }

  std::mutex lock;
  std::condition_variable cv;
  std::unique_ptr<Side> alice, bob;
  int alice_port = 0, bob_port = 0;
};

TEST_F(TwoProcesses, CarryVoiceACameraInThreeLayersAndDataBothWays) {
  Connect();
  for (Side* s : {alice.get(), bob.get()}) {
    SCOPED_TRACE(s->name);
    // The top layer is the one shown, at the camera's full size.
    auto line = NextWhere(*s, "video ", [](auto& l) { return std::stoi(l.substr(6)) >= 30; });
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), "320x240") << line;
  }
  Chat(*alice, *bob, 50, "a");
  Chat(*bob, *alice, 50, "b");

  for (auto [from, to] : {std::pair(alice.get(), bob.get()), std::pair(bob.get(), alice.get())}) {
    SCOPED_TRACE(from->name + " to " + to->name);
    auto sent = Stats(*from), got = Stats(*to);
    std::vector<std::string> rids;
    for (const auto& o : OfType(sent, "outbound-rtp")) {
      if (o.value("kind", "") != "video") continue;
      rids.push_back(o.value("rid", ""));
      EXPECT_GT(o.value("framesEncoded", 0), 0) << o.dump();
      EXPECT_GT(o.value("packetsSent", 0), 0) << o.dump();
      EXPECT_EQ(o.value("mimeType", ""), "video/VP8");
    }
    std::sort(rids.begin(), rids.end());
    EXPECT_EQ(rids, (std::vector<std::string>{"f", "h", "q"}));
    int video_streams = 0, audio_packets = 0;
    for (const auto& i : OfType(got, "inbound-rtp")) {
      if (i.value("kind", "") == "video") {
        ++video_streams;
        EXPECT_GT(i.value("packetsReceived", 0), 0) << i.dump();
      } else {
        audio_packets += i.value("packetsReceived", 0);
        EXPECT_EQ(i.value("mimeType", ""), "audio/opus");
      }
    }
    EXPECT_EQ(video_streams, 3) << "every layer arrives";
    EXPECT_GT(audio_packets, 0);
  }
  // The voice plays at the other end.
  for (Side* s : {alice.get(), bob.get()}) {
    SCOPED_TRACE(s->name);
    EXPECT_NE(Next(*s, "audio ").rfind("audio ", 0), std::string::npos);
  }
}

TEST_F(TwoProcesses, SilenceSendsLittleWhenTheOtherSideAsksForDtx) {
  struct Case {
    const char* name;
    const char* fmtp;  // what the answer adds to the Opus parameters
    long most, least;  // audio packets alice sends in two seconds of bob's playout
  };
  // 20 ms frames: 100 packets in two seconds without DTX, 200 when the other side allows no more
  // than 10 ms; with DTX, one every 400 ms or so.
  for (const Case& c : {Case{"asked", ";usedtx=1", 40, 0}, Case{"not asked", "", 140, 75},
                        Case{"10 ms at most", ";maxptime=10", 1000, 150}}) {
    SCOPED_TRACE(c.name);
    Connect(
        [&](std::string sdp) {
          auto at = sdp.find("a=fmtp:111 ");
          if (at != std::string::npos) sdp.insert(sdp.find_first_of("\r\n", at), c.fmtp);
          return sdp;
        },
        "silence");
    auto audio_sent = [&] {
      long n = 0;
      for (const auto& o : OfType(Stats(*alice), "outbound-rtp"))
        if (o.value("kind", "") == "audio") n += o.value("packetsSent", 0L);
      return n;
    };
    // Bob's speaker is the clock: it plays 100 blocks a second.
    std::size_t from = Count(*bob);
    Next(*bob, "audio ", &from);
    long before = audio_sent();
    Next(*bob, "audio ", &from);
    Next(*bob, "audio ", &from);
    long sent = audio_sent() - before;
    EXPECT_LE(sent, c.most);
    EXPECT_GE(sent, c.least);
    alice.reset();
    bob.reset();
  }
}

// Every fifth voice packet lost: in RED each comes back from the packet after it; in plain Opus
// none does. (What the buffer conceals is recorded, not checked: its stretches and underruns on a
// loaded machine are of the same size as the frames lost.)
TEST_F(TwoProcesses, RedBringsBackEveryFifthVoicePacketLost) {
  struct Case {
    const char* name;
    bool red;
    const char* payload_type;  // of the voice packets on the wire
  };
  for (const Case& c : {Case{"in RED", true, "63"}, Case{"plain Opus", false, "111"}}) {
    SCOPED_TRACE(c.name);
    Connect(nullptr, "speech", c.red);
    auto voice = [&] {
      json in;
      for (const auto& i : OfType(Stats(*bob), "inbound-rtp"))
        if (i.value("kind", "") == "audio") in = i;
      return in;
    };
    // Bob's speaker is the clock: a line each second.
    std::size_t from = Count(*bob);
    ASSERT_EQ(Next(*bob, "audio ", &from).rfind("audio ", 0), 0u);
    json before = voice(), after = before;
    alice->Send("drop 5 " + std::string(c.payload_type));
    auto delta = [&](const char* field) {
      return after.value(field, 0L) - before.value(field, 0L);
    };
    // Until twenty are lost (100 packets, two seconds of voice), looking each second.
    for (int i = 0; i < 60 && delta("packetsLost") < 20; ++i) {
      ASSERT_EQ(Next(*bob, "audio ", &from).rfind("audio ", 0), 0u);
      after = voice();
    }
    const long lost = delta("packetsLost"), recovered = delta("redFramesRecovered");
    const long concealed = delta("concealedSamples");
    RecordProperty(std::string(c.red ? "red" : "opus") + "_concealed_samples", concealed);
    EXPECT_GE(lost, 20) << after.dump();
    if (c.red) {
      EXPECT_EQ(recovered, lost) << after.dump();
    } else {
      EXPECT_EQ(recovered, 0) << after.dump();
    }
    alice.reset();
    bob.reset();
  }
}

TEST_F(TwoProcesses, TheSendRateFallsOnHeavyLossAndClimbsBackWhenItClears) {
  Connect();
  // Alice's top video layer and her voice: what their encoders were told to send.
  auto targets = [&] {
    std::pair<long, long> t{0, 0};
    for (const auto& o : OfType(Stats(*alice), "outbound-rtp")) {
      if (o.value("kind", "") == "audio") t.second = o.value("targetBitrate", 0L);
      if (o.value("rid", "") == "f") t.first = o.value("targetBitrate", 0L);
    }
    return t;
  };
  // Bob's speaker is the clock: a line each second, about one receiver report.
  std::size_t from = Count(*bob);
  auto tick = [&] { return Next(*bob, "audio ", &from).rfind("audio ", 0) == 0; };
  ASSERT_TRUE(tick());
  auto full = targets();
  ASSERT_GT(full.first, 0);
  ASSERT_GT(full.second, 0);

  alice->Send("link 0.3 0");
  auto low = full;
  for (int i = 0; i < 20 && (low.first >= full.first * 3 / 4 || low.second >= full.second); ++i) {
    ASSERT_TRUE(tick());
    low = targets();
  }
  EXPECT_LT(low.first, full.first * 3 / 4) << "the video kept its rate through 30 % loss";
  EXPECT_LT(low.second, full.second) << "the voice kept its rate through 30 % loss";

  // It climbs back a little with each clean report.
  alice->Send("link 0 0");
  auto back = low;
  for (int i = 0; i < 10 && (back.first <= low.first || back.second <= low.second); ++i) {
    ASSERT_TRUE(tick());
    back = targets();
  }
  EXPECT_GT(back.first, low.first) << "the video did not climb back on a clean link";
  EXPECT_GT(back.second, low.second) << "the voice did not climb back on a clean link";
  EXPECT_LE(back.first, full.first);
  EXPECT_LE(back.second, full.second);
}

TEST_F(TwoProcesses, AWrongFingerprintFailsTheConnection) {
  // The answer names a certificate bob does not have: one hex digit of its fingerprint changed.
  Start([](std::string sdp) {
    auto at = sdp.find("a=fingerprint:sha-256 ");
    if (at != std::string::npos) {
      char& c = sdp[at + std::strlen("a=fingerprint:sha-256 ")];
      c = c == '0' ? '1' : '0';
    }
    return sdp;
  });
  // Alice refuses the certificate within the handshake, so Bob never completes it either: both
  // fail, neither was ever connected.
  for (Side* s : {alice.get(), bob.get()}) EXPECT_EQ(Next(*s, "state failed"), "state failed");
  std::lock_guard l(lock);
  for (Side* s : {alice.get(), bob.get()}) {
    EXPECT_EQ(std::count(s->lines.begin(), s->lines.end(), "state connected"), 0) << s->name;
    EXPECT_EQ(std::count(s->lines.begin(), s->lines.end(), "open"), 0) << s->name;
  }
}

TEST_F(TwoProcesses, ASpoiledSrtpPacketIsDroppedAndCounted) {
  Connect();
  std::size_t from = Count(*bob);
  alice->Send("spoil");
  ASSERT_EQ(Next(*alice, "spoiled"), "spoiled");
  // The spoiled packet is the next RTP packet Alice sends, which may leave after a message sent
  // now: exchange messages (each a round trip through Bob) until his stats count a drop.
  auto dropped = [](const auto& t) {
    return t.value("srtpAuthenticationFailures", 0) + t.value("srtpMalformedDropped", 0);
  };
  auto transport = OfType(Stats(*bob), "transport");
  ASSERT_EQ(transport.size(), 1u);
  for (int i = 0; i < 50 && dropped(transport[0]) == 0; ++i) {
    Chat(*alice, *bob, 1, "after" + std::to_string(i) + "x");
    transport = OfType(Stats(*bob), "transport");
    ASSERT_EQ(transport.size(), 1u);
  }
  // A byte flipped in the header's extension lengths makes the packet malformed rather than
  // forged; either way it is dropped and counted once.
  EXPECT_EQ(transport[0].value("srtpAuthenticationFailures", -100) +
                transport[0].value("srtpMalformedDropped", -100),
            1)
      << transport[0].dump();
  // The call goes on: frames keep coming.
  EXPECT_EQ(Next(*bob, "video ", &from).rfind("video ", 0), 0u);
}

TEST_F(TwoProcesses, AStunCheckWithAWrongPasswordGetsNoAnswer) {
  Connect();
  std::string offer;
  {
    std::lock_guard l(lock);
    offer = alice->description;
  }
  const std::string ufrag = Attribute(offer, "ice-ufrag"), pwd = Attribute(offer, "ice-pwd");
  ASSERT_FALSE(ufrag.empty());
  ASSERT_FALSE(pwd.empty());

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  at.sin_port = htons(std::uint16_t(alice_port));

  namespace stun = webrtc::net::stun;
  struct Case {
    const char* name;
    std::string key;
    bool answered;
  };
  const Case cases[] = {{"a wrong password", "not-" + pwd, false},
                        {"no integrity", "", false},
                        {"the right password", pwd, true}};
  std::vector<stun::TransactionId> sent;
  for (const Case& c : cases) {
    stun::Message check;
    check.username = ufrag + ":eve";
    check.transaction = stun::RandomTransaction();
    check.priority = 1;
    check.ice_controlled = 7;
    std::vector<std::uint8_t> bytes;
    stun::Write(check, c.key, &bytes);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
    sent.push_back(check.transaction);
  }
  // Alice handles datagrams in order: the answer to the last check comes after any other.
  std::vector<stun::TransactionId> answered;
  while (std::find(answered.begin(), answered.end(), sent.back()) == answered.end()) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the right check got no answer";
    std::uint8_t buf[1500];
    auto n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    auto m = stun::Parse(std::span(buf, std::size_t(n)));
    if (m.ok()) answered.push_back(m->transaction);
  }
  close(fd);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    bool got = std::find(answered.begin(), answered.end(), sent[i]) != answered.end();
    EXPECT_EQ(got, cases[i].answered);
  }
  std::lock_guard l(lock);
  EXPECT_EQ(std::count(alice->lines.begin(), alice->lines.end(), "state failed"), 0);
}

TEST_F(TwoProcesses, OnALossyJitteryLinkSpeechVideoAndDataHoldUp) {
  Connect();
  for (Side* s : {alice.get(), bob.get()}) {
    s->Send("link 0.05 30");
    s->Send("measure");
  }
  // Three seconds of speech each way: no gap left unconcealed longer than 60 ms.
  for (Side* s : {alice.get(), bob.get()}) {
    SCOPED_TRACE(s->name);
    std::size_t from = Count(*s);
    std::string line;
    for (;;) {
      line = Next(*s, "audio ", &from);
      ASSERT_EQ(line.rfind("audio ", 0), 0u) << line;
      if (std::stoi(line.substr(6)) >= 300) break;
    }
    int blocks = 0, silent_ms = 0, quiet_ms = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "audio %d %d %d", &blocks, &silent_ms, &quiet_ms), 3);
    RecordProperty(s->name + "_longest_silence_ms", silent_ms);
    RecordProperty(s->name + "_longest_faded_ms", quiet_ms);
    // A sanitized process runs several times slower: its 10 ms of sound are not made in time.
    if (kSanitized) continue;
    EXPECT_LE(silent_ms, 60) << "nothing played, not even concealment";
    // The voice never falls below speech level, so a faded stretch is concealment's alone.
    EXPECT_LE(quiet_ms, 60) << "concealment faded below speech level";
  }
  // The receiver reports reach each sender and give it the round trip (that they carry the loss
  // shows in the send rate falling on a lossier link). A lost report delays the next, and a report
  // sent before its sender had a sender report of ours carries no round trip: read again on each
  // line of the side's speaker (one a second) until two came and one gave the round trip.
  for (Side* s : {alice.get(), bob.get()}) {
    SCOPED_TRACE(s->name);
    long reports = 0;
    double rtt = 0;
    std::size_t from = Count(*s);
    for (int second = 0; second < 60; ++second) {
      reports = 0;
      rtt = 0;
      for (const auto& r : OfType(Stats(*s), "remote-inbound-rtp")) {
        if (r.value("kind", "") != "audio") continue;
        reports += r.value("reportsReceived", 0L);
        rtt = std::max(rtt, r.value("roundTripTime", 0.0));
      }
      if (reports >= 2 && rtt > 0) break;
      ASSERT_EQ(Next(*s, "audio ", &from).rfind("audio ", 0), 0u);
    }
    EXPECT_GE(reports, 2) << "no receiver reports about the voice";
    EXPECT_GT(rtt, 0.0) << "no report gave a round trip";
    EXPECT_LT(rtt, 1.0);
  }
  // Every reliable message arrives, in order.
  Chat(*alice, *bob, 200, "x");
  Chat(*bob, *alice, 200, "y");
  // Half a second with nothing through, then a decoded frame again within a second.
  for (Side* s : {alice.get(), bob.get()}) s->Send("outage 500");
  for (Side* s : {alice.get(), bob.get()}) {
    SCOPED_TRACE(s->name);
    auto back = After(Next(*s, "back"), "back");
    ASSERT_TRUE(back);
    RecordProperty(s->name + "_video_back_ms", *back);
    EXPECT_LE(std::stoi(*back), 1000);
  }
}

}  // namespace
