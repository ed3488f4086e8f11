// Screens and windows on macOS: what can be shared (with thumbnails), capturing one of them
// into frames for a share or a recording, and the synthetic screen that stands in for capture
// when "FENLA_FAKE_SCREEN" asks for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "apple/objc.h"
#include "apple/pixel_buffer.h"
#include "base/async.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/sync.h"
#include "fenla_core/screen.h"
#include "fenla_core/video.h"
#include "livekit/track.h"

namespace apple {
class ThreadSleeper;
class SCShareableContent;
class SCRunningApplication;
class SCContentFilter;
struct NSError;
}

namespace fenla_core::tasks {
class Tasks;
}

namespace fenla_core::screen_mac {

namespace async = base::async;

// Receives captured pixel buffers: `on_pixels` takes over the caller's reference. Called on the
// capture's queue or the synthetic screen's thread, one call at a time; it must not block.
class PixelSink {
 public:
  virtual ~PixelSink() = default;
  virtual void on_pixels(apple::CVPixelBufferRef frame) = 0;
};

// One retained biplanar full-range 4:2:0 pixel buffer, released with the value.
class Thumbnail {
 public:
  Thumbnail() = default;
  // Takes over one reference.
  explicit Thumbnail(apple::CVPixelBufferRef buffer) : buffer_(buffer) {}
  ~Thumbnail() { apple::CVPixelBufferRelease(buffer_); }
  Thumbnail(Thumbnail&& o) noexcept : buffer_(std::exchange(o.buffer_, nullptr)) {}
  Thumbnail& operator=(Thumbnail&& o) noexcept {
    if (this != &o) {
      apple::CVPixelBufferRelease(buffer_);
      buffer_ = std::exchange(o.buffer_, nullptr);
    }
    return *this;
  }
  Thumbnail(const Thumbnail&) = delete;
  Thumbnail& operator=(const Thumbnail&) = delete;
  // Without an extra reference.
  apple::CVPixelBufferRef get() const { return buffer_; }
  // One more reference for the caller.
  apple::CVPixelBufferRef retained() const { return apple::CVPixelBufferRetain(buffer_); }

 private:
  apple::CVPixelBufferRef buffer_ = nullptr;
};

// One entry of the share picker's list: its name, the owning application (windows only), its id,
// and a place for its picture (always empty in the list the engine sends).
struct ShareSource {
  std::string name;
  std::optional<std::string> app;
  screen::SourceId id;
  std::shared_ptr<Thumbnail> thumbnail;
};

// The whole list, sent once and first; then one thumbnail at a time, in completion order.
struct ShareSourceUpdate {
  struct Sources {
    std::vector<ShareSource> sources;
  };
  struct Thumbnail {
    screen::SourceId id;
    std::shared_ptr<screen_mac::Thumbnail> image;
  };
  std::variant<Sources, Thumbnail> v;
};

struct NoPermission {
  std::string message() const { return "Screen Recording permission is off"; }
};

// A retained framework object that may move to another thread; dropping it releases it.
template <class T>
struct Shared {
  apple::Ref<T> object;
};

// Screenshots in flight in the whole process, 4 at most.
class ThumbnailBudget {
 public:
  class Permit {
   public:
    explicit Permit(ThumbnailBudget* budget) : budget_(budget) {}
    ~Permit();
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

   private:
    ThumbnailBudget* budget_;
  };
  explicit ThumbnailBudget(int permits) : permits_(permits) {}
  // Waits for a permit; it goes back when the Permit is dropped.
  async::Task<std::shared_ptr<Permit>> acquire();
  int available() const;

 private:
  mutable std::mutex m_;
  int permits_;
  base::async::Notify freed_;
};
ThumbnailBudget& THUMBNAIL_BUDGET();

// The shareable content, asked of ScreenCaptureKit (no time limit).
async::Task<base::Result<Shared<apple::SCShareableContent>>> shareable_content();
// This process's application in the content, if listed.
apple::Ref<apple::SCRunningApplication> own_app(const apple::SCShareableContent& content);
// The error's localised description; "unknown error" without one.
std::string describe(const apple::NSError* error);
// Takes one screenshot of the filter, at most `max_width` pixels wide; `reply` runs once with
// the image (+1) or null, or is dropped unrun.
void thumbnail(apple::SCContentFilter* filter, std::uint32_t max_width,
               std::function<void(apple::CVPixelBufferRef)> reply);

// Thumbnails of the sources, at most 4 at a time, each within 3 seconds, in completion order.
class PreviewStream {
 public:
  using Item = std::pair<screen::SourceId, std::shared_ptr<Thumbnail>>;
  PreviewStream(std::vector<std::pair<screen::SourceId, apple::Ref<apple::SCContentFilter>>> sources,
                std::uint32_t thumbnail_width, async::Handle rt);
  ~PreviewStream();
  PreviewStream(PreviewStream&&) noexcept;
  // The next thumbnail, or none at the end.
  std::optional<std::optional<Item>> poll(async::Context& cx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
PreviewStream preview_stream(
    std::vector<std::pair<screen::SourceId, apple::Ref<apple::SCContentFilter>>> sources,
    std::uint32_t thumbnail_width, async::Handle rt);

using UpdateSender = async::mpsc::Sender<base::Result<ShareSourceUpdate>>;
// Lists the sources into `tx`: the list, then the thumbnails.
// Screenshots are requested from `rt`'s blocking pool.
async::Task<base::Result<void>> list_sources(UpdateSender tx, std::uint32_t thumbnail_width,
                                             async::Handle rt);
// The blocking job behind Engine::screen_sources: lists until done, the receiver is gone or the
// registry is cancelled; a failed listing sends its error as the last item. Run it only as a
// blocking job of `rt` (spawn_blocking): it counts its waits as idle against the job's own count.
void run_listing(UpdateSender tx, std::uint32_t thumbnail_width, const tasks::Tasks& tasks,
                 async::Handle rt);

// Where frames go: a share's native video source (and the user's own view of it), or a
// recording's sink. Copies share the same source, preview and sink.
struct Publish {
  std::shared_ptr<livekit::NativeVideoSource> source;
  std::shared_ptr<video::FrameSink> preview;
};
struct Record {
  std::shared_ptr<PixelSink> sink;
};
class FrameTarget {
 public:
  FrameTarget(Publish p) : v_(std::move(p)) {}  // NOLINT(google-explicit-constructor)
  FrameTarget(Record r) : v_(std::move(r)) {}   // NOLINT(google-explicit-constructor)
  bool is_record() const { return std::holds_alternative<Record>(v_); }
  // Hands one owned frame on, stamped with the time since `started`.
  void deliver(async::Instant started, apple::CVPixelBufferRef frame) const;

 private:
  std::variant<Publish, Record> v_;
};

// The newest frame of a capture and when it was last delivered.
struct LastFrame {
  std::mutex m;
  std::optional<std::pair<Thumbnail, async::Instant>> frame;
  // Set by send_again(): the keep-alive re-sends the newest frame at its next turn. Cleared by a
  // new frame, which goes out by itself.
  bool again = false;
  std::weak_ptr<apple::ThreadSleeper> keepalive;  // woken by send_again()

  // Has the keep-alive re-send the newest frame at once (or the first, when none has come yet).
  // Frames delivered before a share's track was live were dropped, and a still screen sends no
  // new ones: without this the other side would wait for the keep-alive's second.
  void send_again();
};

// Raised once to stop a capture's threads; wakes them from their sleeps. Any thread.
class StopFlag {
 public:
  bool is_set() const { return set_.load(); }
  void raise();
  // A thread that sleeps until the flag is raised registers its sleeper here (weakly: a woken
  // sleeper counts as busy until its thread lets it go).
  void watch(const std::shared_ptr<apple::ThreadSleeper>& sleeper);

 private:
  std::atomic<bool> set_{false};
  std::mutex m_;
  std::vector<std::weak_ptr<apple::ThreadSleeper>> sleepers_;
};

// The per-frame path of a capture: keeps the newest frame, logs the first, delivers.
struct FrameHandler {
  FrameHandler(FrameTarget target, std::shared_ptr<LastFrame> last_frame, async::Instant started)
      : target(std::move(target)), last_frame(std::move(last_frame)), started(started) {}
  FrameTarget target;
  std::atomic<std::uint64_t> frames{0};
  std::shared_ptr<LastFrame> last_frame;
  async::Instant started;
  // Takes over one reference.
  void handle(apple::CVPixelBufferRef frame);
};

// A running capture; dropping it stops it.
class Capture {
 public:
  virtual ~Capture() = default;
  // Sends the newest frame again soon; call it once the frames' receiver is live.
  void send_newest_again() const { last_->send_again(); }
  // The same for another thread, which may call it after the capture has ended (a viewer's
  // request for a key frame): it only asks, so it is cheap on any thread.
  std::function<void()> newest_again() const {
    return [last = std::weak_ptr(last_)] {
      if (auto l = last.lock()) l->send_again();
    };
  }

 protected:
  explicit Capture(std::shared_ptr<LastFrame> last) : last_(std::move(last)) {}

 private:
  std::shared_ptr<LastFrame> last_;
};

struct Started {
  std::unique_ptr<Capture> capture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Starts capturing `id` at up to `fps` frames a second into `target`, at most 1920 pixels wide
// with `motion`, 2560 without. `on_stopped` runs once, on a framework thread, when the system
// ends the capture. Uses the synthetic screen when synthetic_size() gives a size.
async::Task<base::Result<Started>> start_capture(screen::SourceId id, std::uint32_t fps,
                                                 bool motion, std::function<void()> on_stopped,
                                                 FrameTarget target);

// The pixel size of a capture of w x h points at `scale`, no wider than `limit` and never
// scaled up: truncated, then 2 when below 3, else rounded down to even.
std::pair<std::uint32_t, std::uint32_t> fit_size(double w, double h, double scale, double limit);

// Starts the "screen-keepalive" thread for a Publish target (nothing for Record): it re-sends
// the newest frame once no new one has come for a second.
void spawn_keepalive(const FrameTarget& target, async::Instant started,
                     std::shared_ptr<LastFrame> last_frame, std::shared_ptr<StopFlag> stop);

// The synthetic screen's size when "FENLA_FAKE_SCREEN" (else "LARKMOOT_FAKE_SCREEN") is set.
std::optional<std::pair<std::uint32_t, std::uint32_t>> synthetic_size();
// The same rule on a value, for tests.
std::pair<std::uint32_t, std::uint32_t> parse_synthetic_size(std::string_view value);

// A moving test picture at `fps` frames a second on the "fake-screen" thread.
class Synthetic final : public Capture {
 public:
  static base::Result<std::unique_ptr<Synthetic>> start(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t fps, FrameTarget target);
  // Stops the thread and waits for it.
  ~Synthetic() override;

  Synthetic(std::shared_ptr<StopFlag> stop, std::thread thread, std::shared_ptr<LastFrame> last)
      : Capture(std::move(last)), stop_(std::move(stop)), thread_(std::move(thread)) {}

 private:
  std::shared_ptr<StopFlag> stop_;
  std::thread thread_;
};

}  // namespace fenla_core::screen_mac
