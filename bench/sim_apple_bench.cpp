// The object model and run-loop costs that every event dispatch through the Apple stand-ins
// pays: class checks, a run-time method call, and a block through the main queue; and the
// snapshot a headless window writes at each present (a 720p interface picture), beside cairo's
// own PNG writer on the same picture.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "apple/dispatch.h"
#include "apple/objc.h"
#include "apple/snapshots.h"
#include "apple/text_input_sources.h"

namespace {

// Times single operations in loops whose fixtures are built beforehand, so class lookup, selector
// registration and drawing stay out of the figures. Responder serves the class checks and is also
// the parent of the class made at run time. The two PNG benchmarks draw the same picture,
// overwrite one temporary file on each pass, then report its size and remove it, so their times
// and sizes compare directly.
class Responder : public apple::NSObject {
  APPLE_CLASS(Responder)
 public:
  Responder() = default;
};
APPLE_DEFINE_CLASS(Responder, apple::NSObject, "keyDown:", "mouseDown:")

void BM_IsKindAndRespondsTo(benchmark::State& state) {
  auto r = apple::make<Responder>();
  apple::SEL sel = apple::sel_registerName("mouseDown:");
  for (auto _ : state) {
    // Both checks are timed because the first one holds: with && a false isKindOfClass would skip
    // respondsToSelector.
    bool ok = r->isKindOfClass(apple::NSObject::class_object()) && r->respondsToSelector(sel);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_IsKindAndRespondsTo);

void BM_RuntimeMethodCall(benchmark::State& state) {
  // Static because the library may call this function several times while settling the iteration
  // count, and the class name should be registered just once.
  static apple::Class cls = [] {
    apple::Class c = apple::objc_allocateClassPair(Responder::class_object(), "BenchView");
    apple::class_addMethod(c, apple::sel_registerName("handle:"),
                           [](apple::id self, apple::SEL, apple::id) { return self; });
    apple::objc_registerClassPair(c);
    return c;
  }();
  auto obj = apple::Ref<apple::NSObject>::adopt(apple::class_createInstance(cls));
  apple::SEL sel = apple::sel_registerName("handle:");
  for (auto _ : state) benchmark::DoNotOptimize(obj->performSelector(sel, nullptr));
}
BENCHMARK(BM_RuntimeMethodCall);

void BM_MainQueueRoundTrip(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    // The block holds n by reference, so it has to run before this function returns; draining the
    // queue in each pass also keeps blocks from piling up.
    apple::dispatch_async(apple::dispatch_get_main_queue(), [&] { ++n; });
    apple::control::run_until_idle();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_MainQueueRoundTrip);

void BM_KeyTranslate(benchmark::State& state) {
  auto src = apple::Ref<apple::TISInputSource>::adopt(
      apple::TISCopyCurrentKeyboardLayoutInputSource());
  auto* data = std::any_cast<apple::NSData>(
      apple::TISGetInputSourceProperty(src.get(), apple::kTISPropertyUnicodeKeyLayoutData));
  auto* layout = reinterpret_cast<const apple::UCKeyboardLayout*>(data->bytes());
  apple::UniChar buf[4];
  apple::UniCharCount n = 0;
  for (auto _ : state) {
    // Reset on each pass so that no dead-key state carries over into the next translation.
    std::uint32_t dead = 0;
    apple::UCKeyTranslate(layout, 0x00, apple::kUCKeyActionDown, apple::kUCShiftBit, 40, 0, &dead,
                          4, &n, buf);
    benchmark::DoNotOptimize(buf[0]);
  }
}
BENCHMARK(BM_KeyTranslate);

// A 720p interface: a light page, a dark side bar, cards with a translucent shadow, and rows
// of short marks standing for text.
apple::snapshots::Image interface_picture() {
  const int w = 1280, h = 720;
  apple::snapshots::Image img{w, h, apple::snapshots::Image::Pixels(std::size_t(w) * h, 0xFFF4F4F6u)};
  // Ranges are half-open and unclipped, so callers must stay inside the picture; pixels are
  // replaced, not blended.
  auto fill = [&](int x0, int y0, int x1, int y1, std::uint32_t c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) img.argb[std::size_t(y) * w + x] = c;
  };
  fill(0, 0, 260, h, 0xFF202226u);
  for (int card = 0; card < 4; ++card) {
    const int y = 40 + card * 160;
    // Drawn before the card, which then covers all but a 4-pixel strip at the right and bottom.
    // That strip keeps alpha 0x40, so the writers get pixels that are not opaque.
    fill(300, y + 4, 1244, y + 144, 0x40000000u);
    fill(296, y, 1240, y + 140, 0xFFFFFFFFu);
    for (int line = 0; line < 5; ++line) {
      for (int x = 320; x < 1200; x += 9 + (x * 7 + line) % 5) {
        fill(x, y + 20 + line * 22, x + 6, y + 32 + line * 22, 0xFF303236u);
      }
    }
  }
  return img;
}

std::string bench_file(const char* name) {
  // The process id keeps benchmarks running at the same time off each other's files.
  return (std::filesystem::temp_directory_path() /
          (std::string(name) + "-" + std::to_string(::getpid()) + ".png"))
      .string();
}

void BM_SnapshotWrite720p(benchmark::State& state) {
  const auto img = interface_picture();
  const auto path = bench_file("sim-apple-bench-snapshot");
  for (auto _ : state) {
    if (!apple::snapshots::write_png(img, path)) {
      state.SkipWithError("cannot write the snapshot");
      break;
    }
  }
  state.counters["bytes"] = double(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_SnapshotWrite720p)->Unit(benchmark::kMillisecond);

void BM_CairoPngWriter720p(benchmark::State& state) {
  auto img = interface_picture();
  const auto path = bench_file("sim-apple-bench-cairo");
  // Cairo draws on these pixels without copying them, so img must outlive the surface. The stride
  // is in bytes: 1280 * 4 = 5120.
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(img.argb.data()), CAIRO_FORMAT_ARGB32, img.width,
      img.height, img.width * 4);
  for (auto _ : state) {
    if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
      state.SkipWithError("cannot write the PNG");
      break;
    }
  }
  cairo_surface_destroy(s);
  state.counters["bytes"] = double(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_CairoPngWriter720p)->Unit(benchmark::kMillisecond);

}  // namespace
