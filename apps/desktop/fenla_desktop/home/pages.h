// The parts of the home window's render, each built from the Home view and the Shell at every
// frame, and the playback of a past call's recordings.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fenla_core/player.h"
#include "fenla_desktop/home/home.h"
#include "kiln/color.h"
#include "kiln/element.h"

namespace fenla_desktop::home {

// The pages' rules and the colour of what is switched off.
inline constexpr kiln::Rgba kLine = kiln::rgb(0x24262D);
inline constexpr kiln::Rgba kOff = kiln::rgb(0x2C2F38);

// The open player of a call's recordings; dropping it pauses the player and stops the ticker.
class Playback {
 public:
  Playback(fenla_core::player::Player player, std::int64_t offset_ms)
      : player(std::move(player)), offset_ms(offset_ms) {}
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  fenla_core::player::Player player;
  std::optional<kiln::Task<base::async::Unit>> ticker;
  std::int64_t offset_ms = 0;
  bool playing = false;
};

inline constexpr auto kPlaybackTick = std::chrono::milliseconds(250);

// A recording's start in call milliseconds; whether it covers call instant `t`.
std::int64_t recording_start_ms(const store::RecordingFile& recording);
bool recording_covers(const store::RecordingFile& recording, std::int64_t t);

// One entry of a past call's timeline: an event or a transcript line, in call milliseconds.
struct TimelineEntry {
  std::int64_t at_ms = 0;
  const store::CallEvent* event = nullptr;
  const store::SaidLine* line = nullptr;
};
// Events and lines by time; an event comes before a line of the same millisecond.
std::vector<TimelineEntry> timeline(const store::HistoryItem& call);

// The title of a recording row: the file's stem, or "Recording".
std::string recording_title(const std::string& path);
// "14:05 · 1 min · audio · 12 KB", or "… · moved or deleted".
std::string recording_parts(const store::RecordingFile& recording, std::uint64_t started);

// Plays the call's recordings from call instant `t` (milliseconds); play or pause.
void play_at(Home& home, const std::vector<store::RecordingFile>& recordings, std::int64_t t,
             kiln::Context<Home>& cx);
void play_or_pause(Home& home, const std::vector<store::RecordingFile>& recordings,
                   kiln::Context<Home>& cx);

kiln::AnyElement sidebar(Home& home, kiln::Window& window, kiln::Context<Home>& cx);
kiln::AnyElement call_page(Home& home, const std::string& room_id, std::size_t index,
                           kiln::Window& window, kiln::Context<Home>& cx);
kiln::AnyElement room_page(Home& home, const std::string& room_id, kiln::Window& window,
                           kiln::Context<Home>& cx);
// "Keep as room" and "Call again" (inactive during a call) for a room that is not saved.
std::vector<kiln::AnyElement> call_again_actions(Home& home, const std::string& room_id,
                                                 const std::string& title, bool one_time,
                                                 kiln::Context<Home>& cx);
// The Summary tab of a call that connected.
kiln::AnyElement summary_section(Home& home, const store::HistoryItem& call,
                                 kiln::Context<Home>& cx);
// The facts line above a stored summary: "Claude · sonnet · high effort · Today 14:05".
std::string summary_facts(const store::Summary& summary);
// The summary's lines as shown: headings, bullets and plain lines.
struct SummaryLine {
  enum class Kind : uint8_t { heading, bullet, plain } kind = Kind::plain;
  std::string text;
  bool operator==(const SummaryLine&) const = default;
};
std::vector<SummaryLine> summary_lines(std::string_view text);

kiln::AnyElement recording_row(const store::RecordingFile& recording, std::size_t n,
                               std::uint64_t started);

// The listed room with id `id`, or null.
const store::SavedRoom* saved_room(const Shell& shell, std::string_view id);

// Joins the saved room `room_id` (nothing when it is not listed).
void join_saved_room(kiln::App& app, const std::string& room_id);

// The user's current Unix time, through the store's clock.
std::int64_t now_seconds();

}  // namespace fenla_desktop::home
