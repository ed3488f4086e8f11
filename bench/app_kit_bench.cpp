// What the AppKit stand-ins add to each event: NSApplication's sendEvent: through monitors and
// the window's routing to the content view, for a mouse event and a key event; and composing a
// window's picture for the presenter.
#include <benchmark/benchmark.h>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "apple/snapshots.h"

namespace {

using namespace apple;

struct CountingView : NSView {
  using NSView::NSView;
  int events = 0;
  void mouseDown(NSEvent*) override { ++events; }
  void keyDown(NSEvent*) override { ++events; }
};

struct Setup {
  Setup() {
    control::reset_all();
    control::reset_app_kit();
    NSApplication::sharedApplication()->addLocalMonitorForEventsMatchingMask_handler(
        NSEventMaskKeyDown, [](NSEvent* e) { return e; });
    window = make<NSWindow>();
    window->initWithContentRect_styleMask_backing_defer(NSMakeRect(0, 0, 800, 600), 15,
                                                        NSBackingStoreBuffered, false);
    view = make<CountingView>(NSRect{});
    window->setContentView(view.get());
    window->makeKeyAndOrderFront(nullptr);
    control::clear_appkit_calls();
  }
  ~Setup() {
    window->close();
    control::reset_app_kit();
  }
  Ref<NSWindow> window;
  Ref<CountingView> view;
};

void BM_MouseDownToView(benchmark::State& state) {
  Setup s;
  auto e = control::mouse_event(NSEventTypeLeftMouseDown, s.window.get(), NSMakePoint(100, 100));
  for (auto _ : state) control::send_event(e.get());
  benchmark::DoNotOptimize(s.view->events);
}
BENCHMARK(BM_MouseDownToView);

void BM_KeyDownToFirstResponder(benchmark::State& state) {
  Setup s;
  auto e = control::key_event(NSEventTypeKeyDown, s.window.get(), 0, "a", "a");
  for (auto _ : state) control::send_event(e.get());
  benchmark::DoNotOptimize(s.view->events);
}
BENCHMARK(BM_KeyDownToFirstResponder);

void BM_ComposeWindowPicture(benchmark::State& state) {
  Setup s;
  snapshots::Image content{800, 600, snapshots::Image::Pixels(800 * 600, 0xFF336699)};
  snapshots::PixelsView view{content.argb.data(), content.width, content.height, false};
  snapshots::Image img;  // one picture per window, kept from frame to frame
  for (auto _ : state) {
    snapshots::compose_into(s.window.get(), &view, 1.0, img);
    benchmark::DoNotOptimize(img.argb.data());
  }
}
BENCHMARK(BM_ComposeWindowPicture);

}  // namespace
