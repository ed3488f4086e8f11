// WebRTC's audio processing library loaded on first use (see base/lazy_link.h): its voice
// activity detector is made by the first transcription, never for the first window, and the
// media library's echo canceller by the first call. Only the factory is called by name; the rest
// is reached through the object the factory makes (the canceller's core switches are looked up
// at run time, see sim/webrtc/webrtc/audio_processing_engine.cpp).
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag): webrtc::AudioProcessing::Create()
#define FENLA_APM_FUNCTIONS(X, tag) \
  X(tag, apm, _ZN6webrtc15AudioProcessing6CreateEv)

namespace {

constexpr const char* kSoname_apm = "libwebrtc_audio_processing.so.1";

}  // namespace

FENLA_LAZY_LIBRARY(apm, FENLA_APM_FUNCTIONS, "WebRTC's audio processing")
