#include "webrtc/sctp/association.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/lazy_link.h"
#include "base/thread_checker.h"
#include "webrtc/sctp/dcep.h"
#include "webrtc/sctp/packet.h"

namespace webrtc::sctp {

struct Channel::Private {
  std::weak_ptr<detail::AssociationImpl> association;
  int id = -1;
  std::string label;
  ChannelConfig config;
  ChannelState state = ChannelState::kConnecting;
  ChannelObserver* observer = nullptr;
  uint64_t buffered = 0;
  uint64_t low_threshold = 0;
  ChannelStats stats;
  // A buffered-amount call waits to run; it reports everything handed on until then.
  bool change_queued = false;
  bool low_pending = false;
  uint64_t pending_previous = 0;
  uint64_t pending_sent = 0;
  uint32_t queued = 0;       // messages of this channel in the send queue, DCEP included
  bool waiting_ack = false;  // sent OPEN, no ACK or data seen yet: send ordered
  bool reset_wanted = false;
  bool reset_requested = false;
  bool outgoing_reset = false;
  bool incoming_reset = false;
  // Messages that arrived before the first observer, delivered to it.
  std::deque<std::pair<std::vector<uint8_t>, bool>> early;
  size_t early_bytes = 0;
};

namespace detail {

namespace {

constexpr size_t kMaxEarlyBytes = 1024 * 1024;
constexpr uint32_t kSendThreshold = 16 * 1024;
constexpr int kSocketBuffer = 1024 * 1024;
// Messages larger than this reach us in pieces, so the stack never holds a whole one.
constexpr uint32_t kPartialDeliveryPoint = 64 * 1024;

int conn_output(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);
int on_receive(struct socket* sock, union sctp_sockstore addr, void* data, size_t length,
               struct sctp_rcvinfo info, int flags, void* ulp_info);
int on_send_space(struct socket* sock, uint32_t free, void* ulp_info);

}  // namespace

// One SCTP socket and its channels. The parts marked "any thread" are reached from usrsctp's
// threads and from receive_packet; the rest lives on the owner thread.
struct AssociationImpl : std::enable_shared_from_this<AssociationImpl> {
  // First: usrsctp and its library stay while any association's state does.
  base::lazy_link::Hold sctp{kSctpLibraries};

  AssociationImpl(AssociationOptions o, AssociationObserver* obs)
      : options(std::move(o)), observer(obs), sender(std::move(options.send_packet)) {}

  ~AssociationImpl() {
    for (auto& item : inbox) std::free(item.data);
    for (auto& item : draining) std::free(item.data);
  }

  struct Inbound {
    enum Kind { kData, kWritable } kind = kData;
    void* data = nullptr;  // malloc'd by usrsctp
    size_t length = 0;
    uint16_t sid = 0;
    uint32_t ppid = 0;
    int flags = 0;
  };

  struct Outgoing {
    uint16_t sid = 0;
    uint32_t ppid = 0;
    bool unordered = false;
    uint16_t pr_policy = 0;
    uint32_t pr_value = 0;
    uint64_t user_bytes = 0;  // what counts toward the buffered amount
    size_t offset = 0;
    std::vector<uint8_t> bytes;
  };

  // --- fixed at creation ---
  AssociationOptions options;
  AssociationObserver* observer;
  uintptr_t key = 0;
  struct socket* sock = nullptr;

  // --- any thread ---
  std::mutex send_mutex;
  PacketSender sender;  // null once the association is gone
  std::mutex inbox_mutex;
  std::deque<Inbound> inbox;
  size_t inbox_bytes = 0;
  bool drain_posted = false;
  bool writable_pending = false;
  bool closed_to_threads = false;
  std::atomic<uint64_t> packets_sent{0}, packets_received{0}, packets_dropped{0},
      messages_dropped_any_thread{0};

  // --- owner thread ---
  base::ThreadChecker owner;
  bool alive = true;
  AssociationState state = AssociationState::kNew;
  std::map<int, std::shared_ptr<Channel>> channels;
  std::deque<Outgoing> out;
  uint64_t total_buffered = 0;
  std::vector<std::vector<uint8_t>> pool;
  std::deque<Inbound> draining;
  struct Reassembly {
    std::vector<uint8_t> bytes;
    bool overflow = false;
  };
  std::unordered_map<uint16_t, Reassembly> reassembly;
  size_t reassembly_bytes = 0;
  std::vector<uint8_t> dcep_scratch;
  int user_depth = 0;  // > 0 while a user's call into us runs
  bool in_task = false;
  std::deque<Task> deferred;
  bool deferred_posted = false;
  uint64_t dcep_dropped = 0, messages_dropped = 0, messages_sent = 0, messages_received = 0;

  // Runs `fn` as a task of the owner thread unless the association is gone by then.
  void post_task(std::function<void(AssociationImpl&)> fn) {
    std::weak_ptr<AssociationImpl> weak = weak_from_this();
    options.post([weak, fn = std::move(fn)] {
      auto self = weak.lock();
      if (!self || !self->alive) return;
      self->run_task([&] { fn(*self); });
    });
  }

  template <class F>
  void run_task(F&& fn) {
    BASE_DCHECK_RUN_ON(owner);
    in_task = true;
    run_deferred();
    fn();
    run_deferred();
    in_task = false;
  }

  // Observer calls go through here so none runs inside a user's call into us, in order.
  void emit(Task fn) {
    if (in_task && user_depth == 0) {
      run_deferred();
      fn();
      return;
    }
    deferred.push_back(std::move(fn));
    if (!deferred_posted) {
      deferred_posted = true;
      post_task([](AssociationImpl& self) { self.deferred_posted = false; });
    }
  }

  void run_deferred() {
    while (!deferred.empty() && alive) {
      Task fn = std::move(deferred.front());
      deferred.pop_front();
      fn();
    }
  }

  struct UserCall {
    explicit UserCall(AssociationImpl& a) : a(a) { ++a.user_depth; }
    ~UserCall() { --a.user_depth; }
    AssociationImpl& a;
  };

  // --- any thread: from usrsctp ---

  void output(const void* buffer, size_t length) {
    std::lock_guard lock(send_mutex);
    if (!sender) return;
    packets_sent.fetch_add(1, std::memory_order_relaxed);
    sender(std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), length));
  }

  void enqueue(Inbound item) {
    bool post = false;
    {
      std::lock_guard lock(inbox_mutex);
      if (closed_to_threads) {
        std::free(item.data);
        return;
      }
      if (item.kind == Inbound::kWritable) {
        if (writable_pending) return;
        writable_pending = true;
      } else if (inbox_bytes + item.length > options.max_pending_receive) {
        std::free(item.data);
        messages_dropped_any_thread.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      inbox_bytes += item.length;
      inbox.push_back(item);
      if (!drain_posted) drain_posted = post = true;
      // Posting under the lock keeps the poster from being called after the owner went away.
      if (post) post_task([](AssociationImpl& self) { self.drain(); });
    }
  }

  // --- owner thread ---

  void drain() {
    {
      std::lock_guard lock(inbox_mutex);
      draining.swap(inbox);
      inbox_bytes = 0;
      drain_posted = false;
      writable_pending = false;
    }
    while (!draining.empty() && alive) {
      Inbound item = draining.front();
      draining.pop_front();
      if (item.kind == Inbound::kWritable) {
        flush();
      } else if (item.flags & MSG_NOTIFICATION) {
        notification(item.data, item.length);
      } else {
        data(item);
      }
      std::free(item.data);
    }
    try_resets();
  }

  void data(const Inbound& item) {
    auto bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(item.data), item.length);
    bool end = (item.flags & MSG_EOR) != 0;
    auto found = reassembly.find(item.sid);
    if (end && found == reassembly.end()) {
      if (bytes.size() > options.max_message_size) {
        ++messages_dropped;
        return;
      }
      deliver(item.sid, item.ppid, bytes);
      return;
    }
    // A message in pieces: bounded per message and across streams.
    Reassembly& r = found != reassembly.end() ? found->second : reassembly[item.sid];
    if (!r.overflow && r.bytes.size() + bytes.size() <= options.max_message_size &&
        reassembly_bytes + bytes.size() <= options.max_pending_receive) {
      r.bytes.insert(r.bytes.end(), bytes.begin(), bytes.end());
      reassembly_bytes += bytes.size();
    } else {
      r.overflow = true;
      reassembly_bytes -= r.bytes.size();
      r.bytes = {};
    }
    if (!end) return;
    bool overflow = r.overflow;
    std::vector<uint8_t> whole = std::move(r.bytes);
    reassembly_bytes -= whole.size();
    reassembly.erase(item.sid);
    if (overflow) {
      ++messages_dropped;
      return;
    }
    deliver(item.sid, item.ppid, whole);
  }

  void deliver(uint16_t sid, uint32_t ppid, std::span<const uint8_t> bytes) {
    if (ppid == kPpidDcep) {
      auto message = parse_dcep(bytes);
      if (!message) {
        ++dcep_dropped;
        return;
      }
      if (auto* open = std::get_if<DcepOpen>(&*message)) {
        remote_open(sid, std::move(*open));
      } else if (auto it = channels.find(sid); it != channels.end()) {
        it->second->p_->waiting_ack = false;
      } else {
        ++dcep_dropped;
      }
      return;
    }
    bool binary;
    switch (ppid) {
      case kPpidString:
        binary = false;
        break;
      case kPpidBinary:
        binary = true;
        break;
      case kPpidStringEmpty:
        binary = false;
        bytes = {};
        break;
      case kPpidBinaryEmpty:
        binary = true;
        bytes = {};
        break;
      default:
        ++messages_dropped;
        return;
    }
    auto it = channels.find(sid);
    if (it == channels.end() || it->second->p_->state == ChannelState::kClosed) {
      ++messages_dropped;
      return;
    }
    ++messages_received;
    std::shared_ptr<Channel> channel = it->second;
    Channel::Private& c = *channel->p_;
    c.waiting_ack = false;  // the peer's data implies it has the channel
    ++c.stats.messages_received;
    c.stats.bytes_received += bytes.size();
    if (c.observer) {
      run_deferred();
      c.observer->on_message(bytes, binary);
      return;
    }
    if (c.early_bytes + bytes.size() > kMaxEarlyBytes) {
      ++messages_dropped;
      return;
    }
    c.early_bytes += bytes.size();
    c.early.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), binary);
  }

  bool remote_parity(int sid) const {
    // The peer opens ids of its own DTLS role: even for a client, odd for a server.
    bool peer_is_client = options.role == Role::kServer;
    return (sid % 2 == 0) == peer_is_client;
  }

  void remote_open(uint16_t sid, DcepOpen open) {
    if (!remote_parity(sid) || channels.contains(sid) || sid >= options.max_streams) {
      ++dcep_dropped;
      return;
    }
    ChannelConfig config;
    config.ordered = open.ordered;
    if (open.reliability == Reliability::kMaxRetransmits) {
      config.max_retransmits = int(std::min<uint32_t>(open.reliability_parameter, INT32_MAX));
    } else if (open.reliability == Reliability::kLifetime) {
      config.max_packet_lifetime_ms =
          int(std::min<uint32_t>(open.reliability_parameter, INT32_MAX));
    }
    config.protocol = std::move(open.protocol);
    config.id = sid;
    if (open.priority != 0) config.priority = open.priority;
    auto channel = make_channel(std::move(open.label), std::move(config));
    channel->p_->id = sid;
    channel->p_->state = ChannelState::kOpen;
    channels[sid] = channel;
    send_dcep(sid, DcepAck{});
    flush();
    if (observer) emit([this, channel] { observer->on_channel(channel); });
  }

  std::shared_ptr<Channel> make_channel(std::string label, ChannelConfig config) {
    auto p = std::make_unique<Channel::Private>();
    p->association = weak_from_this();
    p->label = std::move(label);
    p->id = config.id;
    p->config = std::move(config);
    return std::make_shared<Channel>(std::move(p));
  }

  void notification(const void* bytes, size_t length) {
    using Header = decltype(sctp_notification::sn_header);
    if (length < sizeof(Header)) return;
    Header header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.sn_length > length) return;
    switch (header.sn_type) {
      case SCTP_ASSOC_CHANGE: {
        if (length < sizeof(sctp_assoc_change)) return;
        sctp_assoc_change change;
        std::memcpy(&change, bytes, sizeof change);
        if (change.sac_state == SCTP_COMM_UP) {
          connected();
        } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
                   change.sac_state == SCTP_CANT_STR_ASSOC) {
          lost();
        }
        return;
      }
      case SCTP_STREAM_RESET_EVENT: {
        if (length < sizeof(sctp_stream_reset_event)) return;
        sctp_stream_reset_event event;
        std::memcpy(&event, bytes, sizeof event);
        size_t count =
            (std::min<size_t>(event.strreset_length, length) - sizeof event) / sizeof(uint16_t);
        const auto* list = static_cast<const uint8_t*>(bytes) + sizeof event;
        for (size_t i = 0; i < count; ++i) {
          uint16_t sid;
          std::memcpy(&sid, list + i * sizeof sid, sizeof sid);
          stream_reset(sid, event.strreset_flags);
        }
        return;
      }
      case SCTP_SENDER_DRY_EVENT:
        flush();
        return;
      default:
        return;
    }
  }

  void set_state(const std::shared_ptr<Channel>& channel, ChannelState state) {
    Channel::Private& c = *channel->p_;
    if (c.state == state) return;
    c.state = state;
    emit([channel, state] {
      if (auto* o = channel->p_->observer) o->on_state_change(state);
    });
  }

  void set_association_state(AssociationState s) {
    if (state == s) return;
    state = s;
    if (observer) emit([this, s] { observer->on_association_state(s); });
  }

  void connected() {
    if (state == AssociationState::kConnected) return;
    set_association_state(AssociationState::kConnected);
    std::vector<std::shared_ptr<Channel>> waiting;
    for (auto& [id, channel] : channels) {
      if (channel->p_->state == ChannelState::kConnecting) waiting.push_back(channel);
    }
    for (auto& channel : waiting) open_local(channel);
    flush();
  }

  // A channel of ours goes open: announced with DCEP unless negotiated.
  void open_local(const std::shared_ptr<Channel>& channel) {
    Channel::Private& c = *channel->p_;
    if (c.state != ChannelState::kConnecting) return;
    if (!c.config.negotiated) {
      DcepOpen open;
      open.ordered = c.config.ordered;
      if (c.config.max_retransmits) {
        open.reliability = Reliability::kMaxRetransmits;
        open.reliability_parameter = uint32_t(*c.config.max_retransmits);
      } else if (c.config.max_packet_lifetime_ms) {
        open.reliability = Reliability::kLifetime;
        open.reliability_parameter = uint32_t(*c.config.max_packet_lifetime_ms);
      }
      open.priority = uint16_t(c.config.priority.value_or(0));
      open.label = c.label;
      open.protocol = c.config.protocol;
      send_dcep(uint16_t(c.id), open);
      c.waiting_ack = true;
    }
    set_state(channel, ChannelState::kOpen);
  }

  void lost() {
    set_association_state(AssociationState::kClosed);
    for (auto& item : out) give_back(std::move(item.bytes));
    out.clear();
    total_buffered = 0;
    auto all = std::move(channels);
    channels.clear();
    for (auto& [id, channel] : all) {
      channel->p_->buffered = 0;
      set_state(channel, ChannelState::kClosed);
    }
  }

  void stream_reset(uint16_t sid, uint16_t flags) {
    auto it = channels.find(sid);
    if (it == channels.end()) return;
    std::shared_ptr<Channel> channel = it->second;
    Channel::Private& c = *channel->p_;
    if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
      // The peer refused the reset: nothing more can pass on the stream either way.
      c.outgoing_reset = c.incoming_reset = true;
    } else if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      c.incoming_reset = true;
      begin_close(channel);
    } else if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
      c.outgoing_reset = true;
    }
    if (c.incoming_reset && c.outgoing_reset) {
      channels.erase(sid);
      if (auto r = reassembly.find(sid); r != reassembly.end()) {
        reassembly_bytes -= r->second.bytes.size();
        reassembly.erase(r);
      }
      set_state(channel, ChannelState::kClosed);
    }
  }

  void begin_close(const std::shared_ptr<Channel>& channel) {
    Channel::Private& c = *channel->p_;
    if (c.state == ChannelState::kClosed || c.reset_wanted) return;
    if (state != AssociationState::kConnected || c.id < 0) {
      channels.erase(c.id);
      set_state(channel, ChannelState::kClosed);
      return;
    }
    c.reset_wanted = true;
    set_state(channel, ChannelState::kClosing);
    try_resets();
  }

  // Asks the stack to reset every stream whose channel is closing and has nothing queued.
  void try_resets() {
    if (state != AssociationState::kConnected) return;
    std::vector<uint16_t> sids;
    for (auto& [id, channel] : channels) {
      Channel::Private& c = *channel->p_;
      if (c.reset_wanted && !c.reset_requested && c.queued == 0) sids.push_back(uint16_t(id));
    }
    if (sids.empty()) return;
    std::vector<uint8_t> buffer(sizeof(sctp_reset_streams) + sids.size() * sizeof(uint16_t));
    auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = uint16_t(sids.size());
    std::memcpy(buffer.data() + sizeof(sctp_reset_streams), sids.data(),
                sids.size() * sizeof(uint16_t));
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                           socklen_t(buffer.size())) != 0) {
      return;  // one request at a time: tried again on the next event
    }
    for (uint16_t sid : sids) channels[sid]->p_->reset_requested = true;
  }

  std::vector<uint8_t> take_buffer() {
    if (pool.empty()) return {};
    std::vector<uint8_t> b = std::move(pool.back());
    pool.pop_back();
    b.clear();
    return b;
  }

  void give_back(std::vector<uint8_t> b) {
    // Keep a few buffers of modest size; a rare large message does not pin its memory.
    if (pool.size() < 64 && b.capacity() <= 64 * 1024) pool.push_back(std::move(b));
  }

  void send_dcep(uint16_t sid, const DcepMessage& message) {
    write_dcep(message, dcep_scratch);
    Outgoing o;
    o.sid = sid;
    o.ppid = kPpidDcep;
    o.bytes = take_buffer();
    o.bytes.assign(dcep_scratch.begin(), dcep_scratch.end());
    if (auto it = channels.find(sid); it != channels.end()) ++it->second->p_->queued;
    out.push_back(std::move(o));
  }

  bool send(Channel& channel, std::span<const uint8_t> data, bool binary) {
    Channel::Private& c = *channel.p_;
    if (c.state != ChannelState::kOpen || state != AssociationState::kConnected) return false;
    if (data.size() > options.max_message_size) return false;
    if (total_buffered + data.size() > options.max_buffered_amount) return false;
    Outgoing o;
    o.sid = uint16_t(c.id);
    o.user_bytes = data.size();
    o.bytes = take_buffer();
    if (data.empty()) {
      // An empty message travels as one ignored byte under its own PPID.
      o.ppid = binary ? kPpidBinaryEmpty : kPpidStringEmpty;
      o.bytes.push_back(0);
    } else {
      o.ppid = binary ? kPpidBinary : kPpidString;
      o.bytes.assign(data.begin(), data.end());
    }
    o.unordered = !c.config.ordered && !c.waiting_ack;
    if (c.config.max_retransmits) {
      o.pr_policy = SCTP_PR_SCTP_RTX;
      o.pr_value = uint32_t(std::max(0, *c.config.max_retransmits));
    } else if (c.config.max_packet_lifetime_ms) {
      o.pr_policy = SCTP_PR_SCTP_TTL;
      o.pr_value = uint32_t(std::max(0, *c.config.max_packet_lifetime_ms));
    }
    c.buffered += data.size();
    ++c.queued;
    total_buffered += data.size();
    ++messages_sent;
    out.push_back(std::move(o));
    flush();
    return true;
  }

  void flush() {
    if (state != AssociationState::kConnected) return;
    while (!out.empty()) {
      Outgoing& m = out.front();
      sctp_sendv_spa spa{};
      spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
      spa.sendv_sndinfo.snd_sid = m.sid;
      spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
      spa.sendv_sndinfo.snd_flags = SCTP_EOR | (m.unordered ? SCTP_UNORDERED : 0);
      if (m.pr_policy != 0) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = m.pr_policy;
        spa.sendv_prinfo.pr_value = m.pr_value;
      }
      ssize_t n = usrsctp_sendv(sock, m.bytes.data() + m.offset, m.bytes.size() - m.offset, nullptr,
                                0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
      if (n < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN) break;
        ++messages_dropped;  // the stack refused it for good (stream reset, association gone)
        n = ssize_t(m.bytes.size() - m.offset);
      }
      m.offset += size_t(n);
      if (m.offset < m.bytes.size()) break;  // the rest when the stack has room
      Outgoing done = std::move(out.front());
      out.pop_front();
      handed_on(done);
      give_back(std::move(done.bytes));
    }
    try_resets();
  }

  void handed_on(const Outgoing& m) {
    total_buffered -= m.user_bytes;
    auto it = channels.find(m.sid);
    if (it == channels.end()) return;
    std::shared_ptr<Channel> channel = it->second;
    Channel::Private& c = *channel->p_;
    if (c.queued > 0) --c.queued;
    if (m.ppid == kPpidDcep) return;
    uint64_t before = c.buffered;
    c.buffered -= std::min(c.buffered, m.user_bytes);
    ++c.stats.messages_sent;
    c.stats.bytes_sent += m.user_bytes;
    c.low_pending |= before > c.low_threshold && c.buffered <= c.low_threshold;
    c.pending_sent += m.user_bytes;
    if (c.change_queued) return;  // one call covers everything handed on until it runs
    c.change_queued = true;
    c.pending_previous = before;
    emit([channel] {
      Channel::Private& c = *channel->p_;
      uint64_t previous = c.pending_previous, sent = c.pending_sent;
      bool low = c.low_pending;
      c.change_queued = c.low_pending = false;
      c.pending_sent = 0;
      if (ChannelObserver* o = c.observer) o->on_buffered_amount_change(previous, sent);
      if (ChannelObserver* o = c.observer; o && low) o->on_buffered_amount_low();
    });
  }

  base::Result<std::shared_ptr<Channel>> create_channel(std::string label, ChannelConfig config) {
    if (state == AssociationState::kClosed) return base::Error("the association is closed");
    if (label.size() > 0xFFFF || config.protocol.size() > 0xFFFF) {
      return base::Error("data channel label or protocol longer than 65535 bytes");
    }
    if (config.max_retransmits && config.max_packet_lifetime_ms) {
      return base::Error("a data channel takes a retransmission limit or a lifetime, not both");
    }
    if ((config.max_retransmits && *config.max_retransmits < 0) ||
        (config.max_packet_lifetime_ms && *config.max_packet_lifetime_ms < 0)) {
      return base::Error("data channel reliability limits must not be negative");
    }
    int id = config.id;
    if (config.negotiated) {
      if (id < 0 || id >= options.max_streams) {
        return base::Error("negotiated data channel id out of range");
      }
      if (channels.contains(id)) return base::Error("data channel id already in use");
    } else {
      id = options.role == Role::kClient ? 0 : 1;
      while (id < options.max_streams && channels.contains(id)) id += 2;
      if (id >= options.max_streams) return base::Error("no free data channel id");
    }
    config.id = id;
    auto channel = make_channel(std::move(label), std::move(config));
    channels[id] = channel;
    if (state == AssociationState::kConnected) {
      std::weak_ptr<Channel> weak = channel;
      post_task([weak](AssociationImpl& self) {
        if (auto c = weak.lock()) {
          self.open_local(c);
          self.flush();
        }
      });
    }
    return channel;
  }

  void set_observer(const std::shared_ptr<Channel>& channel, ChannelObserver* o) {
    Channel::Private& c = *channel->p_;
    bool first = c.observer == nullptr && o != nullptr && !c.early.empty();
    c.observer = o;
    if (!first) return;
    std::weak_ptr<Channel> weak = channel;
    post_task([weak](AssociationImpl& self) {
      auto channel = weak.lock();
      if (!channel) return;
      Channel::Private& c = *channel->p_;
      while (!c.early.empty() && c.observer && self.alive) {
        auto [bytes, binary] = std::move(c.early.front());
        c.early.pop_front();
        c.early_bytes -= bytes.size();
        c.observer->on_message(bytes, binary);
      }
    });
  }
};

namespace {

// Held while the stack's timers run and while a socket is closed: a timer handled for a socket
// that is being closed on another thread lets go of the socket as the close does, and both free
// it (a double free, seen under AddressSanitizer when an association closed as the stack
// ticked). Never destroyed, as the registry.
std::mutex& stack_timers() {
  static auto* m = new std::mutex;
  return *m;
}

// usrsctp's timers, run from a thread of ours instead of the stack's own, which wakes every
// 10 ms for as long as the stack is up. Ours ticks every 10 ms while packets pass and for a
// second after, and every 250 ms otherwise: what a quiet association still times (heartbeats,
// a retransmission at least a second away) counts in seconds, and the first packet wakes it.
// Time is taken from the steady clock, so a slow tick only runs the stack's timers late, never
// loses time. Thread: its own; poke from any thread.
class TimerThread {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    last_packet_ns_.store(now_ns(), std::memory_order_relaxed);
    thread_ = std::thread([this] { run(); });
    // Named here rather than by the thread, so it has its name once start returns.
    pthread_setname_np(thread_.native_handle(), "sctp-timers");
  }
  // Not from the thread itself, nor while usrsctp is being called with the stack's locks held.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // A packet went out or came in: tick quickly for a while.
  void poke() {
    last_packet_ns_.store(now_ns(), std::memory_order_relaxed);
    if (!quiet_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard lock(mutex_);
      poked_ = true;
    }
    wake_.notify_one();
  }

 private:
  static constexpr auto kBusyTick = std::chrono::milliseconds(10);
  static constexpr auto kQuietTick = std::chrono::milliseconds(250);
  static constexpr auto kBusyFor = std::chrono::seconds(1);

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void run() {
    using std::chrono::milliseconds;
    auto last = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const auto since_packet = std::chrono::nanoseconds(
          now_ns() - last_packet_ns_.load(std::memory_order_relaxed));
      const bool quiet = since_packet > kBusyFor;
      quiet_.store(quiet, std::memory_order_relaxed);
      wake_.wait_for(lock, quiet ? kQuietTick : kBusyTick, [&] { return stopping_ || poked_; });
      poked_ = false;
      if (stopping_) break;
      lock.unlock();
      const auto now = std::chrono::steady_clock::now();
      const auto elapsed = std::chrono::duration_cast<milliseconds>(now - last);
      if (elapsed.count() > 0) {
        last += elapsed;  // the remainder counts toward the next tick
        std::lock_guard timers(stack_timers());
        usrsctp_handle_timers(uint32_t(elapsed.count()));
      }
      lock.lock();
    }
    quiet_.store(false, std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stopping_ = false;  // under mutex_
  bool poked_ = false;     // under mutex_
  std::atomic<int64_t> last_packet_ns_{0};
  std::atomic<bool> quiet_{false};
};

// Never destroyed, as the registry.
TimerThread& timer_thread() {
  static TimerThread* t = new TimerThread;
  return *t;
}

// Never destroyed: the stack's timers may call in while static objects are torn down.
struct Registry {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<AssociationImpl>> live;
  uintptr_t next_key = 1;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<AssociationImpl> find(uintptr_t key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.live.find(key);
  return it == r.live.end() ? nullptr : it->second;
}

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  timer_thread().poke();
  if (auto impl = find(reinterpret_cast<uintptr_t>(addr))) impl->output(buffer, length);
  return 0;
}

int on_receive(struct socket*, union sctp_sockstore, void* data, size_t length,
               struct sctp_rcvinfo info, int flags, void* ulp_info) {
  if (!data) return 1;  // the socket is shutting down
  auto impl = find(reinterpret_cast<uintptr_t>(ulp_info));
  if (!impl) {
    std::free(data);
    return 1;
  }
  AssociationImpl::Inbound item;
  item.data = data;
  item.length = length;
  item.sid = info.rcv_sid;
  item.ppid = ntohl(info.rcv_ppid);
  item.flags = flags;
  impl->enqueue(item);
  return 1;
}

int on_send_space(struct socket*, uint32_t, void* ulp_info) {
  if (auto impl = find(reinterpret_cast<uintptr_t>(ulp_info))) {
    AssociationImpl::Inbound item;
    item.kind = AssociationImpl::Inbound::kWritable;
    impl->enqueue(item);
  }
  return 0;
}

// usrsctp runs while associations live: it starts with the first and ends (end_usrsctp) when
// the last is gone and its library leaves the process. Its timers and tables are process-wide.
// `started` is under started_lock, but for end_usrsctp.
std::mutex started_lock;
bool started = false;

void start_usrsctp() {
  std::lock_guard lock(started_lock);
  if (started) return;
  // No threads of the stack's own: packets come and go through conn_output and conninput, and
  // its timers run on timer_thread.
  usrsctp_init_nothreads(0, &conn_output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  // Resolved here, before the timer thread runs: its first tick must not wait for the loader's
  // lock, which end_usrsctp holds while it joins the thread. No time has passed: nothing fires.
  usrsctp_handle_timers(0);
  timer_thread().start();
  started = true;
}

// Closes `sock` with the stack's timers held still (see stack_timers).
void close_socket(struct socket* sock) {
  std::lock_guard timers(stack_timers());
  usrsctp_close(sock);
}

template <class T>
bool set_option(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, socklen_t(sizeof value)) == 0;
}

}  // namespace
}  // namespace detail

bool end_usrsctp() {
  // Not under started_lock: this runs under the lists' lock with no association alive, so
  // nobody can be starting (an association holds the list before it starts), and start_usrsctp
  // takes the two locks the other way round when it loads the library.
  if (!detail::started) return true;
  // The stack is torn down with no timer running into it; it refuses while a socket closed by
  // abort is still being freed by its timers, which then go on.
  detail::timer_thread().stop();
  if (usrsctp_finish() != 0) {
    detail::timer_thread().start();
    return false;
  }
  detail::started = false;
  return true;
}

// --- Channel ---

Channel::Channel(std::unique_ptr<Private> p) : p_(std::move(p)) {}
Channel::~Channel() = default;

int Channel::id() const { return p_->id; }
const std::string& Channel::label() const { return p_->label; }
const ChannelConfig& Channel::config() const { return p_->config; }
ChannelState Channel::state() const { return p_->state; }
uint64_t Channel::buffered_amount() const { return p_->buffered; }
ChannelStats Channel::stats() const { return p_->stats; }
uint64_t Channel::buffered_amount_low_threshold() const { return p_->low_threshold; }
void Channel::set_buffered_amount_low_threshold(uint64_t bytes) { p_->low_threshold = bytes; }

void Channel::set_observer(ChannelObserver* observer) {
  auto a = p_->association.lock();
  if (!a || !a->alive) {
    p_->observer = observer;
    return;
  }
  BASE_DCHECK_RUN_ON(a->owner);
  detail::AssociationImpl::UserCall call(*a);
  a->set_observer(shared_from_this(), observer);
}

bool Channel::send(std::span<const uint8_t> data, bool binary) {
  auto a = p_->association.lock();
  if (!a || !a->alive) return false;
  BASE_DCHECK_RUN_ON(a->owner);
  detail::AssociationImpl::UserCall call(*a);
  return a->send(*this, data, binary);
}

void Channel::close() {
  auto a = p_->association.lock();
  if (!a || !a->alive) return;
  BASE_DCHECK_RUN_ON(a->owner);
  detail::AssociationImpl::UserCall call(*a);
  auto it = a->channels.find(p_->id);
  if (it == a->channels.end() || it->second.get() != this) return;
  a->begin_close(it->second);
}

// --- Association ---

Association::Association(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Association>> Association::create(AssociationOptions options,
                                                               AssociationObserver* observer) {
  if (!options.send_packet || !options.post) {
    return base::Error("an SCTP association needs a packet sender and a task poster");
  }
  if (options.max_streams == 0) return base::Error("an SCTP association needs streams");
  auto impl = std::make_shared<Impl>(std::move(options), observer);
  detail::start_usrsctp();
  auto& r = detail::registry();
  {
    std::lock_guard lock(r.mutex);
    impl->key = r.next_key++;
    r.live.emplace(impl->key, impl);
  }
  void* key = reinterpret_cast<void*>(impl->key);
  auto fail = [&](const char* what) -> base::Error {
    int err = errno;
    if (impl->sock) detail::close_socket(impl->sock);
    std::lock_guard lock(r.mutex);
    r.live.erase(impl->key);
    return base::Error(std::string(what) + ": " + std::strerror(err));
  };
  impl->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &detail::on_receive,
                              &detail::on_send_space, detail::kSendThreshold, key);
  if (!impl->sock) return fail("cannot make an SCTP socket");
  if (usrsctp_set_non_blocking(impl->sock, 1) != 0) return fail("cannot make it non-blocking");
  const AssociationOptions& o = impl->options;
  linger abort_on_close{1, 0};
  sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  int on = 1;
  sctp_initmsg init{};
  init.sinit_num_ostreams = o.max_streams;
  init.sinit_max_instreams = o.max_streams;
  sctp_rtoinfo rto{SCTP_FUTURE_ASSOC, uint32_t(o.rto_initial_ms), uint32_t(o.rto_max_ms),
                   uint32_t(o.rto_min_ms)};
  sctp_sack_info sack{SCTP_FUTURE_ASSOC, uint32_t(o.sack_delay_ms), 2};
  int buffer = detail::kSocketBuffer;
  uint32_t partial_delivery = detail::kPartialDeliveryPoint;
  if (!detail::set_option(impl->sock, SOL_SOCKET, SO_LINGER, abort_on_close) ||
      !detail::set_option(impl->sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) ||
      !detail::set_option(impl->sock, IPPROTO_SCTP, SCTP_NODELAY, on) ||
      !detail::set_option(impl->sock, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on) ||
      !detail::set_option(impl->sock, IPPROTO_SCTP, SCTP_INITMSG, init) ||
      !detail::set_option(impl->sock, IPPROTO_SCTP, SCTP_RTOINFO, rto) ||
      !detail::set_option(impl->sock, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack) ||
      !detail::set_option(impl->sock, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT,
                          partial_delivery) ||
      !detail::set_option(impl->sock, SOL_SOCKET, SO_SNDBUF, buffer) ||
      !detail::set_option(impl->sock, SOL_SOCKET, SO_RCVBUF, buffer)) {
    return fail("cannot set SCTP socket options");
  }
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
    sctp_event event{SCTP_ALL_ASSOC, type, 1};
    if (!detail::set_option(impl->sock, IPPROTO_SCTP, SCTP_EVENT, event)) {
      return fail("cannot subscribe to SCTP events");
    }
  }
  usrsctp_register_address(key);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(o.local_port);
  local.sconn_addr = key;
  if (usrsctp_bind(impl->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    usrsctp_deregister_address(key);
    return fail("cannot bind the SCTP socket");
  }
  return std::unique_ptr<Association>(new Association(std::move(impl)));
}

Association::~Association() {
  Impl& a = *impl_;
  BASE_DCHECK_RUN_ON(a.owner);
  a.alive = false;
  // Closing with a zero linger aborts: the peer hears an ABORT, the stack forgets us at once.
  detail::close_socket(a.sock);
  usrsctp_deregister_address(reinterpret_cast<void*>(a.key));
  {
    auto& r = detail::registry();
    std::lock_guard lock(r.mutex);
    r.live.erase(a.key);
  }
  {
    std::lock_guard lock(a.send_mutex);
    a.sender = nullptr;  // waits for a packet being handed on by another thread
  }
  {
    std::lock_guard lock(a.inbox_mutex);
    a.closed_to_threads = true;
  }
  for (auto& [id, channel] : a.channels) channel->p_->state = ChannelState::kClosed;
  a.channels.clear();
  a.deferred.clear();
}

base::Result<void> Association::connect() {
  Impl& a = *impl_;
  BASE_DCHECK_RUN_ON(a.owner);
  if (a.state != AssociationState::kNew) return base::Error("the association was started already");
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(a.options.remote_port);
  remote.sconn_addr = reinterpret_cast<void*>(a.key);
  a.state = AssociationState::kConnecting;
  if (usrsctp_connect(a.sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    int err = errno;
    a.state = AssociationState::kClosed;
    return base::Error(std::string("cannot start the SCTP association: ") + std::strerror(err));
  }
  return {};
}

void Association::receive_packet(std::span<const uint8_t> packet) {
  Impl& a = *impl_;
  PacketChecks checks;
  checks.source_port = a.options.remote_port;
  checks.destination_port = a.options.local_port;
  if (check_packet(packet, checks) != PacketVerdict::kOk) {
    a.packets_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  a.packets_received.fetch_add(1, std::memory_order_relaxed);
  detail::timer_thread().poke();
  usrsctp_conninput(reinterpret_cast<void*>(a.key), packet.data(), packet.size(), 0);
}

base::Result<std::shared_ptr<Channel>> Association::create_channel(std::string label,
                                                                   ChannelConfig config) {
  Impl& a = *impl_;
  BASE_DCHECK_RUN_ON(a.owner);
  Impl::UserCall call(a);
  return a.create_channel(std::move(label), std::move(config));
}

AssociationState Association::state() const {
  BASE_DCHECK_RUN_ON(impl_->owner);
  return impl_->state;
}

AssociationStats Association::stats() const {
  const Impl& a = *impl_;
  BASE_DCHECK_RUN_ON(a.owner);
  AssociationStats s;
  s.packets_sent = a.packets_sent.load();
  s.packets_received = a.packets_received.load();
  s.packets_dropped = a.packets_dropped.load();
  s.dcep_dropped = a.dcep_dropped;
  s.messages_dropped = a.messages_dropped + a.messages_dropped_any_thread.load();
  s.messages_sent = a.messages_sent;
  s.messages_received = a.messages_received;
  return s;
}

}  // namespace webrtc::sctp
