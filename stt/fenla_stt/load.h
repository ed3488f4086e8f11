// Loading the speech model and the voice-activity model, ready for recognition.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "speech/transcribe.h"

namespace fenla_stt {

// What load() is given.
struct Config {
  std::string model;  // the speech model file
  std::string vad;    // the voice-activity model file
  std::optional<std::string> language;
};

// A loaded model; shared, freed with the last holder.
class Model {
 public:
  explicit Model(transcribe_model* handle) : handle_(handle) {}
  ~Model() { transcribe_model_free(handle_); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  transcribe_model* get() const { return handle_; }

 private:
  transcribe_model* handle_;
};

// The engine's error for `status`: its text and number.
base::Error engine_error(int status);
// The same, naming the operation that failed: "vad session init: {text} (status {n})".
base::Error engine_error(const char* operation, int status);

struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};
using Session = std::unique_ptr<transcribe_session, SessionFree>;

// What load() gives: the VAD model for the listening thread, the recognition session for the
// recognition thread. Used by one thread at a time.
struct Recognizer {
  std::shared_ptr<Model> vad;
  Session session;
  std::optional<std::string> language;  // accepted by the model; none: it detects the language

  // Recognises 16 kHz samples; the engine's error when it fails.
  base::Result<std::string> run(std::span<const float> samples);
};

// Loads both models, opens a session and warms it up. Blocks for seconds: never on the interface
// thread or an async task's thread. Everything loaded is released when a step fails.
base::Result<Recognizer> load(Config config);

// Routes the engine's log messages to the "fenla_stt" logger; done once per process.
void install_log_hook();

// Removes trailing line breaks and replaces bytes that are not UTF-8 with U+FFFD.
std::string clean_log_text(std::string_view text);

}  // namespace fenla_stt
