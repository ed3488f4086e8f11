// The Summary tab of a past call: the job under way, the last failure, what a summary needs, or
// the stored summary.
#include <fmt/format.h>

#include <cmath>

#include "fenla_desktop/call/models.h"
#include "fenla_desktop/home/pages.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/settings/summaries.h"
#include "fenla_desktop/settings/summarizer.h"

namespace fenla_desktop::home {

namespace {

using kiln::px;
namespace palette = ui::palette;

constexpr kiln::Rgba kFailure = kiln::rgb(0xFF8A80);

// Returns a view into the caller's characters and copies nothing, so the result must not outlive
// them. Text made only of whitespace comes back empty.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The cast to unsigned char is required: tolower is undefined for negative values, and the bytes
// of a non-ASCII letter can be negative in a plain char.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Finds the model in two steps, either of which can come up empty: which summarizer is in effect,
// then what it resolves to among the configured providers. The fallback is worded to fit into the
// sentences built from the result.
std::string model_name(const Shell& s) {
  const auto& summaries = s.store.summaries;
  if (auto id = settings::effective_summarizer(summaries)) {
    if (auto resolved = settings::resolve_summarizer(summaries.providers, *id)) return resolved->model;
  }
  return "The model";
}

}  // namespace

// The effort part carries its own leading separator, so leaving it out doesn't produce a doubled
// dot. An unset effort adds nothing, "none" adds " · no thinking", and other values add their
// label in lower case.
std::string summary_facts(const store::Summary& summary) {
  std::string effort;
  if (summary.effort) {
    effort = *summary.effort == "none"
                 ? std::string(" · no thinking")
                 : fmt::format(" · {} effort", lower(settings::effort_label(*summary.effort)));
  }
  // The stored time is unsigned and the date helpers are given a signed one. Capping it first
  // keeps a huge value from turning negative in the cast.
  const auto made = static_cast<std::int64_t>(
      std::min<std::uint64_t>(summary.made, std::numeric_limits<std::int64_t>::max()));
  return fmt::format("{} · {}{} · {} {}", summary.by, summary.model, effort, store::day_label(made),
                     store::time_of_day(made));
}

// Splits summary text into headings, bullets and plain lines, dropping blank ones. "# Plan", a
// blank line, "• Ship" and "Done" give a heading "Plan", a bullet "Ship" and a plain "Done". The
// results own their text, so they don't depend on the input afterwards.
std::vector<SummaryLine> summary_lines(std::string_view text) {
  std::vector<SummaryLine> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The line is cut out before text moves past it. On the last line end is npos, so substr takes
    // all that is left and text becomes empty, which ends the loop.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Trimming comes before the tests below, so indented marks are recognized and the carriage
    // return of a Windows line ending disappears.
    line = trim(line);
    if (line.empty()) continue;
    // All leading marks are removed, so "#" and "###" give the same kind of heading and the level
    // is lost.
    if (line.front() == '#') {
      while (!line.empty() && line.front() == '#') line.remove_prefix(1);
      out.push_back({SummaryLine::Kind::heading, std::string(trim(line))});
    } else if (line.starts_with("•")) {
      // The bullet takes several bytes in UTF-8. Removing a single byte would leave a broken
      // character at the start of the text.
      line.remove_prefix(std::string_view("•").size());
      out.push_back({SummaryLine::Kind::bullet, std::string(trim(line))});
    } else {
      out.push_back({SummaryLine::Kind::plain, std::string(line)});
    }
  }
  return out;
}

// Picks what to show in a fixed order. A running job replaces everything else. Otherwise the last
// failure, if there is one, goes on top, followed by either the next step towards a summary or the
// stored summary with its buttons.
kiln::AnyElement summary_section(Home& home, const store::HistoryItem& call,
                                 kiln::Context<Home>& cx) {
  kiln::App& app = cx.app();
  auto summaries_entity = summaries::Summaries::global(app);
  // The room id alone isn't enough, as a room can have many calls, so the start time is part of
  // the key. The handlers below keep copies of it and look up Summaries again when clicked.
  const summaries::CallKey key{call.room_id, call.started};
  const Shell& s = home.shell.read(app);
  const std::string model = model_name(s);
  if (const auto* job = summaries_entity.read(app).job(key)) {
    std::string text;
    // The phase is either Transcribing or Writing. The std::get in the else branch throws for
    // anything else, so a new phase needs its own branch here. Progress is a fraction: 0.426 shows
    // as 43%.
    if (const auto* t = std::get_if<summaries::Transcribing>(&job->phase))
      text = fmt::format("Transcribing the recording on {} · {}%", "this Mac",
                         static_cast<int>(std::lround(t->progress * 100)));
    else
      text = fmt::format("{} is writing the summary…", std::get<summaries::Writing>(job->phase).model);
    return kiln::div()
        .flex()
        .flex_col()
        .gap(px(10))
        .child(ui::note_formatted(ui::Icon::Zap, std::move(text)))
        .child(ui::button("summary-cancel", "Cancel", std::nullopt, ui::ButtonKind::Secondary, true)
                   .self_start()
                   .on_click([key](const kiln::ClickEvent&, kiln::Window&, kiln::App& a) {
                     summaries::Summaries::global(a).update(
                         a, [&](summaries::Summaries& sm, kiln::Context<summaries::Summaries>& c) {
                           sm.cancel(key, c);
                         });
                   }));
  }
  const auto status = summaries_entity.read(app).status(key);
  summaries::Readiness ready;
  // The check takes a Summaries it may modify, so it goes through update instead of read. The
  // result is handed out by reference and used right below, which depends on update running the
  // lambda at once.
  summaries_entity.update(app, [&](summaries::Summaries& sm, kiln::Context<summaries::Summaries>&) {
    ready = summaries::check_ready(sm, call, app);
  });
  auto column = kiln::div().flex().flex_col().gap(px(12));
  if (status) {
    column = std::move(column).child(kiln::div().p(px(10)).rounded(10).bg(palette::kRaised).child(
        kiln::div().text_size(px(12)).text_color(kFailure).child(*status)));
  }
  // Shared by the first "Summarize" button and the later "Summarize again", so both start the job
  // in the same way.
  const auto start = [key](const kiln::ClickEvent&, kiln::Window&, kiln::App& a) {
    summaries::Summaries::global(a).update(
        a, [&](summaries::Summaries& sm, kiln::Context<summaries::Summaries>& c) { sm.start(key, c); });
  };
  const bool is_ready = std::holds_alternative<summaries::Ready>(ready);
  // With no summary stored, the readiness result decides: set up a summarizer, download the speech
  // model, start, or say that there is nothing to work from. Each case fills the same column,
  // below any failure.
  if (!call.summary) {
    if (std::holds_alternative<summaries::NoSummarizer>(ready)) {
      column = std::move(column)
                   .child(ui::note(ui::Icon::Zap,
                                   "A language model of your choice writes the summary: Claude, "
                                   "OpenAI, DeepSeek, GLM or another. Set one up in Settings."))
                   .child(ui::button("summary-setup", "Set up summaries", ui::Icon::Settings,
                                     ui::ButtonKind::Primary, false)
                              .self_start()
                              .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& a) {
                                settings::Settings::open(settings::SettingsTab::Summaries, a);
                              }));
    } else if (const auto* needs = std::get_if<summaries::NeedsModel>(&ready)) {
      const auto& m = *needs->model;
      column = std::move(column).child(ui::note_formatted(
          ui::Icon::Captions,
          fmt::format("This call was recorded but not transcribed. {} turns the recording into "
                      "text on {}, then it's summarized.",
                      m.name, "this Mac")));
      // While the model is downloading, an inactive button replaces the active one, so the same
      // download can't be requested again from here.
      const bool downloading = std::holds_alternative<models::Downloading>(
          models::Models::global(app).read(app).state(m));
      if (!downloading) {
        column = std::move(column).child(
            ui::button_formatted("summary-download",
                                 fmt::format("Download {} · {}", m.name, size_text(m.size)),
                                 ui::Icon::Download, false, false)
                .self_start()
                .on_click([&m](const kiln::ClickEvent&, kiln::Window&, kiln::App& a) {
                  // The handler holds m by reference and runs long after this function returns, so
                  // the model entry has to outlive the local readiness result.
                  models::Models::global(a).update(
                      a, [&](models::Models& ms, kiln::Context<models::Models>& c) { ms.download(m, c); });
                }));
      } else {
        column = std::move(column).child(
            ui::inactive_button_formatted("summary-download", fmt::format("Downloading {}…", m.name),
                                          ui::Icon::Download, true, false)
                .self_start()
                .opacity(0.4f));
      }
    } else if (is_ready) {
      // Ready covers two starting points. With an empty transcript the recording must be
      // transcribed first, and the text says so; with a transcript the job goes straight to the
      // model.
      std::string text =
          call.transcript.empty()
              ? fmt::format("The recording is transcribed on {}, then {} summarizes it: decisions, "
                            "action items, and who said what.",
                            "this Mac", model)
              : fmt::format("{} summarizes the transcript: decisions, action items, and who said what.",
                            model);
      column = std::move(column)
                   .child(ui::note_formatted(ui::Icon::Zap, std::move(text)))
                   .child(ui::button("summary-start", "Summarize", ui::Icon::Zap, ui::ButtonKind::Primary,
                                     false)
                              .self_start()
                              .on_click(start));
    } else {
      column = std::move(column).child(ui::empty_state(
          ui::Icon::Zap, "Nothing to summarize",
          "Transcribe or record a call, and a summary of it can be written here."));
    }
    return column;
  }
  const auto& summary = *call.summary;
  // A copy for the clipboard handler, which may run when the history item is gone. It is the text
  // as stored, so heading marks that the view strips are still in what gets copied.
  const std::string text = summary.text;
  // If a new summary can't be made at present, for example because no summarizer is set up, only
  // this button is disabled; the stored summary can still be read and copied.
  auto again = is_ready ? ui::button("summary-again", "Summarize again", std::nullopt,
                                     ui::ButtonKind::Secondary, true)
                              .on_click(start)
                        : ui::inactive_button("summary-again", "Summarize again", std::nullopt,
                                              ui::ButtonKind::Secondary, true)
                              .opacity(0.4f);
  column = std::move(column).child(
      kiln::div()
          .flex()
          .flex_row()
          .items_center()
          .gap(px(6))
          .child(kiln::div()
                     .flex_1()
                     .min_w(px(0))
                     .text_size(px(11.5f))
                     .text_color(palette::kFaint)
                     .truncate()
                     .child(summary_facts(summary)))
          .child(ui::button("summary-copy", "Copy", ui::Icon::Copy, ui::ButtonKind::Secondary, true)
                     .on_click([text](const kiln::ClickEvent&, kiln::Window&, kiln::App& a) {
                       a.platform().write_to_clipboard(kiln::ClipboardItem::text(text));
                     }))
          .child(std::move(again)));
  std::vector<kiln::AnyElement> lines;
  // The lines are taken by non-const reference so that their strings can be moved into the
  // elements below.
  for (auto& line : summary_lines(summary.text)) {
    switch (line.kind) {
      case SummaryLine::Kind::heading:
        lines.emplace_back(kiln::div().font_weight(kiln::FontWeight::semibold()).mt(px(10)).child(
            std::move(line.text)));
        break;
      case SummaryLine::Kind::bullet:
        // The bullet and its text are separate columns, so a long item wraps under its own text
        // and not under the bullet.
        lines.emplace_back(kiln::div()
                               .flex()
                               .flex_row()
                               .gap(px(8))
                               .child(kiln::div().flex_none().text_color(palette::kFaint).child("•"))
                               .child(kiln::div().flex_1().min_w(px(0)).child(std::move(line.text))));
        break;
      case SummaryLine::Kind::plain:
        lines.emplace_back(kiln::div().child(std::move(line.text)));
        break;
    }
  }
  return std::move(column).child(kiln::div()
                                     .flex()
                                     .flex_col()
                                     .gap(px(4))
                                     .text_size(px(13))
                                     .line_height(px(19))
                                     .text_color(palette::kText)
                                     .children(std::move(lines)));
}

}  // namespace fenla_desktop::home
