// Windows opened through the macOS back end on freshly reset AppKit stand-ins, with the input
// events, frame requests and callbacks the framework would receive recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "apple/dispatch.h"
#include "kiln_macos/window.h"
#include "kiln_macos/window_classes.h"

namespace kiln_macos::window::test {

inline void reset_stand_ins() {
  apple::control::reset_app_kit();
  apple::control::reset_all();
  apple::control::clear_appkit_calls();
}

// A normal, titled window of 400 x 300 at (100, 100) on the default screen.
inline kiln::WindowOptions plain_options() {
  kiln::WindowOptions o;
  o.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds{{100, 100}, {400, 300}});
  o.titlebar = kiln::TitlebarOptions{.title = "Test"};
  return o;
}

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stand_ins();
    apple::NSApplication::sharedApplication();
  }
  void TearDown() override {
    windows.clear();
    apple::control::run_until_idle();
    reset_stand_ins();
  }

  // Opens a window and records every input event it hands to the framework.
  MacWindow& open(kiln::WindowOptions options = plain_options()) {
    auto result = window::open_window(nullptr, kiln::WindowId{next_id++}, std::move(options));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().to_string());
    auto* mac = static_cast<MacWindow*>(result.value().release());
    windows.emplace_back(mac);
    mac->on_input([this](const kiln::PlatformInput& e) {
      inputs.push_back(e);
      return kiln::DispatchEventResult{.propagate = !handle_inputs};
    });
    return *mac;
  }

  static apple::NSWindow* native(MacWindow& w) { return w.native_window(); }
  static KilnView* view(MacWindow& w) { return static_cast<KilnView*>(w.state()->view); }

  template <class T>
  std::vector<T> inputs_of() const {
    std::vector<T> out;
    for (auto& e : inputs) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

  static std::vector<std::string> calls_to(const void* object, std::string_view selector) {
    std::vector<std::string> out;
    for (auto& c : apple::control::appkit_calls()) {
      if (c.object == object && c.selector == selector) out.push_back(c.args);
    }
    return out;
  }

  std::vector<std::unique_ptr<MacWindow>> windows;
  std::vector<kiln::PlatformInput> inputs;
  bool handle_inputs = false;
  uint64_t next_id = 1;
};

}  // namespace kiln_macos::window::test
