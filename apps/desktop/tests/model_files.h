// Speech-model states reached as the program reaches them: model files of the catalogue's sizes
// in the models folder, and downloads that report only what the test sends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "fenla_core/models.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/store/store.h"
#include "fenla_stt/catalog.h"

namespace fenla_desktop::testing {

// Puts `model`'s file and the voice-activity model's in the models folder with exactly their
// catalogue sizes (sparse: no bytes are written).
inline void install_model_files(const fenla_stt::catalog::Model& model) {
  const auto dir = store::models_dir();
  std::filesystem::create_directories(dir);
  for (const auto* m : {&model, &fenla_stt::catalog::vad()}) {
    const auto path = dir / std::string(m->file);
    std::ofstream(path, std::ios::binary).flush();
    std::filesystem::resize_file(path, m->size);
  }
}

// Downloads that say only what the test sends: one sender per file asked for, in order.
struct HeldDownloads {
  std::vector<std::string> files;  // the catalogue ids asked for
  std::vector<base::async::mpsc::Sender<fenla_core::models::Progress>> senders;

  models::Models::Downloader downloader() {
    return [this](const fenla_stt::catalog::Model& model, std::filesystem::path) {
      auto [tx, rx] = base::async::mpsc::unbounded<fenla_core::models::Progress>();
      files.emplace_back(model.id);
      senders.push_back(std::move(tx));
      return fenla_core::models::Download{std::move(rx),
                                          std::make_shared<std::atomic<bool>>(false)};
    };
  }
  // Sends `progress` on the download of the `index`th file asked for.
  void send(size_t index, fenla_core::models::Progress progress) {
    ASSERT_LT(index, senders.size()) << "no such download was asked for";
    senders[index].send(std::move(progress));
  }
};

}  // namespace fenla_desktop::testing
