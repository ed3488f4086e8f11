// What the Shell's plain windows share: a titled window showing one line, and finding an open
// window by its title.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "kiln/app.h"
#include "kiln/element.h"
#include "kiln/window.h"

namespace fenla_desktop {

// The background of the application's windows.
inline constexpr uint32_t kWindowBackground = 0x141519;

// A window's stand-in content: one line of text.
struct PlainView {
  std::string text;
  kiln::AnyElement render(kiln::Window& window, kiln::Context<PlainView>& cx);
};

// A titled window's options, centred on the primary display when `size` is given.
kiln::WindowOptions titled_window_options(const char* title, std::optional<kiln::Size> size,
                                          kiln::App& app);
// Opens a stand-in window showing its title.
base::Result<kiln::WindowHandle<PlainView>> open_plain(const char* title,
                                                       std::optional<kiln::Size> size,
                                                       kiln::App& app);
// Activates the open window titled `title`; false when there is none.
bool bring_forward(kiln::App& app, const char* title);

// The titles of the stand-in windows, which tests look for.
inline constexpr const char* kSignInTitle = "Sign in to Fenla";
inline constexpr const char* kHomeTitle = "Fenla";
inline constexpr const char* kOnboardingTitle = "Welcome to Fenla";

// The open window titled `title`, if any.
std::optional<kiln::WindowId> window_titled(kiln::App& app, std::string_view title);

}  // namespace fenla_desktop

#include "fenla_desktop/home/home.h"
#include "fenla_desktop/onboarding/onboarding.h"
#include "fenla_desktop/sign_in/sign_in_window.h"
