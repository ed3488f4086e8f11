// What the macOS back end adds to each input event: a mouse move translated and dispatched to
// the window's input callback, and a key press through the view's key handler (bindings first,
// then the input method). The framework's callback does nothing, so the figures are our own.
#include <benchmark/benchmark.h>

#include <memory>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "apple/dispatch.h"
#include "kiln_macos/events.h"
#include "kiln_macos/window.h"
#include "kiln_macos/window_classes.h"

namespace {

using namespace kiln_macos;

struct Window {
  std::unique_ptr<kiln::PlatformWindow> window;
  window::KilnView* view = nullptr;
  apple::NSWindow* native = nullptr;
  uint64_t events = 0;

  Window() {
    ::setenv("SIM_APPLE_HEADLESS", "1", 1);
    apple::control::reset_app_kit();
    apple::control::reset_all();
    apple::NSApplication::sharedApplication();
    kiln::WindowOptions o;
    o.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds{{100, 100}, {800, 600}});
    window = std::move(window::open_window(nullptr, kiln::WindowId{1}, o).value());
    auto* mac = static_cast<MacWindow*>(window.get());
    view = static_cast<window::KilnView*>(mac->state()->view);
    native = mac->native_window();
    window->on_input([this](const kiln::PlatformInput&) {
      ++events;
      return kiln::DispatchEventResult{.propagate = false};
    });
  }
  ~Window() {
    window.reset();
    apple::control::run_until_idle();
    apple::control::reset_app_kit();
  }
};

void BM_MouseMoveToCallback(benchmark::State& state) {
  Window w;
  auto move = apple::control::mouse_event(apple::NSEventTypeMouseMoved, w.native, {200, 150});
  for (auto _ : state) w.view->mouseMoved(move.get());
  benchmark::DoNotOptimize(w.events);
  state.SetItemsProcessed(int64_t(w.events));
}
BENCHMARK(BM_MouseMoveToCallback);

void BM_KeyDownThroughKeyHandler(benchmark::State& state) {
  Window w;
  auto key = apple::control::key_event(apple::NSEventTypeKeyDown, w.native, 0, "a", "a");
  for (auto _ : state) benchmark::DoNotOptimize(w.view->on_key_event(key.get(), false));
  state.SetItemsProcessed(int64_t(w.events));
}
BENCHMARK(BM_KeyDownThroughKeyHandler);

// The translation alone: most of it is the layout stand-in's key translation (xkbcommon),
// which the system does on a Mac; the key handler's own share is the difference.
void BM_KeyDownTranslationOnly(benchmark::State& state) {
  Window w;
  auto key = apple::control::key_event(apple::NSEventTypeKeyDown, w.native, 0, "a", "a");
  for (auto _ : state) benchmark::DoNotOptimize(events::input_from_event(key.get(), 600));
}
BENCHMARK(BM_KeyDownTranslationOnly);

}  // namespace
