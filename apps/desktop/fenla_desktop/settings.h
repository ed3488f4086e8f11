// The settings window: one window with four tabs (Transcription, Recording, Call, Summaries) over
// the Shell's stored settings. The window keeps no settings of its own: every control writes
// through a Shell setter, and the window draws again when the Shell notifies.
//
// Thread: main thread (a view of the app).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/shell.h"
#include "fenla_desktop/text_input.h"
#include "kiln/app.h"
#include "kiln/div.h"

namespace fenla_desktop::settings {

enum class SettingsTab : std::uint8_t { Transcription = 0, Recording = 1, Call = 2, Summaries = 3 };

inline constexpr float kWidth = 560;
inline constexpr float kHeight = 600;
inline constexpr float kMinWidth = 480;
inline constexpr float kMinHeight = 420;
inline constexpr const char* kTitle = "Settings";

class Settings {
 public:
  // Brings the open settings window forward (switching to `tab` when one is asked for), or opens
  // one: there is never a second.
  static void open(std::optional<SettingsTab> tab, kiln::App& app);

  Settings(SettingsTab tab, kiln::Entity<Shell> shell, kiln::Entity<models::Models> models,
           kiln::Context<Settings>& cx);

  SettingsTab tab() const { return tab_; }
  void select_tab(SettingsTab tab, kiln::Context<Settings>& cx);
  void show_tab(std::optional<SettingsTab> tab, kiln::Window& window, kiln::Context<Settings>& cx);

  // The recordings folder: the dialog, its answer, and handing the answer to the Shell.
  void choose_recording_folder(kiln::Context<Settings>& cx);
  void set_recording_folder(std::filesystem::path path, kiln::Context<Settings>& cx);

  kiln::AnyElement render(kiln::Window& window, kiln::Context<Settings>& cx);

  const kiln::Entity<text_input::TextInput>& model_input() const { return model_input_; }
  const kiln::Entity<text_input::TextInput>& address_input() const { return address_input_; }
  const kiln::Entity<text_input::TextInput>& instructions_input() const {
    return instructions_input_;
  }

 private:
  kiln::AnyElement render_call_tab(const Shell& shell, kiln::Context<Settings>& cx);
  kiln::AnyElement render_recording_tab(const Shell& shell, kiln::Context<Settings>& cx);
  kiln::AnyElement render_summaries_tab(const Shell& shell, kiln::Context<Settings>& cx);

  SettingsTab tab_;
  kiln::Entity<Shell> shell_;
  kiln::Entity<models::Models> models_;
  kiln::Entity<text_input::TextInput> model_input_;
  kiln::Entity<text_input::TextInput> address_input_;
  kiln::Entity<text_input::TextInput> instructions_input_;
  std::optional<kiln::Task<base::async::Unit>> folder_task_;
  std::vector<kiln::Subscription> subscriptions_;
};

// Builders the tabs share.
kiln::Div section_title(std::string_view text);
kiln::Div toggle_switch(bool on);
kiln::Div text_field(const kiln::Entity<text_input::TextInput>& input);

// "~/{}" for a folder under HOME (whole components), else the whole path.
std::string folder_label(const std::filesystem::path& dir);
// "Show in Finder": makes the folder (and its parents) and opens it without waiting.
void show_recordings_folder(const std::filesystem::path& dir, kiln::App& app);

}  // namespace fenla_desktop::settings
