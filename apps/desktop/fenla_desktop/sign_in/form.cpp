/*
 * Supplies the sign-in form's window options and its styled building blocks. root() is the
 * full-size column that the other pieces are meant to sit in, and each function returns a fresh
 * Div that the caller can go on styling or filling. Nothing here keeps state; input text and click
 * handling come from the caller.
 */
#include "fenla_desktop/sign_in/form.h"

#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/kit/ui.h"

namespace fenla_desktop::sign_in::form {

using kiln::div;
using kiln::Div;
using kiln::px;
namespace palette = ui::palette;

kiln::WindowOptions window_options(const char* title, kiln::App& app) {
  const kiln::Size size{400, 500};
  kiln::WindowOptions options;
  auto display = app.primary_display();
  // Without a display the window keeps its 400 × 500 size and is placed at 0, 0.
  options.window_bounds = kiln::WindowBounds::windowed(
      display ? kiln::Bounds::centered(display->bounds(), size) : kiln::Bounds{{0, 0}, size});
  options.titlebar = kiln::TitlebarOptions{.title = title, .appears_transparent = true};
  // The strip under the transparent title bar moves the window, as a title bar does.
  options.titlebar_opaque = true;
  options.focus = true;
  options.show = true;
  options.is_movable = true;
  options.is_resizable = false;
  options.is_minimizable = true;
  options.window_min_size = std::nullopt;
  return options;
}

// The side padding of 40 on a 400-wide window leaves 320 for full-width children such as field()
// and wide_button().
Div root() {
  return div()
      .size_full()
      .flex()
      .flex_col()
      .items_center()
      .pt(px(64))
      .padding_x(px(40))
      .pb(px(22))
      .bg(kiln::rgb(0x141519))
      .text_color(palette::kText)
      .text_size(px(13));
}

Div title(std::string text) {
  return div()
      .font_weight(kiln::FontWeight::bold())
      .text_size(px(19))
      .mt(px(18))
      .mb(px(6))
      .child(std::move(text));
}

Div field(const kiln::Entity<text_input::TextInput>& input) {
  return div()
      .mt(px(22))
      .w_full()
      .h(px(38))
      .padding_x(px(12))
      .flex()
      .items_center()
      .rounded(9)
      .bg(kiln::rgb(0x0F1013))
      .border(1)
      .border_color(palette::kAccent)
      .child(input);
}

// `ready` changes only the opacity. The handler is attached either way, so it must itself decide
// what a click means while the form is not ready.
Div wide_button(std::string_view label, bool ready,
                std::function<void(const kiln::ClickEvent&, kiln::Window&, kiln::App&)> click) {
  // Dimmed from outside: the button's own hover look must not light a dimmed button up.
  return div().mt(px(10)).w_full().opacity(ready ? 1.0f : 0.5f).child(
      ui::button("continue", label, std::nullopt, ui::ButtonKind::Primary, false)
          .w_full()
          .h(px(38))
          .justify_center()
          .on_click(std::move(click)));
}

Div centered_text(std::string text) {
  // A column, so the text stretches over the width it is centred in.
  return div().w_full().flex().flex_col().text_center().child(std::move(text));
}

// Takes the free height left in a column such as root(), which pushes whatever follows it to the
// bottom edge.
Div spacer() { return div().flex_1(); }

Div note(std::string text) {
  return div().text_size(px(12)).text_color(palette::kFaint).child(std::move(text));
}

}  // namespace fenla_desktop::sign_in::form
