// The voice trial: up to 30 seconds of the microphone (or a WAV played as one) transcribed with
// a chosen speech model, lines shown as they come. Runs on a thread of its own ("voice-trial").
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "fenla_stt/catalog.h"
#include "fenla_stt/transcriber.h"

namespace fenla_core::trial {

namespace event {
struct Started {};
struct Line {
  fenla_stt::Line line;
};
struct Ended {};
struct Failed {
  std::string message;  // with its causes, joined by ": "
};
}  // namespace event
// Ended or Failed is always the last.
using TrialEvent = std::variant<event::Started, event::Line, event::Ended, event::Failed>;

struct Trial {
  base::async::mpsc::Receiver<TrialEvent> events;
  // Set to end the trial early.
  std::shared_ptr<std::atomic<bool>> stop;
  // Microphone blocks handed to recognition so far: a caller that plays the microphone can keep
  // to the pace the trial listens at.
  std::shared_ptr<std::atomic<uint64_t>> heard = std::make_shared<std::atomic<uint64_t>>(0);
};

// Starts the "voice-trial" thread and returns at once.
Trial start(const fenla_stt::catalog::Model& model, std::filesystem::path models_dir,
            std::optional<std::string> language);

// The trial itself, on the calling thread.
base::Result<void> run(std::string_view model_file, const std::filesystem::path& models_dir,
                       std::optional<std::string> language, const std::atomic<bool>& stop,
                       base::async::mpsc::Sender<TrialEvent> events,
                       std::atomic<uint64_t>* heard = nullptr);

// The samples after the first "data" tag and its size field, as little-endian 32-bit floats.
// "not a WAV" when there is no tag, or no room for its size after it.
base::Result<std::vector<float>> wav_samples(std::string_view bytes);

}  // namespace fenla_core::trial
