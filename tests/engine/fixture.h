// What the call scenarios share: a member's engine with its event channel, read the way the
// interface would read it.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apple/av_foundation.h"
#include "base/log.h"
#include "fenla_core/engine.h"
#include "fenla_core/internal/call.h"
#include "sim_livekit/server.h"

namespace fenla_core::testing_support {

// A short text for an event, so failures say what the interface would have seen.
inline std::string describe(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Connected>) return "Connected " + v.identity;
        if constexpr (std::is_same_v<T, event::ConnectFailed>) return "ConnectFailed " + v.message;
        if constexpr (std::is_same_v<T, event::Disconnected>) return "Disconnected " + v.reason;
        if constexpr (std::is_same_v<T, event::ParticipantJoined>) return "Joined " + v.identity;
        if constexpr (std::is_same_v<T, event::ParticipantLeft>) return "Left " + v.identity;
        if constexpr (std::is_same_v<T, event::AwayChanged>) return "Away " + v.identity;
        if constexpr (std::is_same_v<T, event::Poked>) return "Poked " + v.room;
        if constexpr (std::is_same_v<T, event::PokeOver>) return "PokeOver " + v.room;
        if constexpr (std::is_same_v<T, event::Problem>) return "Problem " + v.message;
        if constexpr (std::is_same_v<T, event::PermissionPrompt>) return "PermissionPrompt";
        if constexpr (std::is_same_v<T, event::MicrophoneChanged>) return "MicrophoneChanged";
        if constexpr (std::is_same_v<T, event::MicMuted>) return "MicMuted " + v.identity;
        if constexpr (std::is_same_v<T, event::TranscriptionStarted>) {
          return "Started " + std::to_string(v.claim);
        }
        if constexpr (std::is_same_v<T, event::TranscriptionStopped>) {
          return "Stopped by=" + v.by.value_or("-") + (v.handed_over ? " handed over" : "");
        }
        if constexpr (std::is_same_v<T, event::TranscriptionFailed>) return "Failed " + v.message;
        if constexpr (std::is_same_v<T, event::TranscriptLine>) {
          return "Line " + v.by + "/" + std::to_string(v.line.id) + " " + v.line.text +
                 (v.relayed ? " relayed" : "");
        }
        if constexpr (std::is_same_v<T, event::TranscriberChanged>) {
          return "Transcriber " + v.identity + "=" + v.transcriber.value_or("-");
        }
        if constexpr (std::is_same_v<T, event::AskedToTranscribe>) return "Asked by " + v.from;
        if constexpr (std::is_same_v<T, event::AskAnswered>) return "Answered by " + v.from;
        return "event #" + std::to_string(Event(v).index());
      },
      e);
}

// Threads of this process whose name starts with `prefix`.
inline int threads_named(const std::string& prefix) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (auto* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  closedir(dir);
  return n;
}

// Real time a step on another thread may take on a loaded machine before a test gives up on it.
inline constexpr std::chrono::seconds kPatience{10};

// Polls `done` until it holds or `limit` of real time has passed; whether it held.
template <class F>
bool eventually(F done, std::chrono::steady_clock::duration limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The next value of `rx` within kPatience; a failure naming `what` when none came or the channel
// ended first.
template <class T>
std::optional<T> recv_within(base::async::mpsc::Receiver<T>& rx, std::string_view what) {
  using Status = typename base::async::mpsc::Receiver<T>::TryRecv;
  std::optional<T> got;
  Status status = Status::kEmpty;
  if (!eventually([&] { return (got = rx.try_recv(&status)) || status == Status::kEnded; })) {
    ADD_FAILURE() << "nothing came within " << kPatience.count() << " s while waiting for "
                  << what;
  } else if (!got) {
    ADD_FAILURE() << "the channel ended while waiting for " << what;
  }
  return got;
}

// Whether `rx` ends, with nothing more in it, within kPatience.
template <class T>
bool ends_within(base::async::mpsc::Receiver<T>& rx) {
  using Status = typename base::async::mpsc::Receiver<T>::TryRecv;
  Status status = Status::kEmpty;
  bool more = false;
  eventually([&] { return (more = rx.try_recv(&status).has_value()) || status == Status::kEnded; });
  return !more && status == Status::kEnded;
}

// Runs `task` on `rt` and waits for it up to kPatience; a failure naming `what` when it did not
// complete (it is aborted then).
inline bool completes_within(const base::async::Handle& rt, base::async::Task<void> task,
                             std::string_view what) {
  auto jh = rt.spawn(std::move(task));
  if (eventually([&] { return jh.is_finished(); })) return base::async::block_on(std::move(jh)).ok();
  jh.abort();
  ADD_FAILURE() << "not done within " << kPatience.count() << " s: " << what;
  return false;
}

// Waits for threads that are already on their way out (a generous limit: a loaded machine may be
// slow to let them finish).
inline bool threads_gone(const std::string& prefix) {
  return eventually([&] { return threads_named(prefix) == 0; }, 3 * kPatience);
}

struct Member {
  std::unique_ptr<Engine> engine;
  EventReceiver events;
  std::string identity;
  std::vector<Event> seen;  // everything received, in order

  // The next event within kPatience; otherwise the test fails naming `what` and gets nothing.
  std::optional<Event> next_within(std::string_view what) {
    auto e = recv_within(events, identity + ": " + std::string(what));
    if (e) seen.push_back(*e);
    return e;
  }
  // The next event; a Problem "<no event>" stands for one that never came (the test has failed).
  Event next() { return next_within("the next event").value_or(event::Problem{"<no event>"}); }

  // Receives until an event of type E that satisfies `match` arrives; what came before is kept
  // in `skipped` when given. When none comes the test fails and E is default-made.
  template <class E>
  E expect(std::function<bool(const E&)> match = {}, std::vector<Event>* skipped = nullptr) {
    const std::string what = "an event " + ::testing::internal::GetTypeName<E>();
    for (;;) {
      auto e = next_within(what);
      if (!e) return E{};
      if (auto* v = std::get_if<E>(&*e); v && (!match || match(*v))) return *v;
      if (skipped) skipped->push_back(std::move(*e));
    }
  }

  // The room of the engine's current call, if any.
  std::shared_ptr<livekit::Room> room() const {
    auto lock = engine->state()->lock();
    return engine->state()->get(lock).room;
  }

  // The events received so far, described.
  std::vector<std::string> history() const {
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(describe(e));
    return out;
  }
};

// A media server of the test's own on loopback, with the microphone already allowed.
class RoomTest : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "scenario-secret";

  void SetUp() override {
    // SPDLOG_LEVEL=debug prints the engines' and servers' lines, to read a failure by.
    if (std::getenv("SPDLOG_LEVEL")) (void)base::log::init({});
    apple::control::reset();
    apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusAuthorized);
    server_ = std::move(::sim::livekit::MediaServer::start({.secret = kSecret})).value();
  }
  // Subclasses drop their engines first.
  void TearDown() override {
    server_.reset();
    apple::control::reset();
  }

  std::unique_ptr<::sim::livekit::MediaServer> server_;
};

}  // namespace fenla_core::testing_support
