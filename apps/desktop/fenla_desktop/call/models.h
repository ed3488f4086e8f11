// The speech models of this Mac as the interface sees them: installed (from the files on disk),
// downloading with its progress, failed with the download's message, or not downloaded; with
// downloads started, cancelled and models removed on request.
//
// Threads: an entity of the app; main thread only. Downloads run on the download service's
// threads and report through channels that a task on the main thread drains.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "fenla_core/models.h"
#include "fenla_stt/catalog.h"
#include "kiln/app.h"

namespace fenla_desktop::models {

// The voice-activity model every speech model needs; it has no row of its own.
const fenla_stt::catalog::Model& vad_model();

struct Installed {
  bool operator==(const Installed&) const = default;
};
struct Downloading {
  std::uint64_t done = 0;   // bytes over every file of the download
  std::uint64_t total = 0;
  bool operator==(const Downloading&) const = default;
};
struct NotDownloaded {
  bool operator==(const NotDownloaded&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
using ModelState = std::variant<Installed, Downloading, NotDownloaded, Failed>;
using State = ModelState;

struct Download {
  std::optional<kiln::Task<base::async::Unit>> task;  // dropped: the download stops
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

class Models {
 public:
  // The app's one Models entity, made on first use.
  static kiln::Entity<Models> global(kiln::App& app);

  // A running download, else the last failure, else Installed when the model's file and the
  // voice-activity model's are in the models folder with their sizes, else NotDownloaded.
  ModelState state(const fenla_stt::catalog::Model& model) const;
  bool is_installed(const fenla_stt::catalog::Model& model) const;

  // Fetches the model (and the voice-activity model when it is missing), unless it runs or the
  // model is installed; forgets an earlier failure.
  void download(const fenla_stt::catalog::Model& model, kiln::Context<Models>& cx);
  // Stops a running download; its partial file stays for a later resumption.
  void cancel(std::string_view id, kiln::Context<Models>& cx);
  // Cancels, forgets the failure and deletes the model's files (never the voice-activity model).
  void remove(const fenla_stt::catalog::Model& model, kiln::Context<Models>& cx);

  // Tests only: a voice-activity model of their own, fetched from a loopback hub.
  void set_vad_model(const fenla_stt::catalog::Model& vad) { vad_ = &vad; }
  // Tests only: what fetches one file (the download service by default).
  using Downloader = std::function<fenla_core::models::Download(const fenla_stt::catalog::Model&,
                                                                std::filesystem::path)>;
  void set_downloader(Downloader downloader) { downloader_ = std::move(downloader); }

 private:
  static base::async::Task<base::async::Unit> run_download(
      kiln::WeakEntity<Models> me, kiln::AsyncApp cx, std::string id,
      std::vector<const fenla_stt::catalog::Model*> files, std::filesystem::path dir,
      Downloader downloader);
  // Removes the download entry and records `failure` when given; false when the entity is gone.
  static bool end_download(kiln::WeakEntity<Models>& me, kiln::AsyncApp& cx,
                           const std::string& id, std::optional<std::string> failure);

  std::map<std::string, Download, std::less<>> downloads_;
  std::map<std::string, std::string, std::less<>> failures_;
  const fenla_stt::catalog::Model* vad_ = &vad_model();
  Downloader downloader_ = fenla_core::models::download;
};

}  // namespace fenla_desktop::models
