// The application's named actions beyond the text input's, the shell's key bindings, the menu
// bar and the Dock menu, and the app-wide handlers that need nothing but the app.
//
// Threads: main thread only.
#pragma once

#include <vector>

#include "fenla_desktop/kit/text_input.h"
#include "kiln/action.h"
#include "kiln/app.h"
#include "kiln/menu.h"

namespace fenla_desktop {
KILN_ACTION(share_picker, Confirm)
KILN_ACTION(share_picker, Cancel)
KILN_ACTION(fullscreen, Exit)
KILN_ACTION(settings, OpenSettings)
KILN_ACTION(fenla, Quit)
KILN_ACTION(fenla, Minimize)
KILN_ACTION(fenla, Zoom)
KILN_ACTION(fenla, ShowHome)
KILN_ACTION(fenla, ShowCallWindow)
}  // namespace fenla_desktop

namespace fenla_desktop::actions {

// The key bindings in the groups launch adds them in; launch registers handlers between them.
void bind_share_picker_keys(kiln::App& app);  // escape, enter in "SharePicker"
void bind_settings_keys(kiln::App& app);      // cmd-,
void bind_fullscreen_keys(kiln::App& app);    // escape in "ScreenFullscreen"
void bind_app_keys(kiln::App& app);           // cmd-q, cmd-0, cmd-m
// The text input's keys in "TextInput", cmd-left and cmd-right as Home and End among them.
void bind_text_input_keys(kiln::App& app);
// Every group in order, the text input's included.
void bind_keys(kiln::App& app);

// "Fenla" [Quit Fenla] and "Window" [Minimize, Zoom, -, Show Home, Call Window].
std::vector<kiln::Menu> menu_bar();
// [Show Home].
std::vector<kiln::MenuItem> dock_menu();

// settings::OpenSettings: the settings window, no tab given.
void register_settings_handler(kiln::App& app);
// fenla::Quit, ShowHome, ShowCallWindow, Minimize and Zoom, in that order, over the Shell.
void register_app_handlers(kiln::App& app);

}  // namespace fenla_desktop::actions
