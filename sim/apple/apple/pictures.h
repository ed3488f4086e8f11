// Moving pictures for the capture stand-ins (cameras, displays, windows) and the images tests
// read back: every picture is painted as ARGB, scaled and converted to full-range NV12 by libyuv,
// and an NV12 buffer turns back into ARGB or a PNG file the same way.
//
// Threads: any; pure functions over the caller's memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apple/pixel_buffer.h"
#include "base/calloc_allocator.h"
#include "base/error.h"

namespace apple::pictures {

// A picture of w x h ARGB pixels (libyuv's ARGB: B, G, R, A in memory), rows of 4 w bytes;
// one of frame size is frame memory, not heap.
struct Argb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t, base::CallocAllocator<std::uint8_t>> pixels;
  static Argb blank(int width, int height);
  // B, G, R of one pixel as 0xRRGGBB.
  std::uint32_t rgb_at(int x, int y) const;
};

// Frame `frame` of the moving picture of colour `rgb` (0xRRGGBB): the colour, crossed by a
// darker band that moves down four rows a frame.
void paint(Argb& into, int x, int y, int w, int h, std::uint32_t rgb, std::uint64_t frame);

// A part of a picture, in its pixels.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// A new '420f' buffer (+1) of out_w x out_h holding `picture` scaled to that size; null when
// the buffer cannot be made.
CVPixelBufferRef to_nv12(const Argb& picture, int out_w, int out_h);
// The same into a buffer the caller already has (its size is the target size).
bool fill_nv12(const Argb& picture, CVPixelBufferRef buffer);
// The same keeping the picture's shape: scaled to the largest size of its aspect that fits,
// centred, black around it (a display captured after its mode changed).
bool fit_nv12(const Argb& picture, CVPixelBufferRef buffer);
// Only `parts` of the picture into a buffer of its size, each widened to even edges (a chroma
// sample covers 2 x 2 pixels) and cut to the picture: the rest of the buffer keeps what it held,
// and what is written equals what fill_nv12 writes there. False for a buffer of another size.
bool fill_nv12_parts(const Argb& picture, CVPixelBufferRef buffer, const std::vector<Rect>& parts);
// A biplanar 4:2:0 buffer (either range) back as ARGB, full range.
base::Result<Argb> to_argb(CVPixelBufferRef buffer);
// Writes the buffer as an RGB PNG file.
base::Result<void> write_png(CVPixelBufferRef buffer, const std::string& path);
// Reads a PNG file back as ARGB (tests check what they wrote).
base::Result<Argb> read_png(const std::string& path);

}  // namespace apple::pictures
