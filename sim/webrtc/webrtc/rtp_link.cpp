/*
 * Carries media, RTCP and data for one peer over a DTLS-SRTP transport. Impl works on the network
 * thread, and RtpLink's methods reach it there through BlockingCall(), so its maps and scratch
 * buffers have no lock. Outgoing frames pass through Send() to a packetizer, the SendHistory and
 * the transport; incoming packets pass through OnRtp() to a per-SSRC Stream and leave through
 * Emit(). OnRtcp() feeds the peer's reports and NACKs back into the sending side. Two
 * self-renewing timers send reports and, while video lacks something, feedback. Create() makes the
 * transport first, as the other methods use it unchecked.
 */
#include "webrtc/rtp_link.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

#include "base/async.h"
#include "webrtc/net/address.h"
#include "webrtc/net/dtls.h"
#include "webrtc/network.h"
#include "webrtc/rtp/generic_format.h"
#include "webrtc/rtp/h264_format.h"
#include "webrtc/rtp/payload_format.h"
#include "webrtc/rtp/receive_statistics.h"
#include "webrtc/rtp/red.h"
#include "webrtc/rtp/rtcp.h"
#include "webrtc/rtp/rtp_packet.h"
#include "webrtc/rtp/send_history.h"
#include "webrtc/rtp/video_frame_assembler.h"
#include "webrtc/rtp/vp8_format.h"
#include "webrtc/thread.h"

namespace webrtc {

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v));
  // Setting the low bit means the result is never 0; it also makes every value odd, which
  // ScheduleReport() sees in its spread.
  return v | 1;
}

namespace {

// The network thread as the transport's task queue.
class ThreadQueue : public net::TaskQueue {
 public:
  explicit ThreadQueue(Thread* thread) : thread_(thread) {}
  void Post(std::function<void()> task) override { thread_->PostTask(std::move(task)); }
  void PostDelayed(std::function<void()> task, std::chrono::microseconds delay) override {
    thread_->PostDelayedTask(std::move(task), delay);
  }
  bool IsCurrent() const override { return thread_->IsCurrent(); }

 private:
  Thread* thread_;
};

// Streams followed at once; a peer naming more is cut off at the oldest.
constexpr std::size_t kMaxStreams = 64;
// How often missing packets and key frames are asked for.
constexpr std::chrono::milliseconds kFeedbackInterval{20};
// Sender and receiver reports: the interval of a small session on a fast link, cut from the
// usual five seconds, and spread over half to one and a half of it so peers do not fall in step.
constexpr std::int64_t kReportIntervalMs = 1000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             base::async::clock::now().time_since_epoch())
      .count();
}

// Opus, and RED carrying Opus: one whole frame per packet, at 48 kHz.
bool audio_codec(const std::string& codec) { return codec == "opus" || codec == "red"; }
// RTP timestamp ticks per second: 20 ms is 960 ticks for audio and 1800 for the rest. Jitter and
// sender reports are converted by it.
int clock_rate(const std::string& codec) { return audio_codec(codec) ? 48000 : 90000; }

// Any other name gets the generic format, matching the last branch in Send(). Audio does not come
// here, as OnRtp() builds no assembler for it.
std::unique_ptr<rtp::Depacketizer> depacketizer_for(const std::string& codec) {
  if (codec == "vp8") return std::make_unique<rtp::Vp8Depacketizer>();
  if (codec == "h264") return std::make_unique<rtp::H264Depacketizer>();
  return std::make_unique<rtp::GenericDepacketizer>();
}

}  // namespace

struct RtpLink::Impl {
  explicit Impl(Thread* network) : queue(network) {}

  // Declared before transport, which is handed its address in Create(): members are destroyed in
  // reverse order, so the queue is still there while the transport is torn down.
  ThreadQueue queue;
  Callbacks callbacks;
  std::unique_ptr<net::DtlsSrtpTransport> transport;
  // Written on the network thread but read directly by connected() and SendFrame() on the
  // caller's, hence atomic.
  std::atomic<bool> connected{false};
  std::uint32_t rtcp_ssrc = random_u32();
  // A life token for the timers: each holds a weak reference and stops once the token is gone, by
  // Close() or with Impl.
  std::shared_ptr<char> alive = std::make_shared<char>();

  rtp::ExtensionMap extensions;
  // An id of 0 means the extension is not sent. The values for MID and RID match those Create()
  // registers, until SetExtensions() brings others.
  int mid_id = 1;
  int rid_id = 10;
  int audio_level_id = 0;
  std::map<int, std::string> codecs;  // payload type to lower-case codec name

  // Sending, per SSRC.
  struct SendStream {
    std::uint32_t last_timestamp = 0;
    std::int64_t last_sent_ms = 0;
    int clock_rate = 90000;
    // The packet count when Report() last covered this stream; an unchanged count means nothing
    // new went out and the stream is skipped. Kept apart from packets_at_block, which moves when
    // the peer's report arrives.
    std::uint64_t packets_at_report = 0;
    // At the last report block about this stream: what had gone out, and how much of it again.
    std::uint64_t packets_at_block = 0;
    std::uint64_t retransmitted_at_block = 0;
    std::uint16_t next_seq = std::uint16_t(random_u32());
    rtp::Vp8Packetizer vp8{std::uint16_t(random_u32())};
    rtp::H264Packetizer h264;
    rtp::SendHistory history;
    SentStreamStats stats;
  };
  std::map<std::uint32_t, std::unique_ptr<SendStream>> sending;
  rtp::PayloadList payloads;
  std::vector<std::uint8_t> packet;
  std::vector<std::uint8_t> rtcp;
  LinkCounters counters;

  // Receiving, per SSRC.
  struct Stream {
    std::string mid, rid, codec;
    std::uint8_t payload_type = 0;
    std::unique_ptr<rtp::VideoFrameAssembler> assembler;  // video only
    std::unique_ptr<rtp::RedReceiver> red;                 // audio in RED only
    std::uint64_t bytes = 0;
    std::uint64_t nack_sent = 0;
    std::uint64_t pli_sent = 0;
    std::uint64_t red_recovered = 0;
  };
  std::map<std::uint32_t, std::unique_ptr<Stream>> streams;
  rtp::ReceiveStatistics statistics;
  std::vector<std::uint16_t> nacks;
  bool feedback_running = false;  // network thread
  std::vector<rtp::ReportBlock> blocks;
  std::string cname = std::to_string(random_u32());

  std::string CodecOf(int payload_type) const {
    auto it = codecs.find(payload_type);
    return it == codecs.end() ? std::string() : it->second;
  }

  int remote_port() const {
    auto remote = transport->remote_address();
    return remote ? remote->port : 0;
  }

  // Runs the frame callback at once. The data is borrowed, so it is valid only during the call. A
  // given payload_type overrides the stream's, for frames unpacked from RED that have their own.
  void Emit(Stream& stream, std::uint32_t ssrc, std::uint32_t timestamp, bool key,
            std::span<const std::uint8_t> data, std::optional<std::uint8_t> payload_type = {}) {
    if (!callbacks.on_frame) return;
    MediaFrame f;
    f.mid = stream.mid;
    f.rid = stream.rid;
    f.ssrc = ssrc;
    f.payload_type = payload_type.value_or(stream.payload_type);
    f.timestamp = timestamp;
    f.key_frame = key;
    f.data = data;
    callbacks.on_frame(f);
  }

  void OnRtp(std::span<const std::uint8_t> bytes) {
    auto parsed = rtp::parse_rtp(bytes);
    if (!parsed.ok()) {
      ++counters.malformed;
      return;
    }
    const auto& p = *parsed;
    std::string codec = CodecOf(p.payload_type);
    // Refused before a stream is made, so packets of an unknown type take up no entry in streams.
    if (codec.empty()) {
      ++counters.unknown_payload_type;
      return;
    }
    auto it = streams.find(p.ssrc);
    if (it == streams.end()) {
      if (streams.size() >= kMaxStreams) streams.erase(streams.begin());
      it = streams.emplace(p.ssrc, std::make_unique<Stream>()).first;
    }
    Stream& stream = *it->second;
    // The extensions need not be on every packet: when one has none, the stream keeps the last
    // values seen.
    if (auto mid = p.mid(extensions)) stream.mid.assign(mid->begin(), mid->end());
    if (auto rid = p.rid(extensions)) stream.rid.assign(rid->begin(), rid->end());
    statistics.on_rtp(p.ssrc, p.sequence_number, p.timestamp, clock_rate(codec), now_ms());
    stream.bytes += p.payload.size();
    std::uint32_t ssrc = p.ssrc;
    // A new stream has an empty codec and so always enters here on its first packet. A later
    // change of codec or payload type throws the assembler and RED state away, since packets of
    // one format cannot be joined by the other's depacketiser; video then has to wait for a key
    // frame.
    if (codec != stream.codec || p.payload_type != stream.payload_type) {
      stream.codec = codec;
      stream.payload_type = p.payload_type;
      stream.assembler.reset();
      stream.red.reset();
      if (codec == "red") stream.red = std::make_unique<rtp::RedReceiver>();
      if (!audio_codec(codec)) {
        // The raw pointer stays valid as long as the callback does: the Stream owns the assembler
        // that holds it, and the map keeps Streams by pointer, so their address does not move.
        Stream* target = &stream;
        stream.assembler = std::make_unique<rtp::VideoFrameAssembler>(
            depacketizer_for(codec), now_ms, [this, target, ssrc](const auto& frame) {
              Emit(*target, ssrc, frame.timestamp, frame.key_frame, frame.data);
            });
      }
    }
    if (stream.red) {
      // The frames inside go up under their own payload type, a lost one first where the next
      // packet carried it again.
      auto recovered = stream.red->receive(p.timestamp, p.payload, [&](const auto& f) {
        Emit(stream, ssrc, f.timestamp, true, f.data, f.payload_type);
      });
      if (!recovered.ok()) {
        ++counters.malformed;
        return;
      }
      counters.red_recovered += *recovered;
      stream.red_recovered += *recovered;
      return;
    }
    // No assembler means plain Opus, where each packet is a frame already; it goes up at once, in
    // order of arrival and with the key flag set.
    if (!stream.assembler) return Emit(stream, ssrc, p.timestamp, true, p.payload);
    stream.assembler->insert(p.sequence_number, p.timestamp, p.marker, p.payload);
    // insert() may have left a gap, a partial frame or a wish for a key frame; only then does the
    // feedback timer need to run.
    if (!stream.assembler->quiet()) FeedbackSoon();
  }

  void OnRtcp(std::span<const std::uint8_t> bytes) {
    auto parsed = rtp::parse_rtcp(bytes);
    if (!parsed.ok()) {
      ++counters.malformed;
      return;
    }
    for (const auto& packet : parsed->packets) {
      if (auto* sr = std::get_if<rtp::SenderReport>(&packet)) {
        statistics.on_sender_report(sr->sender_ssrc, sr->ntp_time, now_ms());
        OnReportBlocks(sr->report_blocks);
      } else if (auto* rr = std::get_if<rtp::ReceiverReport>(&packet)) {
        OnReportBlocks(rr->report_blocks);
      } else if (auto* pli = std::get_if<rtp::Pli>(&packet)) {
        ++counters.pli_received;
        if (auto it = sending.find(pli->media_ssrc); it != sending.end())
          ++it->second->stats.pli_received;
        if (callbacks.on_key_frame_request) callbacks.on_key_frame_request(pli->media_ssrc);
      } else if (auto* nack = std::get_if<rtp::Nack>(&packet)) {
        ++counters.nack_received;
        Resend(*nack);
      } else if (auto* bye = std::get_if<rtp::Bye>(&packet)) {
        // Only the application is told: the Stream and its statistics stay, so ReceivedStats() can
        // still answer after a BYE.
        for (auto ssrc : bye->ssrcs) {
          if (callbacks.on_bye) callbacks.on_bye(ssrc);
        }
      }
    }
  }

  // What the other side says of our streams.
  void OnReportBlocks(const std::vector<rtp::ReportBlock>& report) {
    std::uint32_t arrival = rtp::compact_ntp(rtp::ntp_from_unix_ms(now_ms()));
    for (const auto& block : report) {
      auto it = sending.find(block.source_ssrc);
      if (it == sending.end()) continue;
      SendStream& stream = *it->second;
      auto& remote = stream.stats.remote;
      if (!remote) remote = SentStreamStats::Remote{};
      remote->lost = block.cumulative_lost;
      // A fixed-point share of 256: a value of 64 becomes 0.25.
      remote->fraction_lost = block.fraction_lost / 256.0;
      // Packets repaired by retransmission arrive in the end and so count as received: the
      // share asked for again since the last block tells the loss on the link.
      std::uint64_t sent = stream.stats.packets - stream.packets_at_block;
      std::uint64_t again = stream.stats.retransmitted - stream.retransmitted_at_block;
      stream.packets_at_block = stream.stats.packets;
      stream.retransmitted_at_block = stream.stats.retransmitted;
      // With 200 packets sent and 10 sent again this is 0.05. The cap is needed because older
      // packets can be asked for when few new ones went out, and with nothing sent the answer is 0
      // rather than a division by zero.
      double link_loss = sent > 0 ? std::min(1.0, double(again) / double(sent)) : 0.0;
      remote->jitter_seconds = double(block.jitter) / it->second->clock_rate;
      if (auto rtt = rtp::rtt_ms(block, arrival)) remote->rtt_seconds = *rtt / 1000;
      ++remote->reports;
      // The larger of the two goes up: loss hidden by retransmission shows in link_loss, loss
      // never repaired in fraction_lost.
      if (callbacks.on_report)
        callbacks.on_report(block.source_ssrc, std::max(remote->fraction_lost, link_loss));
    }
  }

  // One compound per stream that sent since the last report (a sender report, the report
  // blocks on the first), or a receiver report when none did; each with our CNAME.
  void Report() {
    std::int64_t now = now_ms();
    blocks.clear();
    statistics.report_blocks(now, blocks);
    std::uint64_t ntp = rtp::ntp_from_unix_ms(now);
    bool sent_any = false;
    for (auto& [ssrc, stream] : sending) {
      if (stream->stats.packets == stream->packets_at_report) continue;
      stream->packets_at_report = stream->stats.packets;
      rtp::SenderReport sr;
      sr.sender_ssrc = ssrc;
      sr.ntp_time = ntp;
      // The RTP time of this instant, carried on from the last frame sent.
      sr.rtp_timestamp = stream->last_timestamp +
                         std::uint32_t((now - stream->last_sent_ms) * stream->clock_rate / 1000);
      sr.packet_count = std::uint32_t(stream->stats.packets);
      sr.octet_count = std::uint32_t(stream->stats.bytes);
      if (!sent_any) sr.report_blocks = blocks;
      if (SendCompound(sr, ssrc)) ++stream->stats.reports_sent;
      sent_any = true;
    }
    if (!sent_any && !blocks.empty()) SendCompound(rtp::ReceiverReport{rtcp_ssrc, blocks}, rtcp_ssrc);
  }

  // Both parts are appended to one buffer and leave as one datagram, the report first and the
  // CNAME after it. If either cannot be written, nothing is sent.
  bool SendCompound(const rtp::RtcpPacket& report, std::uint32_t ssrc) {
    rtcp.clear();
    if (!rtp::write_rtcp(report, rtcp).ok()) return false;
    if (!rtp::write_rtcp(rtp::Sdes{{{ssrc, cname}}}, rtcp).ok()) return false;
    bool sent = transport->SendRtcp(rtcp);
    control::Network::instance().TapMedia(transport->local_address().port, remote_port(), rtcp);
    return sent;
  }

  void ScheduleReport() {
    std::weak_ptr<char> weak = alive;
    // Gives 501 to 1499 ms: random_u32() is odd, so its remainder by 1000 runs from 1 to 999.
    std::int64_t spread = kReportIntervalMs / 2 + std::int64_t(random_u32() % kReportIntervalMs);
    queue.PostDelayed(
        [this, weak] {
          // This runs on the network thread, where Impl is also destroyed, so the token cannot go
          // between this check and the use of this.
          if (!weak.lock()) return;
          if (connected) Report();
          ScheduleReport();
        },
        std::chrono::milliseconds(spread));
  }

  // Packets asked for again go out as they went the first time.
  void Resend(const rtp::Nack& nack) {
    auto it = sending.find(nack.media_ssrc);
    if (it == sending.end()) return;
    ++it->second->stats.nack_received;
    // A NACK repeated within a round trip may have crossed the copy already on its way, so a
    // packet is sent again at most once per round trip. The floor covers an estimate that is still
    // zero or tiny: 0.05 s gives 50 ms, 0.002 s gives 5.
    std::int64_t min_interval =
        std::max<std::int64_t>(5, std::int64_t(transport->rtt_seconds() * 1000));
    for (auto seq : nack.sequence_numbers) {
      auto again = it->second->history.resend(seq, now_ms(), min_interval);
      if (!again) continue;
      // The same bytes under the same sequence number, so the receiver can fit them into the gap.
      // They are not added to stats.packets, which keeps the ratio in OnReportBlocks() one of
      // repeats to first sends.
      packet.assign(again->begin(), again->end());
      if (transport->SendRtp(packet)) {
        ++counters.retransmitted;
        ++it->second->stats.retransmitted;
      }
    }
  }

  bool SendRtcp(const rtp::RtcpPacket& message) {
    rtcp.clear();
    if (!rtp::write_rtcp(message, rtcp).ok()) return false;
    // The tap sees the packet once it is on its way: whoever saw it can wait behind it.
    bool sent = transport->SendRtcp(rtcp);
    control::Network::instance().TapMedia(transport->local_address().port, remote_port(), rtcp);
    return sent;
  }

  // Missing packets and key frames of every video stream, asked for a few times a round trip.
  void Feedback() {
    std::int64_t rtt_ms = std::int64_t(transport->rtt_seconds() * 1000);
    for (auto& [ssrc, stream] : streams) {
      if (!stream->assembler) continue;
      if (rtt_ms > 0) stream->assembler->set_rtt(rtt_ms);
      nacks.clear();
      stream->assembler->nack_list(nacks);
      if (!nacks.empty() && SendRtcp(rtp::Nack{rtcp_ssrc, ssrc, nacks})) {
        ++counters.nack_sent;
        ++stream->nack_sent;
      }
      if (stream->assembler->take_key_frame_request() && SendRtcp(rtp::Pli{rtcp_ssrc, ssrc})) {
        ++counters.pli_sent;
        ++stream->pli_sent;
      }
    }
  }

  // The feedback round runs only while some video stream has something to ask for: a call
  // without video, or with whole frames arriving, wakes no one for it.
  void FeedbackSoon() {
    // The flag stays set from here until a round finds AllQuiet(), so there is one chain of timers
    // however many packets arrive.
    if (feedback_running) return;
    feedback_running = true;
    ScheduleFeedback();
  }
  bool AllQuiet() const {
    return std::all_of(streams.begin(), streams.end(), [](const auto& entry) {
      return !entry.second->assembler || entry.second->assembler->quiet();
    });
  }
  void ScheduleFeedback() {
    std::weak_ptr<char> weak = alive;
    queue.PostDelayed(
        [this, weak] {
          if (!weak.lock()) return;
          if (connected) Feedback();
          // Checked after Feedback(), which may just have taken the last open request. The flag is
          // cleared before the chain ends, so the next packet that leaves a gap can start it
          // again.
          if (AllQuiet()) {
            feedback_running = false;
            return;
          }
          ScheduleFeedback();
        },
        kFeedbackInterval);
  }

  bool Send(const MediaFrame& frame) {
    std::string codec = CodecOf(frame.payload_type);
    auto [it, fresh] = sending.try_emplace(frame.ssrc);
    // try_emplace leaves a null pointer for a new SSRC, so it is filled at once. The entry is then
    // kept for as long as Impl lives, and with it the run of sequence numbers and picture ids.
    if (fresh) it->second = std::make_unique<SendStream>();
    SendStream& stream = *it->second;
    stream.last_timestamp = frame.timestamp;
    stream.last_sent_ms = now_ms();
    stream.clock_rate = clock_rate(codec);
    base::Result<void> split = base::ok();
    if (codec == "vp8") {
      split = stream.vp8.packetize(frame.data, rtp::kDefaultMaxPayload, payloads);
    } else if (codec == "h264") {
      split = stream.h264.packetize(frame.data, rtp::kDefaultMaxPayload, payloads);
    } else if (audio_codec(codec)) {
      split = rtp::packetize_opus(frame.data, rtp::kDefaultMaxPayload, payloads);
    } else {
      split = rtp::packetize_generic(frame.data, frame.key_frame, rtp::kDefaultMaxPayload,
                                     payloads);
    }
    if (!split.ok()) {
      ++counters.refused_frames;
      return false;
    }
    std::array<rtp::ExtensionElement, 3> ext;
    std::size_t n_ext = 0;
    auto text = [](std::string_view s) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                           s.size());
    };
    if (!frame.mid.empty() && mid_id) ext[n_ext++] = {std::uint8_t(mid_id), text(frame.mid)};
    if (!frame.rid.empty() && rid_id) ext[n_ext++] = {std::uint8_t(rid_id), text(frame.rid)};
    // A named variable because the extension element holds only a span to it. The fallback value
    // is never sent, as the element is added only when a level was given.
    const std::uint8_t level = frame.audio_level.value_or(127);
    if (frame.audio_level && audio_level_id)
      ext[n_ext++] = {std::uint8_t(audio_level_id), std::span(&level, 1)};
    int to = remote_port();
    int from = transport->local_address().port;
    bool all = true;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      rtp::RtpPacketFields f;
      // The marker goes on the last packet of the frame, which is where frame_end() in the
      // assembler looks for the end.
      f.marker = i + 1 == payloads.size();
      f.payload_type = frame.payload_type;
      f.sequence_number = stream.next_seq++;
      f.timestamp = frame.timestamp;
      f.ssrc = frame.ssrc;
      f.extensions = std::span(ext.data(), n_ext);
      packet.clear();
      if (!rtp::write_rtp(f, payloads[i], packet).ok()) return false;
      // Stored before sending and counted whatever the transport says, so a packet that failed to
      // leave can still be sent on a NACK. The bytes counted are payload alone, as the octet count
      // of a sender report is defined.
      stream.history.put(f.sequence_number, packet, now_ms());
      ++stream.stats.packets;
      stream.stats.bytes += payloads[i].size();
      // No early exit: after a refusal the rest of the frame still goes out, and the result is
      // false if one packet was refused.
      all &= transport->SendRtp(packet);
      control::Network::instance().TapMedia(from, to, packet);
    }
    return all;
  }
};

// Returns null when the certificate or the transport cannot be made. The transport is created on
// the network thread, and its callbacks hold a raw pointer to Impl, which in turn owns the
// transport.
std::unique_ptr<RtpLink> RtpLink::Create(Thread* network, Callbacks callbacks) {
  auto certificate = net::Certificate::Generate();
  if (!certificate.ok()) return nullptr;
  auto impl = std::make_unique<Impl>(network);
  impl->callbacks = std::move(callbacks);
  impl->extensions.register_type(1, rtp::ExtensionType::kMid);
  impl->extensions.register_type(10, rtp::ExtensionType::kRid);
  Impl* d = impl.get();
  bool made = network->BlockingCall([&] {
    net::DtlsSrtpTransport::Callbacks cb;
    cb.on_rtp = [d](std::span<const std::uint8_t> p) { d->OnRtp(p); };
    cb.on_rtcp = [d](std::span<const std::uint8_t> p) { d->OnRtcp(p); };
    cb.on_data = [d](std::span<const std::uint8_t> p) {
      if (d->callbacks.on_data) d->callbacks.on_data(p);
    };
    cb.on_state = [d](net::TransportState s) {
      d->connected = s == net::TransportState::kConnected;
      if (d->callbacks.on_state) d->callbacks.on_state(s);
    };
    cb.on_ice_state = [d](net::IceState s) {
      if (d->callbacks.on_ice_state) d->callbacks.on_ice_state(s);
    };
    cb.on_selected = [d](const net::SocketAddress& local, const net::SocketAddress& remote) {
      if (d->callbacks.on_selected) d->callbacks.on_selected(local, remote);
    };
    auto t = net::DtlsSrtpTransport::Create(&d->queue, *certificate, {}, std::move(cb));
    if (!t.ok()) return false;
    d->transport = std::move(*t);
    return true;
  });
  if (!made) return nullptr;
  network->PostTask([d] { d->ScheduleReport(); });
  return std::unique_ptr<RtpLink>(new RtpLink(network, std::move(impl)));
}

RtpLink::RtpLink(Thread* network, std::unique_ptr<Impl> impl)
    : network_(network), impl_(std::move(impl)) {
  port_ = impl_->transport->local_address().port;
  fingerprint_ = impl_->transport->certificate().fingerprint();
}

RtpLink::~RtpLink() {
  // Nothing of the transport runs after this: it goes on its own thread.
  network_->BlockingCall([&] { impl_.reset(); });
}

std::pair<std::string, std::string> RtpLink::Credentials() {
  return network_->BlockingCall([&] {
    const auto& c = impl_->transport->local_credentials();
    return std::pair(c.ufrag, c.pwd);
  });
}

void RtpLink::RestartIce() {
  network_->BlockingCall([&] { impl_->transport->RestartIce(); });
}

void RtpLink::SetIceControlling(bool controlling) {
  network_->BlockingCall([&] { impl_->transport->SetIceControlling(controlling); });
}

void RtpLink::SetRemote(const std::string& ufrag, const std::string& pwd, bool dtls_client,
                        const std::string& fingerprint) {
  network_->BlockingCall([&] {
    impl_->transport->SetRemoteParameters(
        {ufrag, pwd}, dtls_client ? net::DtlsRole::kClient : net::DtlsRole::kServer, fingerprint);
  });
}

void RtpLink::AddCandidate(const std::string& address, int port) {
  auto a = net::SocketAddress::Parse(address, port);
  if (!a) return;  // only IPv4 host candidates are reachable here
  network_->BlockingCall([&] { impl_->transport->AddRemoteCandidate(*a); });
}

void RtpLink::SetExtensions(const std::vector<std::pair<int, std::string>>& extensions) {
  // Send() reads the three ids and OnRtp() the map, so both change together in one call on the
  // network thread. An extension not listed keeps its former id.
  network_->BlockingCall([&] {
    for (const auto& [id, uri] : extensions) {
      if (uri == rtp::kMidUri) impl_->mid_id = id;
      if (uri == rtp::kRidUri) impl_->rid_id = id;
      if (uri == rtp::kAudioLevelUri) impl_->audio_level_id = id;
      (void)impl_->extensions.register_uri(id, uri);
    }
  });
}

void RtpLink::Close() {
  network_->BlockingCall([&] {
    impl_->transport->Close();
    impl_->connected = false;
    // The report and feedback timers end too: a closed link kept drawing random numbers, also
    // after OpenSSL's cleanup at exit when its connection outlived the program.
    impl_->alive.reset();
  });
}

bool RtpLink::connected() const { return impl_->connected; }

bool RtpLink::SendFrame(const MediaFrame& frame) {
  // Refused before Send() is reached, so frames offered too early use up no sequence number or
  // picture id.
  if (!impl_->connected) return false;
  return network_->BlockingCall([&] { return impl_->Send(frame); });
}

void RtpLink::SetCodecs(const std::vector<std::pair<int, std::string>>& payload_types) {
  network_->BlockingCall([&] {
    for (const auto& [pt, name] : payload_types) {
      std::string n = name;
      // Lower case because the name is later compared with "vp8", "red" and the like; the cast
      // keeps tolower() defined for bytes above 127. Entries are added or replaced, never removed.
      for (auto& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
      impl_->codecs[pt] = n;
    }
  });
}

bool RtpLink::SendKeyFrameRequest(std::uint32_t media_ssrc) {
  return network_->BlockingCall(
      [&] { return impl_->SendRtcp(rtp::Pli{impl_->rtcp_ssrc, media_ssrc}); });
}

bool RtpLink::SendBye(std::uint32_t ssrc) {
  return network_->BlockingCall([&] { return impl_->SendRtcp(rtp::Bye{{ssrc}, {}}); });
}

bool RtpLink::SendData(std::span<const std::uint8_t> data) {
  return network_->BlockingCall([&] {
    bool sent = impl_->transport->SendData(data);
    control::Network::instance().TapMedia(port_, impl_->remote_port(), data);
    return sent;
  });
}

net::TransportStats RtpLink::Stats() {
  return network_->BlockingCall([&] { return impl_->transport->stats(); });
}

LinkCounters RtpLink::Counters() {
  return network_->BlockingCall([&] { return impl_->counters; });
}

std::optional<ReceivedStreamStats> RtpLink::ReceivedStats(std::uint32_t ssrc) {
  return network_->BlockingCall([&]() -> std::optional<ReceivedStreamStats> {
    auto s = impl_->statistics.stats(ssrc);
    if (!s) return std::nullopt;
    ReceivedStreamStats out;
    out.packets = s->received;
    out.lost = s->lost;
    // statistics and streams are separate: a Stream dropped at the limit may still have reception
    // statistics. Jitter is then converted at 90000, and the fields taken from the Stream keep
    // their defaults.
    auto it = impl_->streams.find(ssrc);
    int rate = it != impl_->streams.end() ? clock_rate(it->second->codec) : 90000;
    out.jitter_seconds = s->jitter / rate;
    if (it != impl_->streams.end()) {
      out.bytes = it->second->bytes;
      out.nack_sent = it->second->nack_sent;
      out.pli_sent = it->second->pli_sent;
      out.red_recovered = it->second->red_recovered;
      if (it->second->assembler) {
        const auto& a = it->second->assembler->stats();
        out.frames = a.frames;
        out.key_frames = a.key_frames;
      }
    }
    return out;
  });
}

std::optional<SentStreamStats> RtpLink::SentStats(std::uint32_t ssrc) {
  return network_->BlockingCall([&]() -> std::optional<SentStreamStats> {
    auto it = impl_->sending.find(ssrc);
    if (it == impl_->sending.end()) return std::nullopt;
    return it->second->stats;
  });
}

}  // namespace webrtc
