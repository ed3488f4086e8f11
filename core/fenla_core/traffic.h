// Traffic metering: how many bytes a call sent and received, per connection to the media server.
//
// The engine samples the transport statistics of the call's peer connections (every 3 s while
// connected, and once more when a connection ends) and hands each sample to the Meter, which turns
// the transports' cumulative byte counters into increments. A new room session starts a new
// Connection; totals never decrease.
//
// collect() is the sampling step up to the point where the engine's call state is needed; the
// engine supplies the room as a StatsSource and applies the sample under its state lock (checking
// that the connection is still current and metering is on) by calling Meter::observe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "base/error.h"

namespace fenla_core::traffic {

// One media-server connection's traffic.
struct Connection {
  std::optional<std::string> room_sid;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  bool operator==(const Connection&) const = default;
};

// One transport's last observation.
struct Counters {
  std::string certificate;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// One entry of a peer connection's statistics, as far as metering reads it: only entries of the
// type "transport" count, with their "id", "localCertificateId", "bytesSent" and "bytesReceived".
struct StatsEntry {
  std::string type;
  std::string id;
  std::string local_certificate_id;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};
using Stats = std::vector<StatsEntry>;

class Meter {
 public:
  // Moves the current connection (if any) to the past ones and starts a new one with `room_sid`;
  // the transports seen so far are forgotten.
  void new_connection(std::optional<std::string> room_sid);

  // Applies one sample: the room's sid as known when it was taken, and the statistics of the
  // publishing and the subscribing peer connection.
  void observe(const std::optional<std::string>& room_sid, std::span<const StatsEntry> publisher,
               std::span<const StatsEntry> subscriber);

  // Gives the current connection `room_sid` if it has none yet.
  void name_current(const std::optional<std::string>& room_sid);

  // The past connections in order, then the current one: what the interface stores.
  std::vector<Connection> connections() const;
  const std::vector<Connection>& past() const { return past_; }
  const std::optional<Connection>& current() const { return current_; }

 private:
  using Seen = std::unordered_map<std::string, Counters>;
  void count(std::span<const StatsEntry> entries, Seen& seen);

  std::vector<Connection> past_;
  std::optional<Connection> current_;
  Seen publisher_seen_;
  Seen subscriber_seen_;
};

// Periodic samples, and the time each may take; the final sample of a connection has less time.
inline constexpr std::chrono::seconds kSamplePeriod{3};
inline constexpr std::chrono::seconds kSampleLimit{3};
inline constexpr std::chrono::milliseconds kFinalSampleLimit{200};

enum class RoomState { Disconnected, Connecting, Connected, Reconnecting };

// What a sample needs of the room; the engine adapts its room to this.
class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual RoomState state() const = 0;
  // The room session's sid as known now.
  virtual std::optional<std::string> sid() const = 0;
  virtual bool has_subscriber() const = 0;
  virtual base::async::Task<base::Result<Stats>> publisher_stats() = 0;
  virtual base::async::Task<base::Result<Stats>> subscriber_stats() = 0;
};

// Receives a finished sample: (sid noted at the start, publishing stats, subscribing stats).
using ApplySample = std::function<void(const std::optional<std::string>& sid,
                                       const Stats& publisher, const Stats& subscriber)>;

// Takes one sample of `room` within `limit` and hands it to `apply`. Nothing is applied when the
// room is reconnecting, a request fails or outlasts the limit, or the room's state or sid changed
// while the statistics were read. Yields whether `apply` was called.
base::async::Task<bool> collect(std::shared_ptr<StatsSource> room, base::async::Duration limit,
                                ApplySample apply);

}  // namespace fenla_core::traffic
