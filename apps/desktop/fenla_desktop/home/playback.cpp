// A past call's recordings: their rows, and the one player the home window keeps open.
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "fenla_desktop/home/pages.h"
#include "fenla_desktop/kit/ui.h"

namespace fenla_desktop::home {

namespace {

using kiln::px;
namespace palette = ui::palette;
namespace fs = std::filesystem;

constexpr kiln::Rgba kRecordingIcon = kiln::rgb(0xFF6B61);

// Compares the paths as text after normalising them, without touching the disk: "/a/./b.m4a"
// matches "/a/b.m4a", while a symlink and its target count as different files.
bool same_path(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// Redraws the page while a recording plays, and once after it stopped.
base::async::Task<base::async::Unit> tick(kiln::WeakEntity<Home> me, kiln::AsyncApp cx) {
  // The loop has no end of its own while the view lives; once the Home is gone, the update through
  // the weak handle fails and breaks it.
  for (;;) {
    co_await cx.timer(kPlaybackTick);
    auto alive = me.update(cx, [](Home& h, kiln::Context<Home>& c) {
      if (!h.playback) return;
      const bool rolling = h.playback->player.player()->rate() > 0;
      // `playing` still holds what the last tick or click left, so the first tick that finds the
      // rate at 0 comes in here once more, clears the flag and redraws. Later ticks of a paused
      // player draw nothing.
      if (rolling || h.playback->playing) {
        h.playback->playing = rolling;
        c.notify();
      }
    });
    if (!alive.ok()) break;
  }
  co_return base::async::Unit{};
}

}  // namespace

// Runs when `home.playback` is reset or replaced, so the earlier recording falls silent when
// another one takes its place.
Playback::~Playback() {
  if (player.player()) player.player()->pause();
}

std::int64_t now_seconds() { return store::Hooks::current().now(); }

void play_at(Home& home, const std::vector<store::RecordingFile>& recordings, std::int64_t t,
             kiln::Context<Home>& cx) {
  if (recordings.empty()) return;
  // The first recording is the fallback when none covers `t`. Where several overlap at `t`, the
  // earliest in the list wins.
  const store::RecordingFile* chosen = &recordings.front();
  for (const auto& r : recordings) {
    if (recording_covers(r, t)) {
      chosen = &r;
      break;
    }
  }
  // A player already open on the chosen file is kept and only sought, so clicking through lines of
  // one recording doesn't reopen it. If another file fails to open, the function returns with the
  // earlier player untouched.
  if (!home.playback || !same_path(home.playback->player.path(), chosen->path)) {
    auto player = fenla_core::player::Player::open(chosen->path);
    if (!player) return;
    auto fresh = std::make_unique<Playback>(std::move(*player), recording_start_ms(*chosen));
    fresh->ticker = cx.spawn(tick);
    home.playback = std::move(fresh);
  }
  // Turns call time into time within the file. With a recording that starts at 65000 ms, a click
  // at 72500 gives 7500, which is 7.5 s at the 1000 timescale below; a click at 60000 would give
  // -5000 and is raised to 0.
  const std::int64_t into = std::max<std::int64_t>(saturating_add(t, -home.playback->offset_ms), 0);
  auto& av = home.playback->player.player();
  // Exact: the line clicked is heard from its first word, not from the sync point before it.
  av->seekToTime_toleranceBefore_toleranceAfter(apple::CMTimeMake(into, 1000),
                                                apple::CMTimeMake(0, 1000),
                                                apple::CMTimeMake(0, 1000));
  av->play();
  home.playback->playing = true;
  cx.notify();
}

void play_or_pause(Home& home, const std::vector<store::RecordingFile>& recordings,
                   kiln::Context<Home>& cx) {
  if (!home.playback) {
    if (recordings.empty()) return;
    // With no player open yet, playback begins at the first recording's own start, not at the
    // start of the call.
    play_at(home, recordings, recording_start_ms(recordings.front()), cx);
    return;
  }
  auto& av = home.playback->player.player();
  // Asks the player itself, because `playing` can lag behind by up to one tick when a recording
  // has stopped on its own.
  if (av->rate() > 0) {
    av->pause();
    home.playback->playing = false;
  } else {
    av->play();
    home.playback->playing = true;
  }
  cx.notify();
}

std::string recording_title(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return "Recording";
  const auto dot = name.rfind('.');
  // Cuts at the last dot only: "call.2.m4a" becomes "call.2". A name whose only dot comes first,
  // such as ".m4a", is kept whole rather than left empty.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return store::lossy_utf8(stem);
}

std::string recording_parts(const store::RecordingFile& r, std::uint64_t started) {
  std::vector<std::string> parts;
  // A `started` of 0 leaves the time of day out.
  if (started != 0) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // `started + r.at` is computed only after checking that it fits, so a huge stored value ends
    // at the largest signed 64-bit number instead of wrapping. Ordinary values just add: 1000000
    // and 90 give 1000090.
    const std::uint64_t at = started > max - std::min(r.at, max) ? max : started + r.at;
    parts.push_back(store::time_of_day(static_cast<std::int64_t>(std::min(at, max))));
  }
  parts.push_back(duration_text(r.duration_secs));
  parts.emplace_back(r.screen ? "audio and screen" : "audio");
  // With an error code, `is_directory` reports a failed lookup as false instead of throwing in the
  // middle of a render.
  std::error_code ec;
  if (r.voices && fs::is_directory(*r.voices, ec)) parts.emplace_back("each voice too");
  struct stat info {};
  if (::stat(r.path.c_str(), &info) == 0)
    parts.push_back(size_text(static_cast<std::uint64_t>(info.st_size)));
  else
    parts.emplace_back("moved or deleted");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " · ";
    out += parts[i];
  }
  return out;
}

kiln::AnyElement recording_row(const store::RecordingFile& r, std::size_t n, std::uint64_t started) {
  struct stat info {};
  // Looked up anew for each row built, so the buttons that need the file go away once it has been
  // moved or deleted.
  const bool present = ::stat(r.path.c_str(), &info) == 0;
  std::error_code ec;
  const bool voices = r.voices && fs::is_directory(*r.voices, ec);
  auto row = kiln::div()
                 .id(kiln::ElementId("recording", n))
                 .flex()
                 .flex_row()
                 .items_center()
                 .gap(px(12))
                 .p(px(8))
                 .mx(px(-8))
                 .rounded(9)
                 .hover([](kiln::StylePatch p) {
                   return std::move(p).bg(kiln::rgb(0xFFFFFF).with_alpha(0.04f));
                 })
                 .child(kiln::div()
                            .size(px(36))
                            .flex_none()
                            .rounded(9)
                            .bg(palette::kRaised)
                            .flex()
                            .items_center()
                            .justify_center()
                            .child(ui::icon(r.screen ? ui::Icon::Monitor : ui::Icon::CircleDot,
                                            kRecordingIcon, 16)))
                 .child(kiln::div()
                            .flex_1()
                            .min_w(px(0))
                            .flex()
                            .flex_col()
                            .child(kiln::div()
                                       .font_weight(kiln::FontWeight::semibold())
                                       .truncate()
                                       .child(recording_title(r.path)))
                            .child(kiln::div()
                                       .text_size(px(12))
                                       .text_color(palette::kMuted)
                                       .child(recording_parts(r, started))));
  // The click handlers run after this function has returned, so they hold copies of the path and
  // not the reference `r`.
  const std::string path = r.path;
  if (present) {
    row = std::move(row)
              .child(ui::row_button("open", n, "Open", std::nullopt, ui::ButtonKind::Secondary)
                         .on_click([path](const kiln::ClickEvent&, kiln::Window&, kiln::App&) {
                           open_path(path);
                         }))
              .child(ui::row_button("reveal", n, "Show in Finder", std::nullopt, ui::ButtonKind::Secondary)
                         .on_click([path](const kiln::ClickEvent&, kiln::Window&, kiln::App&) {
                           reveal_in_finder(path);
                         }));
  }
  // Independent of `present`: the voices folder can still be opened when the main recording is
  // gone.
  if (voices) {
    const std::string folder = *r.voices;
    row = std::move(row).child(
        ui::row_button("voices", n, "Voices", std::nullopt, ui::ButtonKind::Secondary)
            .on_click([folder](const kiln::ClickEvent&, kiln::Window&, kiln::App&) { open_path(folder); }));
  }
  return row;
}

}  // namespace fenla_desktop::home
