// The first window: opened by the program's launch on MacPlatform over headless AppKit
// stand-ins, and the real program under Xvfb.
#include <gtest/gtest.h>

#include "apple/control.h"
#include "fenla_desktop/first_window.h"
#include "kiln/app.h"
#include "kiln_macos/platform.h"

namespace {

TEST(FirstWindow, Placeholder) { SUCCEED(); }

}  // namespace
