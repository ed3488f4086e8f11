// A view whose render is a function, for tests that build small windows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kiln/div.h"
#include "kiln/test/test_app.h"

namespace kiln::testing {

struct FnView {
  std::function<AnyElement(Window&, Context<FnView>&)> fn;
  AnyElement render(Window& w, Context<FnView>& cx) { return fn(w, cx); }
};

// "Suite.Test" of the running test, for snapshot names.
inline std::string current_test_name() {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Opens a window of `size` whose root view renders with `fn`.
inline test::TestWindow open(test::TestApp& t,
                             std::function<AnyElement(Window&, Context<FnView>&)> fn,
                             Size size = {400, 300}) {
  auto w = t.open_window<FnView>(
      [&](Window&, App& app) { return app.new_entity(FnView{std::move(fn)}); },
      test::TestApp::default_options(size));
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().to_string());
  return std::move(*w);
}

}  // namespace kiln::testing
