/*
 * Runs two associations against each other in one process and checks what the channels and
 * observers at both ends see. The fixture joins two Side objects with a Link in each direction;
 * tests bend the traffic through a link's loss, hold, drop rule or tap. Packets leave through the
 * association's send_packet into a link and arrive at the association set as its target, while a
 * shared Loop runs the posted tasks whenever a test waits in run_until. Most tests call start()
 * first, and those that run several rounds call TearDown() and replace both sides in between. The
 * last tests watch usrsctp's loading, unloading and timer threads.
 */
#include "webrtc/sctp/association.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/lazy_link.h"
#include "pipe.h"

namespace webrtc::sctp {
namespace {

using testing::Link;
using testing::Loop;
using testing::Recorder;

// The span borrows the string's bytes, so it must not outlive the string. In a call such as
// send(as_bytes("ping"), false) the temporary string lives until the full expression ends, which
// covers the send.
std::span<const uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Whether an SCTP packet carries a DATA chunk whose user data starts with `prefix`, and if so
// whether the chunk is unordered.
std::optional<bool> data_chunk_with(std::span<const uint8_t> packet, const std::string& prefix) {
  // The SCTP common header takes 12 bytes (two ports, verification tag, checksum), and the first
  // chunk follows it.
  size_t offset = 12;
  while (offset + 4 <= packet.size()) {
    uint8_t type = packet[offset];
    // The chunk length is big-endian and counts the 4-byte chunk header but not the padding.
    size_t length = size_t(packet[offset + 2] << 8 | packet[offset + 3]);
    // A length of 0 would leave the offset where it is and loop forever, and one past the end
    // would read outside the packet, so either ends the walk.
    if (length < 4 || offset + length > packet.size()) return std::nullopt;
    // Type 0 is DATA. Its user data starts 16 bytes in: 4 of chunk header, then 12 of TSN, stream
    // id, sequence number and payload protocol id. To match "m1" the chunk length must therefore
    // be at least 18.
    if (type == 0 && length >= 16 + prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), packet.begin() + offset + 16)) {
      // Bit 0x04 of the DATA flags is the U bit, set on unordered chunks.
      return (packet[offset + 1] & 0x04) != 0;
    }
    // Chunks start on 4-byte boundaries, so a chunk of length 17 moves the offset by 20.
    offset += (length + 3) & ~size_t(3);
  }
  return std::nullopt;
}

// One end of the connection together with all it was told. Channels opened by the peer arrive
// through on_channel, which adds one entry to opened and one to recorders, so the same index in
// both means the same channel. Channels a test creates itself do not show up here and need their
// own Recorder.
struct Side : AssociationObserver {
  void on_association_state(AssociationState s) override { states.push_back(s); }
  void on_channel(std::shared_ptr<Channel> channel) override {
    opened.push_back(channel);
    recorders.push_back(std::make_unique<Recorder>());
    channel->set_observer(recorders.back().get());
  }
  // The association is null before start() and after TearDown(), so it is tested before the state
  // is read.
  bool connected() const {
    return association && association->state() == AssociationState::kConnected;
  }

  std::unique_ptr<Association> association;
  std::vector<AssociationState> states;
  std::vector<std::shared_ptr<Channel>> opened;
  // Channels hold raw pointers to these recorders. Each one lives in its own allocation, so its
  // address stays the same as the container grows.
  std::deque<std::unique_ptr<Recorder>> recorders;
};

class AssociationTest : public ::testing::Test {
 protected:
  // Both sides with test-sized timers; `tweak` changes the options of both.
  void start(const std::function<void(AssociationOptions&)>& tweak = {}) {
    // Builds one side. The observer handed to create() is the Side's own address, so a Side must
    // stay in place while its association lives; tests that start afresh tear the associations
    // down before assigning a new Side.
    auto make = [&](Side& side, Role role, Link& out) {
      AssociationOptions o;
      o.role = role;
      o.send_packet = out.sender();
      o.post = loop.poster();
      // Short retransmission timeouts let lost packets be sent again within 50 to 400 ms, which
      // keeps the loss tests quick.
      o.rto_initial_ms = 100;
      o.rto_min_ms = 50;
      o.rto_max_ms = 400;
      o.sack_delay_ms = 20;
      // Runs last so that it can override each value set above, the role included. It is called
      // for a first and then for b, which lets a test give the two sides different options.
      if (tweak) tweak(o);
      auto made = Association::create(std::move(o), &side);
      ASSERT_TRUE(made.ok()) << made.error().to_string();
      side.association = std::move(*made);
    };
    make(a, Role::kClient, a_to_b);
    make(b, Role::kServer, b_to_a);
    // Each target needs an existing association, and both are set before connect() so that the
    // first handshake packets have somewhere to go.
    a_to_b.set_target(b.association.get());
    b_to_a.set_target(a.association.get());
    ASSERT_TRUE(a.association->connect().ok());
    ASSERT_TRUE(b.association->connect().ok());
    ASSERT_TRUE(loop.run_until([&] { return a.connected() && b.connected(); }));
  }

  // The links lose their targets before the associations go, so no packet is delivered to a
  // destroyed one. Tests with several rounds call this by hand and gtest calls it once more at the
  // end; the second call finds null pointers and has nothing to destroy.
  void TearDown() override {
    a_to_b.set_target(nullptr);
    b_to_a.set_target(nullptr);
    a.association.reset();
    b.association.reset();
    // Runs the tasks still queued on the loop while both sides and their recorders exist.
    loop.run_ready();
  }

  // Returns null after a recorded, non-fatal failure. ASSERT_TRUE cannot be used here because it
  // returns without a value.
  std::shared_ptr<Channel> open(Side& side, const std::string& label, ChannelConfig config = {}) {
    auto channel = side.association->create_channel(label, std::move(config));
    EXPECT_TRUE(channel.ok()) << channel.error().to_string();
    return channel.ok() ? *channel : nullptr;
  }

  // Declared first, so it is built before the links that take it and destroyed after them.
  Loop loop;
  Link a_to_b{loop, 11};
  Link b_to_a{loop, 23};
  Side a;
  Side b;
};

TEST_F(AssociationTest, ChannelsOpenFromEachSideAndCarryMessagesBothWays) {
  start();
  ChannelConfig config;
  config.protocol = "fenla-v1";
  config.priority = 512;
  auto from_a = open(a, "from-a", config);
  auto from_b = open(b, "from-b");
  Recorder at_a_own, at_b_own;
  // The observers are attached before the loop runs again, so the move to kOpen checked below is
  // recorded.
  from_a->set_observer(&at_a_own);
  from_b->set_observer(&at_b_own);
  ASSERT_TRUE(loop.run_until([&] { return a.opened.size() == 1 && b.opened.size() == 1; }));

  EXPECT_EQ(from_a->id() % 2, 0) << "the DTLS client opens even stream ids";
  EXPECT_EQ(from_b->id() % 2, 1) << "the DTLS server opens odd stream ids";
  // The announced channel must mirror what the opener configured: the OPEN message carries label,
  // protocol, priority and ordering, and the stream id is the one it arrived on.
  auto remote_a = b.opened[0];
  EXPECT_EQ(remote_a->label(), "from-a");
  EXPECT_EQ(remote_a->id(), from_a->id());
  EXPECT_EQ(remote_a->config().protocol, "fenla-v1");
  EXPECT_EQ(remote_a->config().priority, 512);
  EXPECT_TRUE(remote_a->config().ordered);
  EXPECT_EQ(remote_a->state(), ChannelState::kOpen);
  EXPECT_EQ(at_a_own.states, std::vector<ChannelState>{ChannelState::kOpen});

  struct Message {
    std::string bytes;
    bool binary;
  };
  // The explicit length 4 keeps the leading NUL byte, at which a plain literal would end. The two
  // empty messages differ only in the binary flag, which must survive without any content, and
  // 5000 bytes need several packets.
  const Message messages[] = {{"hello", false},
                              {std::string("\0\1\2\3", 4), true},
                              {"", false},
                              {"", true},
                              {std::string(5000, 'x'), true}};
  for (const Message& m : messages) {
    EXPECT_TRUE(from_a->send(as_bytes(m.bytes), m.binary));
    // This is a's copy of from_b, so the message goes to at_b_own.
    EXPECT_TRUE(a.opened[0]->send(as_bytes(m.bytes), m.binary));
  }
  const size_t n = std::size(messages);
  // from_a reaches b's copy of it; a's copy of from_b reaches from_b itself.
  ASSERT_TRUE(loop.run_until(
      [&] { return b.recorders[0]->messages.size() == n && at_b_own.messages.size() == n; }));
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    for (Recorder* r : {b.recorders[0].get(), &at_b_own}) {
      EXPECT_EQ(r->messages[i].text(), messages[i].bytes);
      EXPECT_EQ(r->messages[i].binary, messages[i].binary);
    }
  }
  // The handshakes of both channels must have gone through without a refused control message.
  EXPECT_EQ(b.association->stats().dcep_dropped, 0u);
}

// Both ends create the channel with the same agreed id, here 7. It is odd although a is the DTLS
// client: the parity rule applies to ids the association picks itself, not to agreed ones.
TEST_F(AssociationTest, NegotiatedChannelsSendNoOpenAndPairByTheirId) {
  start();
  ChannelConfig config;
  config.negotiated = true;
  config.id = 7;
  auto at_a = open(a, "agreed", config);
  auto at_b = open(b, "agreed", config);
  Recorder ra, rb;
  at_a->set_observer(&ra);
  at_b->set_observer(&rb);
  ASSERT_TRUE(loop.run_until([&] { return !ra.states.empty() && !rb.states.empty(); }));
  EXPECT_EQ(at_a->state(), ChannelState::kOpen);
  EXPECT_TRUE(at_a->send(as_bytes("ping"), false));
  EXPECT_TRUE(at_b->send(as_bytes("pong"), true));
  ASSERT_TRUE(loop.run_until([&] { return ra.messages.size() == 1 && rb.messages.size() == 1; }));
  EXPECT_EQ(rb.messages[0].text(), "ping");
  EXPECT_EQ(ra.messages[0].text(), "pong");
  // An OPEN message would have shown up as on_channel at the other end.
  EXPECT_TRUE(a.opened.empty());
  EXPECT_TRUE(b.opened.empty());
}

TEST_F(AssociationTest, CreateRefusesConfigurationsThatCannotWork) {
  // With 16 streams the valid ids are 0 to 15, so the id 16 used below is the first one outside.
  start([](AssociationOptions& o) { o.max_streams = 16; });
  ChannelConfig taken;
  taken.negotiated = true;
  taken.id = 4;
  ASSERT_NE(open(a, "first", taken), nullptr);
  struct Case {
    const char* name;
    ChannelConfig config;
    std::string label;
  };
  ChannelConfig out_of_range = taken;
  out_of_range.id = 16;
  ChannelConfig negative = taken;
  negative.id = -1;
  ChannelConfig both_limits;
  both_limits.max_retransmits = 1;
  both_limits.max_packet_lifetime_ms = 10;
  ChannelConfig negative_limit;
  negative_limit.max_retransmits = -1;
  // Each entry breaks one rule. The 70000-byte label does not fit because the OPEN message stores
  // the label length in 16 bits, at most 65535.
  const Case cases[] = {
      {"id taken", taken, "x"},
      {"id past the streams", out_of_range, "x"},
      {"negotiated without an id", negative, "x"},
      {"both reliability limits", both_limits, "x"},
      {"negative retransmission limit", negative_limit, "x"},
      {"label too long", ChannelConfig{}, std::string(70000, 'l')},
  };
  // A refused call must not use up an id, or fewer than the seven channels opened afterwards would
  // fit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(a.association->create_channel(c.label, c.config).ok());
  }
  // The client's even ids run out: 0..14 minus the negotiated 4 leaves seven.
  for (int i = 0; i < 7; ++i) ASSERT_NE(open(a, "more"), nullptr);
  // The ids 0, 2, 6, 8, 10, 12 and 14 went to the loop above and 4 to the negotiated channel, so
  // no even id below 16 is left.
  EXPECT_FALSE(a.association->create_channel("one too many", {}).ok());
}

// Messages past the partial delivery point arrive in pieces and are put back together; the
// limit holds on both ends, also against a peer that allows itself more.
TEST_F(AssociationTest, LargeMessagesUpToTheLimitAndNoFurther) {
  const size_t limit = 256 * 1024;
  // start() applies the options to a first, so a gets 1 MiB; the flag is then cleared and b gets
  // 256 KiB.
  bool a_is_generous = true;
  start([&](AssociationOptions& o) {
    o.max_message_size = a_is_generous ? 4 * limit : limit;
    a_is_generous = false;
  });
  ChannelConfig config;
  config.negotiated = true;
  config.id = 1;
  auto at_a = open(a, "large", config);
  auto at_b = open(b, "large", config);
  Recorder ra, rb;
  at_a->set_observer(&ra);
  at_b->set_observer(&rb);
  ASSERT_TRUE(loop.run_until([&] { return !ra.states.empty() && !rb.states.empty(); }));

  std::string at_limit(limit, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two sizes, so a
  // piece put back in the wrong place changes the content.
  for (size_t i = 0; i < at_limit.size(); ++i) at_limit[i] = char(i * 7 % 251);
  const std::string over_limit(limit + 1, 'o');
  EXPECT_FALSE(at_b->send(as_bytes(over_limit), true)) << "b refuses to send past its limit";
  ASSERT_TRUE(at_b->send(as_bytes(at_limit), true));
  // The message is one byte over b's limit. It goes out because a's own limit is higher, and b has
  // to drop it on arrival.
  ASSERT_TRUE(at_a->send(as_bytes(over_limit), true)) << "a allows itself more";
  ASSERT_TRUE(at_a->send(as_bytes(at_limit), true));
  // One message at b is enough to wait for: the channel is ordered, so the dropped message came
  // before the one that is counted.
  ASSERT_TRUE(loop.run_until([&] { return ra.messages.size() == 1 && rb.messages.size() == 1; }));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 256 KiB.
  EXPECT_TRUE(ra.messages[0].text() == at_limit);
  EXPECT_TRUE(rb.messages[0].text() == at_limit) << "the message after the dropped one is whole";
  EXPECT_EQ(b.association->stats().messages_dropped, 1u);
}

TEST_F(AssociationTest, OrderedReliableMessagesArriveInOrderUnderLoss) {
  start();
  // Loss starts after the handshake, so it affects the channels and not the connection setup.
  a_to_b.set_loss(0.05);
  b_to_a.set_loss(0.05);
  auto from_a = open(a, "bulk");
  auto from_b = open(b, "bulk-back");
  ASSERT_TRUE(loop.run_until([&] { return a.opened.size() == 1 && b.opened.size() == 1; }));
  const int n = 300;
  // The text depends on i alone, so the expected content can be rebuilt for the comparison. For i
  // = 100 it is "100:" and 3700 times 'w', as 100 % 26 is 22; for i = 109 the size wraps around to
  // 33.
  auto message = [](int i) {
    // Sizes from a few bytes to several packets, so fragments get lost too.
    return std::to_string(i) + ":" + std::string(size_t(i * 37 % 4000), char('a' + i % 26));
  };
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(from_a->send(as_bytes(message(i)), false));
    ASSERT_TRUE(from_b->send(as_bytes(message(i)), true));
  }
  ASSERT_TRUE(loop.run_until([&] {
    return b.recorders[0]->messages.size() == size_t(n) &&
           a.recorders[0]->messages.size() == size_t(n);
  })) << "got "
      << b.recorders[0]->messages.size() << " and " << a.recorders[0]->messages.size();
  // Without enough real losses the test would pass without having tried a retransmission.
  EXPECT_GT(a_to_b.dropped(), 10u);
  EXPECT_GT(b_to_a.dropped(), 10u);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(b.recorders[0]->messages[size_t(i)].text(), message(i));
    ASSERT_EQ(a.recorders[0]->messages[size_t(i)].text(), message(i));
  }
}

// The first message's first transmission is lost; what the receiver then sees depends on the
// channel's ordering and reliability.
TEST_F(AssociationTest, OrderingAndReliabilityBehaveAsConfigured) {
  struct Case {
    const char* name;
    ChannelConfig config;
    bool drop_always;  // every transmission of the first message is lost
    std::vector<std::string> expected;
    bool unordered_on_wire;
  };
  ChannelConfig unordered;
  unordered.ordered = false;
  ChannelConfig no_retransmits;
  // Zero retransmissions means one transmission, after which the message is given up.
  no_retransmits.max_retransmits = 0;
  ChannelConfig short_life;
  // 20 ms is less than the 50 ms floor that start() sets for the retransmission timeout, so the
  // message expires before a timeout would send it again.
  short_life.max_packet_lifetime_ms = 20;
  ChannelConfig unordered_no_retransmits = no_retransmits;
  unordered_no_retransmits.ordered = false;
  // On the ordered reliable channel m1 to m4 are held back until "first" is sent again. The
  // unordered one hands them over at once, so "first" comes last. Where it is lost for good, an
  // ordered receiver gets m1 to m4 once the sender has abandoned "first" and the gap can be
  // skipped.
  const Case cases[] = {
      {"ordered reliable waits for the retransmission",
       {},
       false,
       {"first", "m1", "m2", "m3", "m4"},
       false},
      {"unordered reliable delivers what arrives",
       unordered,
       false,
       {"m1", "m2", "m3", "m4", "first"},
       true},
      {"no retransmissions abandons the lost message",
       no_retransmits,
       true,
       {"m1", "m2", "m3", "m4"},
       false},
      {"a short lifetime abandons the lost message",
       short_life,
       true,
       {"m1", "m2", "m3", "m4"},
       false},
      {"unordered without retransmissions",
       unordered_no_retransmits,
       true,
       {"m1", "m2", "m3", "m4"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    // Guards first_seen and m1_unordered, which the drop rule writes and the test body reads.
    std::mutex mutex;
    int first_seen = 0;
    std::optional<bool> m1_unordered;
    // Returning true drops the packet. The first packet with "first" makes first_seen 1 and is
    // dropped; for the second the comparison 2 == 1 fails, so drop_always decides.
    a_to_b.set_drop_rule([&, drop_always = c.drop_always](std::span<const uint8_t> packet) {
      std::lock_guard lock(mutex);
      // Looked up before the early return below, which is taken by packets that carry m1 without
      // "first".
      if (auto u = data_chunk_with(packet, "m1"); u && !m1_unordered) m1_unordered = u;
      if (!data_chunk_with(packet, "first")) return false;
      return ++first_seen == 1 || drop_always;
    });
    auto channel = open(a, "configured", c.config);
    Recorder mine;
    channel->set_observer(&mine);
    ASSERT_TRUE(loop.run_until([&] { return b.opened.size() == 1; }));
    // A message back follows the peer's ACK: from then on the channel sends as configured.
    ASSERT_TRUE(b.opened[0]->send(as_bytes("ready"), false));
    ASSERT_TRUE(loop.run_until([&] { return mine.messages.size() == 1; }));
    ASSERT_TRUE(channel->send(as_bytes("first"), false));
    // The rest is sent once "first" has gone out and been dropped. Sent earlier, m1 could share
    // its packet and be lost with it.
    ASSERT_TRUE(loop.run_until([&] {
      std::lock_guard lock(mutex);
      return first_seen >= 1;
    }));
    for (const char* m : {"m1", "m2", "m3", "m4"}) ASSERT_TRUE(channel->send(as_bytes(m), false));
    Recorder& got = *b.recorders[0];
    // Waiting for at least the expected count lets a surplus message that has already arrived
    // appear in the comparison below instead of stalling the wait.
    ASSERT_TRUE(loop.run_until([&] { return got.messages.size() >= c.expected.size(); }));
    std::vector<std::string> texts;
    for (auto& m : got.messages) texts.push_back(m.text());
    EXPECT_EQ(texts, c.expected);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(m1_unordered, std::optional<bool>(c.unordered_on_wire));
    }
    // The rule refers to locals of this round, so it is removed before they go out of scope.
    a_to_b.set_drop_rule(nullptr);
    // The associations must be gone before the Side objects they report to are replaced. The next
    // round calls start() on empty sides.
    TearDown();
    a = Side();
    b = Side();
  }
}

TEST_F(AssociationTest, BufferedAmountGrowsWhileThePipeStallsAndDrains) {
  // The limit is 3072 KiB and a chunk is 60 KiB. Fifty-one chunks make 3060 KiB and a fifty-second
  // would pass the limit, so more can be accepted only as far as data has left the buffer.
  start([](AssociationOptions& o) { o.max_buffered_amount = 3 * 1024 * 1024; });
  auto channel = open(a, "bulk");
  Recorder mine;
  channel->set_observer(&mine);
  ASSERT_TRUE(loop.run_until([&] { return b.opened.size() == 1; }));
  channel->set_buffered_amount_low_threshold(64 * 1024);

  // The link is held after the channel has been announced, so the OPEN exchange is not stuck
  // behind it.
  a_to_b.set_hold(true);
  const std::string chunk(60 * 1024, 'b');
  uint64_t accepted = 0;
  int sent = 0;
  // send() reports a full buffer by returning false. A refused chunk is not added to accepted, so
  // the totals compared below cover accepted messages alone.
  while (channel->send(as_bytes(chunk), true)) {
    accepted += chunk.size();
    ++sent;
    ASSERT_LT(sent, 1000) << "send never refused past the buffer limit";
  }
  EXPECT_GT(channel->buffered_amount(), 1024u * 1024u);
  EXPECT_LE(channel->buffered_amount(), 3u * 1024 * 1024);
  // The amount has risen past the 64 KiB threshold but not yet fallen back to it.
  EXPECT_EQ(mine.low_calls, 0);

  a_to_b.set_hold(false);
  Recorder& got = *b.recorders[0];
  ASSERT_TRUE(loop.run_until(
      [&] { return got.messages.size() == size_t(sent) && channel->buffered_amount() == 0; }));
  // Waited for separately, as the recorder learns of sent bytes through callbacks and not by
  // reading the channel's amount.
  ASSERT_TRUE(loop.run_until([&] { return mine.sent_bytes == accepted; }));
  EXPECT_EQ(mine.low_calls, 1) << "the low-water mark is crossed once on the way down";
  EXPECT_EQ(channel->stats().bytes_sent, accepted);
  EXPECT_EQ(channel->stats().messages_sent, uint64_t(sent));
  EXPECT_EQ(b.opened[0]->stats().bytes_received, accepted);
  EXPECT_TRUE(channel->send(as_bytes(chunk), true)) << "room again after draining";
}

TEST_F(AssociationTest, ClosingResetsTheStreamOnBothSides) {
  struct Case {
    const char* name;
    bool closer_is_opener;
  };
  for (const Case& c : {Case{"the opener closes", true}, Case{"the peer closes", false}}) {
    SCOPED_TRACE(c.name);
    start();
    auto channel = open(a, "short-lived");
    Recorder mine;
    channel->set_observer(&mine);
    ASSERT_TRUE(loop.run_until([&] { return b.opened.size() == 1; }));
    auto theirs = b.opened[0];
    Recorder& their_recorder = *b.recorders[0];
    // The close follows without waiting for delivery, so the message may still be on its way when
    // the channel starts to close.
    ASSERT_TRUE(channel->send(as_bytes("last words"), false));
    // Kept from before the close to compare with the id of the next channel.
    int id = channel->id();
    (c.closer_is_opener ? channel : theirs)->close();
    ASSERT_TRUE(loop.run_until([&] {
      return channel->state() == ChannelState::kClosed && theirs->state() == ChannelState::kClosed;
    }));
    ASSERT_EQ(their_recorder.messages.size(), 1u) << "queued messages go out before the reset";
    EXPECT_EQ(their_recorder.messages[0].text(), "last words");
    const std::vector<ChannelState> closing{ChannelState::kOpen, ChannelState::kClosing,
                                            ChannelState::kClosed};
    EXPECT_EQ(mine.states, closing);
    // The peer's recorder is attached in on_channel, when the channel is already open, so its list
    // starts at kClosing and lacks the kOpen that the opener saw.
    EXPECT_EQ(their_recorder.states, std::vector<ChannelState>(closing.begin() + 1, closing.end()));
    EXPECT_FALSE(channel->send(as_bytes("too late"), false));
    // The id is free again, and the stream carries a new channel.
    auto again = open(a, "second");
    EXPECT_EQ(again->id(), id);
    ASSERT_TRUE(loop.run_until([&] { return b.opened.size() == 2; }));
    ASSERT_TRUE(again->send(as_bytes("fresh"), false));
    // The second announced channel has its own recorder at index 1; index 0 still belongs to the
    // closed one.
    ASSERT_TRUE(loop.run_until([&] { return b.recorders[1]->messages.size() == 1; }));
    EXPECT_EQ(b.recorders[1]->messages[0].text(), "fresh");
    TearDown();
    a = Side();
    b = Side();
  }
}

TEST_F(AssociationTest, HostilePacketsAreDroppedWithACount) {
  start();
  auto channel = open(a, "survivor");
  ASSERT_TRUE(loop.run_until([&] { return b.opened.size() == 1; }));

  // A real packet from the stack to mutate.
  std::mutex mutex;
  std::vector<uint8_t> sample;
  // Keeps a copy of the first packet that carries the "sample" message, as the span is valid just
  // for the call.
  a_to_b.set_tap([&](std::span<const uint8_t> p) {
    std::lock_guard lock(mutex);
    if (sample.empty() && data_chunk_with(p, "sample")) sample.assign(p.begin(), p.end());
  });
  ASSERT_TRUE(channel->send(as_bytes("sample"), false));
  ASSERT_TRUE(loop.run_until([&] { return b.recorders[0]->messages.size() == 1; }));
  a_to_b.set_tap(nullptr);
  ASSERT_FALSE(sample.empty());

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
  };
  // After the 12-byte common header the first chunk has its type at 12, flags at 13 and length at
  // 14 and 15, so 0x7FF0 claims 32752 bytes. Byte 3 is the low half of the destination port. No
  // mutation recomputes the checksum, so this test shows that each packet is dropped, not for
  // which reason.
  const Case cases[] = {
      {"cut to the common header", [](auto& p) { p.resize(12); }},
      {"chunk length lies past the end",
       [](auto& p) {
         p[14] = 0x7F;
         p[15] = 0xF0;
       }},
      {"chunk length below its header", [](auto& p) { p[14] = 0, p[15] = 2; }},
      {"wrong destination port", [](auto& p) { p[3] ^= 1; }},
      {"payload flipped under the checksum", [](auto& p) { p.back() ^= 0x55; }},
      {"garbage", [](auto& p) { std::fill(p.begin(), p.end(), 0xA5); }},
      {"empty", [](auto& p) { p.clear(); }},
  };
  // Drops are counted from here, so earlier ones do not matter.
  uint64_t before = b.association->stats().packets_dropped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> packet = sample;
    c.mutate(packet);
    // Handed to b directly, past the link, so the counter can be read right after the loop.
    b.association->receive_packet(packet);
  }
  EXPECT_EQ(b.association->stats().packets_dropped - before, std::size(cases));
  // The association goes on as if nothing happened.
  ASSERT_TRUE(channel->send(as_bytes("still here"), false));
  ASSERT_TRUE(loop.run_until([&] { return b.recorders[0]->messages.size() == 2; }));
  EXPECT_EQ(b.recorders[0]->messages[1].text(), "still here");
}

// A peer that opens streams of our parity (it claims our DTLS role) opens nothing here: the OPEN
// is dropped with a count, and our own channel on that id is untouched.
TEST_F(AssociationTest, AnOpenOnAStreamOfTheWrongParityIsRefused) {
  // Overrides the roles that start() assigned, making both ends clients. Both then choose from the
  // even ids and pick the same one for their first channel.
  start([](AssociationOptions& o) { o.role = Role::kClient; });
  auto ours = open(b, "ours");
  auto theirs = open(a, "theirs");
  ASSERT_EQ(ours->id(), theirs->id());
  ASSERT_TRUE(loop.run_until([&] {
    return a.association->stats().dcep_dropped == 1 && b.association->stats().dcep_dropped == 1;
  }));
  EXPECT_TRUE(a.opened.empty());
  EXPECT_TRUE(b.opened.empty());
  EXPECT_EQ(ours->state(), ChannelState::kOpen);
  EXPECT_EQ(ours->label(), "ours");

  // Messages on a stream the receiver has no channel for are counted and dropped.
  ChannelConfig agreed_alone;
  agreed_alone.negotiated = true;
  agreed_alone.id = 9;
  // A negotiated channel opens without word from the peer, so a can send on stream 9 although b
  // has no channel there.
  auto lonely = open(a, "lonely", agreed_alone);
  ASSERT_TRUE(loop.run_until([&] { return lonely->state() == ChannelState::kOpen; }));
  ASSERT_TRUE(lonely->send(as_bytes("to nobody"), false));
  ASSERT_TRUE(loop.run_until([&] { return b.association->stats().messages_dropped == 1; }));
}

TEST_F(AssociationTest, DestroyingOneSideClosesThePeerAndSilencesItsObservers) {
  start();
  auto channel = open(a, "doomed");
  // Kept on the heap so that it can be destroyed in the middle of the test, ahead of the tasks
  // still to run.
  auto mine = std::make_unique<Recorder>();
  channel->set_observer(mine.get());
  ASSERT_TRUE(loop.run_until([&] { return b.opened.size() == 1; }));
  ASSERT_TRUE(channel->send(as_bytes("bye"), false));
  // b can no longer reach a, which is about to be destroyed, while a_to_b still leads to b and can
  // deliver what a has sent.
  b_to_a.set_target(nullptr);
  a.association.reset();
  mine.reset();  // would crash on a late callback
  ASSERT_TRUE(loop.run_until([&] {
    return b.opened[0]->state() == ChannelState::kClosed &&
           b.association->state() == AssociationState::kClosed;
  }));
  EXPECT_EQ(b.states.back(), AssociationState::kClosed);
  // The test's shared pointer keeps the channel object alive after its association is gone; it
  // must then report kClosed and refuse to send.
  EXPECT_EQ(channel->state(), ChannelState::kClosed);
  EXPECT_FALSE(channel->send(as_bytes("into the void"), false));
}

// Threads of the process whose name starts with `prefix` (every thread when it is empty).
int threads_named(const std::string& prefix = "") {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // rfind with position 0 tries the start of the name alone, so this adds 1 for a name that
    // begins with the prefix and 0 otherwise.
    n += name.rfind(prefix, 0) == 0;
  }
  return n;
}

// Between calls usrsctp's timers stop and its library leaves the process; the next association
// starts it again and carries messages as before. The stack's timers run on a thread of ours.
TEST_F(AssociationTest, UsrsctpLeavesWhenNoAssociationIsLeftAndComesBackForTheNext) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "usrsctp is linked in, not loaded on first use";
#endif
  // The second round is the one that needs the library to load again after the first round
  // unloaded it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start();
    auto channel = open(a, "round");
    ASSERT_TRUE(loop.run_until([&] { return b.opened.size() == 1; }));
    ASSERT_TRUE(channel->send(as_bytes("hello"), false));
    ASSERT_TRUE(loop.run_until([&] { return b.recorders[0]->messages.size() == 1; }));
    EXPECT_EQ(b.recorders[0]->messages[0].text(), "hello");
    // Two associations are alive here and share a single timer thread.
    EXPECT_EQ(threads_named("sctp-timers"), 1);
    // The stack's own timer thread would wake every 10 ms for as long as it is up.
    EXPECT_EQ(threads_named("SCTP timer"), 0);

    // Must leave the library in place, since both associations still use it; the message after it
    // proves they still work.
    base::lazy_link::unload_unused();
    EXPECT_TRUE(base::lazy_link::loaded(kSctpLibraries)) << "unloaded under live associations";
    ASSERT_TRUE(channel->send(as_bytes("still here"), false));
    ASSERT_TRUE(loop.run_until([&] { return b.recorders[0]->messages.size() == 2; }));

    channel.reset();
    TearDown();
    base::lazy_link::unload_unused();
    // The library must be gone although b.opened still holds its channel until the sides are
    // replaced below.
    EXPECT_FALSE(base::lazy_link::loaded(kSctpLibraries));
    EXPECT_FALSE(base::lazy_link::in_process("libusrsctp.so"));
    EXPECT_EQ(threads_named("sctp-timers"), 0);
    a = Side{};
    b = Side{};
  }
}

// The stack's timer thread calls into usrsctp with nobody holding the library: its function is
// bound before the thread starts. Bound on the thread's first tick instead, it waited for the
// loader's lock while a teardown held that lock and waited for the thread to end: the program
// hung when a call's data channel ended within a tick of starting.
TEST_F(AssociationTest, TheTimerThreadFindsUsrsctpBoundFromItsFirstTick) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "usrsctp is linked in, not loaded on first use";
#endif
  // Starts from an unloaded library, so that a binding seen later comes from create() and not from
  // an earlier test.
  base::lazy_link::unload_unused();
  ASSERT_FALSE(base::lazy_link::loaded(kSctpLibraries));
  ASSERT_FALSE(base::lazy_link::bound(kSctpLibraries, "usrsctp_handle_timers"));
  AssociationOptions o;
  o.role = Role::kClient;
  o.send_packet = a_to_b.sender();
  o.post = loop.poster();
  // One association is created without start() or connect(), as creation alone has to bind the
  // function.
  auto made = Association::create(std::move(o), &a);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_TRUE(base::lazy_link::bound(kSctpLibraries, "usrsctp_handle_timers"));
  // Ends the association right after its creation, the situation in which a late binding could
  // hang.
  made->reset();
  base::lazy_link::unload_unused();
  EXPECT_FALSE(base::lazy_link::loaded(kSctpLibraries));
  EXPECT_EQ(threads_named("sctp-timers"), 0);
}

}  // namespace
}  // namespace webrtc::sctp
