// Data channels over one SCTP association (usrsctp in its AF_CONN mode) carried by any datagram
// pipe: outgoing SCTP packets go to a callback (the DTLS transport), incoming ones are fed in.
// Channels open in-band with DCEP or are negotiated on a pre-agreed stream id.
//
// Threads: an Association and its Channels live on one owner thread, the thread that runs the
// tasks of the `post` poster given at creation. Every method is called there, except
// Association::receive_packet, which any thread may call (the network thread, typically). Every
// observer callback runs on the owner thread, from a posted task, never inside a method call.
// The packet sender is called on usrsctp's threads or inside a call into the association.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace webrtc::sctp {

using Task = std::function<void()>;
// Runs a task later on the owner thread, tasks in the order posted.
using TaskPoster = std::function<void(Task)>;
// Carries one SCTP packet to the peer. It may run on any thread, also while the SCTP stack holds
// its locks: it must copy what it needs and must not feed a packet into any Association before
// returning.
using PacketSender = std::function<void(std::span<const uint8_t>)>;

// The DTLS role picks the stream ids this side opens: the client even ones, the server odd ones.
enum class Role { kClient, kServer };

struct ChannelConfig {
  bool ordered = true;
  // At most one of the two limits makes the channel partially reliable.
  std::optional<int> max_retransmits;
  std::optional<int> max_packet_lifetime_ms;
  std::string protocol;
  // Opened by both sides out of band on `id`; no DCEP message is sent.
  bool negotiated = false;
  int id = -1;
  // The standard's values: 128 very low, 256 low, 512 medium, 1024 high.
  std::optional<int> priority;
};

enum class ChannelState { kConnecting, kOpen, kClosing, kClosed };
enum class AssociationState { kNew, kConnecting, kConnected, kClosed };

// Called on the owner thread.
class ChannelObserver {
 public:
  virtual ~ChannelObserver() = default;
  virtual void on_state_change(ChannelState state) {}
  // `data` is valid for the duration of the call.
  virtual void on_message(std::span<const uint8_t> data, bool binary) {}
  // Bytes left the buffered amount for the SCTP stack: the amount before they left, and how many.
  // One call may cover several messages.
  virtual void on_buffered_amount_change(uint64_t previous_amount, uint64_t sent_bytes) {}
  // The buffered amount fell to the low-water mark or below.
  virtual void on_buffered_amount_low() {}
};

// Counted when a message is handed to the SCTP stack or delivered to the observer.
struct ChannelStats {
  uint64_t messages_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t messages_received = 0;
  uint64_t bytes_received = 0;
};

class Association;
namespace detail {
struct AssociationImpl;
}

// Shared by the association and its user; lives on the owner thread.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  struct Private;
  explicit Channel(std::unique_ptr<Private> p);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The stream id; -1 until one is assigned.
  int id() const;
  const std::string& label() const;
  const ChannelConfig& config() const;
  ChannelState state() const;
  // Bytes accepted by send and not yet handed to the SCTP stack.
  uint64_t buffered_amount() const;
  uint64_t buffered_amount_low_threshold() const;
  ChannelStats stats() const;
  void set_buffered_amount_low_threshold(uint64_t bytes);

  // Only the latest observer is called; nullptr stops callbacks. Messages that arrived before any
  // observer was set are delivered to the first one.
  void set_observer(ChannelObserver* observer);

  // Queues one message. False when the channel is not open, the message is larger than the
  // association's maximum, or the buffered amount would pass the association's limit.
  bool send(std::span<const uint8_t> data, bool binary);

  // Closes by resetting the stream once queued messages are handed on; the state goes through
  // kClosing to kClosed when both directions are reset.
  void close();

 private:
  friend class Association;
  friend struct detail::AssociationImpl;
  std::unique_ptr<Private> p_;
};

struct AssociationOptions {
  Role role = Role::kClient;
  uint16_t local_port = 5000;
  uint16_t remote_port = 5000;
  PacketSender send_packet;
  TaskPoster post;
  // The largest message a channel sends or receives (the SDP max-message-size).
  size_t max_message_size = 256 * 1024;
  // Send buffer of all channels together; send() refuses past it.
  uint64_t max_buffered_amount = 16 * 1024 * 1024;
  // Received bytes waiting for the owner thread; past it messages are dropped with a count.
  size_t max_pending_receive = 16 * 1024 * 1024;
  // Streams in each direction, and so one more than the highest id.
  uint16_t max_streams = 1024;
  // Retransmission timer bounds and delayed acknowledgement.
  int rto_initial_ms = 1000;
  int rto_min_ms = 400;
  int rto_max_ms = 10000;
  int sack_delay_ms = 100;
};

struct AssociationStats {
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  // Packets that failed the header and chunk checks before reaching the stack.
  uint64_t packets_dropped = 0;
  // Malformed DCEP messages, or OPENs on a stream that cannot take one.
  uint64_t dcep_dropped = 0;
  // Messages for no channel, too large, or over the receive limit.
  uint64_t messages_dropped = 0;
  uint64_t messages_sent = 0;
  uint64_t messages_received = 0;
};

// Called on the owner thread.
class AssociationObserver {
 public:
  virtual ~AssociationObserver() = default;
  virtual void on_association_state(AssociationState state) {}
  // The peer opened a channel with DCEP. Set its observer here to see its first messages.
  virtual void on_channel(std::shared_ptr<Channel> channel) {}
};

class Association {
 public:
  using Impl = detail::AssociationImpl;

  // Makes the SCTP socket (usrsctp starts with the first association alive). `observer` may be
  // null and must outlive the association.
  static base::Result<std::unique_ptr<Association>> create(AssociationOptions options,
                                                           AssociationObserver* observer);
  // Aborts the association. No callback of any kind runs after this returns.
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Starts the association; both sides call it (the INITs cross, as on a data channel transport).
  base::Result<void> connect();

  // Checks one packet from the pipe and hands it to the stack, or drops it with a count. Any
  // thread, but never once the destructor has begun: stop the pipe first.
  void receive_packet(std::span<const uint8_t> packet);

  // A channel opening now or when the association comes up. Errors: a taken or out-of-range id,
  // a label or protocol too long, both reliability limits set, the association closed.
  base::Result<std::shared_ptr<Channel>> create_channel(std::string label, ChannelConfig config);

  AssociationState state() const;
  AssociationStats stats() const;

 private:
  explicit Association(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The list of usrsctp's library (base/lazy_link.h): loaded with the first association, gone when
// none is left and the process hands back what calls used.
inline constexpr char kSctpLibraries[] = "the call's SCTP";

// Stops usrsctp (its threads, its tables) before its library is closed; false while a socket is
// still being freed. Called through the list, with no association alive.
bool end_usrsctp();

}  // namespace webrtc::sctp
