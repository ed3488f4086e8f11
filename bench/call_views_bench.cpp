// The call's views. Aims: a 1280 × 720 I420 frame converted into a full-range biplanar buffer
// under 2 ms (1920 × 1080 reported too); an uncopied frame kept under 1 µs; a share-picker frame
// with 40 sources and a full-screen frame drawn into the Scene under 2 ms and 0.5 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "apple/pixel_buffer.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/video_slot.h"
#include "fenla_desktop/fullscreen/fullscreen.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/share_picker/share_picker.h"
#include "fenla_rtc/video_frame.h"
#include "kiln/test/test_app.h"
#include "livekit/types.h"

namespace {

using namespace fenla_desktop;

// The channel's receiving end is handed out through keep, so the caller has to hold it for as long
// as it feeds the sink. The channel has one slot; the loops below try to empty it after each frame
// so that no round starts with a notice left over from the last.
std::shared_ptr<video_mac::VideoSink> sink(base::async::mpsc::Receiver<base::async::Unit>& keep) {
  auto [tx, rx] = base::async::mpsc::bounded<base::async::Unit>(1);
  keep = std::move(rx);
  return std::make_shared<video_mac::VideoSink>("bench", false, std::move(tx));
}

// The luma plane is a ramp from 16 to 234 that runs on across rows: at width 1280 the second row
// starts at 16 + 1280 % 219 = 201, so neighbouring rows differ. Both chroma planes are flat. Rows
// are packed with no padding, and the width and height are set first because the chroma sizes are
// asked of the buffer itself.
livekit::VideoFrame planar(uint32_t w, uint32_t h) {
  auto b = std::make_shared<livekit::I420Buffer>();
  b->width = w;
  b->height = h;
  b->y.resize(size_t(w) * h);
  for (size_t i = 0; i < b->y.size(); ++i) b->y[i] = uint8_t(16 + i % 219);
  b->u.assign(size_t(b->chroma_width()) * b->chroma_height(), 100);
  b->v.assign(size_t(b->chroma_width()) * b->chroma_height(), 150);
  livekit::VideoFrame f;
  f.buffer = b;
  return f;
}

// The frame is built once before the loop, so a round times the hand-over to the sink and the
// emptying of the channel, not the filling of the planes.
void BM_ConvertI420(benchmark::State& state) {
  base::async::mpsc::Receiver<base::async::Unit> keep;
  auto s = sink(keep);
  auto frame = planar(uint32_t(state.range(0)), uint32_t(state.range(1)));
  for (auto _ : state) {
    s->on_frame(frame);
    (void)keep.try_recv();
  }
}
BENCHMARK(BM_ConvertI420)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_KeepUncopied(benchmark::State& state) {
  base::async::mpsc::Receiver<base::async::Unit> keep;
  auto s = sink(keep);
  apple::CVPixelBufferRef pixels = nullptr;
  apple::CVPixelBufferCreate(nullptr, 1280, 720,
                             apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                             &pixels);
  livekit::VideoFrame frame;
  // Only the native handle is set and the frame has no I420 planes, which is what sets this run
  // apart from the conversion above.
  frame.native = fenla_rtc::new_native_buffer_from_platform_image_buffer(pixels);
  for (auto _ : state) {
    s->on_frame(frame);
    (void)keep.try_recv();
  }
}
BENCHMARK(BM_KeepUncopied)->Unit(benchmark::kNanosecond);

void BM_SharePickerFrame40(benchmark::State& state) {
  kiln::test::TestApp t("call-views-bench");
  t.set_assets(std::make_shared<Assets>());
  share_picker::Ready ready;
  for (uint32_t i = 0; i < 40; ++i) {
    apple::CVPixelBufferRef b = nullptr;
    apple::CVPixelBufferCreate(nullptr, 416, 234, apple::kCVPixelFormatType_32BGRA, nullptr, &b);
    // The first two sources are displays 1 and 2, the other 38 are windows 2 to 39. Display 2 and
    // window 2 share a number and differ only in kind.
    auto id = i < 2 ? fenla_core::screen::SourceId::Display(i + 1)
                    : fenla_core::screen::SourceId::Window(i);
    ready.sources.push_back({"Source " + std::to_string(i), std::string("App"), id,
                             std::make_shared<fenla_core::screen_mac::Thumbnail>(b)});
  }
  auto w = t.open_window<share_picker::SharePicker>(
      [&](kiln::Window&, kiln::App& app) {
        share_picker::SharePicker p;
        // The selected id has to be read before the next line moves ready away, since front() on
        // an emptied list is undefined.
        p.selected = ready.sources.front().id;
        p.sources = std::move(ready);
        return app.new_entity(std::move(p));
      },
      kiln::test::TestApp::default_options({760, 580}));
  if (!w.ok()) {
    state.SkipWithError("no window");
    return;
  }
  auto& window = w->window();
  for (auto _ : state) {
    // Nothing in the view changes between rounds, so each one asks for a refresh before it draws.
    window.refresh();
    window.draw();
  }
}
BENCHMARK(BM_SharePickerFrame40)->Unit(benchmark::kMicrosecond);

void BM_FullscreenFrame(benchmark::State& state) {
  kiln::test::TestApp t("call-views-bench");
  t.set_assets(std::make_shared<Assets>());
  auto screen = t.app().new_entity_with<call::Screen>([&](kiln::Context<call::Screen>& cx) {
    call::Screen s;
    s.identity = "ann:1";
    s.track_id = "TR_1";
    s.name = "Ann Lee";
    // The slot is made without a track, so no picture arrives by itself; the one frame is handed
    // to its sink below.
    s.video = video_mac::VideoSlot::make("ann:1/screen", nullptr, "TR_1", false, cx.weak_entity(),
                                         t.app());
    return s;
  });
  // Fed once, before the window opens: the loop redraws one still picture, and the cost of taking
  // in a 1080p frame stays out of the timing.
  screen.read(t.app()).video.sink->on_frame(planar(1920, 1080));
  auto w = t.open_window<fullscreen::Fullscreen>(
      [&](kiln::Window&, kiln::App& app) {
        // The call handle is empty, and the identity and track id repeat those given to the screen
        // above.
        fullscreen::Fullscreen f{kiln::WeakEntity<call::Call>{}, screen, {"ann:1", "TR_1"},
                                 "Ann Lee"};
        // An hour ahead, so that the deadline does not pass during the run and change what is
        // drawn from one round to the next.
        f.controls_until = base::async::clock::now() + std::chrono::hours(1);
        return app.new_entity(std::move(f));
      },
      kiln::test::TestApp::default_options({1440, 900}));
  if (!w.ok()) {
    state.SkipWithError("no window");
    return;
  }
  auto& window = w->window();
  for (auto _ : state) {
    window.refresh();
    window.draw();
  }
}
BENCHMARK(BM_FullscreenFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
