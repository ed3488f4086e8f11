// The changes the settings window makes to the stored settings. Each runs inside one update of the
// Shell, changes one field, saves (at once for the call, recording and transcription tabs, soon
// for the summaries tab, whose text fields change at every key) and notifies. A provider or setup
// id that matches nothing changes nothing, and still saves and notifies.
//
// Thread: main thread (inside a Shell update).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "fenla_desktop/shell/shell.h"

namespace fenla_desktop::settings {

using ShellContext = kiln::Context<Shell>;

// The three call switches that toggle_call_option flips.
enum class CallOption { hold_to_talk, muted_beep, caption_line };

void store_recording_folder(Shell& shell, std::string path, ShellContext& cx);
void clear_recording_folder(Shell& shell, ShellContext& cx);
void set_screen_first(Shell& shell, bool value, ShellContext& cx);
// `shown` is the value the control showed when it was clicked.
void toggle_each_voice(Shell& shell, bool shown, ShellContext& cx);
void toggle_call_option(Shell& shell, CallOption option, bool shown, ShellContext& cx);
void set_bubble_each(Shell& shell, bool value, ShellContext& cx);
void set_transcription_model(Shell& shell, std::string id, ShellContext& cx);
// None is "Auto-detect". A stored catalogue model that does not list the language is cleared, so
// the language's own model applies.
void set_transcription_language(Shell& shell, std::optional<std::string> code, ShellContext& cx);
void set_keep_window_closed(Shell& shell, bool value, ShellContext& cx);
void toggle_accept_asks(Shell& shell, bool shown, ShellContext& cx);

void connect_provider(Shell& shell, const std::string& id, ShellContext& cx);
void set_provider_address(Shell& shell, const std::string& id, std::string text,
                          ShellContext& cx);
void remove_provider(Shell& shell, const std::string& id, ShellContext& cx);
// The new setup's id is the larger of `floor` (the caller's clock in Unix milliseconds) and one
// more than every setup id there is.
void add_model_setup(Shell& shell, const std::string& provider_id, std::string model,
                     std::uint64_t floor, ShellContext& cx);
// An effort the new model does not offer is dropped.
void set_setup_model(Shell& shell, std::uint64_t setup_id, std::string model,
                     std::span<const std::string> offered_efforts, ShellContext& cx);
void remove_model_setup(Shell& shell, std::uint64_t setup_id, ShellContext& cx);
void set_summarizer(Shell& shell, std::uint64_t setup_id, ShellContext& cx);
void set_effort(Shell& shell, std::uint64_t setup_id, std::string effort, ShellContext& cx);
void clear_effort(Shell& shell, std::uint64_t setup_id, ShellContext& cx);
void clear_efforts(Shell& shell, std::span<const std::uint64_t> setup_ids, ShellContext& cx);
void set_instructions(Shell& shell, std::string text, ShellContext& cx);

// A call link from the system: joined unless a call is running, when it is dropped.
void open_link_unless_in_call(Shell& shell, const std::string& room_id, ShellContext& cx);

}  // namespace fenla_desktop::settings
