// The "Your name" window.
//
// Threads: main thread only.
#pragma once

#include "kiln/app.h"

namespace fenla_desktop::onboarding {
struct Onboarding {
  // The "Your name" window; brought forward when open.
  static void open(kiln::App& app);
};
}  // namespace fenla_desktop::onboarding
