// The rows of a call's transcript and the scrolling list that follows it.
//
// Threads: main thread only (builders of the app's views).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fenla_desktop/call/transcript.h"
#include "fenla_desktop/settings/transcript_labels.h"
#include "kiln/app.h"
#include "kiln/div.h"
#include "kiln/list.h"

namespace fenla_desktop::transcript {

// The list's scroll state and its tie to the transcript; keep both for the view's life.
struct Following {
  kiln::ListState state;
  kiln::Subscription subscription;
};

// A list state over the transcript's entries that opens at its end, stays there as lines
// arrive, and re-measures only the entries a splice touched.
Following follow_list(const kiln::Entity<Transcript>& transcript, kiln::App& app);

// The list element over `state`: item i is `line_row` of i. The caller sizes it.
kiln::List list(const kiln::ListState& state, const kiln::Entity<Transcript>& transcript);

// Entry `index` as a row: an event divider or a said line's bubble (with a header when the
// speaker changes); empty past the end.
kiln::AnyElement line_row(const Transcript& transcript, size_t index);

// One said line's bubble, right-aligned for own lines, under `header` when given.
kiln::Div line_element(std::string text, bool mine, bool not_final, bool highlighted,
                       std::optional<std::string> header);

// "Ann joined · 14:05"; "You" for the user's own events; no time without a call start.
std::string event_text(const store::CallEvent& event, std::uint64_t call_start,
                       std::string_view own_name);
kiln::Div event_line(const store::CallEvent& event, std::uint64_t call_start,
                     std::string_view own_name);

// The said lines as "[1:05] Ann Lee: hi", one a line; own lines carry the full own name.
std::string transcript_text(const Transcript& transcript);

}  // namespace fenla_desktop::transcript
