// The look the sign-in and "Your name" windows share: the window's options, the centred column,
// titles, the framed field, the wide button, the spacer and the bottom note.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kiln/app.h"
#include "kiln/div.h"
#include "kiln/window.h"

namespace fenla_desktop::text_input {
class TextInput;
}

namespace fenla_desktop::sign_in::form {

// 400 × 500 centred on the main display, transparent title bar, focused and shown, movable, not
// resizable, minimizable.
kiln::WindowOptions window_options(const char* title, kiln::App& app);
// The column that fills the window, its children centred.
kiln::Div root();
kiln::Div title(std::string text);
// The framed box holding `input`.
kiln::Div field(const kiln::Entity<text_input::TextInput>& input);
// The full-width primary button "continue", at opacity 0.5 unless `ready`; clicks always reach
// `click`, which decides.
kiln::Div wide_button(std::string_view label, bool ready,
                      std::function<void(const kiln::ClickEvent&, kiln::Window&, kiln::App&)> click);
// A full-width line of text, centred.
kiln::Div centered_text(std::string text);
kiln::Div spacer();
kiln::Div note(std::string text);

}  // namespace fenla_desktop::sign_in::form
