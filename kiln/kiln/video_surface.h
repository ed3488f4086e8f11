#pragma once
// Video drawn at the size it is shown. A frame is scaled in YUV (libyuv) to a view's size in
// device pixels and converted once into an ARGB picture that is kept and reused until the next
// frame; no full-size ARGB copy is made of a frame shown smaller.
//
// A feed owns one VideoSurface and hands it along with its frames (PixelBuffer::pictures). Its
// delivery thread converts each new frame for the sizes its views drew lately (present); the
// interface thread only composes the ready pictures (picture). Sizes no view drew lately are not
// converted at all; a view that shows up again, or at a new size, has its picture made once on
// the interface thread from the frame it draws.
//
// Threads: VideoSurface::present runs on the feed's delivery thread, one frame at a time;
// VideoSurface::picture and its leases belong to the interface (main) thread. They meet under
// one small lock, held to pick or swap pictures, never while converting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread_checker.h"
#include "kiln/scene.h"

typedef struct _cairo_surface cairo_surface_t;

namespace kiln {

// Largest picture side and area, in device pixels: a frame that would need more (an absurd
// aspect filled into a box) is not drawn.
inline constexpr uint32_t kMaxPictureSide = 8192;
inline constexpr uint64_t kMaxPicturePixels = uint64_t(8192) * 4608;

// The part of a picture a view shows, in the picture's pixels (a picture filling a box of
// another shape is cut by it). Empty: all of it.
struct PicturePart {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width == 0 || height == 0; }
  bool operator==(const PicturePart&) const = default;
};

// Memory for pictures and scaling, kept from frame to frame: frame memory for large sizes.
class FrameBytes {
 public:
  FrameBytes() = default;
  ~FrameBytes();
  FrameBytes(const FrameBytes&) = delete;
  FrameBytes& operator=(const FrameBytes&) = delete;
  // At least `bytes`; the old memory is kept when it is large enough. Null without memory.
  uint8_t* reserve(size_t bytes);
  uint8_t* data() const { return data_; }

 private:
  void free();
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

// Pixels laid out for Cairo (ARGB32, premultiplied; RGB24 for opaque video), with the Cairo
// surface over them. Used by one thread at a time.
class VideoPicture {
 public:
  VideoPicture() = default;
  ~VideoPicture();
  VideoPicture(const VideoPicture&) = delete;
  VideoPicture& operator=(const VideoPicture&) = delete;

  // Room for `width` × `height`, with alpha or without; the memory and surface are kept when
  // both are unchanged. False (and empty) when there is no memory or the size is out of range.
  bool reserve(uint32_t width, uint32_t height, bool alpha);
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t stride() const { return stride_; }
  uint8_t* data() const { return bytes_.data(); }
  cairo_surface_t* surface() const { return surface_; }
  // Where its top left sits in the whole picture when it holds a part of it.
  uint32_t x() const { return x_; }
  uint32_t y() const { return y_; }
  void place(uint32_t x, uint32_t y) {
    x_ = x;
    y_ = y;
  }

 private:
  FrameBytes bytes_;
  cairo_surface_t* surface_ = nullptr;
  uint32_t width_ = 0, height_ = 0, stride_ = 0;
  uint32_t x_ = 0, y_ = 0;
  bool alpha_ = false;
};

// Working memory of one converting thread.
struct VideoScratch {
  FrameBytes scaled;  // the frame scaled to the picture, as I420
  FrameBytes chroma;  // a biplanar frame's chroma split into two planes
};

// Whether `frame`'s planes hold every byte its size and strides claim (nothing would be read
// past a plane) and its size is one we draw.
bool frame_readable(const PixelBuffer& frame);

// Scales `frame` to `width` × `height` and converts it into `picture` (reserved here); with a
// `part`, only the frame's samples under it (on whole chroma samples, so a pixel or two more)
// are scaled and converted, and the picture is placed where they lie. False, with nothing
// drawn, when the frame is unreadable, the part lies outside or there is no memory.
bool convert_frame(const PixelBuffer& frame, uint32_t width, uint32_t height,
                   VideoPicture& picture, VideoScratch& scratch, const PicturePart& part = {});

class VideoSurface {
  struct Rendition;
  struct Slot;

 public:
  // A composed picture: stays untouched by the delivery thread until the lease goes. Must not
  // outlive its VideoSurface.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    explicit operator bool() const { return slot_ != nullptr; }
    cairo_surface_t* surface() const;
    // Where the picture sits in the whole one it is a part of.
    uint32_t x() const;
    uint32_t y() const;

   private:
    friend class VideoSurface;
    Lease(VideoSurface* owner, Slot* slot) : owner_(owner), slot_(slot) {}
    void release();
    VideoSurface* owner_ = nullptr;
    Slot* slot_ = nullptr;
  };

  // A size is converted on delivery while a view composed its previous picture, or composed it
  // within this long; it is forgotten (memory handed back) after kForget without a compose.
  static constexpr std::chrono::milliseconds kKeepConverting{300};
  static constexpr std::chrono::milliseconds kForget{3000};

  VideoSurface();
  ~VideoSurface();
  VideoSurface(const VideoSurface&) = delete;
  VideoSurface& operator=(const VideoSurface&) = delete;

  // Delivery thread: a new frame. Converted for every size a view drew lately; the other
  // sizes are marked stale. `frame` is only read during the call.
  void present(const PixelBuffer& frame);

  // Interface thread: the picture of the feed at `width` × `height` device pixels, or only its
  // `part` a view shows. The kept one when it is current; else `frame` (the newest the view
  // has) converted now. Empty when the frame cannot be drawn at that size.
  Lease picture(const PixelBuffer& frame, uint32_t width, uint32_t height,
                const PicturePart& part = {});

 private:
  friend class VideoSurfaceTestPeer;  // kiln/test/video_surface_peer.h

  // picture() in its steps: under the lock, the kept picture when it is current, else a slot
  // claimed for converting the view's frame (none when both are busy); then, after the
  // conversion, under the lock again, the slot made the front unless a newer frame won.
  struct Compose {
    Rendition* rendition = nullptr;
    Slot* slot = nullptr;
    uint64_t generation = 0;  // the newest frame presented when the conversion began
    Lease kept;
  };
  Compose begin_compose(uint32_t width, uint32_t height, const PicturePart& part);
  bool convert_for_compose(const Compose& compose, const PixelBuffer& frame, uint32_t width,
                           uint32_t height, const PicturePart& part);
  Lease end_compose(const Compose& compose, bool converted);

  Rendition* find_or_add(uint32_t width, uint32_t height, const PicturePart& part);
  void forget_unused(std::chrono::steady_clock::time_point now);

  // How much work was done; read by tests and benchmarks through the peer.
  struct Counts {
    uint64_t converted_on_delivery = 0;  // pictures made by present()
    uint64_t converted_on_compose = 0;   // pictures made by picture() (new size, view back)
    uint64_t skipped = 0;                // sizes present() left alone: no view drew them lately
  };

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Rendition>> renditions_;  // guarded by mutex_
  uint64_t generation_ = 0;                              // frames presented; guarded by mutex_
  Counts counts_;                                        // guarded by mutex_
  VideoScratch delivery_scratch_;  // the delivery thread's
  VideoScratch compose_scratch_;   // the interface thread's
  base::ThreadChecker compose_thread_;
};

}  // namespace kiln
