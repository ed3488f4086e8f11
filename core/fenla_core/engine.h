// The engine: the interface's one handle on calls. Operations lock the call state briefly and
// start tasks for anything that waits; results reach the interface as events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/sync.h"
#include "fenla_core/events.h"
#include "fenla_core/http.h"
#include "fenla_core/record_screen.h"
#include "fenla_core/tasks.h"
#include "fenla_core/traffic.h"
#include "fenla_core/transcribe.h"
#include "fenla_protocol/transcript.h"

namespace fenla_core {

namespace async = base::async;

// The product server's answer to joining a room.
struct JoinInfo {
  std::string url;
  std::string token;
  std::string room_name;
  std::string identity;
  std::optional<std::string> poke_key;
};

// A completion many can wait for.
using SharedDone = async::Shared<async::JoinHandle<async::Unit>>;

// The call state behind its lock (fenla_core/internal/state.h).
class SharedState;
using StatePtr = std::shared_ptr<SharedState>;

// Driven from the interface's thread (any thread will do); its tasks run on the "fenla-engine"
// workers.
class Engine {
 public:
  // The engine and the receiving end of its event channel.
  static base::Result<std::pair<std::unique_ptr<Engine>, EventReceiver>> create();
  // Leaves the call and tears down on a thread of its own ("fenla-close"); never waits.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Completes once every teardown recorded so far has completed.
  async::Task<void> closed() const;
  bool was_me(const std::string& identity) const;

  // Asks for the microphone while it is undecided (PermissionPrompt first; any answer goes on),
  // then POSTs {"room": room} to "/join" on `server`; yields the server's answer (read it with
  // http::read_join_info). Holds the event channel open while it runs.
  async::Task<base::Result<base::json::Value>> join_at(http::Server server, std::string room,
                                                       std::optional<std::string> token) const;
  // Starts the call task for a join answer; returns at once.
  void connect(JoinInfo info);
  // Leaves the current call, if any.
  void disconnect();
  bool reconnecting() const;
  void set_away(bool away);
  void set_mic_enabled(bool enabled);

  // Transcription (transcribe_ops.cpp): each returns at once; outcomes arrive as events.
  void start_transcribing(transcribe::Request request);
  void stop_transcribing();
  void ask_to_transcribe(std::string identity, bool handover);
  void set_can_transcribe(std::optional<std::string> model);
  void send_transcript_message(std::string identity, fenla_protocol::TranscriptMessage message);

  // Recording (record_ops.cpp): each returns at once; outcomes arrive as events
  // (RecordingStarted, RecordingSaved, RecordingFailed).
  void start_recording(std::string path, std::optional<ScreenChoice> screen, bool each_voice);
  void stop_recording();

  // Traffic metering: off until enabled; the connections metered so far; the completion of the
  // last call's final sample while it is still running.
  void enable_call_traffic();
  std::vector<traffic::Connection> call_traffic() const;
  std::optional<SharedDone> traffic_flushed() const;

  // The engine's own parts, and its tests, reach the call state and the task registry here.
  const StatePtr& state() const { return state_; }
  const tasks::Tasks& task_registry() const { return tasks_; }
  async::Handle runtime() const;

 private:
  Engine(std::unique_ptr<async::Runtime> rt, tasks::Tasks tasks, StatePtr state, EventSender tx);

  std::unique_ptr<async::Runtime> runtime_;
  tasks::Tasks tasks_;
  StatePtr state_;
  EventSender events_;
};

}  // namespace fenla_core
