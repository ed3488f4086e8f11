// Drawing one 720p camera frame (full-range NV12) into a 160×160 bubble (cover) and a 640×360
// tile (contain), both at scale 2, three ways:
// - Kept: the frame is scaled and converted once on delivery into the picture the view keeps
//   (VideoSurface::present), then composed (the renderer blits it); "Repaint" is a repaint
//   between frames, which only composes.
// - CairoScaling: the whole frame converted to a full-size ARGB buffer made for it, then scaled
//   by Cairo's filter while composing (what drawing did before kept pictures).
// - Libyuv: scaling and converting straight into the target, nothing else (the floor).
// And a call window's frame (1040×680 points at scale 1, a tile of 500×540 showing the camera)
// after a new camera frame: drawn whole, against drawn only where it differs from the frame
// before (its damage), as windows draw.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "kiln/damage.h"
#include "kiln/render_cairo.h"
#include "kiln/scene.h"
#include "kiln/video_surface.h"

namespace {

constexpr uint32_t kW = 1280, kH = 720;
constexpr float kScale = 2;

std::shared_ptr<kiln::PixelBuffer> camera_frame() {
  auto f = std::make_shared<kiln::PixelBuffer>();
  f->format = kiln::PixelBuffer::Format::Nv12FullRange;
  f->width = kW;
  f->height = kH;
  f->strides[0] = kW;
  f->strides[1] = kW;
  f->planes[0].resize(size_t(kW) * kH);
  f->planes[1].resize(size_t(kW) * kH / 2);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) f->planes[0][size_t(y) * kW + x] = uint8_t((x + 2 * y) / 5);
  for (size_t i = 0; i < f->planes[1].size(); ++i) f->planes[1][i] = uint8_t(96 + i % 64);
  return f;
}

// Where the frame lands (points) in each view, as the app's fit computes it.
struct View {
  kiln::Size box;
  kiln::Bounds frame;
};
const View kBubble{{160, 160}, {{-62.2222f, 0}, {284.4444f, 160}}};  // cover
const View kTile{{640, 360}, {{0, 0}, {640, 360}}};                  // contain

// A window's drawable of the view's size, kept from frame to frame.
struct Target {
  uint32_t width, height, stride;
  std::vector<uint8_t> pixels;
  explicit Target(const View& v)
      : width(uint32_t(v.box.width * kScale)),
        height(uint32_t(v.box.height * kScale)),
        stride(width * 4),
        pixels(size_t(stride) * height) {}
};

kiln::Scene scene_of(const View& v, std::shared_ptr<const kiln::PixelBuffer> frame) {
  kiln::Scene scene;
  scene.insert(kiln::SurfacePrimitive{v.frame, {{{0, 0}, v.box}}, std::move(frame)});
  return scene;
}

void Kept(benchmark::State& state, const View& v) {
  auto frame = camera_frame();
  frame->pictures = std::make_shared<kiln::VideoSurface>();
  kiln::CairoRenderer renderer;
  Target t(v);
  auto scene = scene_of(v, frame);
  renderer.render_into(scene, kScale, t.pixels.data(), t.width, t.height, t.stride);
  for (auto _ : state) {
    frame->pictures->present(*frame);  // on the delivery thread in the app
    renderer.render_into(scene, kScale, t.pixels.data(), t.width, t.height, t.stride);
    benchmark::ClobberMemory();
  }
}

void Repaint(benchmark::State& state, const View& v) {
  auto frame = camera_frame();
  frame->pictures = std::make_shared<kiln::VideoSurface>();
  kiln::CairoRenderer renderer;
  Target t(v);
  auto scene = scene_of(v, frame);
  for (auto _ : state) {
    renderer.render_into(scene, kScale, t.pixels.data(), t.width, t.height, t.stride);
    benchmark::ClobberMemory();
  }
}

void CairoScaling(benchmark::State& state, const View& v) {
  auto frame = camera_frame();
  Target t(v);
  for (auto _ : state) {
    std::memset(t.pixels.data(), 0, t.pixels.size());  // as a window's frame starts
    std::vector<uint8_t> argb(size_t(kW) * 4 * kH);
    libyuv::NV12ToARGBMatrix(frame->planes[0].data(), int(kW), frame->planes[1].data(), int(kW),
                             argb.data(), int(kW * 4), &libyuv::kYuvJPEGConstants, int(kW),
                             int(kH));
    cairo_surface_t* dst = cairo_image_surface_create_for_data(
        t.pixels.data(), CAIRO_FORMAT_ARGB32, int(t.width), int(t.height), int(t.stride));
    cairo_t* cr = cairo_create(dst);
    cairo_scale(cr, kScale, kScale);
    cairo_surface_t* src = cairo_image_surface_create_for_data(
        argb.data(), CAIRO_FORMAT_ARGB32, int(kW), int(kH), int(kW * 4));
    cairo_rectangle(cr, v.frame.left(), v.frame.top(), v.frame.size.width, v.frame.size.height);
    cairo_clip(cr);
    cairo_translate(cr, v.frame.left(), v.frame.top());
    cairo_scale(cr, v.frame.size.width / kW, v.frame.size.height / kH);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_surface_destroy(src);
    cairo_destroy(cr);
    cairo_surface_destroy(dst);
    benchmark::ClobberMemory();
  }
}

void Libyuv(benchmark::State& state, const View& v) {
  auto frame = camera_frame();
  const int w = int(v.frame.size.width * kScale), h = int(v.frame.size.height * kScale);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(cw) * 2 * ch), out(size_t(w) * 4 * h);
  for (auto _ : state) {
    libyuv::NV12Scale(frame->planes[0].data(), int(kW), frame->planes[1].data(), int(kW),
                      int(kW), int(kH), y.data(), w, uv.data(), cw * 2, w, h,
                      libyuv::kFilterBox);
    libyuv::NV12ToARGBMatrix(y.data(), w, uv.data(), cw * 2, out.data(), w * 4,
                             &libyuv::kYuvJPEGConstants, w, h);
    benchmark::ClobberMemory();
  }
}

// The call window: background, two tiles (one showing the camera), labels, a toolbar.
std::shared_ptr<kiln::Scene> call_window(std::shared_ptr<const kiln::PixelBuffer> frame) {
  auto scene = std::make_shared<kiln::Scene>();
  auto quad = [&](kiln::Bounds b, uint32_t rgb, float radius) {
    kiln::Quad q;
    q.bounds = b;
    q.background = kiln::Background(kiln::rgb(rgb));
    q.corner_radii = kiln::Corners<kiln::Pixels>::all(radius);
    scene->insert(q);
  };
  quad({{0, 0}, {1040, 680}}, 0x141519, 0);
  quad({{12.5f, 56}, {500, 540}}, 0x23252b, 14);
  quad({{527.5f, 56}, {500, 540}}, 0x23252b, 14);
  // The camera fills its tile (cover): a 960×540 picture cut to the tile.
  scene->insert(kiln::SurfacePrimitive{{{497.5f, 56}, {960, 540}},
                                       kiln::ContentMask{{{527.5f, 70}, {500, 512}}},
                                       frame});
  quad({{535, 566}, {80, 22}}, 0x000000, 11);
  quad({{20, 566}, {60, 22}}, 0x000000, 11);
  for (int i = 0; i < 7; ++i) quad({{370.0f + 42 * float(i), 620}, {34, 34}}, 0x2f3137, 17);
  return scene;
}

// One frame of the window after a new camera frame: `partial` draws only the damage.
void WindowFrame(benchmark::State& state, bool partial) {
  constexpr uint32_t w = 1040, h = 680;
  std::vector<uint8_t> pixels(size_t(w) * 4 * h);
  kiln::CairoRenderer renderer;
  // The feed's pictures, made on delivery (not timed: another thread's work).
  auto pictures = std::make_shared<kiln::VideoSurface>();
  auto frames = std::array{camera_frame(), camera_frame()};
  frames[1]->planes[0][0] ^= 1;
  for (auto& f : frames) f->pictures = pictures;
  std::shared_ptr<kiln::Scene> before = call_window(frames[0]);
  renderer.render_into(*before, 1, pixels.data(), w, h, w * 4);
  size_t n = 0;
  int64_t drawn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pictures->present(*frames[++n % 2]);
    state.ResumeTiming();
    auto after = call_window(frames[n % 2]);
    kiln::Damage damage = partial ? kiln::scene_damage(*before, *after, 1, int32_t(w), int32_t(h))
                                  : kiln::Damage::whole(int32_t(w), int32_t(h));
    renderer.render_into(*after, 1, pixels.data(), w, h, w * 4, &damage);
    drawn += damage.area();
    before = std::move(after);
    benchmark::ClobberMemory();
  }
  state.counters["drawn_pixels"] =
      benchmark::Counter(double(drawn) / double(std::max<size_t>(n, 1)));
}

BENCHMARK_CAPTURE(WindowFrame, whole, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WindowFrame, damage_only, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Kept, bubble_160, kBubble)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Repaint, bubble_160, kBubble)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CairoScaling, bubble_160, kBubble)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Libyuv, bubble_160, kBubble)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Kept, tile_640x360, kTile)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Repaint, tile_640x360, kTile)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CairoScaling, tile_640x360, kTile)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Libyuv, tile_640x360, kTile)->Unit(benchmark::kMicrosecond);

}  // namespace
