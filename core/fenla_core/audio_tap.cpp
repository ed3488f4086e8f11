/*
 * Takes microphone blocks from the capture thread, converts them to the tap's format and fans them
 * out to listener queues, together with the remote voices that feeders pass to Hub::send.
 * capture_tap finds the live hub, converts the block with no lock held and sends it on through
 * deliver. listen enters a queue in a hub and raises a process-wide count; Listener::release
 * undoes both, and the count decides when the bridge's tap is removed. The hub, microphone and
 * count locks are taken one after another here, never nested.
 */
#include "fenla_core/audio_tap.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ostream>

#include "fenla_rtc/capture.h"

namespace fenla_core::audio_tap {

namespace {

// Process-wide state, each part behind its own lock and never destroyed: the capture thread may
// still call in while the process exits.
struct MicHub {
  std::mutex mutex;
  // Null while no microphone is live; otherwise shared ownership keeps the hub alive.
  std::shared_ptr<Hub> live;
};
MicHub& mic() {
  static auto* m = new MicHub;
  return *m;
}

struct TapUsers {
  std::mutex mutex;
  // Registrations across all hubs. The tap is set and cleared under the same lock, so it stays in
  // step with this number.
  std::uint64_t count = 0;
};
TapUsers& tap_users() {
  static auto* t = new TapUsers;
  return *t;
}

// Ids are unique in the process, which lets release erase its own entry by id alone.
std::atomic<std::uint64_t> g_next_listener{1};

// Maps 16384 to 0.5 and -32768 to -1.0.
constexpr float kScale = 1.0f / 32768.0f;

}  // namespace

std::string to_string(const Speaker& s) {
  if (const auto* id = s.identity()) return fmt::format("Remote({})", *id);
  return "Local";
}

void PrintTo(const Speaker& s, std::ostream* out) { *out << to_string(s); }

// ---------------------------------------------------------------------------------------------
// Hub

void Hub::send(VoiceFrame frame, bool wait) {
  if (wait) {
    std::lock_guard lock(mutex_);
    deliver(std::move(frame), false);
  } else {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    deliver(std::move(frame), true);
  }
}

// `nowait`: a listener whose queue is being read right now loses this block rather than make
// the audio thread wait.
void Hub::deliver(VoiceFrame frame, bool nowait) {
  // Also keeps size() - 1 below from wrapping round on an empty list.
  if (listeners_.empty()) return;
  const std::size_t last = listeners_.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    VoiceFrame copy = frame;
    (void)listeners_[i].second.try_send(copy, nowait);
  }
  (void)listeners_[last].second.try_send(frame, nowait);
}

std::size_t Hub::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

std::optional<std::size_t> Hub::try_listener_count() const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return listeners_.size();
}

// ---------------------------------------------------------------------------------------------
// Listeners

Listener listen(std::shared_ptr<Hub> hub, std::function<void()> on_empty) {
  auto [tx, rx] = base::async::mpsc::bounded<VoiceFrame>(kListenerQueue);
  const std::uint64_t id = g_next_listener.fetch_add(1);
  {
    std::lock_guard lock(hub->mutex_);
    hub->listeners_.emplace_back(id, std::move(tx));
  }
  {
    auto& users = tap_users();
    std::lock_guard lock(users.mutex);
    ++users.count;
    // Set again on each registration, inside the lock: a release running at the same moment has
    // either finished clearing the tap or will see the raised count.
    fenla_set_capture_tap(&capture_tap);
  }
  return Listener(std::move(rx), std::move(hub), id, std::move(on_empty));
}

Listener::Listener(base::async::mpsc::Receiver<VoiceFrame> frames, std::shared_ptr<Hub> hub,
                   std::uint64_t id, std::function<void()> on_empty)
    : frames_(std::move(frames)), hub_(std::move(hub)), id_(id), on_empty_(std::move(on_empty)) {}

Listener::Listener(Listener&& other) noexcept
    : frames_(std::move(other.frames_)),
      hub_(std::move(other.hub_)),
      id_(other.id_),
      on_empty_(std::move(other.on_empty_)) {}

// The old registration ends first, so its empty-hub action may run before the new one is taken
// over.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    release();
    frames_ = std::move(other.frames_);
    hub_ = std::move(other.hub_);
    id_ = other.id_;
    on_empty_ = std::move(other.on_empty_);
  }
  return *this;
}

Listener::~Listener() { release(); }

// Runs once per registration, because the hub pointer is cleared at the end and a second call
// returns early.
void Listener::release() {
  if (!hub_) return;  // moved from
  std::size_t remaining;
  {
    std::lock_guard lock(hub_->mutex_);
    auto& ls = hub_->listeners_;
    std::erase_if(ls, [&](const auto& entry) { return entry.first == id_; });
    remaining = ls.size();
  }
  {
    auto& users = tap_users();
    std::lock_guard lock(users.mutex);
    const std::uint64_t before = users.count;
    if (users.count > 0) --users.count;
    // With two listeners the first release sees 2 and leaves the tap in place; the second sees 1
    // and removes it.
    if (before <= 1) fenla_set_capture_tap(nullptr);
  }
  // No lock is held here when the action runs, so it may use the hub or register a listener
  // without deadlock.
  auto action = std::move(on_empty_);
  on_empty_ = nullptr;
  if (remaining == 0 && action) action();
  hub_.reset();
  // The receiving end goes with the listener; sends to its queue then fail quietly.
}

// ---------------------------------------------------------------------------------------------
// The microphone

void set_mic_live(const std::shared_ptr<Hub>& hub, bool live) {
  auto& m = mic();
  std::shared_ptr<Hub> previous;  // released after the lock
  std::lock_guard lock(m.mutex);
  if (live) {
    previous = std::exchange(m.live, hub);
  } else if (m.live == hub) {
    previous = std::move(m.live);
    m.live.reset();
  }
}

void capture_tap(const float* samples, std::size_t frames, std::int32_t sample_rate_hz) {
  if (!samples || frames == 0) return;
  std::shared_ptr<Hub> hub;
  {
    auto& m = mic();
    std::unique_lock lock(m.mutex, std::try_to_lock);
    if (!lock.owns_lock() || !m.live) return;
    // The copy keeps the hub alive after the lock goes, even if set_mic_live replaces it
    // meanwhile.
    hub = m.live;
  }
  auto listeners = hub->try_listener_count();
  // Asked before converting, so a block nobody will receive costs no allocation.
  if (!listeners || *listeners == 0) return;

  VoiceFrame frame{{}, Speaker::local()};
  // A rate of zero or less is taken as 48 kHz, which also keeps the division below from seeing
  // zero.
  if (sample_rate_hz == kTapRate || sample_rate_hz <= 0) {
    frame.samples.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) frame.samples[i] = samples[i] * kScale;
  } else {
    // Linear interpolation is enough for what listens (speech recognition, recordings).
    const auto n = static_cast<std::size_t>(static_cast<std::uint64_t>(frames) * kTapRate /
                                            static_cast<std::uint64_t>(sample_rate_hz));
    // 441 samples at 44100 Hz give n = 441 * 48000 / 44100 = 480, with a step of 0.91875 input
    // samples.
    frame.samples.resize(n);
    const float step = static_cast<float>(sample_rate_hz) / static_cast<float>(kTapRate);
    for (std::size_t i = 0; i < n; ++i) {
      const float x = step * static_cast<float>(i);
      // Both indexes stay inside the block. For 160 samples at 16 kHz, i = 479 gives x of about
      // 159.67, so j and k are both 159 and the last sample is held.
      const std::size_t j = std::min(static_cast<std::size_t>(x), frames - 1);
      const float f = x - static_cast<float>(j);
      const std::size_t k = j + 1 < frames ? j + 1 : j;
      frame.samples[i] = ((1.0f - f) * samples[j] + f * samples[k]) * kScale;
    }
  }
  hub->send(std::move(frame), /*wait=*/false);
}

}  // namespace fenla_core::audio_tap
