/*
 * Connects keys, menu items and the Dock menu to the app's actions, and the actions to the Shell
 * and its windows. Keys and menus only name an action; the register functions attach the code that
 * runs for it, so both routes end in the same handler. Each binding group redraws the open windows
 * once after its keys are added.
 */
#include "fenla_desktop/shell/actions.h"

#include <string>

#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/shell/views.h"
#include "kiln/window.h"

namespace fenla_desktop::actions {

namespace {

void refresh_windows(kiln::App& app) {
  for (auto id : app.windows())
    if (auto* w = app.window(id)) w->refresh();
}

// One group: its bindings, then every window redraws once with them.
void bind(kiln::App& app, std::vector<kiln::KeyBinding> bindings) {
  app.bind_keys(std::move(bindings));
  refresh_windows(app);
}

}  // namespace

void bind_share_picker_keys(kiln::App& app) {
  // The third value limits a binding to a key context. Escape is bound here and again in
  // "ScreenFullscreen" without the two clashing, while bindings with no context, such as cmd-q,
  // are not limited this way.
  bind(app, {{"escape", share_picker::Cancel{}, "SharePicker"},
             {"enter", share_picker::Confirm{}, "SharePicker"}});
}

void bind_settings_keys(kiln::App& app) { bind(app, {{"cmd-,", settings::OpenSettings{}}}); }

void bind_fullscreen_keys(kiln::App& app) {
  bind(app, {{"escape", fullscreen::Exit{}, "ScreenFullscreen"}});
}

void bind_app_keys(kiln::App& app) {
  bind(app, {{"cmd-q", fenla::Quit{}}, {"cmd-0", fenla::ShowHome{}}, {"cmd-m", fenla::Minimize{}}});
}

void bind_text_input_keys(kiln::App& app) {
  // The text input adds its own bindings, so this group bypasses bind and has to refresh the
  // windows itself.
  text_input::bind_keys(app);
  refresh_windows(app);
}

void bind_keys(kiln::App& app) {
  bind_share_picker_keys(app);
  bind_settings_keys(app);
  bind_fullscreen_keys(app);
  bind_text_input_keys(app);
  bind_app_keys(app);
}

std::vector<kiln::Menu> menu_bar() {
  using kiln::MenuItem;
  return {
      {"Fenla", {MenuItem::action_item<fenla::Quit>("Quit Fenla")}},
      {"Window",
       {MenuItem::action_item<fenla::Minimize>("Minimize"),
        MenuItem::action_item<fenla::Zoom>("Zoom"), MenuItem::separator(),
        MenuItem::action_item<fenla::ShowHome>("Show Home"),
        MenuItem::action_item<fenla::ShowCallWindow>("Call Window")}},
  };
}

std::vector<kiln::MenuItem> dock_menu() {
  return {kiln::MenuItem::action_item<fenla::ShowHome>("Show Home")};
}

void register_settings_handler(kiln::App& app) {
  app.on_action<settings::OpenSettings>([](const settings::OpenSettings&, kiln::App& a) {
    ::fenla_desktop::settings::Settings::open(std::nullopt, a);
  });
}

void register_app_handlers(kiln::App& app) {
  app.on_action<fenla::Quit>([](const fenla::Quit&, kiln::App& a) { a.quit(); });
  app.on_action<fenla::ShowHome>(
      [](const fenla::ShowHome&, kiln::App& a) { a.defer([](kiln::App& b) { show_home(b); }); });
  app.on_action<fenla::ShowCallWindow>([](const fenla::ShowCallWindow&, kiln::App& a) {
    // Copies the call handle out of the Shell before using the app again; with no call the action
    // does nothing.
    auto call = shell(a).read(a).call;
    if (call) show_call_window(*call, a);
  });
  app.on_action<fenla::Minimize>([](const fenla::Minimize&, kiln::App& a) {
    // The active window's id is taken now, not when the deferred command runs, so a focus change
    // in between does not redirect it. With no active window nothing happens.
    if (auto active = a.active_window())
      a.defer([id = *active](kiln::App& b) { menus::minimize_window(b, id); });
  });
  app.on_action<fenla::Zoom>([](const fenla::Zoom&, kiln::App& a) {
    if (auto active = a.active_window())
      a.defer([id = *active](kiln::App& b) { menus::zoom_window(b, id); });
  });
}

}  // namespace fenla_desktop::actions
