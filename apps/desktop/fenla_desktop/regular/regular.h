// The regular call window: header, stage of member and screen tiles, controls with their choice
// popups, and the side panel.
//
// Threads: main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/transcript/transcript_list.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::regular {

enum class Tab : uint8_t { Transcript, People };
enum class Stage : uint8_t { Screens, Alone, Grid, Featured };

// Height left for the stage under the header (48) and above the controls (72).
float available_height(float viewport_height);
Stage choose_stage(bool own_screen, size_t remote_screens, size_t others);
// The tile height each member is given, in the order of `all_members` (local first); `featured`
// is the index of the featured member there.
std::vector<float> tile_heights(Stage stage, float available, size_t members,
                                std::optional<size_t> featured);
// How many tiles fit in the featured strip.
size_t strip_fit(float viewport_width, bool panel_open);

struct Regular {
  kiln::WeakEntity<call::Call> call;
  std::map<kiln::EntityId, kiln::Subscription> observers;
  kiln::Subscription call_watch;        // the call and its transcript redraw the window
  kiln::Subscription transcript_watch;
  bool record_choice_open = false;
  bool transcribe_choice_open = false;
  std::optional<Tab> panel;
  std::optional<call::UiTask> redraw;   // the clocks' once-a-second redraw, alive with the view
  std::optional<transcript::Following> list;  // the Transcript tab's scroll, following new lines

  kiln::AnyElement render(kiln::Window& window, kiln::Context<Regular>& cx);
  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call, kiln::App& app);

  // Listeners
  void toggle_record_choice(kiln::Context<Regular>& cx);
  void toggle_transcribe_choice(kiln::Context<Regular>& cx);
  void toggle_panel(kiln::Context<Regular>& cx);
  void show_tab(Tab tab, kiln::Context<Regular>& cx);
  void transcribe_here(kiln::Context<Regular>& cx);
};

}  // namespace fenla_desktop::regular
