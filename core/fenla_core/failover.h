// Failover between the product server's main and reserve origins: one shared decision of which
// origin requests go to, health checks when a request fails, held choices, and the retry rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/sync.h"

namespace fenla_core::http {

namespace async = base::async;
namespace json = base::json;

enum class Origin : std::uint8_t { main = 0, reserve = 1 };
// Where requests go: an origin, or none when neither answered its health check.
enum class Target : std::uint8_t { main = 0, reserve = 1, none = 2 };

std::string_view to_string(Target target);

// One product-server request as the driver sends (and may repeat) it.
struct Call {
  std::string method;
  std::string path;
  std::optional<std::string> token;
  std::optional<std::string> body;  // JSON text
};

// How a failed attempt failed, for the retry and move rules.
struct Findings {
  bool transient = false;   // worth repeating: refused, time-out, broken send, body or decoding
  bool gateway = false;     // 502, 503 or 504 from the server
  bool redirected = false;  // a 3xx answer (the failover client follows none)
  bool refused = false;     // no connection was made, so the server never saw the request
};
// Implemented with the request protocol (http.cpp), which knows the HTTP client's errors.
Findings classify(const base::Error& error);

// What the driver needs of the network; the real one sends through the HTTP client, tests may
// put a scripted one in its place.
class Transport {
 public:
  virtual ~Transport() = default;
  // One attempt of `call` on `origin`: the parsed JSON of a 2xx answer, else the error.
  virtual async::Task<base::Result<json::Value>> send(std::string origin, Call call) = 0;
  // GET "{origin}/api/health": true exactly for status 200 with the body "ok".
  virtual async::Task<bool> check_health(std::string origin) = 0;
};

// The HTTP transport of the product's servers (the failover client, no redirects followed).
std::shared_ptr<Transport> http_transport();

// The process-wide record of the two origins and the shared decision. Thread-safe: the decision
// lives behind an asynchronous lock that is held across health checks; `on_reserve` is atomic.
class Failover : public std::enable_shared_from_this<Failover> {
 public:
  struct FailedRequest {
    std::string method;
    std::string path;
    async::Instant expires;
  };
  struct Decision {
    std::deque<FailedRequest> failed_requests;  // oldest first
    std::optional<async::Instant> until;        // `target` holds without checks up to here
    Target target = Target::none;
  };
  // The decision while its lock is held.
  class Locked {
   public:
    Decision& operator*() const { return *decision_; }
    Decision* operator->() const { return decision_; }

   private:
    friend class Failover;
    Locked(async::Mutex::Guard guard, Decision* decision)
        : guard_(std::move(guard)), decision_(decision) {}
    async::Mutex::Guard guard_;
    Decision* decision_;
  };

  static constexpr size_t kMaxFailedRequests = 32;
  static constexpr async::Duration kReserveHold = std::chrono::seconds(60);
  static constexpr async::Duration kNoneHold = std::chrono::seconds(1);
  static constexpr async::Duration kFailedRequestLife = std::chrono::seconds(30);

  // Origins are kept with every trailing "/" removed. Without a transport, the HTTP one.
  static std::shared_ptr<Failover> make(std::string main, std::string reserve,
                                        std::shared_ptr<Transport> transport = nullptr);

  const std::string& main() const { return main_; }
  const std::string& reserve() const { return reserve_; }
  const std::string& origin(Origin which) const { return which == Origin::main ? main_ : reserve_; }
  // True while the decision points at the reserve origin; readable from any thread.
  bool on_reserve() const { return on_reserve_.load(std::memory_order_acquire); }
  Transport& transport() const { return *transport_; }

  // Waits for the decision's lock.
  async::Task<Locked> lock();
  // Records a new target with its hold; only with the lock held.
  void remember(Locked& decision, Target target);
  // A copy of the decision, taken under the lock.
  async::Task<Decision> snapshot();

 private:
  Failover(std::string main, std::string reserve, std::shared_ptr<Transport> transport);

  const std::string main_;
  const std::string reserve_;
  const std::shared_ptr<Transport> transport_;
  async::Mutex mutex_;
  Decision decision_;  // guarded by mutex_
  // Written only under mutex_; an atomic so the interface can read it without the lock.
  std::atomic<bool> on_reserve_{false};
};

// The failover driver: runs one request against the record's origins with the move and retry
// rules; its result is the request's. Runs on the HTTP runtime.
async::Task<base::Result<json::Value>> drive(std::shared_ptr<Failover> record, Call call,
                                             bool persist);

// Whether `which` answers its health check.
async::Task<bool> check_health(std::shared_ptr<Failover> record, Origin which);

// The background re-check of the main origin, started when the reserve's hold is renewed to
// `until`: switches back to main when it is healthy and nobody has decided anything since.
async::Task<void> recheck_main(std::shared_ptr<Failover> record, async::Instant until);

// The main origin when healthy, else the reserve when healthy, else `fallback`. Reads and changes
// no decision; never fails.
async::Task<std::string> reachable_origin(std::shared_ptr<Failover> record, std::string fallback);

// The process-wide record, set once at program start; null until then.
std::shared_ptr<Failover> failover();
// Sets the process-wide record; false (and nothing changes) when one is already set.
bool set_failover(std::shared_ptr<Failover> record);

}  // namespace fenla_core::http
