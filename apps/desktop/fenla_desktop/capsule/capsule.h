// The capsule: the call as a bar of faces at a screen edge.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "fenla_desktop/call/call.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::capsule {
struct Capsule {
  kiln::WeakEntity<call::Call> call;
  kiln::AnyElement render(kiln::Window& window, kiln::Context<Capsule>& cx);
  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call, kiln::App& app);
};
}  // namespace fenla_desktop::capsule
