// The camera in a call: capture from the Mac's camera (or the synthetic camera) into the room
// client's native video source, and the live camera as the call state keeps it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apple/pixel_buffer.h"
#include "base/async.h"
#include "base/error.h"
#include "fenla_core/video.h"
#include "livekit/room.h"
#include "livekit/track.h"

namespace fenla_core::camera {

namespace platform {

// Receives a capture's frames: the camera's delegate on the "fenla.camera" queue, or the
// "fake-camera" thread; never two frames at once for one capture.
struct FrameHandler {
  FrameHandler(std::shared_ptr<video::FrameSink> preview,
               std::shared_ptr<livekit::NativeVideoSource> source, base::async::Instant started)
      : preview(std::move(preview)), source(std::move(source)), started(started) {}
  std::shared_ptr<video::FrameSink> preview;
  std::atomic<std::size_t> frames{0};
  std::shared_ptr<livekit::NativeVideoSource> source;
  base::async::Instant started;
  // Takes over one reference: wraps it uncopied, hands it to the source, then to the preview.
  // The frame is stamped `captured`, else the moment it arrives.
  void handle(apple::CVPixelBufferRef frame,
              std::optional<base::async::Instant> captured = std::nullopt);
};

// A running capture; dropping it stops it (which may block).
class Capture {
 public:
  virtual ~Capture() = default;
  // Opens the default camera, or the synthetic one when "FENLA_FAKE_CAMERA" (else
  // "LARKMOOT_FAKE_CAMERA") is set. Blocking: call it on the blocking pool.
  static base::Result<std::shared_ptr<Capture>> start(
      std::shared_ptr<livekit::NativeVideoSource> source,
      std::shared_ptr<video::FrameSink> preview);
};

// True when the synthetic camera is asked for.
bool fake_camera();

// 1280 x 720 test pictures at 30 frames a second on the "fake-camera" thread.
class SyntheticCapture final : public Capture {
 public:
  static base::Result<std::shared_ptr<Capture>> start(std::shared_ptr<FrameHandler> handler);
  ~SyntheticCapture() override;
  struct Impl;
  explicit SyntheticCapture(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

// The live camera of a call.
struct Camera {
  std::string track_sid;
  std::shared_ptr<platform::Capture> capture;
  std::shared_ptr<livekit::LocalVideoTrack> track;
  std::shared_ptr<livekit::NativeVideoSource> source;

  // Stops the capture on the blocking pool, then unpublishes the track (a failure is logged).
  static base::async::Task<void> stop(std::shared_ptr<Camera> camera,
                                      std::shared_ptr<livekit::Room> room);
};

}  // namespace fenla_core::camera
