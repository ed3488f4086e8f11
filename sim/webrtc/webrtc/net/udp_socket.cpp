/*
 * Sends and receives datagrams for sockets that live on a task queue, and applies configured link
 * conditions to what goes out. Arriving data raises an edge on one process-wide polling thread,
 * which only posts a task; the socket's own queue then reads the descriptor. An outgoing packet is
 * matched by port against a process-wide table, may be lost, altered, doubled or held, and goes to
 * the kernel at once or waits in a time-ordered map for a timer. Tasks and registered callbacks
 * hold the socket's state weakly, so they do nothing once it is gone.
 */
#include "webrtc/net/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/thread_checker.h"
#include "webrtc/net/links.h"

namespace webrtc::net {

// --- addresses ----------------------------------------------------------------------------------

std::string SocketAddress::ip_text() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string SocketAddress::ToString() const { return ip_text() + ":" + std::to_string(port); }

std::optional<SocketAddress> SocketAddress::Parse(const std::string& ip, int port) {
  in_addr a{};
  if (port < 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &a) != 1) return std::nullopt;
  SocketAddress out;
  std::memcpy(out.ip.data(), &a.s_addr, 4);
  out.port = std::uint16_t(port);
  return out;
}

namespace {

sockaddr_in to_sockaddr(const SocketAddress& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  std::memcpy(&s.sin_addr.s_addr, a.ip.data(), 4);
  return s;
}

SocketAddress from_sockaddr(const sockaddr_in& s) {
  SocketAddress a;
  std::memcpy(a.ip.data(), &s.sin_addr.s_addr, 4);
  a.port = ntohs(s.sin_port);
  return a;
}

// Wakes the sockets whose descriptors became readable: one thread for the process waits on
// epoll and posts a drain to each socket's own queue, where the packets are read and handled.
class Poller {
 public:
  static Poller& instance() {
    static Poller* poller = new Poller();  // lives to the end: sockets may close while exiting
    return *poller;
  }

  std::uint64_t Add(int fd, std::function<void()> readable) {
    std::lock_guard lock(lock_);
    std::uint64_t id = next_id_++;
    callbacks_[id] = std::move(readable);
    epoll_event ev{};
    // Edge-triggered: readiness is reported when data arrives, not for as long as it lies unread,
    // so a reader that stops before EAGAIN must schedule its own next turn.
    ev.events = EPOLLIN | EPOLLET;
    // The event carries the id because descriptor numbers are reused after a close while ids only
    // grow; a stale event cannot reach a newer socket's callback.
    ev.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    return id;
  }

  // After this returns the callback is not running and never runs again.
  void Remove(int fd, std::uint64_t id) {
    // Run calls the callbacks under this same lock, so taking it waits out a running one. A
    // callback that itself called Add or Remove would deadlock.
    std::lock_guard lock(lock_);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    callbacks_.erase(id);
  }

 private:
  Poller() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::array<epoll_event, 64> events;
    for (;;) {
      int n = epoll_wait(epoll_, events.data(), int(events.size()), -1);
      if (n < 0) continue;  // EINTR
      std::lock_guard lock(lock_);
      for (int i = 0; i < n; ++i) {
        auto it = callbacks_.find(events[std::size_t(i)].data.u64);
        if (it != callbacks_.end()) it->second();
      }
    }
  }

  const int epoll_;
  std::mutex lock_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace

// --- link conditions ----------------------------------------------------------------------------

struct Links::State {
  // Guards the maps and the cut set. The tap has its own lock, so a running tap may change
  // conditions or cuts.
  mutable std::mutex lock;
  std::map<std::uint16_t, LinkConditions> by_port;
  std::map<std::pair<std::uint16_t, std::uint16_t>, LinkConditions> by_pair;
  std::set<std::uint16_t> cut;
  // Lets senders notice changed conditions without comparing them. It starts at 1 and a sender's
  // Link at 0, so the two differ at first.
  std::atomic<std::uint64_t> version{1};
  std::map<std::uint16_t, std::function<void()>> local;
  mutable std::mutex tap_lock;
  Tap tap;
};

Links::Links() : state_(std::make_unique<State>()) {}

Links& Links::instance() {
  static Links* links = new Links();  // lives to the end: threads may send while exiting
  return *links;
}

void Links::Set(std::uint16_t port, const LinkConditions& conditions) {
  std::lock_guard lock(state_->lock);
  state_->by_port[port] = conditions;
  ++state_->version;
}

void Links::Set(std::uint16_t from_port, std::uint16_t to_port, const LinkConditions& conditions) {
  std::lock_guard lock(state_->lock);
  state_->by_pair[{from_port, to_port}] = conditions;
  ++state_->version;
}

// Also drops each pair that has the port on either end. A cut is kept apart and stays.
void Links::Clear(std::uint16_t port) {
  std::lock_guard lock(state_->lock);
  state_->by_port.erase(port);
  std::erase_if(state_->by_pair,
                [&](const auto& e) { return e.first.first == port || e.first.second == port; });
  ++state_->version;
}

// Leaves the version alone, so cutting and restoring a link does not restart the random sequence
// of its conditions.
void Links::Cut(std::uint16_t port, bool cut) {
  std::lock_guard lock(state_->lock);
  if (cut) {
    state_->cut.insert(port);
  } else {
    state_->cut.erase(port);
  }
}

bool Links::IsCut(std::uint16_t from_port, std::uint16_t to_port) const {
  std::lock_guard lock(state_->lock);
  return state_->cut.contains(from_port) || state_->cut.contains(to_port);
}

// The most specific entry wins and entries are not combined: the exact pair, then the sender's
// port, then the receiver's. With entries for 5000 and 6000 only, a packet from 5000 to 6000 gets
// those of 5000, and the reply those of 6000.
std::optional<LinkConditions> Links::For(std::uint16_t from_port, std::uint16_t to_port) const {
  std::lock_guard lock(state_->lock);
  if (auto it = state_->by_pair.find({from_port, to_port}); it != state_->by_pair.end())
    return it->second;
  if (auto it = state_->by_port.find(from_port); it != state_->by_port.end()) return it->second;
  if (auto it = state_->by_port.find(to_port); it != state_->by_port.end()) return it->second;
  return std::nullopt;
}

std::uint64_t Links::version() const { return state_->version.load(); }

void Links::SetTap(Tap tap) {
  std::lock_guard lock(state_->tap_lock);
  state_->tap = std::move(tap);
}

// The tap runs with tap_lock held, so calls from several threads take turns and SetTap waits for a
// running one. A tap that called SetTap or sent through a UdpSocket on the same thread would lock
// the mutex twice.
void Links::Tapped(std::uint16_t from_port, std::uint16_t to_port,
                   std::span<const std::uint8_t> packet) const {
  std::lock_guard lock(state_->tap_lock);
  if (state_->tap) state_->tap(from_port, to_port, packet);
}

void Links::AddLocal(std::uint16_t port, std::function<void()> wake) {
  std::lock_guard lock(state_->lock);
  state_->local[port] = std::move(wake);
}

void Links::RemoveLocal(std::uint16_t port) {
  std::lock_guard lock(state_->lock);
  state_->local.erase(port);
}

void Links::WakeLocal(std::uint16_t port) const {
  std::lock_guard lock(state_->lock);
  if (auto it = state_->local.find(port); it != state_->local.end()) it->second();
}

// --- the socket ---------------------------------------------------------------------------------

struct UdpSocket::Core : std::enable_shared_from_this<UdpSocket::Core> {
  [[no_unique_address]] base::ThreadChecker thread;  // the queue's
  TaskQueue* queue = nullptr;
  Receiver receiver;
  int fd = -1;
  std::uint16_t port = 0;
  std::uint64_t poll_id = 0;
  // Set when the UdpSocket is destroyed. A task still running keeps the Core alive and must look
  // here before using fd, whose number may by then belong to something else.
  bool closed = false;
  SocketStats stats;
  std::array<std::uint8_t, 65536> buffer;

  // Per destination: the random source of the conditions and the rate cap's clock.
  struct Link {
    std::uint64_t version = 0;
    std::mt19937_64 random;
    base::async::Instant free_at{};
  };
  std::map<SocketAddress, Link, bool (*)(const SocketAddress&, const SocketAddress&)> links{
      [](const SocketAddress& a, const SocketAddress& b) {
        return std::tie(a.ip, a.port) < std::tie(b.ip, b.port);
      }};
  // Delayed packets by when they leave, equal times in the order sent. Each timer sends every
  // packet that is due, so a timer that fires late cannot let a later packet overtake.
  struct Pending {
    SocketAddress to;
    std::vector<std::uint8_t> bytes;
  };
  std::multimap<base::async::Instant, Pending> pending;
  // Buffers of delayed packets, kept for reuse, and how many are on their way.
  std::vector<std::vector<std::uint8_t>> spare;
  int in_flight = 0;

  // A timer is not tied to the packet it was posted for: with packets due at 10 and 12 ms, one
  // firing at 13 ms sends both, and the second timer finds nothing due.
  void SendDue() {
    auto now = base::async::clock::now();
    while (!closed && !pending.empty() && pending.begin()->first <= now) {
      auto node = pending.extract(pending.begin());
      --in_flight;
      Write(node.mapped().to, node.mapped().bytes);
      // The cap frees buffers beyond 64, so a burst does not hold its memory for good.
      if (spare.size() < 64) spare.push_back(std::move(node.mapped().bytes));
    }
  }
  std::vector<std::uint8_t> scratch;
  static constexpr int kMaxInFlight = 4096;

  // Wakes the socket on its queue; the drain reads until the kernel has nothing more.
  void Wake() {
    std::weak_ptr<Core> weak = weak_from_this();
    queue->Post([weak] {
      if (auto self = weak.lock()) self->Drain();
    });
  }

  void Drain() {
    BASE_DCHECK_RUN_ON(thread);
    if (closed) return;
    // A bounded batch per turn, so one busy socket does not starve the queue's other work.
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) return;  // EAGAIN: the next edge wakes us again
      // An empty datagram gives n = 0 and is handed on as an empty packet; only a negative n ends
      // the batch.
      ++stats.packets_received;
      stats.bytes_received += std::uint64_t(n);
      receiver(from_sockaddr(from), std::span<std::uint8_t>(buffer.data(), std::size_t(n)));
      if (closed) return;  // the receiver closed the socket
    }
    // The batch was used up, so data may remain that raises no new edge. Without this post it
    // could lie unread until another packet arrives.
    Wake();
  }

  // Checks the cut at the moment of leaving, so one made while a delayed packet waited still drops
  // it. The other conditions were settled in SendTo.
  bool Write(const SocketAddress& to, std::span<const std::uint8_t> packet) {
    auto& links = Links::instance();
    if (links.IsCut(port, to.port)) {
      ++stats.lost_to_cut;
      return false;
    }
    sockaddr_in s = to_sockaddr(to);
    ssize_t n = sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&s), sizeof(s));
    if (n < 0) {
      ++stats.send_errors;
      return false;
    }
    ++stats.packets_sent;
    stats.bytes_sent += packet.size();
    // Posts the receiver's drain straight from the sending thread, after the data is in the
    // kernel. The poller's edge may post another, which finds nothing and returns.
    if (to.ip == SocketAddress{}.ip) links.WakeLocal(to.port);
    return true;
  }
};

UdpSocket::UdpSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(TaskQueue* queue, Receiver receiver,
                                                         std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in s = to_sockaddr(SocketAddress::Loopback(port));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof(s)) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    close(fd);
    return base::Error(std::string("bind 127.0.0.1: ") + std::strerror(e));
  }
  socklen_t len = sizeof(s);
  // With port 0 the kernel picks the port, which must be read back because Links knows sockets by
  // port.
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  int size = 1 << 20;  // room for a burst of video between two drains
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));

  auto core = std::make_shared<Core>();
  core->queue = queue;
  core->receiver = std::move(receiver);
  core->fd = fd;
  core->port = ntohs(s.sin_port);
  // The Core is filled in before either registration, since a wake may come from another thread
  // right away.
  std::weak_ptr<Core> weak = core;
  Links::instance().AddLocal(core->port, [weak] {
    if (auto c = weak.lock()) c->Wake();
  });
  core->poll_id = Poller::instance().Add(fd, [weak] {
    if (auto c = weak.lock()) c->Wake();
  });
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(core)));
}

// The order matters: the removals wait for a callback in progress and stop new wakes, closed stops
// tasks already queued, and only then is the descriptor given up. Packets still pending are not
// sent.
UdpSocket::~UdpSocket() {
  Poller::instance().Remove(core_->fd, core_->poll_id);
  Links::instance().RemoveLocal(core_->port);
  core_->closed = true;
  close(core_->fd);
}

std::uint16_t UdpSocket::port() const { return core_->port; }

SocketStats UdpSocket::stats() const { return core_->stats; }

bool UdpSocket::SendTo(const SocketAddress& to, std::span<const std::uint8_t> packet) {
  auto& c = *core_;
  BASE_DCHECK_RUN_ON(c.thread);
  auto& links = Links::instance();
  auto conditions = links.For(c.port, to.port);
  if (!conditions) {
    // The tap sees the packet once it is on its way (or lost to a cut): whoever saw it can wait
    // behind its delivery.
    bool sent = c.Write(to, packet);
    links.Tapped(c.port, to.port, packet);
    return sent;
  }
  // Runs before loss and corruption, so the tap also sees packets that never leave, with the bytes
  // the caller gave.
  links.Tapped(c.port, to.port, packet);
  // The tap may have changed the conditions for this very packet (a test spoiling it).
  conditions = links.For(c.port, to.port);
  if (!conditions) return c.Write(to, packet);
  if (links.IsCut(c.port, to.port)) {
    ++c.stats.lost_to_cut;
    return false;
  }

  auto [it, fresh] = c.links.try_emplace(to);
  Core::Link& link = it->second;
  // The version is shared by all ports, so a change to any conditions restarts this sequence and
  // rate clock too. The same seed and the same packets then draw the same numbers.
  if (fresh || link.version != links.version()) {
    link.version = links.version();
    link.random.seed(conditions->seed);
    link.free_at = {};
  }
  std::uniform_real_distribution<double> unit(0, 1);
  // A number is drawn only for a condition that is switched on, so enabling loss shifts the
  // numbers the later conditions get.
  if (conditions->loss > 0 && unit(link.random) < conditions->loss) {
    ++c.stats.lost_to_loss;
    return false;
  }
  if (conditions->corrupt > 0 && unit(link.random) < conditions->corrupt && packet.size() > 1) {
    c.scratch.assign(packet.begin(), packet.end());
    // Index 0 is spared, so the first byte, by which the transport tells protocols apart,
    // survives. The XOR value is not zero, so the chosen byte does change.
    std::uniform_int_distribution<std::size_t> at(1, packet.size() - 1);
    c.scratch[at(link.random)] ^= 0x5a;
    packet = c.scratch;
  }
  // Both copies share one delay and are charged to the rate cap once.
  int copies = conditions->duplicate > 0 && unit(link.random) < conditions->duplicate ? 2 : 1;
  auto now = base::async::clock::now();
  auto delay = std::chrono::duration_cast<std::chrono::microseconds>(conditions->delay);
  if (conditions->jitter.count() > 0) {
    delay += std::chrono::microseconds(
        std::int64_t(unit(link.random) * double(conditions->jitter.count())));
  }
  // Only this packet is held longer, so packets sent after it can overtake it.
  if (conditions->reorder > 0 && unit(link.random) < conditions->reorder) {
    delay += conditions->reorder_hold;
  }
  // free_at is when the link finishes what it has already accepted. At 1,000,000 bit/s a 1200-byte
  // packet takes 9600 µs, so of two sent together on an idle link the first leaves after 9.6 ms
  // and the second, having waited 9.6 ms, after 19.2 ms. A packet refused for too long a wait
  // leaves free_at as it was.
  if (conditions->rate_bps > 0) {
    auto start = std::max(now, link.free_at);
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(start - now);
    if (wait > conditions->max_queue_delay) {
      ++c.stats.lost_to_queue;
      return false;
    }
    auto serialise = std::chrono::microseconds(std::int64_t(packet.size()) * 8 * 1'000'000 /
                                               conditions->rate_bps);
    link.free_at = start + serialise;
    c.stats.longest_queue_wait = std::max(c.stats.longest_queue_wait, wait);
    delay += wait + serialise;
  }
  for (int i = 0; i < copies; ++i) {
    if (delay.count() <= 0) {
      if (!c.Write(to, packet)) return false;
      continue;
    }
    // The limit counts waiting packets to all destinations of this socket together.
    if (c.in_flight >= Core::kMaxInFlight) {
      ++c.stats.lost_to_queue;
      return false;
    }
    ++c.in_flight;
    std::vector<std::uint8_t> copy;
    if (!c.spare.empty()) {
      copy = std::move(c.spare.back());
      c.spare.pop_back();
    }
    copy.assign(packet.begin(), packet.end());
    c.pending.emplace(now + delay, Core::Pending{to, std::move(copy)});
    std::weak_ptr<Core> weak = core_;
    c.queue->PostDelayed(
        [weak] {
          if (auto self = weak.lock()) self->SendDue();
        },
        delay);
  }
  return true;
}

}  // namespace webrtc::net
