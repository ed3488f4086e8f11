/*
 * Builds the card that opens beside the capsule's bar: a menu, a person's status, a recording or
 * transcript row, a question to answer, or a notice. Capsule::render_card reads the call and the
 * layout afresh at each render, fills the content for the key's kind, and then puts it in a box
 * whose height the caller has chosen. Clicks take one of two paths to the call: `closing` shuts
 * the card first and then acts, while `on_call` acts and leaves the card alone. Both hold the call
 * weakly, so a click after the call has gone does nothing to it.
 */
#include "fenla_desktop/capsule/card.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "fenla_desktop/call/views.h"
#include "fenla_desktop/capsule/bar.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/capsule/controls.h"
#include "fenla_desktop/home/helpers.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/div.h"

namespace fenla_desktop::capsule {

// The first matching fact wins, so the order is the priority: a person who shares their screen
// while muted reads "sharing their screen", and someone away shows nothing else. For the user only
// the microphone counts.
std::string member_status(const MemberFacts& m, base::async::Instant now) {
  if (m.is_me) return m.muted ? "muted" : "unmuted";
  if (m.away) return "away, in another call";
  if (m.sharing) return "sharing their screen";
  if (m.muted) return "muted";
  if (m.speaking) return "speaking";
  if (!m.last_active) return "quiet";
  // A last activity later than `now` counts as zero age, so the text never shows a negative time.
  const auto age = *m.last_active > now ? base::async::Duration::zero() : now - *m.last_active;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  // Whole units, rounded down: 59 s gives "active 59 s ago", 125 s gives "active 2 min ago".
  if (secs < 60) return fmt::format("active {} s ago", secs);
  return fmt::format("active {} min ago", secs / 60);
}

// Decimal units. Megabytes round down (1,999,999 bytes is "1 MB"), while kilobytes round up, so
// that a file of one byte shows as "1 KB" and not as 0.
std::string download_size(uint64_t bytes) {
  if (bytes > 999'999'999) return fmt::format("{:.1f} GB", double(bytes) / 1e9);
  if (bytes > 999'999) return fmt::format("{} MB", bytes / 1'000'000);
  return fmt::format("{} KB", (bytes + 999) / 1000);
}

namespace {
using ui::ButtonKind;
using ui::Icon;
namespace pal = ui::palette;
using CallFn = std::function<void(call::Call&, kiln::Context<call::Call>&)>;

// Muted text that keeps its full width; next to `strong`, which truncates, it is the strong text
// that gives way when the row is too narrow.
kiln::Div secondary(std::string text) {
  return kiln::div().text_size(kiln::px(12)).text_color(pal::kMuted).flex_none().child(std::move(text));
}
kiln::Div strong(std::string text) {
  return kiln::div()
      .text_size(kiln::px(12))
      .font_weight(kiln::FontWeight::semibold())
      .text_color(pal::kText)
      .truncate()
      .child(std::move(text));
}
kiln::Div prompt(std::string text) {
  return kiln::div().text_size(kiln::px(12)).text_color(pal::kText).h(kiln::px(18)).child(std::move(text));
}
kiln::Div red_dot() { return kiln::div().size(kiln::px(8)).rounded(4).flex_none().bg(kiln::rgb(0xFF6B61)); }

// One click that closes the card, then runs `fn` on the call.
auto closing(kiln::Context<Capsule>& cx, CallFn fn) {
  // The listener owns `fn`, since it runs long after the render that built it. An empty `fn` makes
  // a button that only closes the card.
  return cx.listener([fn = std::move(fn)](Capsule& c, const kiln::ClickEvent&, kiln::Window&,
                                          kiln::Context<Capsule>& cx) {
    // The card closes before `fn` runs, so whatever `fn` changes in the call is done with this
    // card already shut, and the card closes even when the call has gone.
    c.open_card(std::nullopt, cx);
    if (!fn) return;
    if (auto e = c.call.upgrade()) e->update(cx.app(), [&](call::Call& call, kiln::Context<call::Call>& ccx) { fn(call, ccx); });
  });
}
auto on_call(const Capsule& capsule, CallFn fn) {
  // Copies the weak handle instead of capturing the capsule: the handler outlives this render and
  // must not hold a reference to it.
  auto weak = capsule.call;
  return [weak, fn = std::move(fn)](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
    if (auto e = weak.upgrade()) e->update(app, [&](call::Call& c, kiln::Context<call::Call>& cx) { fn(c, cx); });
  };
}

// One line of the menu. The label takes the free width and so pushes the secondary text and the
// chevron to the right end. The chevron marks rows that lead to another card; the rows without it
// act at once.
kiln::Div menu_row(std::string_view id, Icon icon, std::string label, std::optional<std::string> secondary_text,
                   bool chevron, std::function<void(const kiln::ClickEvent&, kiln::Window&, kiln::App&)> click) {
  auto row = kiln::div()
                 .id(std::string(id))
                 .flex()
                 .flex_row()
                 .items_center()
                 .h(kiln::px(34))
                 .padding_x(kiln::px(10))
                 .gap(kiln::px(10))
                 .rounded(10)
                 .cursor_pointer()
                 .hover([](kiln::StylePatch p) { return std::move(p).bg((kiln::rgb(0xFFFFFF).with_alpha(0.08f))); })
                 .child(ui::icon(icon, pal::kText, 16))
                 .child(kiln::div().flex_1().font_weight(kiln::FontWeight::medium()).child(std::move(label)));
  if (secondary_text) row = std::move(row).child(secondary(std::move(*secondary_text)));
  if (chevron) row = std::move(row).child(ui::icon(Icon::ChevronRight, pal::kMuted, 14));
  return std::move(row).on_click(std::move(click));
}

kiln::Div divider() {
  return kiln::div().h(kiln::px(1)).my(kiln::px(4)).mx(kiln::px(10)).flex_none().bg(kiln::rgb(0xFFFFFF).with_alpha(0.07f));
}

// Empty text without a start time, so the caller can show the result as it is. The seconds are
// held at 0 or above before the cast to unsigned, where a negative value would become a huge one.
std::string clock_since(const std::optional<base::async::Instant>& since) {
  if (!since) return {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(base::async::clock::now() - *since).count();
  return elapsed_label(uint64_t(std::max<int64_t>(secs, 0)));
}

// Looks at the user first, then at the other members; null when nobody has this identity, as after
// a person has left. The pointer refers to the member's own state, so use it within the current
// render and do not store it.
const call::Member* member_by_identity(const call::Call& c, const std::string& identity, kiln::App& app) {
  if (c.me.read(app).identity == identity) return &c.me.read(app);
  for (const auto& m : c.members)
    if (m.read(app).identity == identity) return &m.read(app);
  return nullptr;
}
}  // namespace

// The content follows `key`, but the state behind it is checked again here: if the call, person,
// recording or question has gone, the box is drawn empty at the same height. `box_height` is taken
// as given and the box clips what overflows, so a row added to a card needs a matching change
// where the height is worked out. `wrapper` adds the full-width strip that sets the card off from
// the bar.
kiln::AnyElement Capsule::render_card(const CardKey& key, const CapsuleLayout& l, float box_height,
                                      bool wrapper, kiln::Context<Capsule>& cx) {
  using K = CardKey::Kind;
  auto& app = cx.app();
  auto entity = call.upgrade();
  auto content = kiln::div().flex().flex_col();
  if (entity) {
    const auto& c = entity->read(app);
    switch (key.kind) {
      case K::Menu: {
        content = std::move(content).p(kiln::px(6));
        // Stays empty until the call has connected, and clock_since then leaves the right end of
        // the title row blank.
        std::optional<base::async::Instant> start;
        if (c.connected_at) start = c.connected_at->second;
        content = std::move(content)
                      .child(kiln::div().flex().flex_row().items_center().justify_between().h(kiln::px(30)).padding_x(kiln::px(10))
                                 .child(strong(c.room_name.empty() ? std::string("Call") : c.room_name))
                                 .child(secondary(clock_since(start))))
                      .child(kiln::div().flex().flex_row().justify_between().h(kiln::px(20)).padding_x(kiln::px(10))
                                 .child(secondary("Your data usage"))
                                 .child(secondary(call::data_usage(c, shell(app).read(app).store.history))));
        // Only the state `on` counts as on; in any other camera state the row reads "Off" with the
        // crossed-out icon.
        const bool camera_on = c.camera == call::CameraState::on;
        content = std::move(content)
                      .child(menu_row("camera", camera_on ? Icon::Video : Icon::VideoOff, "Camera",
                                      std::string(camera_on ? "On" : "Off"), false, closing(cx, toggle_camera)))
                      .child(menu_row("invite", Icon::UserPlus, "Invite", std::nullopt, false,
                                      closing(cx, [](call::Call& call, kiln::Context<call::Call>& ccx) { call.open_room_access(ccx); })))
                      .child(menu_row("window", Icon::Maximize2, "Call window", std::nullopt, false, closing(cx, open_call_window)))
                      .child(menu_row("home", Icon::House, "Home", std::nullopt, false,
                                      closing(cx, [](call::Call&, kiln::Context<call::Call>& ccx) { open_home(ccx.app()); })));
        // Transcribing is offered only while nobody transcribes, no start is under way, and the
        // user is connected and present in this call.
        const bool offer = !c.transcriber && !c.transcript_start && c.phase == call::Phase::connected && !c.away;
        // The divider belongs to the two rows below it, so it is drawn only if at least one of
        // them follows.
        if (!l.recording || offer) content = std::move(content).child(divider());
        if (!l.recording)
          content = std::move(content).child(menu_row("record", Icon::CircleDot, "Record", std::nullopt, true,
                                                      cx.listener([](Capsule& c, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Capsule>& cx) {
                                                        // Replaces the menu with the choice card in one step
                                                        // instead of closing it, which is why this row does
                                                        // not use `closing`.
                                                        c.open_card(CardKey::of(K::RecordChoice), cx);
                                                      })));
        if (offer)
          content = std::move(content).child(menu_row("transcribe", Icon::Captions, "Transcribe", std::nullopt, true,
                                                      cx.listener([](Capsule& c, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Capsule>& cx) {
                                                        c.open_card(CardKey::of(K::TranscribeChoice), cx);
                                                      })));
        // With another call on hold, the menu ends with a way to leave that one; this call is not
        // touched by the row.
        if (c.held_call_name)
          content = std::move(content).child(divider()).child(
              menu_row("leave-waiting", Icon::PhoneDown, fmt::format("Leave {}", *c.held_call_name), std::string("On hold"),
                       false, closing(cx, [](call::Call&, kiln::Context<call::Call>& ccx) { leave_held_call(ccx.app()); })));
        break;
      }
      case K::Quiet: {
        content = std::move(content).padding_x(kiln::px(12));
        // Faces can be clicked only in follow mode, and the same flag decides whether a dismissed
        // video is shown faded.
        const bool follow = follow_mode(c, app);
        auto grid = kiln::div().flex().flex_row().gap_x(kiln::px(4)).gap_y(kiln::px(8));
        for (size_t i = 0; i < l.others.size(); ++i) {
          const auto& m = l.others[i].read(app);
          // A face is faded when its video was dismissed while the camera is on. Being away is the
          // stronger sign: it sets the opacity to 0.4 instead of 0.5.
          const bool faded = follow && m.camera && dismissed.count(m.identity);
          auto av = kiln::div().position_relative().child(
              ui::avatar(m.name, 34).when(m.away || faded, [&](kiln::Div d) { return std::move(d).opacity(m.away ? 0.4f : 0.5f); }));
          // One badge at most: away hides muted.
          if (m.away) av = std::move(av).child(away_badge());
          else if (m.muted) av = std::move(av).child(muted_badge());
          auto cell = kiln::div().id(kiln::ElementId("person", i)).w(kiln::px(54)).flex().flex_col().items_center().gap(kiln::px(4))
                          .child(std::move(av))
                          .child(kiln::div().text_size(kiln::px(10.5f)).text_color(pal::kMuted).max_w(kiln::px(54)).truncate()
                                     .child(m.is_me ? std::string("you") : call::first_name(m.name)));
          if (follow && m.camera) {
            // Copied because `m` refers to the member's state during this render, while the click
            // comes later.
            auto identity = m.identity;
            cell = std::move(cell).cursor_pointer().on_click(cx.listener(
                [identity](Capsule& c, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Capsule>& cx) {
                  c.toggle_member_video(identity, cx);
                }));
          }
          grid = std::move(grid).child(std::move(cell));
        }
        content = std::move(content)
                      .child(kiln::div().h(kiln::px(18)).text_size(kiln::px(11)).font_weight(kiln::FontWeight::semibold())
                                 .text_color(pal::kMuted).child(fmt::format("Muted or quiet · {}", l.others.size())))
                      .child(std::move(grid));
        break;
      }
      case K::Member: {
        const auto* m = member_by_identity(c, key.identity, app);
        if (!m) break;
        // Sharing is not a fact of the member itself: it is looked up by identity in the layout's
        // list of sharers.
        MemberFacts f{m->is_me, m->muted, m->away,
                      std::find(l.sharers.begin(), l.sharers.end(), m->identity) != l.sharers.end(),
                      m->speaking, m->last_active};
        // The age in the status is measured at render time, so the text moves on only when the
        // capsule is drawn again.
        content = std::move(content).child(
            kiln::div().flex().flex_row().items_center().h(kiln::px(18)).padding_x(kiln::px(12)).gap(kiln::px(4)).overflow_hidden()
                .child(strong(m->is_me ? std::string("you") : m->name))
                .child(secondary(fmt::format("· {}", member_status(f, base::async::clock::now())))));
        break;
      }
      case K::Recording: {
        if (!c.recording) break;
        auto row = kiln::div().flex().flex_row().items_center().h(kiln::px(24)).padding_x(kiln::px(12)).gap(kiln::px(8)).child(red_dot());
        // A path means the recording is made on this Mac, so it gets a clock and a Stop button.
        // Without one it is somebody else's, and the row only says who can stop it.
        if (c.recording->path) {
          row = std::move(row)
                    .child(strong("Recording"))
                    .child(secondary(fmt::format("{} · {}", c.recording->screen ? "screen" : "audio",
                                                 clock_since(c.recording->started))).ml(kiln::px(4)))
                    .child(ui::button("stop-recording", "Stop", std::nullopt, ButtonKind::Secondary, true)
                               .on_click(on_call(*this, toggle_recording)));
        } else {
          const auto who = call::first_name(c.recording->name);
          row = std::move(row).child(secondary(
              c.recording->screen ? fmt::format("{} is recording their screen. Only {} can stop it.", who, who)
                                  : fmt::format("{} is recording. Only {} can stop it.", who, who)));
        }
        content = std::move(content).child(std::move(row));
        break;
      }
      case K::RecordChoice: {
        // The remembered preference changes only which button is highlighted; Audio always stands
        // first, so the buttons do not swap places.
        const bool screen_first = shell(app).read(app).store.recording.screen_first;
        // The click handler takes `screen` by value because it outlives this lambda, whose
        // captured references end with the render.
        auto choice = [&](const char* id, const char* label, Icon icon, bool screen) {
          return ui::button(id, label, icon, screen == screen_first ? ButtonKind::Primary : ButtonKind::Secondary, true)
              .on_click(closing(cx, [screen](call::Call& c, kiln::Context<call::Call>& ccx) { record_choice(screen, c, ccx); }));
        };
        content = std::move(content).padding_x(kiln::px(12)).items_center().gap(kiln::px(6))
                      .child(secondary("Record on this Mac. Everyone sees it.").h(kiln::px(18)))
                      .child(kiln::div().flex().flex_row().gap(kiln::px(6))
                                 .child(choice("record-audio", "Audio", Icon::Mic, false))
                                 .child(choice("record-screen", "Audio and screen", Icon::Monitor, true)));
        break;
      }
      case K::TranscribeChoice: {
        // Two facts shape this card: whether the model for the chosen language is already
        // installed, and whether anybody else could transcribe.
        const auto& model = call::model_for_language(shell(app).read(app).store.transcription);
        const bool installed = std::holds_alternative<models::Installed>(models::Models::global(app).read(app).state(model));
        const auto choices = c.transcriber_choices(app);
        const bool any = !choices.empty();
        const auto size = download_size(model.size);
        // With a model of 574,000,000 bytes: installed gives "This Mac" or "Start", not installed
        // gives "This Mac · 574 MB" or "Download 574 MB and start". The first of each pair is used
        // when other people's buttons stand beside it.
        std::string label = installed ? (any ? "This Mac" : "Start")
                                      : (any ? fmt::format("{} · {}", "This Mac", size) : fmt::format("Download {} and start", size));
        auto row = kiln::div().flex().flex_row().gap(kiln::px(6)).child(
            ui::button_formatted("transcribe-start", std::move(label), installed ? Icon::Captions : Icon::Download, false, true)
                .on_click(closing(cx, [](call::Call& c, kiln::Context<call::Call>& ccx) { c.start_transcript_here(ccx); })));
        // At most two people get a button, in the order the call lists them; with five choices the
        // last three are not offered here.
        for (size_t i = 0; i < std::min<size_t>(choices.size(), 2); ++i) {
          auto identity = std::get<0>(choices[i]);
          row = std::move(row).child(
              ui::row_button_formatted("ask", i, call::first_name(std::get<1>(choices[i])), std::nullopt, true)
                  .on_click(closing(cx, [identity](call::Call& c, kiln::Context<call::Call>& ccx) { c.ask_to_transcribe(identity, ccx); })));
        }
        auto open_settings = [](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) { settings::Settings::open(std::nullopt, app); };
        // Beside people's buttons the settings shrink to an icon; alone with the start button
        // there is room for the word. Opening the settings leaves the card open.
        row = std::move(row).child(any ? ui::icon_button("transcribe-settings", Icon::Settings, 24).on_click(open_settings)
                                       : ui::button("transcribe-settings", "Settings", Icon::Settings, ButtonKind::Secondary, true).on_click(open_settings));
        content = std::move(content).padding_x(kiln::px(12)).items_center().gap(kiln::px(6))
                      .child(secondary(any ? std::string("Transcribe on whose Mac? Everyone sees it.")
                                           : fmt::format("{} on {}. Everyone sees it.", model.name, "this Mac")).h(kiln::px(18)))
                      .child(std::move(row));
        break;
      }
      case K::Transcript: {
        auto row = kiln::div().flex().flex_row().items_center().h(kiln::px(24)).padding_x(kiln::px(12)).gap(kiln::px(8))
                       .text_size(kiln::px(12)).text_color(pal::kMuted);
        // Cancel and Stop share one call, start_or_stop_transcript, which decides by the call's
        // state at the click. The label must therefore match the state in which the button is
        // shown.
        auto transcript_button = [&](const char* id, const char* label) {
          return ui::button(id, label, std::nullopt, ButtonKind::Secondary, true)
              .on_click(on_call(*this, [](call::Call& c, kiln::Context<call::Call>& ccx) { c.start_or_stop_transcript(ccx); }));
        };
        if (!c.transcriber) {
          // Two levels: the optional says that a start is under way, the pointer in it names the
          // model being fetched. A null pointer means there is no download to show, so the row
          // falls through to "Starting the transcript…".
          if (c.transcript_start && *c.transcript_start) {
            const auto* model = *c.transcript_start;
            std::string pct;
            // Kept in a local because `d` points into it.
            const auto state = models::Models::global(app).read(app).state(*model);
            // The percentage appears only once the total is known, which also keeps the division
            // from having a zero divisor. 50 of 200 gives " · 25%".
            if (auto* d = std::get_if<models::Downloading>(&state); d && d->total > 0)
              pct = fmt::format(" · {}%", d->done * 100 / d->total);
            row = std::move(row).child(fmt::format("Downloading {}{}", model->name, pct)).child(transcript_button("cancel-download", "Cancel"));
          } else {
            row = std::move(row).child(std::string("Starting the transcript…"));
          }
        } else {
          // The user's own transcription reports the call's detailed status; for another person's
          // there is only their name and, if known, the model.
          std::string text = c.transcriber->mine ? call::transcription_status(c)
                                                 : fmt::format("On {}'s Mac{}", call::first_name(c.transcriber->name),
                                                               c.transcriber->model ? fmt::format(" · {}", c.transcriber->model->name) : std::string());
          // Only the label uses this value. The click flips the panel's state as it is then, not
          // as it was drawn.
          const bool panel = c.panel_open;
          row = std::move(row)
                    .child(red_dot())
                    .child(std::move(text))
                    .child(ui::button("transcript-window", panel ? "Hide" : "Transcript", std::nullopt, ButtonKind::Secondary, true)
                               .on_click(on_call(*this, [](call::Call& c, kiln::Context<call::Call>& ccx) { c.set_panel_open(!c.panel_open, ccx); })))
                    .child(transcript_button("stop-transcript", "Stop"));
        }
        content = std::move(content).child(std::move(row));
        break;
      }
      case K::TranscribePrompt: {
        // The question can be withdrawn while its card is open, so it is checked before it is
        // read.
        if (!c.pending_ask) break;
        const auto who = call::first_name(c.pending_ask->name);
        // 0 asks this Mac to transcribe, 1 asks it to take over from another, 2 offers it after
        // the transcriber has left. Kind 2 is nobody's request, so its button says "Transcribe"
        // instead of "Accept".
        const uint8_t kind = c.pending_ask->kind;
        std::string text = kind == 0   ? fmt::format("{} asks {} to transcribe", who, "your Mac")
                           : kind == 1 ? fmt::format("{} asks {} to take over", who, "your Mac")
                                       : fmt::format("{} left. Transcribe here?", who);
        // Both answers go through `on_call`: they change the call and do not touch the capsule's
        // `card`.
        content = std::move(content).padding_x(kiln::px(12)).items_center().gap(kiln::px(6))
                      .child(prompt(std::move(text)))
                      .child(kiln::div().flex().flex_row().gap(kiln::px(6))
                                 .child(ui::button("prompt-yes", kind == 2 ? "Transcribe" : "Accept", Icon::Captions, ButtonKind::Primary, true)
                                            .on_click(on_call(*this, [](call::Call& c, kiln::Context<call::Call>& ccx) { c.accept_ask(ccx); })))
                                 .child(ui::button("prompt-no", "Not now", std::nullopt, ButtonKind::Secondary, true)
                                            .on_click(on_call(*this, [](call::Call& c, kiln::Context<call::Call>& ccx) { c.decline_ask(ccx); }))));
        break;
      }
      case K::Poke: {
        // The invitation belongs to the call and may be gone by now. Its `back` flag picks both
        // the sentence and the button, so "wants you back in" goes with "Go back".
        if (!c.poke_invite) break;
        const auto& p = *c.poke_invite;
        const auto who = call::first_name(p.from);
        content = std::move(content).padding_x(kiln::px(12)).items_center().gap(kiln::px(6))
                      .child(prompt(p.back ? fmt::format("{} wants you back in {}", who, p.room_name)
                                           : fmt::format("{} wants you in {}", who, p.room_name)))
                      .child(kiln::div().flex().flex_row().gap(kiln::px(6))
                                 .child(ui::button("poke-yes", p.back ? "Go back" : "Join", Icon::BellRing, ButtonKind::Primary, true)
                                            .on_click(on_call(*this, [](call::Call& c, kiln::Context<call::Call>& ccx) { c.join_poked_room(ccx); })))
                                 .child(ui::button("poke-no", "Not now", std::nullopt, ButtonKind::Secondary, true)
                                            .on_click(on_call(*this, [](call::Call& c, kiln::Context<call::Call>& ccx) { c.dismiss_poke(ccx); }))));
        break;
      }
      case K::Notice: {
        auto status = call::status_line(c, app);
        if (!status) break;
        const bool warning = status->kind == 1;
        // The detail holds nothing, a model problem, or a file path as a string. Anything but
        // nothing brings a button, and the row is then 24 points high instead of 18 to hold it.
        const bool action = !std::holds_alternative<std::monostate>(status->detail);
        auto row = kiln::div().flex().flex_row().items_center().h(kiln::px(action ? 24 : 18)).padding_x(kiln::px(12)).gap(kiln::px(8))
                       .text_size(kiln::px(12)).text_color(warning ? kiln::rgb(0xFF8A80) : pal::kMuted)
                       .child(status->text);
        if (std::holds_alternative<call::ModelProblem>(status->detail))
          row = std::move(row).child(ui::button("notice-settings", "Settings", Icon::Settings, ButtonKind::Secondary, true)
                                         .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) { settings::Settings::open(std::nullopt, app); }));
        else if (std::holds_alternative<std::string>(status->detail))
          row = std::move(row).child(ui::button("show-file", "Show in Finder", std::nullopt, ButtonKind::Secondary, true)
                                         .on_click([path = std::get<std::string>(status->detail)](const kiln::ClickEvent&, kiln::Window&, kiln::App&) {
                                           home::reveal_in_finder(path);
                                         }));
        // Only a warning can be dismissed by hand; other status lines have no close button.
        if (warning)
          row = std::move(row).child(ui::icon_button("dismiss", Icon::X, 20).on_click(on_call(*this, [](call::Call& c, kiln::Context<call::Call>& ccx) {
            // Text and detail go together, or a later notice could show the button of this one.
            // The fields are written directly, so the redraw has to be asked for here.
            c.notice.reset();
            c.notice_detail = {};
            ccx.notify();
          })));
        content = std::move(content).child(std::move(row));
        break;
      }
    }
  }
  // Cards of a single row get fully round ends: a height of 34 gives a radius of 17. The taller
  // cards keep 16 whatever their height.
  const bool pill = key.kind == K::Member || key.kind == K::Recording || key.kind == K::Transcript || key.kind == K::Notice;
  // A left press stops at the box, so that pressing the card is not also taken as a press on what
  // surrounds it.
  auto box = kiln::div()
                 .id("card")
                 .flex()
                 .flex_col()
                 .justify_center()
                 .flex_none()
                 .h(kiln::px(box_height))
                 .max_w(kiln::relative(1))
                 .bg(kiln::rgb(0x1B1C22))
                 .border(1)
                 .border_color(kiln::rgb(0xFFFFFF).with_alpha(0.09f))
                 .rounded(pill ? box_height / 2 : 16)
                 .overflow_hidden()
                 .on_mouse_down(kiln::MouseButton::Left,
                                [](const kiln::MouseDownEvent&, kiln::Window&, kiln::App& app) { app.stop_propagation(); })
                 .child(std::move(content));
  // These two need a width of their own: the menu's labels stretch to fill the row, and the faces
  // sit in fixed cells. The other cards are as wide as their content, up to the width available.
  if (key.kind == K::Menu) box = std::move(box).w(kiln::px(216));
  if (key.kind == K::Quiet) box = std::move(box).w(kiln::px(252));
  if (!wrapper) return kiln::AnyElement(kiln::div().max_w(kiln::relative(1)).child(std::move(box)));
  // The strip is 8 points higher than the box, and the box lies at its far side, so the gap falls
  // between card and bar: a box of 34 in a strip of 42 sits at the top when the card is above the
  // bar, at the bottom when it is below. A person's card is centred; the others align right.
  return kiln::AnyElement(kiln::div()
                              .w_full()
                              .flex_none()
                              .h(kiln::px(box_height + 8))
                              .flex()
                              .flex_row()
                              .when(key.kind == K::Member, [](kiln::Div d) { return std::move(d).justify_center(); })
                              .when(key.kind != K::Member, [](kiln::Div d) { return std::move(d).justify_end(); })
                              .when(card_above, [](kiln::Div d) { return std::move(d).items_start(); })
                              .when(!card_above, [](kiln::Div d) { return std::move(d).items_end(); })
                              .child(std::move(box)));
}

}  // namespace fenla_desktop::capsule
