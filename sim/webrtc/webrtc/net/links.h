// The conditions of the links between the process's sockets and their peers, which tests and
// scenarios set: a cut (every packet lost), loss, delay with jitter, reordering and a rate cap,
// and a tap that sees every packet sent. The sending socket applies them, so a scenario can
// degrade the link between two processes by naming the local port of either end.
//
// Threads: any; the registry is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace webrtc::net {

struct LinkConditions {
  // Share of packets lost, 0 to 1.
  double loss = 0;
  // One-way delay, and a uniform extra of up to `jitter` on each packet.
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  // Share of packets held back by `reorder_hold` more, so later ones overtake them.
  double reorder = 0;
  std::chrono::microseconds reorder_hold{20'000};
  // Bits per second the link carries; 0 is no cap. Packets queue behind the cap, and those that
  // would wait longer than `max_queue_delay` are lost, as at a full router queue.
  std::int64_t rate_bps = 0;
  std::chrono::microseconds max_queue_delay{500'000};
  // Share of packets with one byte (not the first) flipped on the way, and share sent twice.
  double corrupt = 0;
  double duplicate = 0;
  // Seeds the random choices: the same seed and packets give the same losses and delays.
  std::uint64_t seed = 1;
};

class Links {
 public:
  static Links& instance();

  // Conditions on every packet from or to the local port (both directions of its links).
  void Set(std::uint16_t port, const LinkConditions& conditions);
  // Conditions on the packets from one local port to another port only.
  void Set(std::uint16_t from_port, std::uint16_t to_port, const LinkConditions& conditions);
  // Back to a perfect link for the port and every pair that names it.
  void Clear(std::uint16_t port);
  // Every packet from or to the port is lost while cut, even those already on their way.
  void Cut(std::uint16_t port, bool cut);
  bool IsCut(std::uint16_t from_port, std::uint16_t to_port) const;

  // The conditions of the packets from `from_port` to `to_port` (a pair's own first, then the
  // sender's, then the receiver's), and a version that changes whenever conditions change.
  std::optional<LinkConditions> For(std::uint16_t from_port, std::uint16_t to_port) const;
  std::uint64_t version() const;

  // Sees every packet that goes out, before a cut or loss drops it; null to stop.
  using Tap = std::function<void(std::uint16_t from_port, std::uint16_t to_port,
                                 std::span<const std::uint8_t> packet)>;
  void SetTap(Tap tap);
  void Tapped(std::uint16_t from_port, std::uint16_t to_port,
              std::span<const std::uint8_t> packet) const;

  // The sockets of this process register here: a packet sent to one of them wakes it at once,
  // so that a test waiting for idle queues sees the packet handled rather than in the kernel.
  void AddLocal(std::uint16_t port, std::function<void()> wake);
  void RemoveLocal(std::uint16_t port);
  void WakeLocal(std::uint16_t port) const;

 private:
  Links();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace webrtc::net
