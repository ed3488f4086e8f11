// The speech models of this Mac as the call sees them: installed, downloading, failed or not
// there, with downloads started and cancelled on request.
//
// Threads: an entity of the app; main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "fenla_stt/catalog.h"
#include "kiln/app.h"

namespace fenla_desktop::models {

struct NotInstalled {};
struct Installed {};
struct Downloading {
  double progress = 0;
};
struct Failed {
  std::string error;
};
using State = std::variant<NotInstalled, Installed, Downloading, Failed>;

class Models {
 public:
  // The app's one Models entity, made on first use.
  static kiln::Entity<Models> global(kiln::App& app);

  // Installed when the model's file and the voice-activity model are both in the models folder.
  State state(const fenla_stt::catalog::Model& model) const;
  bool is_installed(const fenla_stt::catalog::Model& model) const;

  // Starts the download unless it runs or the model is installed; forgets an earlier failure.
  void download(const fenla_stt::catalog::Model& model, kiln::Context<Models>& cx);
  void cancel_download(std::string_view id, kiln::Context<Models>& cx);

  // Test and download-driver hooks: the state of one model, overriding the files on disk.
  void set_state(std::string_view id, State state, kiln::Context<Models>& cx);

 private:
  std::map<std::string, State, std::less<>> states_;
};

}  // namespace fenla_desktop::models
