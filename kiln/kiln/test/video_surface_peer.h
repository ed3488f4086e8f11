#pragma once
// Tests' and benchmarks' view into a VideoSurface: the work it did, and picture() taken apart
// so that a frame can be delivered while the interface thread converts. Not part of the
// product; nothing in it is compiled into kiln.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "kiln/video_surface.h"

namespace kiln {

class VideoSurfaceTestPeer {
 public:
  struct Figures {
    uint64_t converted_on_delivery = 0;  // pictures made by present()
    uint64_t converted_on_compose = 0;   // pictures made by picture() (new size, view back)
    uint64_t skipped = 0;                // sizes present() left alone: no view drew them lately
    size_t sizes = 0;                    // sizes kept now
  };

  static Figures figures(const VideoSurface& surface) {
    std::lock_guard lock(surface.mutex_);
    return {surface.counts_.converted_on_delivery, surface.counts_.converted_on_compose,
            surface.counts_.skipped, surface.renditions_.size()};
  }

  // picture(), with `meanwhile` run after its conversion and before it hands the picture on
  // (where another thread's present() can land). Interface thread.
  template <class Meanwhile>
  static VideoSurface::Lease picture_with(VideoSurface& surface, const PixelBuffer& frame,
                                          uint32_t width, uint32_t height,
                                          Meanwhile&& meanwhile) {
    VideoSurface::Compose compose = surface.begin_compose(width, height, {});
    if (!compose.slot) return std::move(compose.kept);
    const bool converted = surface.convert_for_compose(compose, frame, width, height, {});
    std::forward<Meanwhile>(meanwhile)();
    return surface.end_compose(compose, converted);
  }
};

}  // namespace kiln
