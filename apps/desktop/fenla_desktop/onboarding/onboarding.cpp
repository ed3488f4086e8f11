/*
 * Shows and runs the one name form, used both on the first run and for a later change of name.
 * Opening first scans the app's windows for an existing form, then creates one seeded from the
 * Shell's session and focuses its input. The text input owns the text: its events and the button
 * both lead into the save path, and each edit triggers a redraw that reads the text again. Saving
 * hands the name to the Shell first and then closes the window from a separate task.
 */
#include "fenla_desktop/onboarding/onboarding.h"

#include "base/log.h"
#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/shell/start.h"
#include "fenla_desktop/shell/views.h"
#include "fenla_desktop/sign_in/form.h"
#include "kiln/div.h"

namespace fenla_desktop::onboarding {

namespace {

using kiln::div;
using kiln::px;
using text_input::TextInput;
using text_input::TextInputEvent;
namespace form = sign_in::form;

// Removed from a task of its own: a window removed while it dispatches the key or click that
// closed it would be gone under the dispatch.
void close_window_of(kiln::Context<Onboarding>& cx) {
  // The task holds only a weak handle and looks the window up by entity id when it runs, so an app
  // or window already gone by then is skipped.
  cx.spawn([](kiln::WeakEntity<Onboarding> me, kiln::AsyncApp acx) -> base::async::Task<void> {
      if (auto app = acx.app()) {
        if (auto* w = app->window_showing(me.entity_id())) w->remove_window();
      }
      co_return;
    }).detach();
}

}  // namespace

void Onboarding::open(kiln::App& app) { open(shell(app).read(app).name_needed, app); }

void Onboarding::open(bool first_run, kiln::App& app) {
  for (kiln::WindowId id : app.windows()) {
    kiln::Window* w = app.window(id);
    if (!w || w->removed()) continue;
    // The cast gives null for a window whose root is another kind of view, which leaves that
    // window alone.
    auto* view = std::any_cast<kiln::Entity<Onboarding>>(&w->root().handle);
    if (!view) continue;
    // Only a change-of-name window meeting a first-run request is removed. An open first-run form
    // also answers a change-of-name request and is just activated.
    if (first_run && !view->read(app).first_run) {
      w->remove_window();
      continue;
    }
    w->activate_window();
    return;
  }
  std::string initial = shell(app).read(app).session.name;
  // Only the first run falls back to a default; a change of name with no session name starts
  // empty.
  if (first_run && initial.empty()) initial = default_name();
  auto opened = app.open_window<Onboarding>(
      form::window_options(kOnboardingTitle, app), [&](kiln::Window&, kiln::App& a) {
        // The factory moves from the local `initial` by reference, so it has to run once and
        // before this function returns.
        return a.new_entity_with<Onboarding>([&](kiln::Context<Onboarding>& cx) {
          return Onboarding(first_run, std::move(initial), cx);
        });
      });
  if (!opened.ok()) {
    base::log::get("fenla_desktop::onboarding").warn("open onboarding: {}",
                                                     opened.error().to_string());
    // No form came up, and the loop above may just have removed a window, so the app could be left
    // with none.
    Shell::quit_if_windowless(app);
    return;
  }
  (void)opened->update(app, [](Onboarding& v, kiln::Window& w, kiln::Context<Onboarding>& cx) {
    text_input::focus_input(v.name_input, w, cx.app());
  });
}

Onboarding::Onboarding(bool first_run_, std::string initial, kiln::Context<Onboarding>& cx)
    : first_run(first_run_) {
  name_input = cx.app().new_entity_with<TextInput>([&](kiln::Context<TextInput>& icx) {
    return TextInput(std::move(initial), "Your name", icx);
  });
  // Held in the view so that the subscription lasts as long as the view that handles the events.
  subscriptions_.push_back(cx.template subscribe<TextInputEvent>(
      name_input, [](Onboarding& v, kiln::Entity<TextInput>, const TextInputEvent& event,
                     kiln::Context<Onboarding>& cx) { v.on_name_input(event, cx); }));
}

void Onboarding::save(kiln::Context<Onboarding>& cx) {
  std::string name = text_input::trimmed_text(name_input, cx.app());
  // The button is disabled for a blank name, but Enter reaches this method directly, so "   " has
  // to be stopped here too.
  if (name.empty()) return;
  shell(cx.app()).update(cx.app(), [&](Shell& s, kiln::Context<Shell>& scx) {
    s.set_name(std::move(name), first_run, scx);
  });
  close_window_of(cx);
}

void Onboarding::on_name_input(TextInputEvent event, kiln::Context<Onboarding>& cx) {
  switch (event) {
    case TextInputEvent::Changed: cx.notify(); break;
    case TextInputEvent::Submit: save(cx); break;
    case TextInputEvent::Cancel:
      if (first_run) {
        // Escape on the first run leaves the window open and only redraws.
        cx.notify();
      } else {
        close_window_of(cx);
      }
      break;
  }
}

kiln::AnyElement Onboarding::render(kiln::Window&, kiln::Context<Onboarding>& cx) {
  // The same trimmed text picks the picture and enables the button, so spaces alone still show the
  // placeholder.
  const std::string name = text_input::trimmed_text(name_input, cx.app());
  kiln::Div picture =
      name.empty() ? div()
                         .size(px(84))
                         .flex_none()
                         .rounded(9999)
                         .bg(kiln::rgb(0xFFFFFF).with_alpha(0.08f))
                         .flex()
                         .items_center()
                         .justify_center()
                         .child(ui::icon(ui::Icon::User, kiln::rgb(0x789DE0), 34))
                   : ui::avatar(name, 84);
  return form::root()
      .child(std::move(picture))
      .child(form::title(first_run ? "What should people call you?" : "Your name"))
      .child(div().text_color(ui::palette::kMuted).child(
          std::string("Shown on your face in calls and in transcripts.")))
      .child(form::field(name_input))
      .child(form::wide_button(first_run ? "Continue" : "Save", !name.empty(),
                               cx.listener([](Onboarding& v, const kiln::ClickEvent&,
                                              kiln::Window&, kiln::Context<Onboarding>& c) {
                                 v.save(c);
                               })))
      .child(form::spacer())
      .child(form::note("You can change it later."));
}

}  // namespace fenla_desktop::onboarding
