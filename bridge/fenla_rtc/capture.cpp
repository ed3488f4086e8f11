#include "fenla_rtc/capture.h"

#include <atomic>

namespace fenla_rtc {
namespace {

// Plain globals with constant initialisation: they are valid before any constructor runs and
// after every destructor, whichever thread captures at that moment.
std::atomic<FenlaCaptureProcessFn> g_process{nullptr};
std::atomic<FenlaCaptureDestroyFn> g_destroy{nullptr};
std::atomic<FenlaCaptureTapFn> g_tap{nullptr};
std::atomic<bool> g_capture_gain_control{false};
std::atomic<bool> g_device_noise_suppression{true};
std::atomic<bool> g_device_gain_control{true};

}  // namespace

CaptureHooks capture_hooks() {
  return CaptureHooks{g_process.load(),
                      g_destroy.load(),
                      g_tap.load(),
                      g_capture_gain_control.load(),
                      g_device_noise_suppression.load(),
                      g_device_gain_control.load()};
}

FenlaCaptureProcessFn load_process_hook() { return g_process.load(); }
FenlaCaptureDestroyFn load_destroy_hook() { return g_destroy.load(); }
FenlaCaptureTapFn load_tap_hook() { return g_tap.load(); }
bool load_capture_gain_control() { return g_capture_gain_control.load(); }

}  // namespace fenla_rtc

extern "C" {

void fenla_set_capture_processor(FenlaCaptureProcessFn process, FenlaCaptureDestroyFn destroy) {
  // Destroy first: a processor that sees the new process callback also sees its destroy callback.
  fenla_rtc::g_destroy.store(destroy);
  fenla_rtc::g_process.store(process);
}

void fenla_set_capture_tap(FenlaCaptureTapFn tap) { fenla_rtc::g_tap.store(tap); }

void fenla_set_capture_gain_control(bool enabled) {
  fenla_rtc::g_capture_gain_control.store(enabled);
}

void fenla_set_device_noise_suppression(bool enabled) {
  fenla_rtc::g_device_noise_suppression.store(enabled);
}

void fenla_set_device_gain_control(bool enabled) {
  fenla_rtc::g_device_gain_control.store(enabled);
}

}  // extern "C"
