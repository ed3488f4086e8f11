// The writer of every recording file: the call's mix (M4A, or MPEG-4 with the shared screen) and
// each voice's own M4A, over AVFoundation's AVAssetWriter. It stamps the samples and frames it is
// given, copes with an encoder that falls behind, and finishes the file within a time limit.
//
// Threads: a writer belongs to one thread at a time (the recording thread, or the voices'
// thread); the 0.5 s and 10 s waits read base::async's shared clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apple/av_asset_writer.h"
#include "apple/pixel_buffer.h"
#include "base/async.h"
#include "base/channel.h"
#include "base/error.h"

namespace fenla_core::record_mac {

// The screen track of an MPEG-4 recording.
struct VideoSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bit_rate = 0;
};

inline constexpr int kRate = 48000;

class MediaWriter {
 public:
  // A writer ready for samples, or why not ("{path} already exists", ...).
  static base::Result<MediaWriter> create(const std::string& path,
                                          std::optional<VideoSettings> video);
  MediaWriter(MediaWriter&&) noexcept = default;
  MediaWriter& operator=(MediaWriter&&) noexcept = default;
  // Without finish the file stays as far as it was written.
  ~MediaWriter() = default;

  // Mono 48 kHz samples; waits up to 0.5 s for the encoder, then skips the chunk (its time stays
  // in the file as silence) and marks the writer as having fallen behind.
  base::Result<void> append_audio(const float* samples, std::size_t n);
  base::Result<void> append_audio(const std::vector<float>& samples) {
    return append_audio(samples.data(), samples.size());
  }
  // The file's size once complete; "nothing was recorded" (and no file) when no audio came.
  // Waits at most 10 s for the platform writer.
  base::Result<std::uint64_t> finish() &&;

  std::uint64_t samples() const { return samples_; }
  bool fell_behind() const { return fell_behind_; }
  std::uint64_t skipped_frames() const { return skipped_frames_; }
  const std::string& path() const { return path_; }
  bool has_video() const { return video_.has_value(); }
  // The presentation time of the last screen frame appended, in microseconds.
  std::optional<std::int64_t> last_frame_us() const {
    return video_ ? video_->last_us : std::nullopt;
  }
  const std::shared_ptr<apple::AVAssetWriter>& platform() const { return writer_; }

  // The screen track: the last presentation time appended, the input and its adaptor.
  struct Video {
    std::optional<std::int64_t> last_us;
    std::shared_ptr<apple::AVAssetWriterInput> input;
    std::shared_ptr<apple::AVAssetWriterInputPixelBufferAdaptor> adaptor;
  };

 private:
  friend base::Result<void> append_frame(MediaWriter& writer, apple::CVPixelBufferRef buffer,
                                         std::int64_t pts_us);
  MediaWriter() = default;

  std::optional<Video> video_;
  std::uint64_t skipped_frames_ = 0;
  std::string path_;
  std::shared_ptr<apple::AVAssetWriter> writer_;
  std::shared_ptr<apple::AVAssetWriterInput> audio_input_;
  std::shared_ptr<apple::opaqueCMFormatDescription> audio_format_;
  std::uint64_t samples_ = 0;
  bool fell_behind_ = false;
};

// The text of a writer's failure: "the encoder failed ({domain} {code})", or "the encoder failed"
// without a platform error; logs the platform error as a warning.
std::string writer_failure(const apple::AVAssetWriter& writer);

// Appends one pixel buffer (borrowed) at `pts_us` when it is later than the last one; a video
// input that is not ready counts the frame as skipped.
base::Result<void> append_frame(MediaWriter& writer, apple::CVPixelBufferRef buffer,
                                std::int64_t pts_us);

}  // namespace fenla_core::record_mac

namespace fenla_core::record {

// One retained pixel buffer, released exactly once by whoever drops it.
class Pixels {
 public:
  Pixels() = default;
  // Takes over one reference.
  explicit Pixels(apple::CVPixelBufferRef adopted) : p_(adopted) {}
  Pixels(Pixels&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Pixels& operator=(Pixels&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Pixels() { reset(); }
  apple::CVPixelBufferRef get() const { return p_; }
  void reset() {
    if (p_) apple::CVPixelBufferRelease(std::exchange(p_, nullptr));
  }

 private:
  apple::CVPixelBufferRef p_ = nullptr;
};

// A captured screen frame and the instant the sink received it.
struct FrameMessage {
  Pixels pixels;
  base::async::Instant at;
};
using FrameReceiver = base::async::mpsc::Receiver<FrameMessage>;

// Takes every waiting frame without blocking, keeps the newest and appends it at
// (at − start) + 60 ms; the rest are released. Without a channel it does nothing.
base::Result<void> append_newest_frame(FrameReceiver* frames, record_mac::MediaWriter& writer,
                                       base::async::Instant start);

}  // namespace fenla_core::record
