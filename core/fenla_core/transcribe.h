// What the call engine needs of live transcription: the recogniser it starts, feeds and stops,
// the record of a running transcription, and how a call's end stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "fenla_core/audio_tap.h"
#include "fenla_core/events.h"
#include "fenla_stt/transcriber.h"

namespace fenla_core::transcribe {

// One line as the recogniser makes it; every version of an utterance carries the same id.
using Line = fenla_stt::Line;

// Called by the recogniser, on a thread of its own, for every interim and final line.
using OnLine = fenla_stt::OnLine;

// What a recogniser loads: the speech model, the voice-activity model and the language.
using Config = fenla_stt::Config;

// The voice-activity model every start loads beside the speech model.
inline constexpr const char* kVadModelFile = "silero-vad-v6.2-F32.gguf";

// A started recogniser. Thread-safe: fed from the feed thread, stopped from the blocking pool.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Hands over one block of one voice (mono 48 kHz); never waits, a full intake drops it.
  virtual void feed(const std::string& voice, std::vector<float> samples) = 0;
  // Finishes the queued work and ends the recogniser's threads; blocks until they are gone.
  virtual void stop() = 0;
};

// Loads the models and starts a recogniser that reports to `on_line`; blocks while loading, so it
// runs on the blocking pool. An engine without one cannot transcribe.
using Start =
    std::function<base::Result<std::unique_ptr<Transcriber>>(Config config, OnLine on_line)>;

// The start every engine gets: loads the models with the speech-to-text component and starts its
// transcriber.
Start speech_to_text();

// A start of live transcription as the interface asks for it.
struct Request {
  // Present when this Mac takes the transcript over from the participant who asked it to.
  struct Handover {
    std::string asker;
    std::optional<uint64_t> claim;  // the claim the asker announced
  };
  std::optional<Handover> handover;
  std::string models_dir;
  std::optional<std::string> language;
  std::string model_file;  // the catalogue entry's file name
  bool again = false;      // a restart within the same call keeps the claim already held
};

// A stop that reached a start still getting ready: who asked (none: this Mac's user) and the
// start it concerns.
struct StopRequest {
  std::optional<std::string> by;
  uint64_t start = 0;
};

}  // namespace fenla_core::transcribe

namespace fenla_core::transcribe::on {

// The live transcription of this Mac, kept in the call state while it runs. Copies share one
// feed; when the last copy goes without stop(), the feed thread finishes on its own.
struct Transcribing {
  uint64_t claim = 0;
  // Closes the channel that carries audio to the transcriber, so its feed thread ends after the
  // frames already queued. Never blocks; allowed under the state's lock.
  std::function<void()> close_feed;
  // Closes the feed and waits for its thread, which stops the transcriber; runs on the blocking
  // pool and may take a while. Never under the state's lock.
  std::function<void()> stop;

  // Starts the "transcribe-feed" thread: every frame reaching `listener` goes to `transcriber`
  // under its voice's identity (`local_voice` for the microphone). At the end the thread releases
  // the listener, then stops the transcriber. Neither blocks nor takes a lock. A thread the
  // system refuses is an error ("transcription thread: {cause}") and the listener and transcriber
  // stay with the caller, which releases the listener only after letting go of the state's lock
  // (its release may take that lock) and stops the transcriber.
  static base::Result<Transcribing> try_start(std::optional<audio_tap::Listener>& listener,
                                              std::shared_ptr<Transcriber>& transcriber,
                                              std::string local_voice, uint64_t claim);
};

}  // namespace fenla_core::transcribe::on

namespace fenla_core {

// Stops a taken live transcription on the blocking pool, then reports TranscriptionStopped with
// no `by`; without one it completes at once and sends nothing.
base::async::Task<void> finish_transcribing(std::optional<transcribe::on::Transcribing> live,
                                            EventSender events);

// Stops a taken recorder; with `report`, sends RecordingSaved or RecordingFailed, otherwise a
// failure is only logged.
base::async::Task<void> finish_recording(std::optional<record::Recorder> recorder,
                                         EventSender events, bool report);

}  // namespace fenla_core
