// What a recording of the screen is asked for, and how the recording starts its screen capture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/error.h"
#include "fenla_core/screen.h"
#include "fenla_core/screen_mac.h"

namespace fenla_core {

// The display or window to record, its frame rate and the motion preset.
struct ScreenChoice {
  screen::SourceId source;
  std::uint32_t fps = 0;
  bool motion = false;
};

// "Display(2)" or "Window(17)", as the recording logs a source.
std::string debug_form(const screen::SourceId& source);

// Starts a capture of the choice's source into `sink`; `on_stopped` runs when the source goes
// away. Recordings use screen_mac::start_capture with a Record target unless a test sets its own.
using CaptureStarter = std::function<base::async::Task<base::Result<screen_mac::Started>>(
    ScreenChoice choice, std::shared_ptr<screen_mac::PixelSink> sink,
    std::function<void()> on_stopped)>;
void set_recording_capture(CaptureStarter starter);
CaptureStarter recording_capture();

}  // namespace fenla_core
