// The single-line text input on the macOS back end: keys go through the window's input method,
// which composes marked text that the field shows underlined, then commits it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "apple/dispatch.h"
#include "fenla_desktop/kit/text_input.h"
#include "kiln/div.h"
#include "kiln/scene.h"
#include "kiln/window.h"
#include "kiln_macos/platform.h"

namespace fenla_desktop::text_input {
namespace {

// A window holding one input.
struct Field {
  // The test keeps its own handle to this same entity, so what it reads is the state of the input
  // drawn here.
  kiln::Entity<TextInput> input;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Field>&) {
    return kiln::div().size_full().p(kiln::px(20)).child(input);
  }
};

// Whether the last frame drew `text` with an underlined run covering exactly `marked` bytes.
bool drawn_marked(kiln::Window& window, const std::string& text, size_t marked) {
  // There is no scene until a frame has been drawn, which counts as not drawn.
  auto scene = window.last_scene();
  if (!scene) return false;
  for (const auto& p : scene->primitives()) {
    const auto* t = std::get_if<kiln::TextPrimitive>(&p);
    // The whole line must equal `text`, so other text in the window, such as a placeholder, is
    // passed over.
    if (!t || !t->line || t->line->text != text) continue;
    size_t underlined = 0;
    // Run lengths add up, so "ka" with `marked` 2 matches one underlined run of 2 or two of 1;
    // with `marked` 0 no run may be underlined.
    for (const auto& run : t->line->runs) underlined += run.underline ? run.len : 0;
    return underlined == marked;
  }
  // Text that was not drawn fails even for `marked` 0, so the plain-text check cannot pass on an
  // empty frame.
  return false;
}

TEST(TextInputOnMac, TheInputMethodComposesUnderlinedMarkedTextThenCommitsIt) {
  setenv("SIM_APPLE_HEADLESS", "1", 1);
  apple::control::reset_app_kit();
  apple::control::reset_all();
  auto platform = kiln_macos::platform::MacPlatform::create(false);
  auto app = kiln::App::create(platform);
  bind_keys(*app);
  // Both are filled while the window opens, inside run(), and read later by `check`.
  std::optional<kiln::Entity<TextInput>> input;
  std::optional<kiln::WindowHandle<Field>> handle;
  // Set as `check` begins and tested after run() returns, so a run that ends without the checks
  // fails.
  bool checked = false;

  auto key = [](apple::NSWindow* w, std::uint16_t code, const char* chars) {
    apple::control::send_event(
        apple::control::key_event(apple::NSEventTypeKeyDown, w, code, chars, chars).get());
  };
  // A failed ASSERT leaves only this lambda; its caller still goes on to quit the app.
  auto check = [&] {
    checked = true;
    auto windows = apple::NSApp()->windows();
    ASSERT_EQ(windows.size(), 1u);
    apple::NSWindow* native = windows[0].get();
    kiln::Window* window = app->window(handle->window_id());
    ASSERT_NE(window, nullptr);
    apple::control::set_input_method_composing(true);
    key(native, 40, "k");
    key(native, 0, "a");
    // The scene examined below is the last one drawn, so the keys' effect needs a new frame first.
    app->draw_dirty_windows();
    const TextInput& composing = input->read(*app);
    EXPECT_EQ(composing.text, "ka");
    ASSERT_TRUE(composing.composition) << "the input method's text is marked";
    EXPECT_EQ(composing.composition->start, 0u);
    EXPECT_EQ(composing.composition->end, 2u);
    EXPECT_TRUE(drawn_marked(*window, "ka", 2)) << "marked text is drawn underlined";

    // The text stays "ka", with no line break added; only the composition and its underline go.
    key(native, 36, "\r");  // return commits
    app->draw_dirty_windows();
    const TextInput& committed = input->read(*app);
    EXPECT_EQ(committed.text, "ka");
    EXPECT_FALSE(committed.composition);
    EXPECT_TRUE(drawn_marked(*window, "ka", 0)) << "committed text is drawn plain";
    apple::control::set_input_method_composing(false);
  };

  platform->run([&] {
    auto opened = app->open_window<Field>(kiln::WindowOptions{}, [&](kiln::Window& w,
                                                                     kiln::App& a) {
      input = a.new_entity_with<TextInput>(
          [](kiln::Context<TextInput>& cx) { return TextInput("", "Your name", cx); });
      auto field = a.new_entity(Field{*input});
      // Without focus the keys sent to the window would not reach this input.
      focus_input(*input, w, a);
      return field;
    });
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    handle = *opened;
    // Queued rather than called, so the checks run after this start callback has returned, with
    // `handle` already set.
    apple::dispatch_async(apple::dispatch_get_main_queue(), [&] {
      check();
      app->quit();
    });
  });
  EXPECT_TRUE(checked);
  apple::control::reset_app_kit();
  apple::control::reset_all();
}

}  // namespace
}  // namespace fenla_desktop::text_input
