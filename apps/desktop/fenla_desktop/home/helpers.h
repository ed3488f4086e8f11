// Small pieces the home window's sidebar and pages share: phrases naming the people of a call,
// the name of a quick call, the calls of one room, durations and data sizes as text, the
// section label, the page tab, a room's round picture, and opening a file or showing it in the
// file browser.
//
// Threads: main thread (the element builders); the text helpers are plain functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "fenla_desktop/room_settings/icon.h"
#include "fenla_desktop/store/store.h"
#include "kiln/div.h"

namespace fenla_desktop::home {

// The home window's log ("fenla_desktop::home").
const base::log::Logger& log();

// The other people of a call together with the user: "just you", "Ada and you",
// "Ada, Bob, Cy and you", "Ada, Bob, Cy and 3 others".
std::string people_phrase(const std::vector<std::string>& names);
// Who is in a room's call, the user not included: "Ada", "Ada and Bob", "… and 1 others", or
// "1 person" / "{} people" from the count when no names came.
std::string live_people_phrase(const store::Live& live);
// "Quick call", or "Quick call with Ada" after the first other person.
std::string quick_call_name(const store::HistoryItem* item);

// The calls of room `room_id` (exact bytes), newest first, pointing into `history`.
std::vector<const store::HistoryItem*> calls_of_room(const std::vector<store::HistoryItem>& history,
                                                     std::string_view room_id);

// "59 s", "1 min", "1 h 1 min".
std::string duration_text(std::uint64_t seconds);
// "1000 KB" (up to 999 999 bytes, rounded up), "1 MB" (rounded down), "1.5 GB".
std::string size_text(std::uint64_t bytes);
// "1:05" below an hour, "1:00:05" from an hour on; whole seconds.
std::string clock_text(double seconds);

// The bytes a past call used, counted as the user's; none when no traffic record counts. With a
// traffic principal, every record of the same room session found in the room's other calls of
// that principal counts too (each call meters only its own connection). `call` is told in
// `history` by its content, so a copy of a history item counts as that item. Sums saturate.
std::optional<std::uint64_t> data_volume(const std::vector<store::HistoryItem>& history,
                                         const store::HistoryItem& call);

// A room's live part counts while it is under 90 s old (always when the clock reads before
// 1970); `now` in Unix seconds.
bool live_is_fresh(const store::Live& live, std::int64_t now);

// Milliseconds from seconds, saturating instead of wrapping.
std::int64_t seconds_to_ms(std::int64_t seconds);
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// A day's heading above a run of calls.
kiln::Div section_label(std::string text);
// A page tab; the caller adds the click.
kiln::Div tab(std::string_view id, std::string_view label, std::optional<std::uint64_t> count,
              bool selected);
// The room's icon as a circle of `size`, or `fallback` (its avatar) without one.
kiln::AnyElement room_picture(const std::optional<room_settings::DisplayImage>& image,
                              kiln::AnyElement fallback, float size);

// Starts "open {path}" / "open -R {path}" (from PATH, no shell) and returns at once; the child is
// reaped off the interface thread. A start that fails is logged.
void open_path(const std::string& path);
void reveal_in_finder(const std::string& path);

}  // namespace fenla_desktop::home
