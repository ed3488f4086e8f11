#include "kiln/video_surface.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/async.h"
#include "base/frame_memory.h"
#include "kiln/render_cairo.h"
#include "kiln/test/video_surface_peer.h"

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

// A frame whose grey rises to the right and downwards, in steps (so two samplings of it differ
// by a grey or three): a picture put some pixels off shows.
std::shared_ptr<PixelBuffer> ramp_frame(uint32_t width, uint32_t height, bool bgra = false) {
  auto f = std::make_shared<PixelBuffer>();
  f->width = width;
  f->height = height;
  auto grey = [&](uint32_t x, uint32_t y) {
    return uint8_t(20 + x * 180 / width + y * 50 / height);
  };
  if (bgra) {
    f->format = PixelBuffer::Format::Bgra;
    f->strides[0] = width * 4 + 12;  // padded rows
    f->planes[0].assign(size_t(f->strides[0]) * height, 255);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        std::memset(&f->planes[0][y * f->strides[0] + x * 4], grey(x, y), 3);
    return f;
  }
  f->format = PixelBuffer::Format::Nv12FullRange;
  f->strides[0] = width;
  f->strides[1] = 2 * ((width + 1) / 2);
  f->planes[0].resize(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) f->planes[0][y * width + x] = grey(x, y);
  f->planes[1].assign(size_t(f->strides[1]) * ((height + 1) / 2), 128);
  return f;
}

// A frame filling a box of another shape is cut by its clip: only the part shown is converted,
// and it lands where the whole picture would have put it.
TEST(VideoSurface, OnlyThePartOfAPictureItsClipShowsIsMadeAndItLandsInPlace) {
  base::async::clock::PauseGuard paused;
  struct Row {
    const char* name;
    std::shared_ptr<PixelBuffer> frame;
    Size size;  // the box, from the window's top left
    Bounds clip;
    float scale;
  } rows[] = {
      {"a wide camera in a square, scale 2", ramp_frame(1280, 720), {142, 80},
       {{31, 0}, {80, 80}}, 2},
      {"odd frame, clip between pixels", ramp_frame(641, 359), {101, 57},
       {{13.5f, 7.25f}, {33.3f, 21}}, 1},
      {"clip over the right and bottom edges", ramp_frame(333, 191), {120, 70},
       {{90, 50}, {40, 40}}, 1},
      {"one pixel wide", ramp_frame(1280, 720), {142, 80}, {{70, 0}, {1, 80}}, 1},
      {"a padded bgra frame", ramp_frame(64, 36, true), {90, 40}, {{20, 5}, {41, 30}}, 1},
      {"a clip larger than the box", ramp_frame(640, 360), {64, 36}, {{-5, -5}, {80, 50}}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto render = [&](const ContentMask& mask) {
      auto frame = std::make_shared<PixelBuffer>(*row.frame);
      frame->pictures = std::make_shared<VideoSurface>();
      frame->pictures->present(*frame);
      Scene scene;
      scene.insert(SurfacePrimitive{{{0, 0}, row.size}, mask, frame});
      CairoRenderer renderer;
      return renderer.render(scene, row.size, row.scale);
    };
    const RenderImage whole = render({});
    const RenderImage cut = render({row.clip});
    // Pixels wholly inside both the clip and the box.
    const auto x0 = uint32_t(std::max(0.0, std::ceil(double(row.clip.left()) * row.scale)));
    const auto y0 = uint32_t(std::max(0.0, std::ceil(double(row.clip.top()) * row.scale)));
    const auto x1 =
        std::min(whole.width, uint32_t(std::floor(double(row.clip.right()) * row.scale)));
    const auto y1 =
        std::min(whole.height, uint32_t(std::floor(double(row.clip.bottom()) * row.scale)));
    ASSERT_LT(x0, x1);
    ASSERT_LT(y0, y1);
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x)
        ASSERT_NEAR(grey_at(cut, x, y), grey_at(whole, x, y), 4) << x << "," << y;
    // Nothing is drawn outside the clip.
    if (x1 + 1 < cut.width) {
      EXPECT_EQ(grey_at(cut, x1 + 1, y0), -1);
    }
  }
}

// A rounded tile is painted in bands, each under a mask of its own: the bands share one picture
// of what they show together, converted once per frame on delivery, whether the window is drawn
// whole or only where the tile changed.
TEST(VideoSurface, ABoxPaintedInBandsIsOnePictureConvertedOnDelivery) {
  base::async::clock::PauseGuard paused;
  const Size size{160, 90};
  const Bounds box{{0, 0}, size};
  auto frame = ramp_frame(1280, 720);
  frame->pictures = std::make_shared<VideoSurface>();
  // Twelve one-pixel bands at each end (the corners' steps), one band between.
  auto banded = [&](const std::shared_ptr<PixelBuffer>& f) {
    Scene scene;
    for (int i = 0; i < 12; ++i) {
      const float inset = float(12 - i);
      scene.insert(SurfacePrimitive{box, ContentMask{{{inset, float(i)}, {160 - 2 * inset, 1}}}, f});
      scene.insert(
          SurfacePrimitive{box, ContentMask{{{inset, float(89 - i)}, {160 - 2 * inset, 1}}}, f});
    }
    scene.insert(SurfacePrimitive{box, ContentMask{{{0, 12}, {160, 66}}}, f});
    return scene;
  };
  CairoRenderer renderer;
  frame->pictures->present(*frame);
  const RenderImage first = renderer.render(banded(frame), size, 1);
  auto figures = VideoSurfaceTestPeer::figures(*frame->pictures);
  EXPECT_EQ(figures.sizes, 1u);
  EXPECT_EQ(figures.converted_on_compose, 1u);

  // Drawn as a tile is: what differs, from the picture straight where it hides the tile.
  std::vector<uint8_t> pixels(first.pixels);
  Damage changed(int32_t(first.width), int32_t(first.height));
  changed.add({0, 0, int32_t(first.width), int32_t(first.height)});
  for (int n = 0; n < 3; ++n) {
    frame->pictures->present(*frame);
    renderer.render_into(banded(frame), 1, pixels.data(), first.width, first.height, first.stride,
                         &changed);
  }
  figures = VideoSurfaceTestPeer::figures(*frame->pictures);
  EXPECT_EQ(figures.sizes, 1u);
  EXPECT_EQ(figures.converted_on_compose, 1u);
  EXPECT_EQ(figures.converted_on_delivery, 3u);

  // The same pixels as the box drawn whole, inside the bands; nothing in the corners' steps.
  Scene whole;
  whole.insert(SurfacePrimitive{box, ContentMask{}, frame});
  const RenderImage plain = CairoRenderer().render(whole, size, 1);
  RenderImage drawn = first;
  drawn.pixels = pixels;
  for (const uint32_t y : {0u, 5u, 11u, 12u, 45u, 77u, 78u, 89u}) {
    const uint32_t inset = y < 12 ? 12 - y : y > 77 ? 12 - (89 - y) : 0;
    for (uint32_t x = inset; x < 160 - inset; x += 7)
      ASSERT_NEAR(grey_at(drawn, x, y), grey_at(plain, x, y), 4) << x << "," << y;
    if (inset > 0) {
      EXPECT_EQ(grey_at(drawn, inset - 1, y), -1) << y;
    }
  }
}

// The part converted is the frame's samples under the part asked for, a pixel or two more for
// whole chroma samples; a part outside the picture is refused, one covering it all is the whole.
TEST(VideoSurface, APartOfAPictureCoversWhatWasAskedAndLittleMore) {
  struct Row {
    const char* name;
    uint32_t frame_w, frame_h, width, height;
    PicturePart part;
    bool converted;
  } rows[] = {
      {"the middle of a wide camera in a tall tile", 1280, 720, 969, 545, {237, 0, 495, 545}, true},
      {"odd sizes, a corner at odd pixels", 641, 359, 101, 57, {13, 7, 34, 22}, true},
      {"the last column and row", 333, 191, 120, 70, {119, 69, 1, 1}, true},
      {"all of it", 64, 36, 64, 36, {0, 0, 64, 36}, true},
      {"a part past the right edge", 64, 36, 32, 18, {32, 0, 4, 4}, false},
      {"a part below the bottom", 64, 36, 32, 18, {0, 18, 4, 4}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto frame = ramp_frame(row.frame_w, row.frame_h);
    VideoPicture picture;
    VideoScratch scratch;
    ASSERT_EQ(convert_frame(*frame, row.width, row.height, picture, scratch, row.part),
              row.converted);
    if (!row.converted) continue;
    EXPECT_LE(picture.x(), row.part.x);
    EXPECT_LE(picture.y(), row.part.y);
    EXPECT_GE(picture.x() + picture.width(), row.part.x + row.part.width);
    EXPECT_GE(picture.y() + picture.height(), row.part.y + row.part.height);
    EXPECT_LE(picture.x() + picture.width(), row.width);
    EXPECT_LE(picture.y() + picture.height(), row.height);
    // A few pixels more at most (whole chroma samples, rounding), never the whole width.
    EXPECT_LE(picture.width(), row.part.width + 4);
    EXPECT_LE(picture.height(), row.part.height + 4);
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
  EXPECT_EQ(VideoSurfaceTestPeer::figures(surface).sizes, 1u);
}

// The delivery thread converts for the sizes views draw; repaints between frames reuse the
// picture; a view that stops drawing stops the conversions; when it draws again it gets the
// newest frame at once.
TEST(VideoSurface, ConvertsOnDeliveryOnlyWhatViewsShow) {
  base::async::clock::PauseGuard paused;
  VideoSurface surface;
  auto first = grey_frame(128, 72, 50);
  surface.present(*first);
  EXPECT_EQ(VideoSurfaceTestPeer::figures(surface).converted_on_delivery, 0u) << "no view yet: nothing to convert";

  EXPECT_NEAR(centre_grey(surface.picture(*first, 64, 36)), 50, 1);
  EXPECT_EQ(VideoSurfaceTestPeer::figures(surface).converted_on_compose, 1u);

  auto second = grey_frame(128, 72, 120);
  surface.present(*second);
  EXPECT_EQ(VideoSurfaceTestPeer::figures(surface).converted_on_delivery, 1u);
  for (int repaint = 0; repaint < 5; ++repaint)
    EXPECT_NEAR(centre_grey(surface.picture(*second, 64, 36)), 120, 1);
  EXPECT_EQ(VideoSurfaceTestPeer::figures(surface).converted_on_compose, 1u) << "repaints compose the kept picture";
  EXPECT_EQ(VideoSurfaceTestPeer::figures(surface).converted_on_delivery, 1u);

  // The view stops drawing (a tucked bubble, a covered window): one more frame is converted
  // for it, then none once it has not drawn for a while.
  surface.present(*grey_frame(128, 72, 130));
  base::async::clock::advance(VideoSurface::kKeepConverting + std::chrono::milliseconds(1));
  const auto before = VideoSurfaceTestPeer::figures(surface);
  auto hidden = grey_frame(128, 72, 140);
  for (int i = 0; i < 3; ++i) surface.present(*hidden);
  EXPECT_EQ(VideoSurfaceTestPeer::figures(surface).converted_on_delivery, before.converted_on_delivery);
  EXPECT_EQ(VideoSurfaceTestPeer::figures(surface).skipped, before.skipped + 3);

  // Back on screen: the newest frame, not the last one converted.
  auto back = grey_frame(128, 72, 220);
  surface.present(*back);
  EXPECT_NEAR(centre_grey(surface.picture(*back, 64, 36)), 220, 1);

  // A second view at another size; the first size is forgotten once nobody draws it.
  surface.picture(*back, 20, 20);
  EXPECT_EQ(VideoSurfaceTestPeer::figures(surface).sizes, 2u);
  base::async::clock::advance(VideoSurface::kForget + std::chrono::milliseconds(1));
  surface.picture(*back, 20, 20);
  surface.present(*back);
  EXPECT_EQ(VideoSurfaceTestPeer::figures(surface).sizes, 1u);
}

// A frame delivered while the interface thread converts the one its view holds is the one
// shown next: whether the delivery found a slot of its own or only the one being written.
TEST(VideoSurface, AFrameDeliveredDuringAComposeIsShownNext) {
  struct Row {
    const char* name;
    bool shown_before;  // a picture of that size is kept (the other slot is the front)
    int composed_grey;  // what the interrupted compose shows
  } rows[] = {
      {"both slots taken: the frame waits for the next compose", true, 40},
      {"a slot free: the delivery converts it and the compose shows it", false, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::async::clock::PauseGuard paused;
    VideoSurface surface;
    if (row.shown_before) {
      auto earlier = grey_frame(128, 72, 20);
      surface.present(*earlier);
      ASSERT_TRUE(surface.picture(*earlier, 64, 36));
      // The view goes away (a covered window): one more frame is made for it, then its
      // picture is left behind.
      base::async::clock::advance(VideoSurface::kKeepConverting + std::chrono::milliseconds(1));
      surface.present(*earlier);
    }
    auto held = grey_frame(128, 72, 40), newer = grey_frame(128, 72, 200);
    surface.present(*held);
    bool delivered = false;
    auto lease = VideoSurfaceTestPeer::picture_with(surface, *held, 64, 36, [&] {
      surface.present(*newer);
      delivered = true;
    });
    ASSERT_TRUE(delivered) << "the compose converted nothing";
    ASSERT_TRUE(lease);
    EXPECT_NEAR(centre_grey(lease), row.composed_grey, 1);
    lease = {};
    // A still share sends its next frame a second later: this compose must not wait for it.
    EXPECT_NEAR(centre_grey(surface.picture(*newer, 64, 36)), 200, 1)
        << "the newer frame was delivered before this compose";
  }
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
  EXPECT_EQ(VideoSurfaceTestPeer::figures(*frame->pictures).converted_on_delivery, 1u);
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
