// What a recording of the screen is asked for, and the seam through which the recording starts
// a screen capture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apple/pixel_buffer.h"
#include "base/async.h"
#include "base/error.h"

namespace fenla_core {

// A display or a window to record, as the share picker lists them.
struct RecordSource {
  enum class Kind { Display, Window };
  Kind kind = Kind::Display;
  std::uint32_t id = 0;
  bool operator==(const RecordSource&) const = default;
};
// "Display(2)" or "Window(17)".
std::string to_string(const RecordSource& source);

struct ScreenChoice {
  RecordSource source;
  std::uint32_t fps = 0;
  bool motion = false;
};

// Receives captured frames; must not block. Each call passes one retained buffer.
class RecordPixelSink {
 public:
  virtual ~RecordPixelSink() = default;
  virtual void on_pixels(apple::CVPixelBufferRef buffer) = 0;
};

// A running capture: dropping the handle stops it.
struct StartedCapture {
  std::shared_ptr<void> handle;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Starts a capture of `source` into `sink`; `on_stopped` runs when the source goes away.
using CaptureStarter = std::function<base::async::Task<base::Result<StartedCapture>>(
    ScreenChoice choice, std::shared_ptr<RecordPixelSink> sink, std::function<void()> on_stopped)>;

// The capture recordings use; tests and the Linux run set their own.
void set_recording_capture(CaptureStarter starter);
CaptureStarter recording_capture();

}  // namespace fenla_core
