// A call whose capsule a test can reach: updates of the capsule through its window.
#pragma once

#include <gtest/gtest.h>

#include "apple/app_kit.h"
#include "call_fixture.h"

namespace fenla_desktop::testing {

// A borderless stand-in window at `frame`, not shown.
inline apple::Ref<apple::NSWindow> stand_in_window(apple::NSRect frame) {
  auto w = apple::make<apple::NSWindow>();
  w->initWithContentRect_styleMask_backing_defer(frame, apple::NSWindowStyleMaskBorderless,
                                                 apple::NSBackingStoreBuffered, false);
  w->setFrame_display(frame, false);
  return w;
}

class CapsuleFixture : public CallFixture {
 protected:
  using CallFixture::CallFixture;

  // `fn(Capsule&, kiln::Window&, kiln::Context<Capsule>&)` in the call's capsule, then the app
  // runs until parked.
  template <class F>
  auto on_capsule(const kiln::Entity<call::Call>& c, F fn) {
    auto id = read(c).windows.capsule_window;
    EXPECT_TRUE(id) << "the call has no capsule";
    auto r = kiln::WindowHandle<capsule::Capsule>(*id).update(
        t.app(), [&](capsule::Capsule& cap, kiln::Window& w, kiln::Context<capsule::Capsule>& cx) {
          return fn(cap, w, cx);
        });
    EXPECT_TRUE(r.ok());
    t.run_until_parked();
    return *r;
  }
};

}  // namespace fenla_desktop::testing
