// Room icons: producing the icon at Save from the largest kept picture (aim: under 10 ms), and
// reading a 24-megapixel JPEG the user chose (reported).
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fenla_desktop/room_settings/icon.h"

namespace {

using fenla_desktop::room_settings::CropImage;

CropImage big_picture() {
  CropImage c;
  c.width = 1024;
  c.height = 1024;
  c.pixels.resize(size_t{1024} * 1024 * 4);
  for (size_t i = 0; i < c.pixels.size(); ++i) c.pixels[i] = static_cast<uint8_t>(i * 31 % 251);
  return c;
}

void BM_IconFrom1024Picture(benchmark::State& state) {
  const CropImage picture = big_picture();
  for (auto _ : state) {
    auto url = fenla_desktop::room_settings::produce_icon(picture, 1.0f, {0, 0});
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_IconFrom1024Picture)->Unit(benchmark::kMillisecond);

std::filesystem::path jpeg_24mp() {
  auto path = std::filesystem::temp_directory_path() /
              ("fenla-bench-" + std::to_string(::getpid()) + ".jpg");
  const unsigned w = 6000, h = 4000;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_stdio_dest(&c, f);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(w * 3);
  while (c.next_scanline < h) {
    for (unsigned x = 0; x < w; ++x) {
      row[x * 3] = static_cast<unsigned char>(x / 24);
      row[x * 3 + 1] = static_cast<unsigned char>(c.next_scanline / 16);
      row[x * 3 + 2] = 128;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
  return path;
}

void BM_LoadImage24Megapixels(benchmark::State& state) {
  const auto path = jpeg_24mp();
  for (auto _ : state) {
    auto image = fenla_desktop::room_settings::load_image(path);
    if (!image.ok()) state.SkipWithError(image.error().to_string().c_str());
    benchmark::DoNotOptimize(image);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoadImage24Megapixels)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
