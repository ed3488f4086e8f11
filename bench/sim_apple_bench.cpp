// The object model and run-loop costs that every event dispatch through the Apple stand-ins
// pays: class checks, a run-time method call, and a block through the main queue.
#include <benchmark/benchmark.h>

#include "apple/dispatch.h"
#include "apple/objc.h"
#include "apple/text_input_sources.h"

namespace {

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
    bool ok = r->isKindOfClass(apple::NSObject::class_object()) && r->respondsToSelector(sel);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_IsKindAndRespondsTo);

void BM_RuntimeMethodCall(benchmark::State& state) {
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
    std::uint32_t dead = 0;
    apple::UCKeyTranslate(layout, 0x00, apple::kUCKeyActionDown, apple::kUCShiftBit, 40, 0, &dead,
                          4, &n, buf);
    benchmark::DoNotOptimize(buf[0]);
  }
}
BENCHMARK(BM_KeyTranslate);

}  // namespace
