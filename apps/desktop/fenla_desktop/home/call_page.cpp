// The page of one past call: when and how long, who, how much data, its transcript with the
// call's events, its summary and its recordings, and the player bar.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "fenla_desktop/home/pages.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/settings/transcript_labels.h"
#include "fenla_desktop/transcript/transcript_list.h"

namespace fenla_desktop::home {

namespace {

using kiln::px;
namespace palette = ui::palette;
namespace fs = std::filesystem;

// At the end of the list the button keeps its place and tooltip but is drawn dimmer and gets no
// click handler, so `click` is dropped unless `enabled`.
kiln::Div nav_button(const char* id, ui::Icon icon, const char* tip, bool enabled,
                     std::function<void(const kiln::ClickEvent&, kiln::Window&, kiln::App&)> click) {
  auto b = kiln::div()
               .id(id)
               .size(px(22))
               .rounded(6)
               .flex()
               .items_center()
               .justify_center()
               .tooltip(ui::tooltip(tip))
               .child(ui::icon(icon, enabled ? palette::kMuted : kOff, 14));
  if (enabled) {
    b = std::move(b)
            .cursor_pointer()
            .hover([](kiln::StylePatch p) { return std::move(p).bg(palette::kHoverWash); })
            .on_click(std::move(click));
  }
  return b;
}

}  // namespace

// Prefers the exact milliseconds and falls back on whole seconds. `at` is unsigned, so it is
// capped at the largest signed value before the cast; a huge one would otherwise turn negative and
// sort before everything.
std::int64_t recording_start_ms(const store::RecordingFile& r) {
  if (r.at_ms) return *r.at_ms;
  return seconds_to_ms(static_cast<std::int64_t>(
      std::min<std::uint64_t>(r.at, std::numeric_limits<std::int64_t>::max())));
}

// The length is in whole seconds, so one more second is added to take in a line said in a last,
// uncounted fraction. The end is exclusive: a recording from 10000 ms lasting 5 s covers 10000 to
// 15999, and not 16000.
bool recording_covers(const store::RecordingFile& r, std::int64_t t) {
  const std::int64_t start = recording_start_ms(r);
  const std::int64_t length = saturating_add(
      seconds_to_ms(static_cast<std::int64_t>(
          std::min<std::uint64_t>(r.duration_secs, std::numeric_limits<std::int64_t>::max()))),
      1000);
  return start <= t && t < saturating_add(start, length);
}

// Merges events and spoken lines into one list by time. Each entry has exactly one of its two
// pointers set, and they point into `call`, which must outlive the result and keep its vectors
// unchanged.
std::vector<TimelineEntry> timeline(const store::HistoryItem& call) {
  std::vector<TimelineEntry> out;
  out.reserve(call.events.size() + call.transcript.size());
  for (const auto& e : call.events) {
    out.push_back({seconds_to_ms(static_cast<std::int64_t>(
                       std::min<std::uint64_t>(e.at, std::numeric_limits<std::int64_t>::max()))),
                   &e, nullptr});
  }
  for (const auto& l : call.transcript) out.push_back({l.at_ms, nullptr, &l});
  // Must be stable: events go in first, so an event at second 100 stays ahead of a line at 100000
  // ms, and lines with equal times keep the transcript's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const TimelineEntry& a, const TimelineEntry& b) { return a.at_ms < b.at_ms; });
  return out;
}

// Builds the page anew for each frame from the store and the state kept in `home` (tab, playback,
// list). `index` counts within the room's own calls, from 0 for the latest, with higher numbers
// for earlier ones.
kiln::AnyElement call_page(Home& home, const std::string& room_id, std::size_t index,
                           kiln::Window& window, kiln::Context<Home>& cx) {
  const Shell& s = home.shell.read(cx);
  const auto* room = saved_room(s, room_id);
  const auto calls = calls_of_room(s.store.history, room_id);
  // An index past the room's last call, or a room without calls, shows the room's page instead of
  // reading beyond the list.
  if (index >= calls.size()) return room_page(home, room_id, window, cx);
  const store::HistoryItem& call = *calls[index];
  const std::string own = s.session.name;
  // One copy for every clickable line and seek segment of this frame.
  const auto recordings = std::make_shared<const std::vector<store::RecordingFile>>(call.recordings);

  // Header.
  auto header = kiln::div().flex_none().flex().flex_col().pt(px(10)).pl(px(28)).pr(px(16));
  // Only a saved room has a page to go back to, so a call without one gets no back link.
  if (room) {
    header = std::move(header).child(
        kiln::div()
            .id("back")
            .flex()
            .flex_row()
            .items_center()
            .h(px(24))
            .pl(px(2))
            .pr(px(8))
            .gap(px(2))
            .rounded(6)
            .ml(px(-6))
            .self_start()
            .text_size(px(12.5f))
            .text_color(palette::kMuted)
            .cursor_pointer()
            .hover([](kiln::StylePatch p) {
              return std::move(p).bg(palette::kRowHovered).text_color(palette::kText);
            })
            .on_click(cx.listener([room_id](Home& h, const kiln::ClickEvent&, kiln::Window&,
                                            kiln::Context<Home>& c) {
              h.open_page(room_id, PageKind::room, 0, c);
            }))
            .child(ui::icon(ui::Icon::ChevronLeft, palette::kMuted, 14))
            .child(kiln::div().truncate().child(room->name)));
  }
  // Under a saved room the back link already gives the name, so the title says when the call was.
  // Otherwise the title is the name, and the time moves to the people row below.
  std::string title = room          ? store::call_label(call.started, call.duration_secs, false)
                      : call.one_time ? quick_call_name(&call)
                                      : call.room_name;
  auto title_row =
      kiln::div()
          .h(px(40))
          .flex()
          .flex_row()
          .items_center()
          .gap(px(8))
          .child(kiln::div()
                     .text_size(px(19))
                     .font_weight(kiln::FontWeight::bold())
                     .flex_1()
                     .min_w(px(0))
                     .truncate()
                     .child(title))
          .child(kiln::div()
                     .h(px(26))
                     .flex_none()
                     .flex()
                     .flex_row()
                     .items_center()
                     .padding_x(px(2))
                     .rounded(8)
                     .bg(palette::kRaised)
                     .child(nav_button("older", ui::Icon::ChevronLeft, "Earlier call",
                                       index + 1 < calls.size(),
                                       cx.listener([room_id, index](Home& h, const kiln::ClickEvent&,
                                                                    kiln::Window&, kiln::Context<Home>& c) {
                                         // Earlier means a higher index. With three calls, index 2
                                         // has its Earlier button disabled and index 0 its Later
                                         // one.
                                         h.open_page(room_id, PageKind::call, index + 1, c);
                                       })))
                     .child(nav_button("newer", ui::Icon::ChevronRight, "Later call", index > 0,
                                       cx.listener([room_id, index](Home& h, const kiln::ClickEvent&,
                                                                    kiln::Window&, kiln::Context<Home>& c) {
                                         // `index` is unsigned, so 0 - 1 would wrap round to an
                                         // enormous number rather than go negative.
                                         if (index > 0) h.open_page(room_id, PageKind::call, index - 1, c);
                                       }))));
  // Without a saved room there is no room page to call from, so the buttons for it stand beside
  // the title.
  if (!room) {
    for (auto& action : call_again_actions(home, room_id, title, call.one_time, cx))
      title_row = std::move(title_row).child(std::move(action));
  }
  header = std::move(header).child(std::move(title_row));

  // People row.
  std::vector<std::string> faces = call.people;
  // The user's own face is added last and only to this copy: the phrase beside it is made from
  // `call.people`, so a call nobody else joined shows one face and says so.
  faces.push_back(own);
  auto people = kiln::div()
                    .h(px(24))
                    .flex_none()
                    .flex()
                    .flex_row()
                    .items_center()
                    .gap(px(8))
                    .pl(px(28))
                    .pr(px(20))
                    .text_size(px(12.5f))
                    .text_color(palette::kMuted)
                    .child(ui::face_stack(faces, 5, 0x141519, 18))
                    .child(kiln::div().min_w(px(0)).truncate().child(
                        call.people.empty() ? std::string("Nobody else joined") : people_phrase(call.people)));
  if (!room) {
    people = std::move(people).child(
        kiln::div().flex_none().child(
            fmt::format("· {}", store::call_label(call.started, call.duration_secs, false))));
  }
  people = std::move(people).child(kiln::div().flex_1());
  // The volume is optional; when there is none for this call the row leaves it out rather than
  // show a zero.
  if (auto bytes = data_volume(s.store.history, call)) {
    people = std::move(people).child(
        kiln::div().flex_none().child(fmt::format("Your data · {}", size_text(*bytes))));
  }

  // Tabs.
  const auto tab_click = [&](uint8_t value) {
    return cx.listener([value](Home& h, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Home>& c) {
      // The tab is kept in `Home`, not in the page, so it outlasts the frame: 0 is the transcript,
      // 1 the summary, 2 the recordings. The notify is what redraws the page with it.
      h.detail_tab = value;
      c.notify();
    });
  };
  auto tabs = kiln::div()
                  .flex_none()
                  .flex()
                  .flex_row()
                  .padding_x(px(28))
                  .gap(px(20))
                  .mt(px(10))
                  .border_b(1)
                  .border_color(kLine)
                  .child(tab("tab-transcript", "Transcript", std::nullopt, home.detail_tab == 0)
                             .on_click(tab_click(0)))
                  .child(tab("tab-summary", "Summary", std::nullopt, home.detail_tab == 1)
                             .on_click(tab_click(1)))
                  .child(tab("tab-recordings", "Recordings", call.recordings.size(), home.detail_tab == 2)
                             .on_click(tab_click(2)));

  // Body.
  auto body = kiln::div()
                  .id("detail-body")
                  .flex_1()
                  .min_h(px(0))
                  .overflow_y_scroll()
                  .pt(px(14))
                  .padding_x(px(28))
                  .pb(px(24))
                  .flex()
                  .flex_col();
  // A start of 0 marks a call that never connected. The summary and transcript tabs test for it
  // first, as they have nothing to show; the recordings tab goes by its own list alone. Any tab
  // value other than 1 or 2 falls to the transcript.
  if (home.detail_tab == 1) {
    if (call.started == 0)
      body = std::move(body).child(ui::empty_state(ui::Icon::PhoneOff, "This call didn't connect",
                                                   "There's nothing to summarize."));
    else
      body = std::move(body).child(summary_section(home, call, cx));
  } else if (home.detail_tab == 2) {
    if (call.recordings.empty()) {
      body = std::move(body).child(ui::empty_state(
          ui::Icon::CircleDot, "No recordings of this call",
          "Press Record during a call to keep its audio on this Mac. Everyone in the call sees "
          "that it's recorded."));
    } else {
      std::vector<kiln::AnyElement> rows;
      for (std::size_t n = 0; n < call.recordings.size(); ++n)
        rows.push_back(recording_row(call.recordings[n], n, call.started));
      body = std::move(body).child(kiln::div().flex().flex_col().gap(px(4)).children(std::move(rows)));
    }
  } else if (call.started == 0) {
    body = std::move(body).child(ui::empty_state(ui::Icon::PhoneOff, "This call didn't connect",
                                                 "Nobody was in it. The link still works."));
  } else {
    // A transcript runs to hundreds of lines: a list lays out and paints only the lines in view
    // and keeps each one's height until the width changes. Item 0 is the start of the call,
    // the last its end, the timeline in between.
    auto entries = std::make_shared<const std::vector<TimelineEntry>>(timeline(call));
    std::optional<std::size_t> current;
    if (home.playback) {
      const auto position = std::chrono::duration_cast<std::chrono::milliseconds>(
                                home.playback->player.position())
                                .count();
      // The player counts from the start of its audio; adding `offset_ms` puts that on the same
      // clock as the lines' `at_ms`, so the two can be compared.
      const std::int64_t instant = saturating_add(home.playback->offset_ms, position);
      for (std::size_t n = 0; n < entries->size(); ++n) {
        // The last match wins, so this finds the latest line begun by now, passing over events.
        // With lines at 1000, 4000 and 9000 and the instant at 5000, the one at 4000 is marked;
        // before the first line none is.
        if ((*entries)[n].line && (*entries)[n].at_ms <= instant) current = n;
      }
    }
    const std::size_t count = entries->size() + 2;
    TranscriptListKey key{room_id, index, call_key(call), count};
    // The list's state lives in `Home` across frames, as a new one would lose the scroll position
    // and the measured heights. It is replaced only when the room, the call or the number of items
    // differs, so a line added to the transcript also resets it.
    if (!home.transcript_list || home.transcript_list_key != key) {
      home.transcript_list.emplace(count, kiln::ListAlignment::Top, 400.0f);
      home.transcript_list_key = std::move(key);
    }
    auto weak = cx.entity().downgrade();
    const auto started_at = call.started;
    const auto duration = call.duration_secs;
    const bool transcribed = !call.transcript.empty();
    // The list calls this for the items it needs, after this block has ended, so everything is
    // captured by value or shared. The entries themselves still point into the stored call, which
    // must stay in place until they are drawn.
    auto item = [entries, recordings, current, weak, started_at, duration, transcribed, own,
                 count](std::size_t ix, kiln::Window&, kiln::App&) -> kiln::AnyElement {
      const auto started = static_cast<std::int64_t>(
          std::min<std::uint64_t>(started_at, std::numeric_limits<std::int64_t>::max()));
      // The gap between items, and the body's own padding above the first and below the last.
      auto slot = kiln::div().w_full().flex().flex_col().pt(px(ix == 0 ? 14 : 8));
      if (ix + 1 == count) slot = std::move(slot).pb(px(24));
      if (ix == 0) {
        // The note goes inside the first item, above the start divider, so it scrolls away with
        // the list. The call's events are still listed below it.
        if (!transcribed) {
          slot = std::move(slot).child(ui::note(
              ui::Icon::Captions,
              "This call wasn't transcribed. Press Transcribe in a call, and what everyone says "
              "shows up on its page."));
          slot = std::move(slot).child(kiln::div().h(px(8)));
        }
        return kiln::AnyElement(std::move(slot).child(ui::event_divider(
            ui::Icon::Phone, fmt::format("Call started · {}", store::time_of_day(started)))));
      }
      if (ix + 1 == count) {
        // The end is worked out from start and length, both capped to the signed range, and the
        // sum saturates instead of overflowing.
        const auto ended = saturating_add(
            started, static_cast<std::int64_t>(std::min<std::uint64_t>(
                         duration, std::numeric_limits<std::int64_t>::max())));
        return kiln::AnyElement(std::move(slot).child(ui::event_divider(
            ui::Icon::PhoneOff, fmt::format("Call ended · {} · {}", store::time_of_day(ended),
                                            duration_text(duration)))));
      }
      // Item 0 is the start divider, so entries lie one further on: with 3 entries `count` is 5,
      // items 1 to 3 show entries 0 to 2, and item 4 is the end, handled above.
      const std::size_t n = ix - 1;
      const auto& entry = (*entries)[n];
      if (entry.event) {
        return kiln::AnyElement(
            std::move(slot).child(transcript::event_line(*entry.event, started_at, own)));
      }
      const auto& line = *entry.line;
      std::optional<std::string> head;
      // A heading appears only where the speaker changes. An event in between leaves `before`
      // null, so the same person speaking on after it gets a new heading. The user's own lines
      // show the time without a name.
      const auto* before = n > 0 ? (*entries)[n - 1].line : nullptr;
      if (!before || before->who != line.who || before->mine != line.mine) {
        const auto time = transcript::time_label(started_at, line.at_ms);
        head = line.mine ? time : fmt::format("{} · {}", transcript::first_word(line.who), time);
      }
      auto element =
          transcript::line_element(line.text, line.mine, false, current == n, std::move(head));
      const bool covered =
          std::any_of(recordings->begin(), recordings->end(),
                      [&](const auto& r) { return recording_covers(r, line.at_ms); });
      // A line outside every recording has no audio to play, so it gets neither the pointer nor a
      // click handler.
      if (!covered) return kiln::AnyElement(std::move(slot).child(std::move(element)));
      const auto at = line.at_ms;
      return kiln::AnyElement(std::move(slot).child(
          kiln::div()
              .id(kiln::ElementId("said", n))
              .cursor_pointer()
              .on_click([weak, recordings, at](const kiln::ClickEvent&, kiln::Window&,
                                               kiln::App& app) {
                (void)weak.update(app, [&](Home& h, kiln::Context<Home>& c) {
                  // Plays from the moment the line was said, given on the transcript's clock
                  // rather than as a position in one file.
                  play_at(h, *recordings, at, c);
                });
              })
              .child(std::move(element))));
    };
    // Replaces the scrolling body made above, since the list scrolls by itself. The top and bottom
    // padding is left out here because the first and last items carry it, so it moves with the
    // text.
    body = kiln::div()
               .id("detail-body")
               .flex_1()
               .min_h(px(0))
               .padding_x(px(28))
               .flex()
               .flex_col()
               .child(kiln::list(*home.transcript_list, std::move(item)).flex_1().w_full());
  }

  auto page = kiln::div()
                  .flex_1()
                  .h_full()
                  .min_w(px(0))
                  .flex()
                  .flex_col()
                  .child(std::move(header))
                  .child(std::move(people))
                  .child(std::move(tabs))
                  .child(std::move(body));

  // Player bar.
  if (home.detail_tab == 0 && !call.recordings.empty()) {
    double position = 0;
    // Until something has played, the bar shows the first recording's length at position 0.
    double duration = static_cast<double>(call.recordings.front().duration_secs);
    bool playing = false;
    if (home.playback) {
      position = home.playback->player.position().count();
      // A player that does not know its length yet counts as 0 long.
      duration = home.playback->player.duration().value_or(fenla_core::player::Seconds(0)).count();
      playing = home.playback->playing;
    }
    // Keeps the division below from dividing by zero when the length is 0.
    const double span = std::max(duration, 0.001);
    // Capped at 1, as the position may run slightly past the stated length. At 30 s of 120 s it is
    // 0.25, which fills segments 0 to 24.
    const double fraction = std::min(position / span, 1.0);
    // The zero point of the bar on the transcript's clock: where the playing audio began, or the
    // first recording's start before any playback.
    const std::int64_t base = home.playback ? home.playback->offset_ms
                                            : recording_start_ms(call.recordings.front());
    std::vector<kiln::AnyElement> segments;
    for (int i = 0; i < 100; ++i) {
      // Each segment stands for one hundredth of the length and seeks to its own left end, so the
      // last one goes to 99 %. With a base of 10000 ms and 200 s of audio, segment 50 seeks to
      // 110000.
      const auto target = saturating_add(base, static_cast<std::int64_t>(i / 100.0 * span * 1000));
      segments.emplace_back(kiln::div()
                                .id(kiln::ElementId("seek", static_cast<size_t>(i)))
                                .flex_1()
                                .h_full()
                                .cursor_pointer()
                                .bg(i / 100.0 < fraction ? palette::kMuted : kOff)
                                .on_click(cx.listener([recordings, target](Home& h, const kiln::ClickEvent&,
                                                                           kiln::Window&, kiln::Context<Home>& c) {
                                  // The same call as a click on a spoken line, which is why the
                                  // target is a time on the transcript's clock and not an offset
                                  // into the file.
                                  play_at(h, *recordings, target, c);
                                })));
    }
    page = std::move(page).child(
        kiln::div()
            .h(px(52))
            .flex_none()
            .flex()
            .flex_row()
            .items_center()
            .gap(px(12))
            .padding_x(px(28))
            .border_t(1)
            .border_color(kLine)
            .child(ui::round_button("play", playing ? ui::Icon::Pause : ui::Icon::Play,
                                    ui::ButtonTone::Normal, 32)
                       .on_click(cx.listener([recordings](Home& h, const kiln::ClickEvent&, kiln::Window&,
                                                          kiln::Context<Home>& c) {
                         play_or_pause(h, *recordings, c);
                       })))
            .child(kiln::div()
                       .w(px(96))
                       .flex_none()
                       .text_size(px(12))
                       .text_color(palette::kMuted)
                       .child(fmt::format("{} / {}", clock_text(position), clock_text(duration))))
            .child(kiln::div()
                       .flex_1()
                       .h(px(6))
                       .rounded(9999)
                       .overflow_hidden()
                       .flex()
                       .flex_row()
                       .children(std::move(segments))));
  }
  return page;
}

}  // namespace fenla_desktop::home
