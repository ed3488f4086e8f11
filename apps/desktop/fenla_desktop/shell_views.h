// The least of the windows the Shell opens until their own views land: sign-in, Home, the
// "Your name" window, each a titled window showing its name.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

#include "kiln/app.h"
#include "kiln/element.h"
#include "kiln/window.h"

namespace fenla_desktop {

// A window's stand-in content: one line of text.
struct PlainView {
  std::string text;
  kiln::AnyElement render(kiln::Window& window, kiln::Context<PlainView>& cx);
};

namespace sign_in {
inline constexpr float kWidth = 400;
inline constexpr float kHeight = 500;
struct SignInWindow {
  // Brings an open sign-in window forward, or opens one (400 × 500, centred) while the Shell
  // asks for it. Closing it, or failing to open it, drops the Shell's request.
  static void open(kiln::App& app);
};
}  // namespace sign_in

namespace home {
struct Home {
  // Opens Home, tells the Shell (remember_home_window), then quits if no window is left.
  static void open(kiln::App& app);
};
}  // namespace home

namespace onboarding {
struct Onboarding {
  // The "Your name" window; brought forward when open.
  static void open(kiln::App& app);
};
}  // namespace onboarding

// The titles of the stand-in windows, which tests look for.
inline constexpr const char* kSignInTitle = "Sign in to Fenla";
inline constexpr const char* kHomeTitle = "Fenla";
inline constexpr const char* kOnboardingTitle = "Your name";

// The open window titled `title`, if any.
std::optional<kiln::WindowId> window_titled(kiln::App& app, std::string_view title);

}  // namespace fenla_desktop
