// The Transcription tab: language, speech models, the voice trial and the transcript switches.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/settings/setters.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop::settings {

using kiln::div;
using kiln::Div;
using kiln::px;
using kiln::rgb;
using fenla_stt::catalog::Model;

// The code is what gets stored in the settings and compared, byte for byte, with the codes in each
// model's language list; the label is only shown. A code spelt differently from the catalog's
// would make suits() reject the models.
const Language LANGUAGES[13] = {
    {"en", "English"},  {"ru", "Русский"},   {"uk", "Українська"}, {"de", "Deutsch"},
    {"fr", "Français"}, {"es", "Español"},   {"it", "Italiano"},   {"pt", "Português"},
    {"pl", "Polski"},   {"nl", "Nederlands"}, {"zh", "中文"},       {"ja", "日本語"},
    {"ko", "한국어"},
};

namespace {

using namespace colors;

constexpr std::string_view kThisMac = "this Mac";
// The speech engine the models run on, by the name its project publishes it under (its C
// interface is the `transcribe_` one; like its ggml siblings it carries the ".cpp").
constexpr std::string_view kSpeechEngine = "transcribe.cpp";

// Wraps the replacement starter in a type of its own, since the app global is looked up by type.
// start_trial uses the built-in trial when none was set.
struct TrialStarterGlobal {
  TrialStarter start;
};

auto opacity_on_hover() {
  return [](kiln::StylePatch p) { return std::move(p).opacity(0.88f); };
}

// Turns a change to the models entity into a click handler. The handler outlives the render call
// that made it, so whatever `change` captures must too: the callers that capture a Model by
// reference need one that lasts as long as the element, such as a catalog entry.
template <class F>
auto on_models(kiln::Entity<models::Models> models, F change) {
  return [models, change = std::move(change)](const kiln::ClickEvent&, kiln::Window&,
                                               kiln::App& app) mutable {
    models.update(app, [&](models::Models& m, kiln::Context<models::Models>& cx) { change(m, cx); });
  };
}

// No language means auto-detect, which rules out no model.
bool suits(const Model& model, const std::optional<std::string>& language) {
  if (!language) return true;
  return std::find(model.languages.begin(), model.languages.end(), *language) !=
         model.languages.end();
}

// Rounds down, so 999 of 1000 reads 99% and 100% appears only when `done` has reached `total`. A
// total of 0 reads 0% rather than dividing by zero.
std::string percent(std::uint64_t done, std::uint64_t total) {
  return fmt::format("Downloading · {}%", total == 0 ? 0 : done * 100 / total);
}

Div download_button(const Model& model, const kiln::Entity<models::Models>& models) {
  return div()
      .id("download-" + std::string(model.id))
      .flex()
      .flex_row()
      .flex_none()
      .items_center()
      .gap(px(6))
      .h(px(24))
      .padding_x(px(9))
      .rounded(7)
      .bg(kPill)
      .cursor_pointer()
      .hover(opacity_on_hover())
      .on_click(on_models(models, [&model](models::Models& m, auto& cx) { m.download(model, cx); }))
      .child(ui::icon(ui::Icon::Download, kText, 13))
      .child(div()
                 .text_size(px(12))
                 .font_weight(kiln::FontWeight::semibold())
                 .text_color(kText)
                 .child(fmt::format("Download · {}", call::format_size(model.size))));
}

// Picks the status line and the one action button from the download state, then lays out the row.
// Choosing a model and downloading it are separate: `chosen` affects only the dot, border and
// background, never the button.
Div model_row(const Model& model, const models::ModelState& state, bool chosen, bool suitable,
              const kiln::Entity<Shell>& shell, const kiln::Entity<models::Models>& models) {
  std::string status;
  bool failed = false;
  Div action = div();
  const std::string id(model.id);
  if (std::holds_alternative<models::Installed>(state)) {
    status = fmt::format("On {}", kThisMac);
    action = ui::button_formatted("remove-" + id, "Remove", ui::Icon::Trash2, true, true)
                 .on_click(on_models(models, [&model](models::Models& m, auto& cx) {
                   m.remove(model, cx);
                 }));
  } else if (const auto* d = std::get_if<models::Downloading>(&state)) {
    status = percent(d->done, d->total);
    action = ui::button_formatted("cancel-" + id, "Cancel", std::nullopt, true, true)
                 .on_click(on_models(models, [id](models::Models& m, auto& cx) {
                   m.cancel(id, cx);
                 }));
  } else {
    // A failed download and one never begun get the same button, so pressing it again is how a
    // failure is retried.
    if (const auto* f = std::get_if<models::Failed>(&state)) {
      status = fmt::format("Download failed: {}", f->message);
      failed = true;
    } else {
      status = "Not downloaded";
    }
    action = download_button(model, models);
  }

  Div mark = choice_dot(chosen);
  Div row = div()
                .id("model-" + id)
                .flex()
                .flex_row()
                .items_center()
                .p(px(12))
                .gap(px(12))
                .rounded(10)
                .border(1)
                .border_color(chosen ? kAccent : kRule)
                .bg(chosen ? kPill : kBackground)
                .child(std::move(mark))
                .child(div()
                           .flex()
                           .flex_col()
                           .flex_1()
                           .min_w(px(0))
                           .gap(px(2))
                           .child(div()
                                      .flex()
                                      .flex_row()
                                      .gap(px(6))
                                      .child(div()
                                                 .font_weight(kiln::FontWeight::semibold())
                                                 .child(std::string(model.name)))
                                      .child(div().text_color(kHint).child(
                                          fmt::format("by {}", model.maker))))
                           .child(div()
                                      .text_size(px(12))
                                      .text_color(kSecondary)
                                      .child(std::string(model.summary)))
                           .child(div()
                                      .id("model-status-" + id)
                                      .text_size(px(11.5f))
                                      .text_color(failed ? kWarning : kHint)
                                      .child(std::move(status))))
                .child(std::move(action));
  // An unsuitable model gets no click handler on its row, so it cannot be chosen there, but its
  // action button stays: a model for another language can still be downloaded or removed.
  if (!suitable) return std::move(row).opacity(0.45f);
  return std::move(row).cursor_pointer().on_click(
      shell_update(shell, [id](Shell& s, kiln::Context<Shell>& cx) {
        set_transcription_model(s, id, cx);
      }));
}

Div switch_row(std::string_view id, bool on, std::string text, const kiln::Entity<Shell>& shell,
               std::function<void(Shell&, kiln::Context<Shell>&)> flip) {
  return div()
      .id(std::string(id))
      .flex()
      .flex_row()
      .items_center()
      .gap(px(10))
      .cursor_pointer()
      .on_click(shell_update(shell, std::move(flip)))
      .child(toggle_switch(on))
      .child(std::move(text));
}

}  // namespace

Div chip_row(std::vector<kiln::AnyElement> chips, float gap) {
  Div row = div().flex().flex_row().gap(px(gap));
  row.style().flex_wrap = kiln::FlexWrap::Wrap;
  return std::move(row).children(std::move(chips));
}

Div fitting(Div chip) { return std::move(chip).max_w(kiln::relative(1.0f)).truncate(); }

// Must run before start_trial to have an effect on that trial. The starter is called without a
// check for emptiness, so it has to hold a callable.
void set_trial_starter(kiln::App& app, TrialStarter starter) {
  app.set_global(TrialStarterGlobal{std::move(starter)});
}

// An absent `code` is the auto-detect chip, selected only when nothing is stored. With "de"
// stored, the "de" chip is selected and auto-detect is not; with nothing stored, it is the other
// way round.
Div language_chip(std::optional<std::string_view> code, std::string_view label,
                  const std::optional<std::string>& stored, const kiln::Entity<Shell>& shell) {
  const bool selected = code ? (stored && *stored == *code) : !stored;
  // The click handler outlives the string_view, so it keeps an owned copy.
  std::optional<std::string> value;
  if (code) value = std::string(*code);
  return pill_chip(code ? std::string(*code) : std::string("auto"), std::string(label), selected)
      .on_click(shell_update(shell, [value](Shell& s, kiln::Context<Shell>& cx) {
        set_transcription_language(s, value, cx);
      }));
}

kiln::AnyElement Settings::render_transcription_tab(const Shell& shell,
                                                    kiln::Context<Settings>& cx) {
  const auto& settings = shell.store.transcription;
  // start_trial picks its model through the same call, so the button and hints below name the
  // model a trial would run.
  const Model& chosen = call::model_for_language(settings);
  const auto& states = models_.read(cx);

  std::vector<kiln::AnyElement> chips;
  chips.emplace_back(language_chip(std::nullopt, "Auto-detect", settings.language, shell_));
  for (const auto& l : LANGUAGES)
    chips.emplace_back(language_chip(l.code, l.label, settings.language, shell_));

  std::vector<kiln::AnyElement> rows;
  // The chosen row is found by address, not by id, so model_for_language has to return a reference
  // into this same catalog list; an equal copy would leave no row marked.
  for (const auto& model : fenla_stt::catalog::models())
    rows.emplace_back(model_row(model, states.state(model), &model == &chosen,
                                suits(model, settings.language), shell_, models_));

  Div trial_button = div();
  // A running trial comes first, so Stop stays within reach even if the model is removed
  // meanwhile. Without an installed model the button is dimmed and has no click handler.
  if (trial_) {
    trial_button = ui::button("try-stop", "Stop", std::nullopt, ui::ButtonKind::Secondary, false)
                       .on_click(cx.listener([](Settings& s, const kiln::ClickEvent&,
                                                kiln::Window&, kiln::Context<Settings>& cx) {
                         s.stop_trial(cx);
                       }));
  } else if (states.is_installed(chosen)) {
    trial_button = ui::button("try-it", "Try it", ui::Icon::Mic, ui::ButtonKind::Primary, false)
                       .on_click(cx.listener([](Settings& s, const kiln::ClickEvent&,
                                                kiln::Window&, kiln::Context<Settings>& cx) {
                         s.start_trial(cx);
                       }));
  } else {
    trial_button =
        ui::button_formatted("try-it", fmt::format("Download {} first", chosen.name), std::nullopt,
                             true, false)
            .opacity(0.6f);
  }

  // Left empty when there are lines to show while idle or listening: the heard words take the
  // place of the hint. Starting and Failed always set a text, and a failure's message stands above
  // any lines already heard.
  std::optional<std::string> trial_text;
  bool trial_failed = false;
  switch (trial_status_.phase) {
    case TrialPhase::Idle:
      if (trial_lines_.empty())
        trial_text = fmt::format(
            "Speak for up to 30 seconds and see what {} makes of it. Nothing is kept.",
            chosen.name);
      break;
    case TrialPhase::Starting:
      trial_text = fmt::format("Starting {}…", chosen.name);
      break;
    case TrialPhase::Listening:
      if (trial_lines_.empty()) trial_text = "Listening. Speak now.";
      break;
    case TrialPhase::Failed:
      trial_text = trial_status_.message;
      trial_failed = true;
      break;
  }
  Div box = div()
                .id("trial-box")
                .flex()
                .flex_col()
                .min_h(px(64))
                .p(px(12))
                .gap(px(4))
                .rounded(10)
                .bg(kPill)
                .text_size(px(13))
                .line_height(px(18));
  if (trial_text)
    box = std::move(box).child(div()
                                   .id("trial-status")
                                   .text_size(px(12))
                                   .text_color(trial_failed ? kWarning : kHint)
                                   .child(std::move(*trial_text)));
  for (size_t i = 0; i < trial_lines_.size(); ++i)
    box = std::move(box).child(div()
                                   .id(kiln::ElementId("trial-line", i))
                                   .text_color(trial_lines_[i].done ? kText : kSecondary)
                                   .child(trial_lines_[i].text));

  std::vector<std::string> credits;
  for (const Model* m : {&fenla_stt::catalog::models()[0], &fenla_stt::catalog::models()[1],
                         &models::vad_model()})
    credits.push_back(fmt::format("{} by {} ({})", m->name, m->maker, m->licence));

  // The stored flag is the reverse of the first switch: keep_window_closed false shows it on, and
  // a click then stores true. The handlers capture the values as drawn; the first passes the
  // inverse on, the second the value itself.
  const bool keep_closed = settings.keep_window_closed;
  const bool accept = settings.accept_asks;
  return div()
      .flex()
      .flex_col()
      .pt(px(24))
      .pr(px(28))
      .pb(px(28))
      .pl(px(28))
      .child(div()
                 .text_size(px(12.5f))
                 .text_color(kSecondary)
                 .child("One Mac in a call transcribes everyone, each voice on its own, with a "
                        "model that runs on that Mac. Nothing leaves it but the text."))
      .child(section_title("Language spoken"))
      .child(chip_row(std::move(chips), 6))
      .child(div()
                 .mt(px(6))
                 .text_size(px(11.5f))
                 .text_color(kHint)
                 .child("Auto-detect suits calls in several languages. Picking one suggests the "
                        "model that knows it best."))
      .child(section_title("Model"))
      .child(div().flex().flex_col().gap(px(8)).children(std::move(rows)))
      .child(section_title("Try it with your voice"))
      .child(div()
                 .flex()
                 .flex_col()
                 .gap(px(8))
                 .child(div().flex().flex_row().child(std::move(trial_button)))
                 .child(std::move(box)))
      .child(section_title("Transcript"))
      .child(switch_row("open-by-itself", !keep_closed,
                        "Open the transcript window when a transcript starts", shell_,
                        [keep_closed](Shell& s, kiln::Context<Shell>& cx) {
                          set_keep_window_closed(s, !keep_closed, cx);
                        }))
      .child(div().mt(px(10)).child(switch_row(
          "accept-asks", accept,
          fmt::format("Start when someone in the call asks {} to transcribe", kThisMac), shell_,
          [accept](Shell& s, kiln::Context<Shell>& cx) { toggle_accept_asks(s, accept, cx); })))
      .child(div()
                 .mt(px(28))
                 .pt(px(12))
                 .border_t(1)
                 .border_color(kRule)
                 .text_size(px(11))
                 .text_color(kHint)
                 .child(fmt::format("{}. Run on {} with {}.", fmt::join(credits, " · "),
                                    kThisMac, kSpeechEngine)));
}

// Starts a trial with the model and language stored at the moment of the click. Does nothing while
// one is running, which lasts until its Ended or Failed event clears trial_, not until Stop is
// pressed.
void Settings::start_trial(kiln::Context<Settings>& cx) {
  if (trial_) return;
  const auto& settings = shell_.read(cx).store.transcription;
  const Model& model = call::model_for_language(settings);
  auto* custom = cx.app().try_global<TrialStarterGlobal>();
  auto started = custom ? custom->start(model, store::models_dir(), settings.language)
                        : fenla_core::trial::start(model, store::models_dir(), settings.language);
  // `stop` is the flag shared with the running trial; keeping it in trial_ also marks the tab as
  // busy. Lines from the last trial go only now, so they stay readable after it ends.
  trial_ = RunningTrial{started.stop};
  trial_lines_.clear();
  trial_status_ = TrialStatus{TrialPhase::Starting, {}};
  // The receiver is moved out of the shared pointer when the task begins, so the lambda can be run
  // only once. The task gets a weak handle, so it doesn't keep the tab alive.
  auto events = std::make_shared<base::async::mpsc::Receiver<fenla_core::trial::TrialEvent>>(
      std::move(started.events));
  trial_task_ = cx.spawn([events](kiln::WeakEntity<Settings> me, kiln::AsyncApp acx) {
    return follow_trial(std::move(*events), std::move(me), std::move(acx));
  });
  cx.notify();
}

// Only raises the flag. trial_ stays set until the trial answers with its last event, so the tab
// goes on showing Stop and taking in lines until then.
void Settings::stop_trial(kiln::Context<Settings>& cx) {
  if (trial_) *trial_->stop = true;
  cx.notify();
}

// Feeds events to the tab one at a time, in order, until the last one or until the tab is gone.
// The arguments are taken by value because they must live in the coroutine across its suspensions.
base::async::Task<base::async::Unit> Settings::follow_trial(
    base::async::mpsc::Receiver<fenla_core::trial::TrialEvent> events,
    kiln::WeakEntity<Settings> me, kiln::AsyncApp cx) {
  namespace ev = fenla_core::trial::event;
  while (true) {
    auto next = co_await events.recv();
    // A channel closing without its last word ends the trial as if it had ended.
    fenla_core::trial::TrialEvent event =
        next ? std::move(*next) : fenla_core::trial::TrialEvent{ev::Ended{}};
    // Worked out before the event is moved into apply_trial_event, after which it can no longer be
    // inspected.
    const bool last = std::holds_alternative<ev::Ended>(event) ||
                      std::holds_alternative<ev::Failed>(event);
    auto applied = me.update(cx, [&](Settings& s, kiln::Context<Settings>& scx) {
      s.apply_trial_event(std::move(event), scx);
    });
    if (!applied.ok() || last) co_return base::async::Unit{};
  }
}

// Moves the trial's state on by one event: Started to Listening, Ended to Idle, Failed to Failed,
// while Line events only edit trial_lines_.
void Settings::apply_trial_event(fenla_core::trial::TrialEvent event,
                                 kiln::Context<Settings>& cx) {
  namespace ev = fenla_core::trial::event;
  if (std::holds_alternative<ev::Started>(event)) {
    trial_status_ = TrialStatus{TrialPhase::Listening, {}};
  } else if (auto* got = std::get_if<ev::Line>(&event)) {
    auto& line = got->line;
    // The words themselves stay out of the log: the tab promises nothing is kept.
    if (line.done) log().debug("tried: line {}, {} characters", line.id, line.text.size());
    auto it = std::find_if(trial_lines_.begin(), trial_lines_.end(),
                           [&](const TrialLine& l) { return l.id == line.id; });
    if (it != trial_lines_.end()) {
      if (line.text.empty()) {
        trial_lines_.erase(it);
      } else {
        it->text = std::move(line.text);
        it->done = line.done;
      }
    } else if (!line.text.empty()) {
      trial_lines_.push_back(TrialLine{line.id, std::move(line.text), line.done});
    }
  } else if (std::holds_alternative<ev::Ended>(event)) {
    // The flag is raised even when the trial ended by itself: after a closed channel this tells
    // whatever still holds the flag to stop. It has to come before the reset, which drops this
    // side's access to the flag.
    if (trial_) *trial_->stop = true;
    trial_.reset();
    trial_status_ = TrialStatus{TrialPhase::Idle, {}};
  } else if (auto* failed = std::get_if<ev::Failed>(&event)) {
    if (trial_) *trial_->stop = true;
    trial_.reset();
    trial_status_ = TrialStatus{TrialPhase::Failed, std::move(failed->message)};
  }
  cx.notify();
}

}  // namespace fenla_desktop::settings
