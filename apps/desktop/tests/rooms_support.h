// What the room tests share: waiting on the app while loopback servers answer on their own
// threads, and pictures encoded as PNG.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kiln/test/test_app.h"

namespace fenla_desktop::testing {

// Runs the app until `done` holds, for at most 10 s of real time (the servers have threads).
inline bool pump_until(kiln::test::TestApp& t, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    t.run_until_parked();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct Rgba8 {
  uint8_t r, g, b, a;
};

// RGBA pixels with the colour `colour_at(x, y)`.
inline std::vector<uint8_t> fill(uint32_t w, uint32_t h,
                                 const std::function<Rgba8(uint32_t, uint32_t)>& colour_at) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      Rgba8 c = colour_at(x, y);
      uint8_t* d = &px[(size_t{y} * w + x) * 4];
      d[0] = c.r, d[1] = c.g, d[2] = c.b, d[3] = c.a;
    }
  }
  return px;
}

inline std::string png_bytes(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

}  // namespace fenla_desktop::testing
