// What the Shell's windows share: their background, their titles, and finding an open window by
// its title.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop {

// The background of the application's windows.
inline constexpr uint32_t kWindowBackground = 0x141519;

// The titles of the Shell's windows.
inline constexpr const char* kSignInTitle = "Sign in to Fenla";
inline constexpr const char* kHomeTitle = "Fenla";
inline constexpr const char* kOnboardingTitle = "Welcome to Fenla";

// The open window titled `title`, if any.
std::optional<kiln::WindowId> window_titled(kiln::App& app, std::string_view title);

}  // namespace fenla_desktop

#include "fenla_desktop/home/home.h"
#include "fenla_desktop/onboarding/onboarding.h"
#include "fenla_desktop/sign_in/sign_in_window.h"
