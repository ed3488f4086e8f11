// What the engine needs of local recording until the recorder itself exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace fenla_core::record {

// A finished recording.
struct Saved {
  std::string path;                   // the mix file
  std::optional<std::string> voices;  // the per-voice folder, when voices were kept
  uint64_t seconds = 0;
  uint64_t bytes = 0;
};

// The live recorder of a call; the engine raises `stop` when the call ends.
struct Recorder {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  bool screen = false;
  std::string path;
};

}  // namespace fenla_core::record
