/*
 * Samples a room's transport counters and adds them up per connection. collect reads the
 * statistics and passes them to a callback; a Meter fed from there compares each transport with
 * its last observation and adds the difference to the current connection. The Meter takes no lock,
 * so its callers must serialise access.
 */
#include "fenla_core/traffic.h"

namespace fenla_core::traffic {

void Meter::new_connection(std::optional<std::string> room_sid) {
  if (current_) past_.push_back(std::move(*current_));
  current_ = Connection{std::move(room_sid), 0, 0};
  // Without earlier observations, the new connection's first sample counts each transport from
  // zero.
  publisher_seen_.clear();
  subscriber_seen_.clear();
}

void Meter::observe(const std::optional<std::string>& room_sid,
                    std::span<const StatsEntry> publisher, std::span<const StatsEntry> subscriber) {
  if (room_sid) {
    if (!current_) {
      current_ = Connection{room_sid, 0, 0};
    } else if (!current_->room_sid) {
      // The sid only became known later: the totals and the seen transports stay, so nothing is
      // counted twice.
      current_->room_sid = room_sid;
    } else if (*current_->room_sid != *room_sid) {
      new_connection(room_sid);  // a new room session
    }
  } else if (!current_) {
    current_ = Connection{};
  }
  count(publisher, publisher_seen_);
  count(subscriber, subscriber_seen_);
}

void Meter::count(std::span<const StatsEntry> entries, Seen& seen) {
  for (const auto& e : entries) {
    if (e.type != "transport") continue;
    std::string certificate = e.local_certificate_id;
    std::uint64_t sent = e.bytes_sent;
    std::uint64_t received = e.bytes_received;
    auto it = seen.find(e.id);
    if (it != seen.end()) {
      const Counters& last = it->second;
      // A sample without a certificate id keeps the last known one, so a gap does not look like a
      // new transport.
      if (certificate.empty()) certificate = last.certificate;
      // The same transport: count what was added. A counter that went back restarted, and a
      // changed certificate is another transport under the same id: both count in full.
      if (last.certificate.empty() || last.certificate == certificate) {
        // Each counter is judged alone: 1000 then 1500 adds 500, while 1500 then 200 adds the full
        // 200.
        if (sent >= last.sent) sent -= last.sent;
        if (received >= last.received) received -= last.received;
      }
    }
    current_->sent_bytes += sent;
    current_->received_bytes += received;
    // The raw counters are stored, not the increments, since the next sample is compared with
    // them.
    seen[e.id] = Counters{std::move(certificate), e.bytes_sent, e.bytes_received};
  }
}

void Meter::name_current(const std::optional<std::string>& room_sid) {
  if (current_ && !current_->room_sid) current_->room_sid = room_sid;
}

std::vector<Connection> Meter::connections() const {
  std::vector<Connection> out = past_;
  if (current_) out.push_back(*current_);
  return out;
}

namespace {

struct Both {
  Stats publisher;
  Stats subscriber;
};

// The two requests run one after the other, and a failure of either discards both. Without a
// subscriber its statistics stay empty and add nothing.
base::async::Task<base::Result<Both>> read_both(std::shared_ptr<StatsSource> room) {
  auto publisher = co_await room->publisher_stats();
  if (!publisher.ok()) co_return std::move(publisher).error();
  Both both{std::move(*publisher), {}};
  if (room->has_subscriber()) {
    auto subscriber = co_await room->subscriber_stats();
    if (!subscriber.ok()) co_return std::move(subscriber).error();
    both.subscriber = std::move(*subscriber);
  }
  co_return both;
}

}  // namespace

base::async::Task<bool> collect(std::shared_ptr<StatsSource> room, base::async::Duration limit,
                                ApplySample apply) {
  // State and sid are noted before the first suspension, because the room can change while the
  // statistics are being read. Comparing them afterwards keeps bytes from being booked to the
  // wrong session.
  const RoomState state = room->state();
  if (state == RoomState::Reconnecting) co_return false;
  const std::optional<std::string> sid = room->sid();
  auto read = co_await base::async::timeout(limit, read_both(room));
  if (!read || !read->ok()) co_return false;  // too slow, or a request failed
  if (room->state() != state || room->sid() != sid) co_return false;
  apply(sid, (*read)->publisher, (*read)->subscriber);
  co_return true;
}

}  // namespace fenla_core::traffic
