// Where one video feed's frames go: a sink the engine feeds on its delivery threads, holding the
// newest picture as a full-range biplanar 4:2:0 ("420f") pixel buffer, and the slot an entity
// keeps to draw from it and to be re-rendered when a frame arrives.
//
// Each new picture is also scaled and converted, on the delivery thread, for the sizes the views
// drew it at lately (kiln::VideoSurface), so the main thread only composes.
//
// Threads: VideoSink::on_frame, note_size and notify_frame run on one engine delivery thread at
// a time; latest_frame runs anywhere; VideoSlot and its watcher live on the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "apple/pixel_buffer.h"
#include "base/async.h"
#include "base/channel.h"
#include "fenla_core/video.h"
#include "fenla_desktop/kit/pixel_buffer_ref.h"
#include "kiln/app.h"
#include "kiln/video_surface.h"

namespace livekit {
class RemoteVideoTrack;
}
namespace fenla_core::pixel_buffer {
class PixelBufferPool;
}

namespace fenla_desktop::video_mac {

// 0 low, 1 medium, 2 high.
using VideoTier = uint8_t;
inline constexpr VideoTier kNoTier = 255;  // never asked

// Video-range samples to full range: one lookup per sample.
struct RangeTables {
  std::array<uint8_t, 256> luma{};
  std::array<uint8_t, 256> chroma{};
};
const RangeTables& range_tables();

// Copies an I420 picture into the two planes of a locked biplanar buffer, through the tables:
// `height` luma rows of `width` bytes, then ceil(height/2) chroma rows of max(1, ceil(width/2))
// (U, V) pairs. Each row starts at its own stride.
struct PlanarSource {
  const uint8_t* y;
  size_t stride_y;
  const uint8_t* u;
  size_t stride_u;
  const uint8_t* v;
  size_t stride_v;
};
void i420_to_full_range_biplanar(const PlanarSource& src, uint32_t width, uint32_t height,
                                 uint8_t* luma, size_t luma_stride, uint8_t* chroma,
                                 size_t chroma_stride);

class VideoSink final : public fenla_core::video::FrameSink {
 public:
  // Re-render signals go to `ready` (capacity one); `limited` spaces them 66,666,666 ns apart.
  VideoSink(std::string name, bool limited, base::async::mpsc::Sender<base::async::Unit> ready);
  ~VideoSink() override;
  VideoSink(const VideoSink&) = delete;
  VideoSink& operator=(const VideoSink&) = delete;

  void on_frame(const livekit::VideoFrame& frame) override;
  void notify_frame();
  void note_size(uint32_t width, uint32_t height);

  // The newest picture, +1 retained for the caller; null before the first.
  apple::CVPixelBufferRef latest() const;
  // Pictures kept so far: once it reads n, latest() gives the n-th picture or a later one.
  uint64_t frames() const { return frames_.load(); }
  std::pair<uint32_t, uint32_t> size() const {
    const uint64_t s = size_.load();
    return {uint32_t(s >> 32), uint32_t(s & 0xFFFFFFFFu)};
  }
  const std::string& name() const { return name_; }
  // The pictures the views draw this feed from.
  const std::shared_ptr<kiln::VideoSurface>& pictures() const { return pictures_; }

 private:
  void keep(apple::CVPixelBufferRef buffer);  // takes over one reference
  // Converts `buffer` for the views that show the feed now.
  void present(apple::CVPixelBufferRef buffer);
  void count_first(const char* how, uint32_t width, uint32_t height);
  void convert(const PlanarSource& src, uint32_t width, uint32_t height);

  mutable std::mutex latest_mutex_;
  apple::CVPixelBufferRef latest_ = nullptr;
  std::mutex pool_mutex_;
  std::unique_ptr<fenla_core::pixel_buffer::PixelBufferPool> pool_;
  std::atomic<uint64_t> last_notify_us_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> size_{0};
  base::async::mpsc::Sender<base::async::Unit> ready_;
  std::string name_;
  std::chrono::nanoseconds interval_;
  base::async::Instant created_;
  std::shared_ptr<kiln::VideoSurface> pictures_ = std::make_shared<kiln::VideoSurface>();
};

// The sink's newest picture, retained for the caller (release it); null before the first.
apple::CVPixelBufferRef latest_frame(const VideoSink& sink);

// The sink's newest picture as the views draw it (no copy: the pixel buffer stays retained and
// locked for reading while a scene holds it), carrying the sink's pictures; empty before the
// first.
OwnedPixelBuffer view_frame(const VideoSink& sink);
// The same for any "420f" or 32BGRA pixel buffer; takes over the caller's reference.
OwnedPixelBuffer view_pixels(apple::CVPixelBufferRef retained);

// Releases a retained picture at the end of a scope.
struct HeldFrame {
  apple::CVPixelBufferRef buffer = nullptr;
  explicit HeldFrame(apple::CVPixelBufferRef b) : buffer(b) {}
  ~HeldFrame() {
    if (buffer) apple::CVPixelBufferRelease(buffer);
  }
  HeldFrame(const HeldFrame&) = delete;
  HeldFrame& operator=(const HeldFrame&) = delete;
  explicit operator bool() const { return buffer != nullptr; }
};

// A feed as an entity holds it. Dropping it stops the re-renders and the engine's delivery.
struct VideoSlot {
  std::string label;                                 // "{identity}/screen", "self-view", ...
  std::shared_ptr<livekit::RemoteVideoTrack> track;  // none for a local source
  std::string track_id;
  std::shared_ptr<VideoSink> sink;
  std::optional<kiln::Task<base::async::Unit>> watcher;
  std::optional<base::async::JoinHandle<base::async::Unit>> attach;
  VideoTier tier = kNoTier;

  VideoSlot() = default;
  VideoSlot(std::string label, std::shared_ptr<livekit::RemoteVideoTrack> track,
            std::string track_id)
      : label(std::move(label)), track(std::move(track)), track_id(std::move(track_id)) {}
  VideoSlot(VideoSlot&&) noexcept = default;
  VideoSlot& operator=(VideoSlot&& o) noexcept {
    if (this != &o) {
      stop();
      label = std::move(o.label);
      track = std::move(o.track);
      track_id = std::move(o.track_id);
      sink = std::move(o.sink);
      watcher = std::move(o.watcher);
      attach = std::move(o.attach);
      tier = o.tier;
    }
    return *this;
  }
  ~VideoSlot() { stop(); }

  // A slot whose watcher re-renders `owner` for each signal of its sink.
  template <class T>
  static VideoSlot make(std::string name, std::shared_ptr<livekit::RemoteVideoTrack> track,
                        std::string track_id, bool limited, kiln::WeakEntity<T> owner,
                        kiln::App& app);

  // The newest picture as the views draw it; empty before the first.
  OwnedPixelBuffer newest() const { return sink ? view_frame(*sink) : OwnedPixelBuffer(); }

  // The frame size, 0 × 0 until the first frame (the capsule's bubbles and tiles read it).
  std::pair<uint32_t, uint32_t> frame_size() const {
    return sink ? sink->size() : std::pair<uint32_t, uint32_t>{0, 0};
  }

 private:
  void stop() {
    if (attach) attach->abort();
    attach.reset();
    watcher.reset();
  }
};

template <class T>
VideoSlot VideoSlot::make(std::string name, std::shared_ptr<livekit::RemoteVideoTrack> track,
                          std::string track_id, bool limited, kiln::WeakEntity<T> owner,
                          kiln::App& app) {
  auto [tx, rx] = base::async::mpsc::bounded<base::async::Unit>(1);
  VideoSlot slot(name, std::move(track), std::move(track_id));
  slot.sink = std::make_shared<VideoSink>(std::move(name), limited, std::move(tx));
  slot.watcher = app.spawn(
      [owner = std::move(owner), rx = std::move(rx)](kiln::AsyncApp cx) mutable
      -> base::async::Task<base::async::Unit> {
        while (co_await rx.recv()) {
          auto done = owner.update(cx, [](T&, kiln::Context<T>& ocx) { ocx.notify(); });
          if (!done.ok()) break;
        }
        co_return base::async::Unit{};
      });
  return slot;
}

}  // namespace fenla_desktop::video_mac
