// Capture post-processing hooks: process-wide settings that the engine sets through five C entry
// points and that every capture processor (fenla_rtc/capture_processor.h) reads on the audio
// thread, block by block, so a change takes effect with the next block. The two device switches
// are read by the factory when it creates a device audio track instead.
//
// Each hook is one atomic with sequentially consistent stores and loads; no lock is taken.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FENLA_RTC_EXPORT __attribute__((visibility("default")))

// Runs on every captured block after the media library's own processing: `channels` holds
// `num_channels` pointers to `num_frames` floats each, on the 16-bit scale (full scale ±32768),
// non-interleaved and writable in place. `instance` tells capture processors apart; it is an
// identity only. Always called with 48000 Hz; 480 frames unless the capture runs at 48 kHz with
// blocks of another length.
typedef void (*FenlaCaptureProcessFn)(void* instance, float* const* channels, size_t num_channels,
                                      size_t num_frames, int32_t sample_rate_hz);
// Called once when the capture processor `instance` goes away.
typedef void (*FenlaCaptureDestroyFn)(void* instance);
// Sees the first channel of every finished block, at the processing rate, on the 16-bit scale.
typedef void (*FenlaCaptureTapFn)(const float* samples, size_t num_frames, int32_t sample_rate_hz);

// Stores the destroy callback, then the process callback; either may be null. The callbacks
// must stay valid for the rest of the process's life.
FENLA_RTC_EXPORT void fenla_set_capture_processor(FenlaCaptureProcessFn process,
                                                  FenlaCaptureDestroyFn destroy);
// Null removes the tap.
FENLA_RTC_EXPORT void fenla_set_capture_tap(FenlaCaptureTapFn tap);
// Whether capture processors run their digital gain controller (initially off).
FENLA_RTC_EXPORT void fenla_set_capture_gain_control(bool enabled);
// The media library's noise suppression for device audio tracks created from now on (initially on).
FENLA_RTC_EXPORT void fenla_set_device_noise_suppression(bool enabled);
// The media library's automatic gain control for device audio tracks created from now on
// (initially on).
FENLA_RTC_EXPORT void fenla_set_device_gain_control(bool enabled);

#ifdef __cplusplus
}  // extern "C"

namespace fenla_rtc {

// The hooks as they stand, each loaded once (a snapshot may mix an old value of one hook with a
// new value of another, as a block does).
struct CaptureHooks {
  FenlaCaptureProcessFn process = nullptr;
  FenlaCaptureDestroyFn destroy = nullptr;
  FenlaCaptureTapFn tap = nullptr;
  bool capture_gain_control = false;
  bool device_noise_suppression = true;
  bool device_gain_control = true;
};
CaptureHooks capture_hooks();

// Single loads for the audio thread.
FenlaCaptureProcessFn load_process_hook();
FenlaCaptureDestroyFn load_destroy_hook();
FenlaCaptureTapFn load_tap_hook();
bool load_capture_gain_control();

}  // namespace fenla_rtc
#endif
