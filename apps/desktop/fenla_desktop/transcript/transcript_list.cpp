/*
 * Builds the rows of a transcript and keeps a scrolling list in step with it. `follow_list` ties a
 * list state to the transcript's splices, `list` draws each item through `line_row`, and that
 * picks an event divider or a speech bubble. Rows are built from the transcript as it stands when
 * they are drawn, so the list state holds positions, not text. `transcript_text` walks the same
 * entries to give plain text.
 */
#include "fenla_desktop/transcript/transcript_list.h"

#include <fmt/format.h>

#include "fenla_desktop/kit/ui.h"
#include "kiln/window.h"

namespace fenla_desktop::transcript {

using kiln::div;
using kiln::Div;
using kiln::px;
using kiln::rgb;

namespace {

constexpr float kOverdraw = 400;

ui::Icon event_icon(store::CallEventKind what) {
  using K = store::CallEventKind;
  switch (what) {
    case K::joined: return ui::Icon::LogIn;
    case K::left: return ui::Icon::LogOut;
    case K::started_sharing: return ui::Icon::MonitorUp;
    case K::stopped_sharing: return ui::Icon::MonitorOff;
    case K::started_recording:
    case K::stopped_recording: return ui::Icon::CircleDot;
    case K::started_transcribing:
    case K::stopped_transcribing: return ui::Icon::Captions;
    case K::stepped_away: return ui::Icon::Moon;
    case K::came_back: return ui::Icon::LogIn;
  }
  // Reached only for a value outside the enum, since each kind returns above.
  return ui::Icon::LogIn;
}

// Wording for people; the file's own spelling, such as "started_sharing", comes from `to_string`
// and must stay apart from this.
std::string_view event_label(store::CallEventKind what) {
  using K = store::CallEventKind;
  switch (what) {
    case K::joined: return "joined";
    case K::left: return "left";
    case K::started_sharing: return "started sharing";
    case K::stopped_sharing: return "stopped sharing";
    case K::started_recording: return "started recording";
    case K::stopped_recording: return "stopped recording";
    case K::started_transcribing: return "started the transcript";
    case K::stopped_transcribing: return "stopped the transcript";
    case K::stepped_away: return "stepped away";
    case K::came_back: return "came back";
  }
  return "";
}

// Converts a live entry to the stored form, so that both kinds can be drawn by `event_line`.
store::CallEvent stored(const EventLine& e) { return store::CallEvent{e.at, e.who, e.what}; }

}  // namespace

Following follow_list(const kiln::Entity<Transcript>& transcript, kiln::App& app) {
  // The count must match the entries at the moment the subscription starts, because from then on
  // the list learns of changes only through splices.
  const size_t n = transcript.read(app, [](const Transcript& t, kiln::App&) {
    return t.lines().size();
  });
  kiln::ListState state(n, kiln::ListAlignment::Top, kOverdraw);
  state.set_follow_tail(true);
  // Item n is one past the last, which means the very end; for an empty transcript this is item 0.
  state.scroll_to(kiln::ListOffset{n, 0});
  // The state shares its inner record between copies, so the copy held here follows too.
  auto subscription = app.subscribe<Spliced>(transcript, [state](const kiln::Entity<Transcript>&,
                                                        const Spliced& s, kiln::App&) mutable {
    // The list takes a half-open range: start 4 with 1 removed and 2 inserted replaces item 4 by
    // two new items, and leaves the others' measurements alone.
    state.splice(s.start, s.start + s.removed, s.inserted);
  });
  return Following{std::move(state), std::move(subscription)};
}

kiln::List list(const kiln::ListState& state, const kiln::Entity<Transcript>& transcript) {
  // Captures the handle rather than the lines, so a row drawn later shows the text as it is by
  // then.
  return kiln::list(state, [transcript](size_t ix, kiln::Window&, kiln::App& app) {
    return transcript.read(app, [ix](const Transcript& t, kiln::App&) { return line_row(t, ix); });
  });
}

kiln::AnyElement line_row(const Transcript& transcript, size_t index) {
  const auto& lines = transcript.lines();
  if (index >= lines.size()) return kiln::AnyElement(div());
  // Zero stands for a call with no start yet, and `event_text` then leaves the time out.
  const std::uint64_t start = transcript.started().value_or(0);
  if (const auto* event = std::get_if<EventLine>(&lines[index].body))
    return kiln::AnyElement(event_line(stored(*event), start, transcript.my_name()));
  const auto& said = std::get<SaidLine>(lines[index].body);
  bool header = index == 0;
  // An event between two lines of one speaker brings the header back. For Ann, Ann, an event, Ann,
  // the headers stand at entries 0 and 3.
  if (!header) {
    const auto* before = std::get_if<SaidLine>(&lines[index - 1].body);
    header = before == nullptr || before->speaker != said.speaker;
  }
  std::optional<std::string> head;
  if (header) {
    auto time = time_label(start, said.at_ms);
    // Own bubbles are already told apart by side and colour, so their header holds the time alone.
    head = said.mine ? time : fmt::format("{} · {}", first_word(said.name), time);
  }
  return kiln::AnyElement(line_element(said.text, said.mine, !said.done, false, std::move(head)));
}

Div line_element(std::string text, bool mine, bool not_final, bool highlighted,
                 std::optional<std::string> header) {
  // The larger gap goes above a header, so lines of one speaker sit close together as a group.
  Div outer = div().w_full().flex().flex_col().pt(px(header ? 10 : 3));
  outer = mine ? std::move(outer).items_end() : std::move(outer).items_start();
  if (header) {
    outer = std::move(outer).child(div()
                                       .text_size(px(11))
                                       .text_color(ui::palette::kFaint)
                                       .pr(px(4))
                                       .pb(px(3))
                                       .pl(px(4))
                                       .child(std::move(*header)));
  }
  const kiln::Rgba background =
      mine ? ui::palette::kAccent.with_alpha(0.28f) : ui::palette::kRaised;
  // The border is there even when not highlighted, only transparent, so highlighting a line does
  // not shift its text by a pixel.
  return std::move(outer).child(
      div()
          .max_w(kiln::percent(86))
          .padding_y(px(6))
          .padding_x(px(10))
          .rounded(12)
          .border(1)
          .border_color(highlighted ? ui::palette::kAccent
                                    : rgb(0xFFFFFF).with_alpha(0))
          .bg(background)
          .text_size(px(13))
          .line_height(px(18))
          .text_color(not_final ? ui::palette::kMuted : ui::palette::kText)
          .child(std::move(text)));
}

std::string event_text(const store::CallEvent& event, std::uint64_t call_start,
                       std::string_view own_name) {
  const std::string subject = event.who == own_name ? std::string("You") : first_word(event.who);
  std::string suffix;
  // `at` counts from the connection, so a call started at 1000 with an event at 300 shows the
  // local time of Unix second 1300.
  if (call_start != 0)
    suffix = fmt::format(" · {}", store::time_of_day(static_cast<std::int64_t>(call_start + event.at)));
  return fmt::format("{} {}{}", subject, event_label(event.what), suffix);
}

Div event_line(const store::CallEvent& event, std::uint64_t call_start,
               std::string_view own_name) {
  return ui::event_divider(event_icon(event.what), event_text(event, call_start, own_name));
}

std::string transcript_text(const Transcript& transcript) {
  std::string out;
  const std::uint64_t start = transcript.started().value_or(0);
  for (const auto& line : transcript.lines()) {
    const auto* said = std::get_if<SaidLine>(&line.body);
    // Events are left out, so a transcript holding nothing else gives an empty string.
    if (said == nullptr) continue;
    // The break goes before each line but the first, so the text has no final newline.
    if (!out.empty()) out += '\n';
    // Uses full names, unlike the bubbles' headers, and takes in lines that are not final yet.
    out += fmt::format("[{}] {}: {}", time_label(start, said->at_ms),
                       said->mine ? transcript.my_name() : said->name, said->text);
  }
  return out;
}

}  // namespace fenla_desktop::transcript
