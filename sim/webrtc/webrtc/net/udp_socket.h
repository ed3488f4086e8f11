// A UDP socket bound on 127.0.0.1 whose packets are read and handed on on the network thread.
// Sending goes through the link conditions of `Links` (cut, loss, delay, reordering, rate cap);
// delayed packets wait on real timers of the network thread's queue.
//
// Threads: made, used and destroyed on the queue's thread; the receiver runs there too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "webrtc/net/address.h"
#include "webrtc/net/task_queue.h"

namespace webrtc::net {

struct SocketStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
  // Packets the link conditions dropped: cut, random loss, a full queue behind the rate cap.
  std::uint64_t lost_to_cut = 0;
  std::uint64_t lost_to_loss = 0;
  std::uint64_t lost_to_queue = 0;
  // The longest a sent packet waited in the queue behind the rate cap.
  std::chrono::microseconds longest_queue_wait{0};
  // Packets the kernel refused (no route, buffer full).
  std::uint64_t send_errors = 0;
};

class UdpSocket {
 public:
  // The packet is the socket's own buffer, valid during the call; the receiver may change it in
  // place (decryption does).
  using Receiver = std::function<void(const SocketAddress& from, std::span<std::uint8_t> packet)>;

  // Binds 127.0.0.1 on an ephemeral port (or `port`).
  static base::Result<std::unique_ptr<UdpSocket>> Bind(TaskQueue* queue, Receiver receiver,
                                                       std::uint16_t port = 0);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  std::uint16_t port() const;
  // Sends through the link conditions. False when the packet is lost at once (cut, loss, full
  // queue, kernel error); a delayed packet counts as sent.
  bool SendTo(const SocketAddress& to, std::span<const std::uint8_t> packet);
  SocketStats stats() const;

  struct Core;

 private:
  explicit UdpSocket(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace webrtc::net
