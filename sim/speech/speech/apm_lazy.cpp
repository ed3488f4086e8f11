// WebRTC's audio processing library loaded on first use (see base/lazy_link.h): its voice
// activity detector is made by the first transcription, never for the first window, and the
// media library's echo canceller by the first call. Only the factory and the canceller's two
// switches are called by name; the rest is reached through the object the factory makes.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag): webrtc::AudioProcessing::Create(), and the echo canceller's
// switches on its core (the media library's audio processing sets them)
#define FENLA_APM_FUNCTIONS(X, tag)                    \
  X(tag, apm, _ZN6webrtc15AudioProcessing6CreateEv)    \
  X(tag, apm, WebRtcAec_enable_delay_agnostic)         \
  X(tag, apm, WebRtcAec_enable_extended_filter)

namespace {

constexpr const char* kSoname_apm = "libwebrtc_audio_processing.so.1";

}  // namespace

FENLA_LAZY_LIBRARY(apm, FENLA_APM_FUNCTIONS, "WebRTC's audio processing")
