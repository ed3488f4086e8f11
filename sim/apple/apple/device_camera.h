// A camera of the machine under the camera stand-in: a Video4Linux device read through FFmpeg's
// device input, its pictures converted to full-range 4:2:0 bi-planar pixel buffers ('420f'), the
// format the camera sessions deliver. The input format and address are parameters, so FFmpeg's
// filter-graph input ("lavfi") stands in for a device where the machine has none. FFmpeg stays
// inside the .cpp.
//
// Threads: a capture is opened on any thread and then read by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apple/pixel_buffer.h"
#include "base/error.h"

namespace apple::devicecam {

// Where the pictures come from: FFmpeg's input format ("v4l2", "lavfi"), its address
// ("/dev/video0", "testsrc2=size=64x48") and the options that ask for a size and rate. A device
// that refuses the options is opened again without them, at its own size and rate.
struct Source {
  std::string format;
  std::string url;
  std::vector<std::pair<std::string, std::string>> ask;
};

// A Video4Linux device asked for `width` x `height` at `fps`.
Source v4l2(const std::string& device, int width, int height, int fps);

// The first video device in `dir` ("/dev"): the lowest videoN, or none.
std::optional<std::filesystem::path> find_device(const std::filesystem::path& dir);
// What the driver calls the device (sysfs), else its path.
std::string device_name(const std::filesystem::path& device);

class Capture {
 public:
  // Opens the source and its decoder; the error holds FFmpeg's words for why it would not open.
  static base::Result<std::unique_ptr<Capture>> open(const Source& source);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The pictures' size as the device reports it.
  int width() const;
  int height() const;
  // Whether the device took the size and rate asked for (false: its own).
  bool took_ask() const;

  struct Frame {
    CVPixelBufferRef picture = nullptr;  // +1 retained; null once the stream has ended
    std::string ended;                   // why it ended ("end of stream", FFmpeg's error)
  };
  // The next picture, waiting for the device; ends early (no picture, `ended` empty) once `stop`
  // is set.
  Frame next(const std::atomic<bool>& stop);

  struct Impl;

 private:
  explicit Capture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace apple::devicecam
