#pragma once
// An SVG document drawn as a coverage mask (one byte per pixel, rows of `width` bytes, no
// padding), the form icons are drawn from. The same function serves the renderer and the build
// step that draws the program's icons ahead of time, so a prebuilt mask and one drawn at run time
// are alike to the byte. Any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiln {

// `svg` fitted to `width` x `height` pixels, drawn in black on nothing; its alpha is the mask.
base::Result<std::vector<uint8_t>> rasterise_svg_mask(std::string_view svg, uint32_t width,
                                                      uint32_t height);

}  // namespace kiln
