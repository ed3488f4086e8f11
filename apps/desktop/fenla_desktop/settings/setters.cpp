/*
 * Writes edits into the store that the Shell holds, as free functions with no state of their own.
 * Each edit changes the store in memory first and then ends in save_now or save_later, which pair
 * the save with a notify so that observers redraw from the new values. Summary edits go through
 * two lookups, by provider id and by setup id, which return a pointer into the stored vectors, or
 * null when there is no match. The link handler at the end stores nothing and only hands over to
 * the Shell.
 */
#include "fenla_desktop/settings/setters.h"

#include <algorithm>

#include "fenla_core/http.h"
#include "fenla_stt/catalog.h"

namespace fenla_desktop::settings {

namespace {

void save_now(Shell& shell, ShellContext& cx) {
  shell.store.save();
  cx.notify();
}

// The edit is already in memory when this runs, so the notify shows it without waiting for the
// later save.
void save_later(Shell& shell, ShellContext& cx) {
  shell.save_soon(cx);
  cx.notify();
}

// The pointer leads into the providers vector, so adding or removing a provider can leave it
// dangling. Use it at once and don't keep it.
store::ConnectedProvider* find_provider(Shell& shell, const std::string& id) {
  auto& providers = shell.store.summaries.providers;
  auto it = std::find_if(providers.begin(), providers.end(),
                         [&](const store::ConnectedProvider& p) { return p.id == id; });
  return it == providers.end() ? nullptr : &*it;
}

// Searches across providers because callers pass a setup id without its provider. This relies on
// ids being unique over the whole list, which add_model_setup keeps up.
store::ModelSetup* find_setup(Shell& shell, std::uint64_t setup_id) {
  for (auto& provider : shell.store.summaries.providers) {
    for (auto& setup : provider.models) {
      if (setup.id == setup_id) return &setup;
    }
  }
  return nullptr;
}

}  // namespace

void store_recording_folder(Shell& shell, std::string path, ShellContext& cx) {
  shell.store.recording.folder = std::move(path);
  save_now(shell, cx);
}

// An empty optional, not an empty path, stands for "no folder chosen".
void clear_recording_folder(Shell& shell, ShellContext& cx) {
  shell.store.recording.folder.reset();
  save_now(shell, cx);
}

void set_screen_first(Shell& shell, bool value, ShellContext& cx) {
  shell.store.recording.screen_first = value;
  save_now(shell, cx);
}

void toggle_each_voice(Shell& shell, bool shown, ShellContext& cx) {
  // Stores the opposite of what was drawn, not of what is stored. Two clicks handled before a
  // redraw, both with shown = false, both store true, where flipping the stored value would undo
  // the first.
  shell.store.recording.each_voice = !shown;
  save_now(shell, cx);
}

void toggle_call_option(Shell& shell, CallOption option, bool shown, ShellContext& cx) {
  auto& call = shell.store.call;
  // A reference to the chosen switch, so that one assignment below serves the three. The last
  // branch takes whatever is not one of the first two, so a new CallOption needs its own test
  // here.
  bool& field = option == CallOption::hold_to_talk ? call.hold_to_talk
                : option == CallOption::muted_beep ? call.muted_beep
                                                   : call.caption_line;
  field = !shown;
  save_now(shell, cx);
}

void set_bubble_each(Shell& shell, bool value, ShellContext& cx) {
  shell.store.call.bubble_each = value;
  save_now(shell, cx);
}

void set_transcription_model(Shell& shell, std::string id, ShellContext& cx) {
  shell.store.transcription.model = std::move(id);
  save_now(shell, cx);
}

void set_transcription_language(Shell& shell, std::optional<std::string> code, ShellContext& cx) {
  auto& t = shell.store.transcription;
  // Must run before the move of `code` further down. Without a language or a stored model there is
  // nothing to compare, and the model stays.
  if (code && t.model) {
    // A stored id that the catalogue doesn't know gives null here, and that model is kept.
    if (const auto* model = fenla_stt::catalog::model(*t.model)) {
      const bool listed = std::find(model->languages.begin(), model->languages.end(), *code) !=
                          model->languages.end();
      if (!listed) t.model.reset();
    }
  }
  t.language = std::move(code);
  save_now(shell, cx);
}

void set_keep_window_closed(Shell& shell, bool value, ShellContext& cx) {
  shell.store.transcription.keep_window_closed = value;
  save_now(shell, cx);
}

void toggle_accept_asks(Shell& shell, bool shown, ShellContext& cx) {
  shell.store.transcription.accept_asks = !shown;
  save_now(shell, cx);
}

// Connecting twice is harmless: an entry that exists keeps its address and setups, and a new one
// starts with neither.
void connect_provider(Shell& shell, const std::string& id, ShellContext& cx) {
  if (!find_provider(shell, id))
    shell.store.summaries.providers.push_back(store::ConnectedProvider{id, "", {}});
  save_later(shell, cx);
}

void set_provider_address(Shell& shell, const std::string& id, std::string text,
                          ShellContext& cx) {
  if (auto* provider = find_provider(shell, id)) provider->base_url = std::move(text);
  save_later(shell, cx);
}

// The provider's setups are stored inside its entry, so they go with it.
void remove_provider(Shell& shell, const std::string& id, ShellContext& cx) {
  std::erase_if(shell.store.summaries.providers,
                [&](const store::ConnectedProvider& p) { return p.id == id; });
  save_later(shell, cx);
}

void add_model_setup(Shell& shell, const std::string& provider_id, std::string model,
                     std::uint64_t floor, ShellContext& cx) {
  std::optional<std::uint64_t> largest;
  for (const auto& provider : shell.store.summaries.providers) {
    for (const auto& setup : provider.models) largest = std::max(largest.value_or(0), setup.id);
  }
  // With ids 400 and 1200 and a floor of 1000 the new id is 1201; with only 400 it is 1000. With
  // no setups the second operand is 0 and the floor decides.
  const std::uint64_t id = std::max(floor, largest ? *largest + 1 : 0);
  if (auto* provider = find_provider(shell, provider_id))
    provider->models.push_back(store::ModelSetup{id, std::move(model), std::nullopt});
  save_later(shell, cx);
}

void set_setup_model(Shell& shell, std::uint64_t setup_id, std::string model,
                     std::span<const std::string> offered_efforts, ShellContext& cx) {
  if (auto* setup = find_setup(shell, setup_id)) {
    setup->model = std::move(model);
    // A stored "high" survives if the offered list is "low", "high", and is reset if it is only
    // "low". An empty list drops whatever effort was set.
    if (setup->effort && std::find(offered_efforts.begin(), offered_efforts.end(),
                                   *setup->effort) == offered_efforts.end())
      setup->effort.reset();
  }
  save_later(shell, cx);
}

void remove_model_setup(Shell& shell, std::uint64_t setup_id, ShellContext& cx) {
  auto& summaries = shell.store.summaries;
  for (auto& provider : summaries.providers) {
    std::erase_if(provider.models, [&](const store::ModelSetup& s) { return s.id == setup_id; });
  }
  // Clears the choice along with its setup, since a removed id can be given out again: with 1199
  // left and a floor below 1200, the next setup gets 1200. An empty optional compares unequal, so
  // having no choice is fine here.
  if (summaries.summarizer == setup_id) summaries.summarizer.reset();
  save_later(shell, cx);
}

void set_summarizer(Shell& shell, std::uint64_t setup_id, ShellContext& cx) {
  shell.store.summaries.summarizer = setup_id;
  save_later(shell, cx);
}

void set_effort(Shell& shell, std::uint64_t setup_id, std::string effort, ShellContext& cx) {
  if (auto* setup = find_setup(shell, setup_id)) setup->effort = std::move(effort);
  save_later(shell, cx);
}

void clear_effort(Shell& shell, std::uint64_t setup_id, ShellContext& cx) {
  if (auto* setup = find_setup(shell, setup_id)) setup->effort.reset();
  save_later(shell, cx);
}

// Resets the whole batch with one save and one notify. Ids without a setup are skipped.
void clear_efforts(Shell& shell, std::span<const std::uint64_t> setup_ids, ShellContext& cx) {
  for (auto id : setup_ids) {
    if (auto* setup = find_setup(shell, id)) setup->effort.reset();
  }
  save_later(shell, cx);
}

void set_instructions(Shell& shell, std::string text, ShellContext& cx) {
  shell.store.summaries.instructions = std::move(text);
  save_later(shell, cx);
}

void open_link_unless_in_call(Shell& shell, const std::string& room_id, ShellContext& cx) {
  // Returns before the Shell is touched, so a running call goes on undisturbed.
  if (shell.call) return;
  shell.open_call_link(room_id, cx);
}

}  // namespace fenla_desktop::settings
