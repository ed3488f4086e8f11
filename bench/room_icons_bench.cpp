// Room icons: producing the icon at Save from the largest kept picture (aim: under 10 ms), and
// reading a 24-megapixel JPEG the user chose into the kept 1024-pixel picture (aim: under
// 100 ms), beside libjpeg-turbo alone decoding the same file at the same reduced scale.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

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

// The file, written once for the benchmarks that read it and removed at exit.
const std::filesystem::path& shared_jpeg() {
  static const struct File {
    std::filesystem::path path = jpeg_24mp();
    ~File() { std::filesystem::remove(path); }
  } file;
  return file.path;
}

void BM_LoadImage24Megapixels(benchmark::State& state) {
  const auto& path = shared_jpeg();
  for (auto _ : state) {
    auto image = fenla_desktop::room_settings::load_image(path);
    if (!image.ok()) state.SkipWithError(image.error().to_string().c_str());
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_LoadImage24Megapixels)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// libjpeg-turbo alone: the file read, decoded at 2/8 (1500 x 1000, the scale the loader takes
// for this picture) to RGBA with the same settings, nothing more.
void BM_LibjpegTurboAtTheSameScale(benchmark::State& state) {
  const auto& path = shared_jpeg();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_RGBA;
    d.scale_num = 2;
    d.scale_denom = 8;
    d.dct_method = JDCT_IFAST;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    std::vector<unsigned char> rgba(size_t{d.output_width} * d.output_height * 4);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = rgba.data() + size_t{d.output_scanline} * d.output_width * 4;
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(rgba.data());
  }
}
BENCHMARK(BM_LibjpegTurboAtTheSameScale)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
