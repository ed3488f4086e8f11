#include "fenla_core/failover.h"

#include <algorithm>
#include <mutex>

#include "base/json.h"
#include "fenla_core/http.h"
#include "fenla_core/internal/log.h"

namespace fenla_core::http {

namespace {

using namespace std::chrono_literals;
using base::Result;

Origin other_of(Origin o) { return o == Origin::main ? Origin::reserve : Origin::main; }
Target target_of(Origin o) { return static_cast<Target>(o); }

// Checks `other`, remembers it when it is healthy and none when not; yields what it remembered.
async::Task<Target> check_and_move(std::shared_ptr<Failover> record, Failover::Locked& decision,
                                   Origin other) {
  bool healthy = co_await check_health(record, other);
  Target next = healthy ? target_of(other) : Target::none;
  record->remember(decision, next);
  co_return next;
}

// Which origin a request starts on; none when no origin is usable now.
async::Task<Target> choose(std::shared_ptr<Failover> record) {
  auto decision = co_await record->lock();
  auto now = async::clock::now();
  if (decision->until && now < *decision->until) co_return decision->target;
  switch (decision->target) {
    case Target::main:
      co_return Target::main;
    case Target::reserve: {
      // Renewed directly, so that the re-check can tell whether anyone decided since.
      decision->until = now + Failover::kReserveHold;
      if (auto rt = runtime(); rt.ok()) {
        (void)rt->spawn(recheck_main(record, *decision->until));
      } else {
        logger().warn("main origin re-check: {}", rt.error().to_string());
      }
      co_return Target::reserve;
    }
    case Target::none:
      break;
  }
  // The awaited value goes into a local first: GCC 12 miscompiles `if (co_await e)` around a
  // co_return (the coroutine never completes when e is false).
  bool main_healthy = co_await check_health(record, Origin::main);
  if (main_healthy) {
    record->remember(decision, Target::main);
    co_return Target::main;
  }
  co_return co_await check_and_move(record, decision, Origin::reserve);
}

// After a failed attempt on `in_use`: the origin the request may move to, or none.
async::Task<Target> reconsider(std::shared_ptr<Failover> record, Origin in_use, const Call& call,
                               Findings findings) {
  auto decision = co_await record->lock();
  Origin other = other_of(in_use);
  // Another request has moved already: follow it without checking again.
  if (decision->target == target_of(other)) co_return target_of(other);
  if (decision->target == Target::none && decision->until &&
      async::clock::now() < *decision->until) {
    co_return Target::none;
  }
  // A refused connection says enough about the origin; anything else may be this request's
  // own trouble, so the origin gets a health check first.
  bool checked_healthy = false;
  if (!findings.refused) checked_healthy = co_await check_health(record, in_use);
  if (checked_healthy) {
    auto now = async::clock::now();
    auto& failed = decision->failed_requests;
    std::erase_if(failed, [&](const Failover::FailedRequest& f) { return f.expires <= now; });
    bool again = std::any_of(failed.begin(), failed.end(), [&](const Failover::FailedRequest& f) {
      return f.method == call.method && f.path == call.path;
    });
    if (!again) {
      if (failed.size() >= Failover::kMaxFailedRequests) failed.pop_front();
      failed.push_back({call.method, call.path, now + Failover::kFailedRequestLife});
      co_return Target::none;
    }
    logger().info("{} {} failed twice on a healthy {} origin", call.method, call.path,
                  to_string(target_of(in_use)));
  }
  co_return co_await check_and_move(record, decision, other);
}

std::mutex g_record_mutex;
std::shared_ptr<Failover> g_record;  // guarded by g_record_mutex

}  // namespace

std::string_view to_string(Target target) {
  switch (target) {
    case Target::main:
      return "main";
    case Target::reserve:
      return "reserve";
    case Target::none:
      return "none";
  }
  return "none";
}

Failover::Failover(std::string main, std::string reserve, std::shared_ptr<Transport> transport)
    : main_(trim_trailing_slashes(main)),
      reserve_(trim_trailing_slashes(reserve)),
      transport_(transport ? std::move(transport) : http_transport()) {}

std::shared_ptr<Failover> Failover::make(std::string main, std::string reserve,
                                         std::shared_ptr<Transport> transport) {
  return std::shared_ptr<Failover>(
      new Failover(std::move(main), std::move(reserve), std::move(transport)));
}

async::Task<Failover::Locked> Failover::lock() {
  auto guard = co_await mutex_.lock();
  co_return Locked(std::move(guard), &decision_);
}

async::Task<Failover::Decision> Failover::snapshot() {
  auto decision = co_await lock();
  co_return *decision;
}

void Failover::remember(Locked& decision, Target target) {
  Target old = decision->target;
  // A new target (none to none is not one) starts a fresh list.
  if (old != target) {
    decision->failed_requests.clear();
    logger().info("requests go to {} (was {})", to_string(target), to_string(old));
  }
  decision->target = target;
  auto now = async::clock::now();
  switch (target) {
    case Target::main:
      decision->until.reset();
      on_reserve_.store(false, std::memory_order_release);
      break;
    case Target::reserve:
      decision->until = now + kReserveHold;
      on_reserve_.store(true, std::memory_order_release);
      break;
    case Target::none:
      decision->until = now + kNoneHold;
      break;
  }
}

async::Task<bool> check_health(std::shared_ptr<Failover> record, Origin which) {
  bool healthy = co_await record->transport().check_health(record->origin(which));
  logger().debug("{} origin {}", to_string(target_of(which)), healthy ? "healthy" : "unhealthy");
  co_return healthy;
}

async::Task<Result<json::Value>> drive(std::shared_ptr<Failover> record, Call call, bool persist) {
  Target chosen = Target::none;
  for (int rounds = 1;; ++rounds) {
    chosen = co_await choose(record);
    if (chosen != Target::none) break;
    if (!persist || rounds >= 3) co_return base::Error(Unreachable{});
    co_await async::sleep(1s);
  }

  Origin origin = static_cast<Origin>(chosen);
  int attempts = 1;
  bool switched = false;
  for (;;) {
    auto result = co_await record->transport().send(record->origin(origin), call);
    if (result.ok()) {
      if (attempts >= 2) {
        auto decision = co_await record->lock();
        if (decision->target == Target::none) record->remember(decision, target_of(origin));
      }
      co_return std::move(result);
    }
    Findings findings = classify(result.error());
    if (!findings.transient && !findings.gateway && !findings.redirected)
      co_return std::move(result);

    Target candidate = co_await reconsider(record, origin, call, findings);
    // Only a request that cannot have reached the server (or a read) may be sent twice, unless
    // the caller asked to persist.
    bool may_move = call.method == "GET" || call.method == "HEAD" || findings.refused || persist;
    if (!switched && may_move && attempts <= 2 && candidate != Target::none) {
      origin = static_cast<Origin>(candidate);
      switched = true;
      ++attempts;
      continue;
    }
    if (persist && (findings.transient || findings.gateway) && attempts <= 2) {
      co_await async::sleep(attempts == 1 ? async::Duration(500ms) : async::Duration(1s));
      ++attempts;
      continue;
    }
    co_return std::move(result);
  }
}

async::Task<void> recheck_main(std::shared_ptr<Failover> record, async::Instant until) {
  bool main_healthy = co_await check_health(record, Origin::main);
  if (!main_healthy) co_return;
  auto decision = co_await record->lock();
  if (decision->target == Target::reserve && decision->until == until) {
    record->remember(decision, Target::main);
  }
}

async::Task<std::string> reachable_origin(std::shared_ptr<Failover> record, std::string fallback) {
  bool main_healthy = co_await check_health(record, Origin::main);
  if (main_healthy) co_return record->main();
  bool reserve_healthy = co_await check_health(record, Origin::reserve);
  if (reserve_healthy) co_return record->reserve();
  co_return fallback;
}

std::shared_ptr<Failover> failover() {
  std::lock_guard lock(g_record_mutex);
  return g_record;
}

bool set_failover(std::shared_ptr<Failover> record) {
  std::lock_guard lock(g_record_mutex);
  if (g_record) return false;
  g_record = std::move(record);
  return true;
}

}  // namespace fenla_core::http
