// What the call scenarios share: a member's engine with its event channel, read the way the
// interface would read it.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "apple/av_foundation.h"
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

// Waits (without a timer) for threads that are already on their way out.
inline bool threads_gone(const std::string& prefix) {
  for (int i = 0; i < 2'000'000; ++i) {
    if (threads_named(prefix) == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

struct Member {
  std::unique_ptr<Engine> engine;
  EventReceiver events;
  std::string identity;
  std::vector<Event> seen;  // everything received, in order

  // The next event, however long the call takes to produce it. A missing event ends the test by
  // CTest's limit, never by a timer of ours.
  Event next() {
    auto e = events.blocking_recv();
    if (!e) {
      ADD_FAILURE() << identity << ": the event channel ended";
      return event::Problem{"<channel ended>"};
    }
    seen.push_back(*e);
    return std::move(*e);
  }

  // Receives until an event of type E that satisfies `match` arrives; what came before is kept
  // in `skipped` when given.
  template <class E>
  E expect(std::function<bool(const E&)> match = {}, std::vector<Event>* skipped = nullptr) {
    for (;;) {
      Event e = next();
      if (auto* v = std::get_if<E>(&e); v && (!match || match(*v))) return *v;
      if (skipped) skipped->push_back(std::move(e));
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
