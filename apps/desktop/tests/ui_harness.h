// A window whose root view renders whatever element a test builds, with the application's
// icons as assets, on kiln's headless test platform.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenla_desktop/kit/assets.h"
#include "kiln/div.h"
#include "kiln/test/test_app.h"

namespace fenla_desktop::testing {

// The root view of a harness window. It calls the builder again on each render, so the builder
// must be able to run more than once, and whatever it captures by reference has to outlive the
// window.
struct Harness {
  std::function<kiln::AnyElement()> build;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Harness>&) { return build(); }
};

// Opens a window showing `build()` inside a dark padded column (children keep their own width).
inline kiln::test::TestWindow open_harness(kiln::test::TestApp& t,
                                           std::function<kiln::AnyElement()> build,
                                           kiln::Size size = {800, 600}) {
  // Set before the window opens, so that icons can already be loaded for its first frame.
  t.set_assets(std::make_shared<Assets>());
  auto w = t.open_window<Harness>(
      [build = std::move(build)](kiln::Window&, kiln::App& app) {
        // The padding puts the tested element 10 away from the window's edges, so tests measure
        // against an element's own bounds and not against zero.
        return app.new_entity(Harness{[build] {
          return kiln::AnyElement(kiln::div()
                                      .id("root")
                                      .size_full()
                                      .flex()
                                      .flex_col()
                                      .items_start()
                                      .p(kiln::px(10))
                                      .bg(kiln::rgb(0x141519))
                                      .text_color(kiln::rgb(0xF2F3F5))
                                      .child(build()));
        }});
      },
      kiln::test::TestApp::default_options(size));
  if (!w.ok()) ADD_FAILURE() << w.error().to_string();
  return std::move(*w);
}

// The scene's primitives of one kind.
template <class P>
std::vector<P> primitives(const kiln::test::TestWindow& w) {
  std::vector<P> out;
  // Reads the scene of the latest draw and copies the matches in scene order. The copies stay as
  // they are when a later hover or click draws a new scene, so call this again after input.
  for (const auto& p : w.window().last_scene()->primitives())
    if (auto* q = std::get_if<P>(&p)) out.push_back(*q);
  return out;
}

// Finds a quad by its exact bounds, without tolerance, so pass bounds read from the same frame.
// When several quads share them the first in the scene is returned; none gives an empty result.
inline std::optional<kiln::Quad> quad_at(const kiln::test::TestWindow& w, kiln::Bounds b) {
  for (const auto& q : primitives<kiln::Quad>(w))
    if (q.bounds == b) return q;
  return std::nullopt;
}

// Finds a piece of text by its full content. A label cut with an ellipsis does not match its
// original text.
inline std::optional<kiln::TextPrimitive> text_of(const kiln::test::TestWindow& w,
                                                  const std::string& s) {
  for (const auto& t : primitives<kiln::TextPrimitive>(w))
    if (t.line && t.line->text == s) return t;
  return std::nullopt;
}

}  // namespace fenla_desktop::testing
