// What a window shows, as pixels: its last presented frame placed in the content view with the
// title bar and its standard buttons drawn at their frames. The presenter puts it on screen;
// with SIM_APPLE_SNAPSHOTS=<dir> each new frame is also written to <dir>/window-<number>.png.
//
// Threads: main thread (reads window and view frames).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apple/app_kit.h"
#include "base/calloc_allocator.h"

namespace apple::snapshots {

// Premultiplied ARGB, one 32-bit word per pixel, rows top to bottom without padding.
struct Image {
  // A frame's pixels are all written before they are read: a new buffer is not cleared again.
  using Pixels = std::vector<std::uint32_t, base::CallocAllocator<std::uint32_t>>;
  int width = 0;
  int height = 0;
  Pixels argb;
  std::uint32_t pixel(int x, int y) const { return argb[std::size_t(y) * width + x]; }
};

// Pixels held elsewhere (a presented texture): premultiplied ARGB words, rows packed; an
// opaque one's alpha is ignored, as the window server composites an opaque layer.
struct PixelsView {
  const std::uint32_t* argb = nullptr;
  int width = 0;
  int height = 0;
  bool opaque = false;
};

// The window's size in pixels at `scale` (at least 1 x 1).
std::pair<int, int> pixel_size(NSWindow* window, double scale);

// The window at `scale` pixels per point: background, title bar and buttons (titled windows),
// and `content` scaled into the content view's frame (none: the background shows).
Image compose(NSWindow* window, const Image* content, double scale);
// The same into `out`, whose memory is kept when its size does not change.
void compose_into(NSWindow* window, const PixelsView* content, double scale, Image& out);
// A rectangle of whole pixels.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The same onto 32-bit ARGB memory of the caller's (a window surface), `stride` bytes a row.
// With `changed` (rectangles of the content's pixels), only the window's pixels they cover are
// composed again, and `composed` receives those, in the window's pixels; the rest of the memory
// must already show this window as it was.
void compose_onto(NSWindow* window, const PixelsView* content, double scale, std::uint8_t* pixels,
                  int width, int height, int stride, const std::vector<Rect>* changed = nullptr,
                  std::vector<Rect>* composed = nullptr);

// Writes a PNG; false (and nothing left behind) when the file cannot be written.
bool write_png(const Image& image, const std::string& path);
// Reads a PNG written by anyone (a screenshot); none when it cannot be read.
std::optional<Image> read_png(const std::string& path);

// The folder named by SIM_APPLE_SNAPSHOTS, when set and not empty.
std::optional<std::string> folder();
// "<folder>/window-<number>.png".
std::string path_for(const std::string& folder, const NSWindow* window);

}  // namespace apple::snapshots
