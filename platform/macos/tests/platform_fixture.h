// A MacPlatform over freshly reset AppKit stand-ins, and helpers to read what AppKit was sent
// and what the platform answered.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "base/async.h"
#include "kiln_macos/platform.h"

namespace kiln_macos::platform::test {

inline void reset_stand_ins() {
  apple::control::reset_app_kit();
  apple::control::reset_all();
  apple::control::clear_appkit_calls();
}

class PlatformFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stand_ins();
    platform = MacPlatform::create(false);
  }
  void TearDown() override {
    apple::control::run_until_idle();
    platform.reset();
    reset_stand_ins();
  }

  // The answer once the executors and the main queue have settled (none: the sending end was
  // dropped); fails the test when it is still pending.
  template <class T>
  std::optional<T> settle(kiln::Answer<T>& rx) {
    apple::control::run_until_idle();
    auto polled = base::async::poll_once(rx);
    if (!polled) {
      ADD_FAILURE() << "no answer after the main queue and the executors settled";
      return std::nullopt;
    }
    return std::move(*polled);
  }

  // The answer that came; a test that expects one fails (by exception) when none did.
  template <class T>
  T answer_of(kiln::Answer<T>& rx) {
    auto got = settle(rx);
    if (!got) throw std::runtime_error("the answer was cancelled or never came");
    return std::move(*got);
  }

  // The recorded messages with this selector, as "receiver selector args".
  static std::vector<apple::control::AppKitCall> calls_of(std::string_view selector) {
    std::vector<apple::control::AppKitCall> out;
    for (auto& c : apple::control::appkit_calls()) {
      if (c.selector == selector) out.push_back(c);
    }
    return out;
  }
  // The position of the first call with this selector, or -1.
  static long index_of(std::string_view selector, std::string_view args = {}) {
    auto calls = apple::control::appkit_calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].selector == selector && (args.empty() || calls[i].args == args)) return long(i);
    }
    return -1;
  }

  std::shared_ptr<MacPlatform> platform;
};

}  // namespace kiln_macos::platform::test
