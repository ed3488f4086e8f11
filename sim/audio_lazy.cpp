// The resampler (soxr, with its OpenMP run-time) and speexdsp's noise suppressor loaded on first
// use (see base/lazy_link.h): the program is not linked with them, so sound and calls load them,
// not every start before the first window.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define FENLA_AUDIO_FUNCTIONS(X, tag)                \
  X(tag, soxr, soxr_create)                          \
  X(tag, soxr, soxr_delete)                          \
  X(tag, soxr, soxr_io_spec)                         \
  X(tag, soxr, soxr_oneshot)                         \
  X(tag, soxr, soxr_process)                         \
  X(tag, soxr, soxr_quality_spec)                    \
  X(tag, soxr, soxr_runtime_spec)                    \
  X(tag, speexdsp, speex_preprocess_ctl)             \
  X(tag, speexdsp, speex_preprocess_run)             \
  X(tag, speexdsp, speex_preprocess_state_destroy)   \
  X(tag, speexdsp, speex_preprocess_state_init)

namespace {

constexpr const char* kSoname_soxr = "libsoxr.so.0";
constexpr const char* kSoname_speexdsp = "libspeexdsp.so.1";

}  // namespace

FENLA_LAZY_LIBRARY(audio, FENLA_AUDIO_FUNCTIONS, "the audio libraries")
