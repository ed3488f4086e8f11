// Transcribing a saved recording after the call: each file (the mix, or every voice's own) is
// decoded to 16 kHz mono, cut into utterances by voice activity and recognised on the thread
// "stt-recorded"; the lines of all files come back together, sorted by time. One job runs at a
// time in the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apple/av_asset_reader.h"
#include "base/channel.h"
#include "base/error.h"
#include "fenla_stt/catalog.h"

namespace fenla_core::recorded {

// One input file and whose voice it is (empty for a mix).
struct Voice {
  std::string who;
  std::string path;
  std::int64_t offset_ms = 0;  // added to every line's time
};

struct Said {
  std::string who;
  std::string text;  // trimmed, never empty
  std::int64_t at_ms = 0;
  bool operator==(const Said&) const = default;
};

namespace event {
struct Progress {
  float fraction = 0;  // 0 to 1
};
struct Done {
  std::vector<Said> said;  // by at_ms
};
struct Failed {
  std::string message;  // with its causes, each after ": "
};
}  // namespace event
using RecordedEvent = std::variant<event::Progress, event::Done, event::Failed>;

namespace decode {

// One open file being read as 16 kHz mono floats.
struct Decoder {
  std::shared_ptr<apple::AVAssetReader> reader;
  std::shared_ptr<apple::AVAssetReaderTrackOutput> output;
  double duration = 0;  // seconds; 0 when the file does not say
  std::optional<apple::OSStatus> copy_failure;
};

// Opens `path` for reading; the error's context is "reading {path}".
base::Result<Decoder> open(const std::string& path);

}  // namespace decode

// Starts the job on a thread of its own and returns at once: its events and its stop flag.
std::pair<base::async::mpsc::Receiver<RecordedEvent>, std::shared_ptr<std::atomic<bool>>>
transcribe(const fenla_stt::catalog::Model& model, std::string models_dir,
           std::optional<std::string> language, std::vector<Voice> voices);

// The job itself, on the calling thread.
void run(std::string model_file, std::string models_dir, std::optional<std::string> language,
         std::vector<Voice> voices, std::shared_ptr<std::atomic<bool>> stop,
         base::async::mpsc::Sender<RecordedEvent> events);

// The lock a running job holds, for tests that make a job wait.
std::mutex& job_lock();

}  // namespace fenla_core::recorded
