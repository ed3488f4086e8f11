/*
 * Finds and keeps a working path to a peer by sending STUN binding requests to its addresses and
 * answering those it sends. Checks begin once remote credentials and a candidate are both known,
 * in either order. An address is selected when it has answered our check and the controlling side
 * has nominated it; after that, periodic consent checks watch for silence. Timer tasks and pending
 * requests carry a generation number, so those from before a restart cannot change the new
 * session's state.
 */
#include "webrtc/net/ice.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "webrtc/net/stun.h"

namespace webrtc::net {

namespace {

// The ICE priority formula with type preference 126, local preference 65535 and component 1 (256 -
// 1 = 255), which gives 2130706431.
constexpr std::uint32_t kHostPriority = (126u << 24) | (65535u << 8) | 255u;
// Beyond this the oldest request is forgotten, and an answer to it then counts as unmatched.
constexpr std::size_t kMaxPending = 128;
constexpr std::size_t kMaxAddresses = 32;

bool contains(const std::vector<SocketAddress>& v, const SocketAddress& a) {
  return std::find(v.begin(), v.end(), a) != v.end();
}

// Remembers an address in a list of bounded size: outside input cannot grow it for ever.
void remember(std::vector<SocketAddress>* v, const SocketAddress& a) {
  if (contains(*v, a)) return;
  // Lists are in order of arrival, so the front is the oldest. A known address returned above and
  // does not move to the back.
  if (v->size() >= kMaxAddresses) v->erase(v->begin());
  v->push_back(a);
}

}  // namespace

std::string RandomIceText(std::size_t n) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::vector<unsigned char> bytes(n);
  RAND_bytes(bytes.data(), int(n));
  std::string out;
  // The alphabet has exactly 64 characters and 256 is a multiple of 64, so each is equally likely.
  // A byte of 200 gives index 8, an 'i'.
  for (auto b : bytes) out += kAlphabet[b % 64];
  return out;
}

// At 6 bits a character this is 24 bits of ufrag and 144 of password; ICE asks for at least 24 and
// 128.
IceCredentials IceCredentials::Random() { return {RandomIceText(4), RandomIceText(24)}; }

const char* ToString(IceState state) {
  switch (state) {
    case IceState::kNew: return "new";
    case IceState::kChecking: return "checking";
    case IceState::kConnected: return "connected";
    case IceState::kDisconnected: return "disconnected";
    case IceState::kFailed: return "failed";
    case IceState::kClosed: return "closed";
  }
  return "?";
}

IceAgent::IceAgent(TaskQueue* queue, Send send, bool controlling, IceCredentials local,
                   IceTiming timing)
    : queue_(queue),
      send_(std::move(send)),
      controlling_(controlling),
      local_(std::move(local)),
      timing_(timing) {
  RAND_bytes(reinterpret_cast<unsigned char*>(&tie_breaker_), sizeof(tie_breaker_));
  out_.reserve(256);
}

IceAgent::~IceAgent() = default;

// Runs `fn` only if the agent still exists, which is what lets the callers capture `this`.
// Staleness within a living agent is for `fn` to check by generation.
void IceAgent::Later(std::function<void()> fn, std::chrono::microseconds delay) {
  std::weak_ptr<char> alive = alive_;
  queue_->PostDelayed(
      [alive, fn = std::move(fn)] {
        if (alive.lock()) fn();
      },
      delay);
}

void IceAgent::SetState(IceState state) {
  if (state_ == state) return;
  state_ = state;
  if (on_state) on_state(state);
}

// Drops what was learned about pairs and makes queued ticks stale. Candidates, validated
// addresses, pending requests and the selected address stay.
void IceAgent::NewGeneration() {
  ++generation_;
  checking_ = false;
  succeeded_.clear();
  nominated_.clear();
  triggered_.clear();
}

void IceAgent::SetRemoteCredentials(const IceCredentials& remote) {
  if (state_ == IceState::kClosed) return;
  if (remote_ && *remote_ == remote) return;
  // The first credentials start a session; different ones later mean that the peer restarted.
  // After our own Restart, remote_ is empty, so the generation is not raised a second time.
  bool restart = remote_.has_value() && state_ != IceState::kNew;
  remote_ = remote;
  if (restart) {
    NewGeneration();
    SetState(IceState::kChecking);
  }
  StartChecks();
}

void IceAgent::AddRemoteCandidate(const SocketAddress& candidate) {
  if (state_ == IceState::kClosed) return;
  remember(&candidates_, candidate);
  StartChecks();
}

// Begins a new session with new local credentials; checks wait until the peer's new ones arrive.
// The old local pair is kept so that the peer's running checks are still answered.
void IceAgent::Restart(const IceCredentials& local) {
  if (state_ == IceState::kClosed) return;
  previous_local_ = local_;
  local_ = local;
  remote_.reset();
  NewGeneration();
  SetState(IceState::kChecking);
}

void IceAgent::Close() {
  ++generation_;
  checking_ = false;
  SetState(IceState::kClosed);
}

bool IceAgent::Validated(const SocketAddress& from) const { return contains(validated_, from); }

// Safe to call at any event: it does nothing until credentials and a candidate are there, or while
// a round is running. A candidate added meanwhile is picked up by the next tick.
void IceAgent::StartChecks() {
  if (!remote_ || candidates_.empty() || checking_) return;
  if (state_ != IceState::kNew && state_ != IceState::kChecking) return;
  SetState(IceState::kChecking);
  checking_ = true;
  attempts_ = 0;
  for (const auto& c : candidates_) SendCheck(c, controlling_);
  Later([this, g = generation_] { CheckTick(g); }, timing_.check_interval);
}

void IceAgent::CheckTick(std::uint64_t generation) {
  if (generation != generation_ || !checking_) return;
  if (state_ != IceState::kChecking) {
    checking_ = false;
    return;
  }
  // The first round went out in StartChecks, so with 3 attempts there are rounds at 0, 1 and 2
  // intervals and the failure comes at 3.
  if (++attempts_ >= timing_.check_attempts) {
    checking_ = false;
    SetState(IceState::kFailed);
    return;
  }
  for (const auto& c : candidates_) SendCheck(c, controlling_);
  Later([this, generation] { CheckTick(generation); }, timing_.check_interval);
}

void IceAgent::SendCheck(const SocketAddress& to, bool nominating) {
  if (!remote_) return;
  stun::Message m;
  m.type = stun::kBindingRequest;
  m.transaction = stun::RandomTransaction();
  // The receiver's ufrag comes first: from "wxyz" to "abcd" the name is "abcd:wxyz". OnStun looks
  // for its own ufrag as that prefix.
  m.username = remote_->ufrag + ":" + local_.ufrag;
  m.priority = kHostPriority;
  (controlling_ ? m.ice_controlling : m.ice_controlled) = tie_breaker_;
  m.use_candidate = controlling_ && nominating;
  // A request is protected with the receiver's password, and its answer with the same one.
  stun::Write(m, remote_->pwd, &out_);
  if (pending_.size() >= kMaxPending) pending_.pop_front();
  // Stored before sending, so that the answer finds its entry even if it arrives during the call.
  pending_.push_back({m.transaction, to, base::async::clock::now(), m.use_candidate, generation_});
  ++stats_.requests_sent;
  send_(to, out_);
}

void IceAgent::OnStun(const SocketAddress& from, std::span<const std::uint8_t> packet) {
  if (state_ == IceState::kClosed) return;
  auto parsed = stun::Parse(packet);
  if (!parsed.ok()) {
    ++stats_.dropped_malformed;
    return;
  }
  const stun::Message& m = *parsed;

  if (m.type == stun::kBindingRequest) {
    if (!m.integrity_at) {
      ++stats_.dropped_no_integrity;
      return;
    }
    // Until the restarted session has a pair, checks with the old credentials are answered too.
    const IceCredentials* mine = nullptr;
    // The current credentials are tried first. The size test skips a name that is too short to
    // hold anything after the ufrag.
    for (const IceCredentials* c : {&local_, previous_local_ ? &*previous_local_ : nullptr}) {
      if (c && m.username.size() > c->ufrag.size() && m.username.rfind(c->ufrag + ":", 0) == 0) {
        mine = c;
        break;
      }
    }
    if (!mine) {
      ++stats_.dropped_unknown_user;
      return;
    }
    // Nothing is learned from a request or answered before its integrity has been checked with the
    // matching password.
    if (!stun::IntegrityOk(packet, m, mine->pwd)) {
      ++stats_.dropped_bad_integrity;
      return;
    }
    ++stats_.requests_received;
    remember(&validated_, from);
    bool old_session = mine != &local_;
    stun::Message answer;
    answer.type = stun::kBindingSuccess;
    answer.transaction = m.transaction;
    answer.xor_mapped = from;
    stun::Write(answer, mine->pwd, &out_);
    ++stats_.responses_sent;
    send_(from, out_);

    if (old_session) return;  // consent for the old pair, nothing to learn from it
    // A check from an address we did not know: a peer-reflexive candidate.
    remember(&candidates_, from);
    // The nomination may come before our own check has succeeded; it is kept here and used when
    // that answer arrives.
    if (m.use_candidate && !controlling_) remember(&nominated_, from);
    if (state_ == IceState::kFailed || state_ == IceState::kClosed) return;
    if (!contains(succeeded_, from)) {
      // A triggered check, so the pair becomes valid from our side too.
      if (remote_ && !contains(triggered_, from)) {
        // One triggered check per address and generation; without this list each request from the
        // peer would cause another one from us.
        remember(&triggered_, from);
        SendCheck(from, controlling_);
      }
      StartChecks();
    } else if (!controlling_ && m.use_candidate &&
               (state_ != IceState::kConnected || selected_ != from)) {
      Select(from);
    }
    return;
  }

  if (m.type == stun::kBindingSuccess || m.type == stun::kBindingError) {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.transaction == m.transaction; });
    // The answer must come from the very address the request went to.
    if (it == pending_.end() || it->to != from) {
      ++stats_.dropped_unmatched;
      return;
    }
    if (!m.integrity_at) {
      ++stats_.dropped_no_integrity;
      return;
    }
    // The entry is erased only after this test, so an answer that fails it leaves the request open
    // for the real one.
    if (!remote_ || !stun::IntegrityOk(packet, m, remote_->pwd)) {
      ++stats_.dropped_bad_integrity;
      return;
    }
    Pending sent = *it;
    pending_.erase(it);
    if (m.type == stun::kBindingError) return;  // a role conflict: both sides keep their roles
    ++stats_.responses_received;
    auto now = base::async::clock::now();
    stats_.current_rtt = std::chrono::duration<double>(now - sent.sent_at).count();
    stats_.total_rtt += stats_.current_rtt;
    remember(&validated_, from);
    // A late answer from an earlier generation still gives a round-trip time and a validated
    // address, but cannot select a pair.
    if (sent.generation != generation_ || state_ == IceState::kFailed) return;
    last_answer_ = now;
    remember(&succeeded_, from);
    if (selected_ == from && state_ == IceState::kDisconnected) {
      SetState(IceState::kConnected);
      return;
    }
    // As controlling, the request carried the nomination itself; as controlled, the peer must have
    // nominated this address.
    if ((controlling_ && sent.nominating) || (!controlling_ && contains(nominated_, from))) {
      if (state_ != IceState::kConnected || selected_ != from) Select(from);
    }
  }
  // Indications need no answer.
}

void IceAgent::Select(const SocketAddress& to) {
  // The new session has a pair, so checks with the old credentials are no longer answered.
  previous_local_.reset();
  bool changed = selected_ != to;
  selected_ = to;
  checking_ = false;
  last_answer_ = base::async::clock::now();
  SetState(IceState::kConnected);
  // After a restart that finds the same address, only the state is reported, not a new selection.
  if (changed && on_selected) on_selected(to);
  // One consent loop per generation: a second Select changes the target, and the running loop
  // reads selected_ afresh each time.
  if (consent_generation_ == generation_) return;  // its consent checks run already
  consent_generation_ = generation_;
  Later([this, g = generation_] { Consent(g); }, timing_.consent_interval);
}

void IceAgent::Consent(std::uint64_t generation) {
  if (generation != generation_ || !selected_) return;
  if (state_ != IceState::kConnected && state_ != IceState::kDisconnected) return;
  auto silent = base::async::clock::now() - last_answer_;
  // The longer limit is tested first; the loop ends there, and only a new generation leaves
  // kFailed for checking.
  if (silent >= timing_.failed_after) {
    SetState(IceState::kFailed);
    return;
  }
  // The checks go on while disconnected, so that an answer from the selected address can bring the
  // state back to connected.
  if (silent >= timing_.disconnected_after) SetState(IceState::kDisconnected);
  SendCheck(*selected_, false);
  Later([this, generation] { Consent(generation); }, timing_.consent_interval);
}

}  // namespace webrtc::net
