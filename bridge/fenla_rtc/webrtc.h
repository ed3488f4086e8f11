// The media runtime: the media library's three threads, the SSL layer kept set up while any
// runtime lives, and the registry that gives each library track exactly one bridge wrapper.
// Also the runtime services of the call interface: log sinks and random identifiers.
//
// Threads: any; the registry has its own lock. A runtime is always owned through a shared
// reference, which every wrapper of a live library object holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/logging.h"
#include "webrtc/media_stream_interface.h"
#include "webrtc/thread.h"

namespace fenla_rtc {

class MediaStreamTrack;
class AudioTrack;
class VideoTrack;

class RtcRuntime : public std::enable_shared_from_this<RtcRuntime> {
 public:
  // Starts "network_thread", "worker_thread" and "signaling_thread"; the first runtime of the
  // process sets up SSL (a failure stops the process with "Failed to InitializeSSL()").
  static std::shared_ptr<RtcRuntime> create();
  ~RtcRuntime();
  RtcRuntime(const RtcRuntime&) = delete;
  RtcRuntime& operator=(const RtcRuntime&) = delete;

  webrtc::Thread* network_thread() const { return network_.get(); }
  webrtc::Thread* worker_thread() const { return worker_.get(); }
  webrtc::Thread* signaling_thread() const { return signaling_.get(); }

  // The one live wrapper of this library track: a VideoTrack for kind "video", else an
  // AudioTrack. Entries of wrappers that are gone are dropped on the way.
  std::shared_ptr<MediaStreamTrack> get_or_create_media_stream_track(
      const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track);
  std::shared_ptr<AudioTrack> get_or_create_audio_track(
      const webrtc::scoped_refptr<webrtc::AudioTrackInterface>& track);
  std::shared_ptr<VideoTrack> get_or_create_video_track(
      const webrtc::scoped_refptr<webrtc::VideoTrackInterface>& track);
  // Registry entries, live or not, for checks.
  std::size_t registry_size() const;

 private:
  RtcRuntime();
  // Stops the three threads; nothing posted to them runs after. Idempotent.
  void stop_threads();
  friend void stop_live_runtimes();

  std::unique_ptr<webrtc::Thread> network_;
  std::unique_ptr<webrtc::Thread> worker_;
  std::unique_ptr<webrtc::Thread> signaling_;
  mutable std::mutex registry_lock_;
  std::vector<std::weak_ptr<MediaStreamTrack>> registry_;
};

// Registers, once, the exit handler that stops the threads of every runtime still alive, after
// setting up OpenSSL so that it runs before OpenSSL's own. Handlers registered after this call run
// before it: a library whose threads call into the runtimes' threads calls it before registering
// the handler that stops them, so they have stopped while the runtimes' threads still run.
void stop_runtimes_at_exit();

// The library's severities, numbered as it numbers them.
enum class LoggingSeverity : std::int32_t {
  Verbose = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  None = 4
};

// Forwards every line of the library's log to a callback while it lives.
class LogSink : public webrtc::LogSink {
 public:
  using Callback = std::function<void(const std::string& message, LoggingSeverity severity)>;
  explicit LogSink(Callback callback);
  ~LogSink() override;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  void OnLogMessage(const std::string& message, webrtc::LoggingSeverity severity) override;

 private:
  Callback callback_;
};

// Also turns the library's own output (standard error, debug) off: it logs only to sinks.
std::unique_ptr<LogSink> new_log_sink(LogSink::Callback callback);

// A random version-4 UUID: 36 characters, lower-case hexadecimal and hyphens.
std::string create_random_uuid();

}  // namespace fenla_rtc
