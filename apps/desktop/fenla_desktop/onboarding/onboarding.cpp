#include "fenla_desktop/onboarding/onboarding.h"

#include "base/log.h"
#include "fenla_desktop/shell.h"
#include "fenla_desktop/shell_views.h"

namespace fenla_desktop::onboarding {

void Onboarding::open(kiln::App& app) {
  if (bring_forward(app, kOnboardingTitle)) return;
  auto opened = open_plain(kOnboardingTitle, kiln::Size{400, 300}, app);
  if (!opened.ok()) {
    base::log::get("fenla_desktop").warn("open name window: {}", opened.error().to_string());
    Shell::quit_if_windowless(app);
  }
}

}  // namespace fenla_desktop::onboarding
