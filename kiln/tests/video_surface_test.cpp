#include "kiln/video_surface.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/async.h"
#include "base/frame_memory.h"
#include "kiln/render_cairo.h"

namespace kiln {
namespace {

// A frame of one flat colour: biplanar full-range luma `y` with neutral chroma (a grey), planes
// exactly as large as they claim, so a read past one is caught by the address sanitiser.
std::shared_ptr<PixelBuffer> grey_frame(uint32_t width, uint32_t height, uint8_t y,
                                        uint32_t luma_stride = 0, uint32_t chroma_stride = 0) {
  auto f = std::make_shared<PixelBuffer>();
  f->format = PixelBuffer::Format::Nv12FullRange;
  f->width = width;
  f->height = height;
  f->strides[0] = luma_stride ? luma_stride : width;
  f->strides[1] = chroma_stride ? chroma_stride : 2 * ((width + 1) / 2);
  f->planes[0].assign(size_t(f->strides[0]) * height, y);
  f->planes[1].assign(size_t(f->strides[1]) * ((height + 1) / 2), 128);
  return f;
}

// The grey of a composed picture at its centre (blue channel of the pixel).
int centre_grey(const VideoSurface::Lease& lease) {
  cairo_surface_t* s = lease.surface();
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const uint8_t* p = cairo_image_surface_get_data(s) +
                     size_t(cairo_image_surface_get_stride(s)) * (h / 2) + size_t(w / 2) * 4;
  return p[0];
}

// The grey drawn at one pixel of a rendered image (-1 where nothing was drawn).
int grey_at(const RenderImage& image, uint32_t x, uint32_t y) {
  Rgba c = pixel_at(image, x, y);
  if (c.a == 0) return -1;
  return int(std::lround(c.b * 255));
}

// Frames of odd shape, short planes and views of no size: each is drawn or skipped, and nothing
// is read outside a plane.
TEST(VideoSurface, OddFramesAreDrawnOrSkippedWithoutReadingPastAPlane) {
  struct Row {
    const char* name;
    std::shared_ptr<PixelBuffer> frame;
    Bounds box;
    bool drawn;
  };
  auto short_luma = grey_frame(64, 36, 200);
  short_luma->planes[0].resize(short_luma->planes[0].size() - 1);
  auto short_chroma = grey_frame(64, 36, 200);
  short_chroma->planes[1].resize(short_chroma->planes[1].size() - 1);
  auto narrow_stride = grey_frame(64, 36, 200);
  narrow_stride->strides[0] = 63;
  auto no_chroma = grey_frame(64, 36, 200);
  no_chroma->planes[1].clear();
  auto bgra = std::make_shared<PixelBuffer>();
  bgra->width = 3;
  bgra->height = 3;
  bgra->strides[0] = 16;  // wider than the 12 bytes of a row
  bgra->planes[0].assign(16 * 2 + 12, 200);  // the last row ends at its last pixel
  for (size_t i = 3; i < bgra->planes[0].size(); i += 4) bgra->planes[0][i] = 255;  // opaque
  auto huge = grey_frame(20000, 2, 200);
  const Bounds box{{0, 0}, {40, 30}};
  const Row rows[] = {
      {"1x1", grey_frame(1, 1, 200), box, true},
      {"4097 wide", grey_frame(4097, 3, 200), box, true},
      {"odd width and height", grey_frame(33, 17, 200), box, true},
      {"strides larger than the width", grey_frame(31, 9, 200, 64, 48), box, true},
      {"a bgra frame whose last row is exactly its pixels", bgra, box, true},
      {"a luma plane one byte short", short_luma, box, false},
      {"a chroma plane one byte short", short_chroma, box, false},
      {"a luma stride below the width", narrow_stride, box, false},
      {"no chroma plane", no_chroma, box, false},
      {"wider than any frame we draw", huge, box, false},
      {"a view of no width", grey_frame(64, 36, 200), {{0, 0}, {0, 30}}, false},
      {"a view of no height", grey_frame(64, 36, 200), {{0, 0}, {40, 0}}, false},
      {"a view far too wide", grey_frame(4, 2, 200), {{0, 0}, {1e7f, 30}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool fed : {false, true}) {
      SCOPED_TRACE(fed ? "from a feed" : "a loose frame");
      auto frame = std::make_shared<PixelBuffer>(*row.frame);
      if (fed) {
        frame->pictures = std::make_shared<VideoSurface>();
        frame->pictures->present(*frame);
      }
      Scene scene;
      scene.insert(SurfacePrimitive{row.box, {}, frame});
      CairoRenderer renderer;
      RenderImage image = renderer.render(scene, {40, 30}, 2);
      if (row.drawn)
        EXPECT_NEAR(grey_at(image, 40, 30), 200, 2);
      else
        EXPECT_EQ(grey_at(image, 40, 30), -1);
    }
  }
}

// A frame whose size changes with every delivery is drawn at the view's size each time.
TEST(VideoSurface, AFrameSizeChangingEveryFrameIsDrawnAtTheViewsSize) {
  base::async::clock::PauseGuard paused;
  VideoSurface surface;
  uint8_t grey = 10;
  for (uint32_t w = 1; w < 90; w += 7) {
    auto frame = grey_frame(w, 91 - w, grey);
    surface.present(*frame);
    auto lease = surface.picture(*frame, 50, 28);
    ASSERT_TRUE(lease);
    EXPECT_EQ(cairo_image_surface_get_width(lease.surface()), 50);
    EXPECT_NEAR(centre_grey(lease), grey, 1);
    grey += 15;
  }
  EXPECT_EQ(surface.figures().sizes, 1u);
}

// The delivery thread converts for the sizes views draw; repaints between frames reuse the
// picture; a view that stops drawing stops the conversions; when it draws again it gets the
// newest frame at once.
TEST(VideoSurface, ConvertsOnDeliveryOnlyWhatViewsShow) {
  base::async::clock::PauseGuard paused;
  VideoSurface surface;
  auto first = grey_frame(128, 72, 50);
  surface.present(*first);
  EXPECT_EQ(surface.figures().converted_on_delivery, 0u) << "no view yet: nothing to convert";

  EXPECT_NEAR(centre_grey(surface.picture(*first, 64, 36)), 50, 1);
  EXPECT_EQ(surface.figures().converted_on_compose, 1u);

  auto second = grey_frame(128, 72, 120);
  surface.present(*second);
  EXPECT_EQ(surface.figures().converted_on_delivery, 1u);
  for (int repaint = 0; repaint < 5; ++repaint)
    EXPECT_NEAR(centre_grey(surface.picture(*second, 64, 36)), 120, 1);
  EXPECT_EQ(surface.figures().converted_on_compose, 1u) << "repaints compose the kept picture";
  EXPECT_EQ(surface.figures().converted_on_delivery, 1u);

  // The view stops drawing (a tucked bubble, a covered window): one more frame is converted
  // for it, then none once it has not drawn for a while.
  surface.present(*grey_frame(128, 72, 130));
  base::async::clock::advance(VideoSurface::kKeepConverting + std::chrono::milliseconds(1));
  const auto before = surface.figures();
  auto hidden = grey_frame(128, 72, 140);
  for (int i = 0; i < 3; ++i) surface.present(*hidden);
  EXPECT_EQ(surface.figures().converted_on_delivery, before.converted_on_delivery);
  EXPECT_EQ(surface.figures().skipped, before.skipped + 3);

  // Back on screen: the newest frame, not the last one converted.
  auto back = grey_frame(128, 72, 220);
  surface.present(*back);
  EXPECT_NEAR(centre_grey(surface.picture(*back, 64, 36)), 220, 1);

  // A second view at another size; the first size is forgotten once nobody draws it.
  surface.picture(*back, 20, 20);
  EXPECT_EQ(surface.figures().sizes, 2u);
  base::async::clock::advance(VideoSurface::kForget + std::chrono::milliseconds(1));
  surface.picture(*back, 20, 20);
  surface.present(*back);
  EXPECT_EQ(surface.figures().sizes, 1u);
}

// A 720p frame drawn into a bubble holds pictures of the bubble's size only: no full-size
// ARGB copy of the frame.
TEST(VideoSurface, AFrameShownSmallIsNeverConvertedAtFullSize) {
  base::async::clock::PauseGuard paused;
  auto frame = grey_frame(1280, 720, 90);
  frame->pictures = std::make_shared<VideoSurface>();
  Scene scene;
  scene.insert(SurfacePrimitive{{{0, 0}, {160, 160}}, {}, frame});
  CairoRenderer renderer;
  const auto before = base::frame_memory_figures().in_use_bytes;
  RenderImage image = renderer.render(scene, {160, 160}, 2);
  frame->pictures->present(*frame);
  const auto held = base::frame_memory_figures().in_use_bytes - before;
  EXPECT_LT(held, size_t(1280) * 720 * 4);
  EXPECT_NEAR(grey_at(image, 160, 160), 90, 1);
  EXPECT_EQ(frame->pictures->figures().converted_on_delivery, 1u);
}

// Delivery and composing on two threads at once: each composed picture is whole (one frame's
// grey everywhere), never half of two frames.
TEST(VideoSurface, DeliveryWhileComposingNeverShowsATornPicture) {
  VideoSurface surface;
  auto dark = grey_frame(64, 64, 30), light = grey_frame(64, 64, 230);
  surface.picture(*dark, 32, 32);
  std::atomic<bool> done{false};
  std::thread delivery([&] {
    for (int i = 0; i < 400; ++i) surface.present(i % 2 ? *light : *dark);
    done = true;
  });
  int torn = 0, composed = 0;
  while (!done.load() || composed < 50) {
    auto lease = surface.picture(*dark, 32, 32);
    ASSERT_TRUE(lease);
    cairo_surface_t* s = lease.surface();
    const uint8_t* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const uint8_t top = data[0], bottom = data[size_t(stride) * 31 + 31 * 4];
    if (top != bottom) ++torn;
    ++composed;
  }
  delivery.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace kiln
