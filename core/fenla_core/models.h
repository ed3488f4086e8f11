// Speech models on disk: downloading with resume, retries and a checksum, telling whether one is
// installed, and removing one. Each download runs on a thread of its own ("model-download").
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/error.h"
#include "fenla_stt/catalog.h"

namespace fenla_core::models {

namespace progress {
struct Received {
  uint64_t bytes = 0;  // of the model present so far
};
struct Done {
  std::filesystem::path path;
};
struct Failed {
  std::string message;
};
struct Cancelled {};
}  // namespace progress
// A download's messages, in order; Done, Failed or Cancelled is the last.
using Progress =
    std::variant<progress::Received, progress::Done, progress::Failed, progress::Cancelled>;

struct Download {
  base::async::mpsc::Receiver<Progress> progress;
  // Set to cancel; never cleared.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Starts fetching `model` into `dir` on a "model-download" thread; returns at once. At most one
// download per file name runs in the process; a second waits for the first.
Download download(const fenla_stt::catalog::Model& model, std::filesystem::path dir);

// Cancels every download of the process and waits for their threads to end: the program calls
// it before it exits, so no download thread outlives its shutdown. Each download still tells
// its last message; downloads started meanwhile are cancelled at once.
void stop_all();

// The model file is there with the catalogue's size (its content is not checked again).
bool installed(const fenla_stt::catalog::Model& model, const std::filesystem::path& dir);

// Deletes the partial file and the model file; a model never downloaded is no error.
base::Result<void> remove(const fenla_stt::catalog::Model& model, const std::filesystem::path& dir);

// What a failed attempt counts as: retried when it is the network's fault.
bool network_error(const base::Error& error);

// An answer whose status is not a success.
struct Status {
  int code = 0;
  std::string message() const;
};

}  // namespace fenla_core::models
