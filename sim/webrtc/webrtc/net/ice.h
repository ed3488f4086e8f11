// The ICE agent of a transport with host candidates only: connectivity checks sent again until
// answered, aggressive nomination by the controlling side, consent checks on the selected pair
// (no answer for a while: disconnected, for longer: failed; an answer brings it back), and
// restarts with new credentials.
// Hand-written rather than libnice: every candidate is a host candidate on loopback, and its
// timers must run on the network thread's queue (and so on the clock tests move).
//
// Threads: made, used and destroyed on the queue's thread; callbacks run there.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async.h"
#include "webrtc/net/address.h"
#include "webrtc/net/task_queue.h"

namespace webrtc::net {

// Random text of the characters ICE credentials take (letters, digits, '+' and '/').
std::string RandomIceText(std::size_t n);

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const IceCredentials&) const = default;
  // A fresh random pair: 4 characters of ufrag, 24 of password.
  static IceCredentials Random();
};

struct IceTiming {
  std::chrono::microseconds check_interval{100'000};
  int check_attempts = 50;
  std::chrono::microseconds consent_interval{1'000'000};
  std::chrono::microseconds disconnected_after{5'000'000};
  std::chrono::microseconds failed_after{30'000'000};
};

enum class IceState { kNew, kChecking, kConnected, kDisconnected, kFailed, kClosed };
const char* ToString(IceState state);

struct IceStats {
  std::uint64_t requests_sent = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t responses_received = 0;
  // Checks and answers dropped without an answer, by reason.
  std::uint64_t dropped_malformed = 0;
  std::uint64_t dropped_no_integrity = 0;
  std::uint64_t dropped_bad_integrity = 0;
  std::uint64_t dropped_unknown_user = 0;
  std::uint64_t dropped_unmatched = 0;
  // Round-trip time of the last answered check, and the sum over all answers, in seconds.
  double current_rtt = 0;
  double total_rtt = 0;
};

class IceAgent {
 public:
  using Send = std::function<void(const SocketAddress& to, std::span<const std::uint8_t>)>;

  IceAgent(TaskQueue* queue, Send send, bool controlling, IceCredentials local,
           IceTiming timing = {});
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  const IceCredentials& local_credentials() const { return local_; }
  void SetControlling(bool controlling) { controlling_ = controlling; }
  // Checks start once the remote credentials and a candidate are known. New credentials for a
  // connected agent check again from the start (the other side restarted).
  void SetRemoteCredentials(const IceCredentials& remote);
  void AddRemoteCandidate(const SocketAddress& candidate);
  // New local credentials: checking again until the remote side's new credentials come.
  void Restart(const IceCredentials& local);
  // Ends all checks and timers; the state becomes closed.
  void Close();

  // A STUN packet from `from`.
  void OnStun(const SocketAddress& from, std::span<const std::uint8_t> packet);

  IceState state() const { return state_; }
  const std::optional<SocketAddress>& selected() const { return selected_; }
  // True for an address that has proven it knows the credentials (checked or answered).
  bool Validated(const SocketAddress& from) const;
  const IceStats& stats() const { return stats_; }

  std::function<void(IceState)> on_state;
  std::function<void(const SocketAddress&)> on_selected;

 private:
  struct Pending {
    std::array<std::uint8_t, 12> transaction;
    SocketAddress to;
    base::async::Instant sent_at;
    bool nominating;
    std::uint64_t generation;
  };

  void StartChecks();
  void CheckTick(std::uint64_t generation);
  void SendCheck(const SocketAddress& to, bool nominating);
  void Consent(std::uint64_t generation);
  void Select(const SocketAddress& to);
  void SetState(IceState state);
  void NewGeneration();
  void Later(std::function<void()> fn, std::chrono::microseconds delay);

  TaskQueue* queue_;
  Send send_;
  bool controlling_;
  std::uint64_t tie_breaker_;
  IceCredentials local_;
  std::optional<IceCredentials> previous_local_;  // before a restart, until it selects a pair
  std::optional<IceCredentials> remote_;
  IceTiming timing_;

  IceState state_ = IceState::kNew;
  std::uint64_t generation_ = 1;
  std::uint64_t consent_generation_ = 0;
  bool checking_ = false;
  int attempts_ = 0;
  std::vector<SocketAddress> candidates_;
  std::vector<SocketAddress> validated_;
  std::vector<SocketAddress> succeeded_;
  std::vector<SocketAddress> nominated_;
  std::vector<SocketAddress> triggered_;
  std::optional<SocketAddress> selected_;
  base::async::Instant last_answer_{};
  std::deque<Pending> pending_;
  std::vector<std::uint8_t> out_;
  IceStats stats_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace webrtc::net
