// The settings window: one window with four tabs (Transcription, Recording, Call, Summaries) over
// the Shell's stored settings. The window keeps no settings of its own: every control writes
// through a Shell setter, and the window draws again when the Shell notifies.
//
// Thread: main thread (a view of the app).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <variant>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/log.h"
#include "fenla_core/summarize.h"
#include "fenla_core/trial.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/app.h"
#include "kiln/div.h"

namespace fenla_desktop::settings {

enum class SettingsTab : std::uint8_t { Transcription = 0, Recording = 1, Call = 2, Summaries = 3 };

// The voice trial as the Transcription tab shows it.
enum class TrialPhase : std::uint8_t { Idle, Starting, Listening, Failed };
struct TrialStatus {
  TrialPhase phase = TrialPhase::Idle;
  std::string message;  // when Failed
  bool operator==(const TrialStatus&) const = default;
};
struct TrialLine {
  std::uint64_t id = 0;
  std::string text;
  bool done = false;
  bool operator==(const TrialLine&) const = default;
};
// What starts a trial: the microphone's by default; tests give their own.
using TrialStarter = std::function<fenla_core::trial::Trial(
    const fenla_stt::catalog::Model&, std::filesystem::path, std::optional<std::string>)>;
void set_trial_starter(kiln::App& app, TrialStarter starter);

// A model test's state on its card.
struct Testing {
  bool operator==(const Testing&) const = default;
};
struct Answered {
  bool operator==(const Answered&) const = default;
};
struct CheckFailed {
  std::string text;
  bool operator==(const CheckFailed&) const = default;
};
using ModelCheck = std::variant<Testing, Answered, CheckFailed>;

// A provider's last finished listing: its models, or the error's text.
using ModelList = std::variant<std::vector<fenla_core::summarize::Listed>, std::string>;

// The requests the Summaries tab makes; the provider's own by default.
struct ProviderRequests {
  std::function<base::async::Task<base::Result<std::vector<fenla_core::summarize::Listed>>>(
      fenla_core::summarize::Connection)>
      list;
  std::function<base::async::Task<base::Result<void>>(fenla_core::summarize::Connection)> check;
};
// The clock in Unix milliseconds that new model setups take their ids from.
using WallClock = std::function<std::uint64_t()>;
void set_wall_clock(kiln::App& app, WallClock clock);

// At most this many offered models show as chips in a provider's card.
inline constexpr size_t kMaxOffers = 40;

// The language choices after "Auto-detect": code and label.
struct Language {
  const char* code;
  const char* label;
};
extern const Language LANGUAGES[13];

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

  // The voice trial ("Try it"): one at a time; its lines live only here.
  void start_trial(kiln::Context<Settings>& cx);
  void stop_trial(kiln::Context<Settings>& cx);
  void apply_trial_event(fenla_core::trial::TrialEvent event, kiln::Context<Settings>& cx);
  const TrialStatus& trial_status() const { return trial_status_; }
  const std::vector<TrialLine>& trial_lines() const { return trial_lines_; }
  bool trial_running() const { return trial_.has_value(); }

  // Providers and their keys (Summaries tab).
  void connect(const std::string& provider_id, kiln::Context<Settings>& cx);
  void commit_address(kiln::Context<Settings>& cx);
  void on_address_input(text_input::TextInputEvent event, kiln::Context<Settings>& cx);
  void save_key(const std::string& provider_id, kiln::Context<Settings>& cx);
  void on_save_key(const std::string& provider_id, text_input::TextInputEvent event,
                   kiln::Context<Settings>& cx);
  void remove_key(const std::string& provider_id, kiln::Context<Settings>& cx);
  void disconnect(const std::string& provider_id, kiln::Context<Settings>& cx);
  void forget_provider_checks(const std::string& provider_id, kiln::Context<Settings>& cx);
  void forget_check(std::uint64_t setup_id);

  // Model setups: the summarizer, tests, efforts.
  void test_model(std::uint64_t setup_id, kiln::Context<Settings>& cx);
  void apply_model_check(std::uint64_t setup_id, base::Result<void> outcome,
                         kiln::Context<Settings>& cx);
  void remove_model(std::uint64_t setup_id, kiln::Context<Settings>& cx);
  void replace_model(std::uint64_t setup_id, std::string model, kiln::Context<Settings>& cx);
  void choose_effort(std::uint64_t setup_id, std::optional<std::string> effort,
                     kiln::Context<Settings>& cx);

  // Model lists and adding models.
  void list_models(const fenla_core::summarize::Provider& provider, bool user,
                   kiln::Context<Settings>& cx);
  void apply_model_list(const std::string& provider_id,
                        base::Result<std::vector<fenla_core::summarize::Listed>> outcome,
                        kiln::Context<Settings>& cx);
  const std::vector<fenla_core::summarize::Listed>* listed_models(std::string_view id) const;
  void forget_listing(const std::string& provider_id);
  std::vector<std::string> offered_models(const fenla_core::summarize::Provider& provider) const;
  void start_adding(const std::string& provider_id, kiln::Context<Settings>& cx);
  void pick_offer(std::string model, kiln::Context<Settings>& cx);
  void add_model(kiln::Context<Settings>& cx);
  void cancel_adding(kiln::Context<Settings>& cx);
  void on_model_input(text_input::TextInputEvent event, kiln::Context<Settings>& cx);

  const std::optional<std::pair<std::string, std::string>>& key_message() const {
    return key_message_;
  }
  const std::map<std::uint64_t, ModelCheck>& checks() const { return checks_; }
  const std::optional<std::string>& adding() const { return adding_; }
  bool has_task(const std::string& key) const { return tasks_.contains(key); }
  const std::map<std::string, kiln::Entity<text_input::TextInput>>& key_inputs() const {
    return key_inputs_;
  }
  // Tests only: the provider requests.
  void set_requests(ProviderRequests requests) { requests_ = std::move(requests); }

  const kiln::Entity<text_input::TextInput>& model_input() const { return model_input_; }
  const kiln::Entity<text_input::TextInput>& address_input() const { return address_input_; }
  const kiln::Entity<text_input::TextInput>& instructions_input() const {
    return instructions_input_;
  }

 private:
  kiln::AnyElement render_call_tab(const Shell& shell, kiln::Context<Settings>& cx);
  kiln::AnyElement render_recording_tab(const Shell& shell, kiln::Context<Settings>& cx);
  kiln::AnyElement render_summaries_tab(const Shell& shell, kiln::Context<Settings>& cx);
  kiln::AnyElement render_transcription_tab(const Shell& shell, kiln::Context<Settings>& cx);
  kiln::AnyElement render_provider(const fenla_core::summarize::Provider& provider,
                                   const store::ConnectedProvider& connected,
                                   std::optional<std::uint64_t> marked,
                                   kiln::Context<Settings>& cx);
  kiln::AnyElement render_model(const fenla_core::summarize::Provider& provider,
                                const store::ModelSetup& setup, bool marked, bool gone,
                                std::optional<std::string> replacement,
                                kiln::Context<Settings>& cx);
  kiln::AnyElement render_adding(const fenla_core::summarize::Provider& provider,
                                 const store::ConnectedProvider& connected,
                                 kiln::Context<Settings>& cx);
  // Starts the listings the tab makes by itself: once a window per provider with an address or key.
  void list_on_render(const store::SummarySettings& summaries, kiln::Context<Settings>& cx);
  const kiln::Entity<text_input::TextInput>& key_input(const std::string& provider_id,
                                                        kiln::Context<Settings>& cx);
  const store::SummarySettings& summary_settings(kiln::App& app) const;
  static base::async::Task<base::async::Unit> follow_trial(
      base::async::mpsc::Receiver<fenla_core::trial::TrialEvent> events,
      kiln::WeakEntity<Settings> me, kiln::AsyncApp cx);

  SettingsTab tab_;
  kiln::Entity<Shell> shell_;
  kiln::Entity<models::Models> models_;
  kiln::Entity<text_input::TextInput> model_input_;
  kiln::Entity<text_input::TextInput> address_input_;
  kiln::Entity<text_input::TextInput> instructions_input_;
  std::optional<kiln::Task<base::async::Unit>> folder_task_;
  std::vector<kiln::Subscription> subscriptions_;
  // The voice trial: its events come from the trial's own thread through `follow_trial`.
  struct RunningTrial {
    std::shared_ptr<std::atomic<bool>> stop;
  };
  std::optional<RunningTrial> trial_;
  std::optional<kiln::Task<base::async::Unit>> trial_task_;
  TrialStatus trial_status_;
  std::vector<TrialLine> trial_lines_;
  // The Summaries tab: inputs, listings, tests and their tasks.
  std::map<std::string, kiln::Entity<text_input::TextInput>> key_inputs_;
  std::map<std::string, ModelList> model_lists_;
  std::set<std::string> listing_;
  std::set<std::string> lists_asked_;
  std::set<std::string> full_lists_;
  std::map<std::uint64_t, ModelCheck> checks_;
  std::map<std::string, kiln::Task<base::async::Unit>> tasks_;  // "list-{}", "check-{}"
  std::optional<std::string> adding_;
  std::optional<std::pair<std::string, std::string>> key_message_;  // provider id, text
  ProviderRequests requests_;
};

// The window's palette: the kit's shared colours under the window's names, and its own.
namespace colors {
inline constexpr auto kBackground = kiln::rgb(0x141519);
inline constexpr auto kText = ui::palette::kText;
inline constexpr auto kSecondary = ui::palette::kMuted;
inline constexpr auto kHint = ui::palette::kFaint;
inline constexpr auto kRule = kiln::rgb(0x24262D);
inline constexpr auto kSelectedTab = kiln::rgb(0x2C2F38);
inline constexpr auto kPill = ui::palette::kRaised;
inline constexpr auto kAccent = ui::palette::kAccent;
inline constexpr auto kField = kiln::rgb(0x0F1013);
inline constexpr auto kWarning = kiln::rgb(0xFF8A80);
inline constexpr float kRound = 9999;
}  // namespace colors

// The settings window's log target.
base::log::Logger& log();

// A 26 px pill of a choice: light when selected.
kiln::Div pill_chip(std::string id, std::string label, bool selected);

// The 16 px ring of a choice (a speech model, the summaries model), with its dot when chosen.
kiln::Div choice_dot(bool chosen);

// A click handler running `change(Shell&, Context<Shell>&)` in one update of the Shell.
template <class F>
auto shell_update(kiln::Entity<Shell> shell, F change) {
  return [shell, change = std::move(change)](const kiln::ClickEvent&, kiln::Window&,
                                              kiln::App& app) mutable {
    shell.update(app, [&](Shell& s, kiln::Context<Shell>& cx) { change(s, cx); });
  };
}

// A single-line input of the window.
kiln::Entity<text_input::TextInput> new_text_input(kiln::App& app, std::string initial,
                                                   std::string placeholder, size_t limit,
                                                   bool masked);
// A row of chips that wraps onto as many lines as the width needs, `gap` apart both ways; a chip
// made with `fitting` is cut with "…" rather than run past the row's edge.
kiln::Div chip_row(std::vector<kiln::AnyElement> chips, float gap);
kiln::Div fitting(kiln::Div chip);
// One chip of the language row; none is "Auto-detect".
kiln::Div language_chip(std::optional<std::string_view> code, std::string_view label,
                        const std::optional<std::string>& stored, const kiln::Entity<Shell>& shell);

// Builders the tabs share.
kiln::Div section_title(std::string_view text);
kiln::Div toggle_switch(bool on);
kiln::Div text_field(const kiln::Entity<text_input::TextInput>& input);

// "~/{}" for a folder under HOME (whole components), else the whole path.
std::string folder_label(const std::filesystem::path& dir);
// "Show in Finder": makes the folder (and its parents) and opens it without waiting.
void show_recordings_folder(const std::filesystem::path& dir, kiln::App& app);

}  // namespace fenla_desktop::settings
