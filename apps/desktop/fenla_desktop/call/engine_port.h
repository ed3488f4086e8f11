// What a call asks of the call engine, behind one interface: the real engine in the program, a
// scripted one in tests. Operations return at once; their outcomes arrive as engine events.
//
// Threads: called on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/error.h"
#include "fenla_core/events.h"
#include "fenla_core/http.h"
#include "fenla_core/traffic.h"
#include "fenla_core/screen_mac.h"
#include "fenla_core/video.h"
#include "fenla_core/transcribe.h"
#include "fenla_protocol/transcript.h"

namespace fenla_core {
class Engine;
}

namespace fenla_desktop::call {

// What to record besides the call's sound: tag 0 a display, 1 a window, 2 nothing (audio only).
struct RecordRequest {
  uint8_t source_tag = 2;
  uint32_t source_id = 0;
  uint32_t fps = 15;
  uint8_t motion = 0;
  bool operator==(const RecordRequest&) const = default;
};

class CallEngine {
 public:
  virtual ~CallEngine() = default;

  // Asks for the microphone when undecided, then "/join" for `room`; `origin` none is the
  // engine's default pair of origins with failover. Errors keep the HTTP status (RequestError).
  virtual base::async::Task<base::Result<fenla_core::http::JoinInfo>> join(
      std::optional<std::string> origin, std::string room, std::optional<std::string> token) = 0;
  virtual void connect(const fenla_core::http::JoinInfo& info) = 0;
  virtual void disconnect() = 0;
  virtual bool was_me(const std::string& identity) const = 0;
  // Completes when every teardown started so far has ended.
  virtual base::async::Task<void> closed() = 0;

  virtual void set_mic_enabled(bool enabled) = 0;
  virtual void start_camera() = 0;
  virtual void stop_camera() = 0;
  virtual void stop_screen_share() = 0;
  virtual void set_away(bool away) = 0;

  virtual void start_recording(std::string path, RecordRequest request, bool each_voice) = 0;
  virtual void stop_recording() = 0;

  virtual void start_transcribing(fenla_core::transcribe::Request request) = 0;
  virtual void stop_transcribing() = 0;
  virtual void ask_to_transcribe(std::string identity, bool handover) = 0;
  virtual void set_can_transcribe(std::optional<std::string> model) = 0;
  virtual void send_transcript_message(std::string identity,
                                       fenla_protocol::TranscriptMessage message) = 0;

  // Pictures. The defaults serve engines without video (scripted ones in tests).
  // The camera, its frames also shown in `preview`.
  virtual void start_camera_with(std::shared_ptr<fenla_core::video::FrameSink> preview) {
    (void)preview;
    start_camera();
  }
  // Shares a display (kind 0) or a window (kind 1); `preview` sees what is sent.
  virtual void start_screen_share(uint8_t kind, uint32_t number, uint32_t fps, bool motion,
                                  std::shared_ptr<fenla_core::video::FrameSink> preview) {
    (void)kind, (void)number, (void)fps, (void)motion, (void)preview;
  }
  // Feeds a remote track's frames to `sink` until the handle is aborted; none without video.
  virtual std::optional<base::async::JoinHandle<base::async::Unit>> attach_video(
      std::shared_ptr<livekit::RemoteVideoTrack> track,
      std::shared_ptr<fenla_core::video::FrameSink> sink) {
    (void)track, (void)sink;
    return std::nullopt;
  }
  // 0 low, 1 medium, 2 high.
  virtual void set_video_quality(const std::string& identity, const std::string& track_id,
                                 uint8_t tier) {
    (void)identity, (void)track_id, (void)tier;
  }
  // A screen-sharing listing: the sources, then thumbnails.
  virtual std::optional<base::async::mpsc::Receiver<base::Result<
      fenla_core::screen_mac::ShareSourceUpdate>>>
  screen_sources(uint32_t thumbnail_width) {
    (void)thumbnail_width;
    return std::nullopt;
  }
  // The media connection is being made again after a loss.
  virtual bool reconnecting() const { return false; }

  virtual void enable_call_traffic() = 0;
  virtual std::vector<fenla_core::traffic::Connection> call_traffic() const = 0;
  // Completes once the last call's counters are final; none when nothing is outstanding.
  virtual std::optional<base::async::Task<void>> traffic_flushed() = 0;
};

struct EngineAndEvents {
  std::unique_ptr<CallEngine> engine;
  fenla_core::EventReceiver events;
};

// Makes the engine of a new call. The app's global (see set_engine_factory) wins over the real
// engine, so tests and benchmarks can script one.
using EngineFactory = std::function<base::Result<EngineAndEvents>()>;

// The real engine (fenla_core::Engine::create) behind the interface.
base::Result<EngineAndEvents> make_real_engine();
// An engine made elsewhere (a test that set parts of it up first) behind the interface.
EngineAndEvents wrap_engine(std::unique_ptr<fenla_core::Engine> engine,
                            fenla_core::EventReceiver events);

}  // namespace fenla_desktop::call
