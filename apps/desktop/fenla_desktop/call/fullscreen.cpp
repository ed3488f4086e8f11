// The Call's set of screens shown full screen; the window plan opens and closes their windows.
#include "fenla_desktop/call/call.h"

namespace fenla_desktop::call {

void Call::enter_fullscreen(const ScreenKey& key, std::optional<kiln::DisplayId> display,
                            kiln::Context<Call>& cx) {
  if (!fullscreen.emplace(key, display).second) return;
  cx.notify();
  schedule_plan(cx);
}

void Call::exit_fullscreen(const ScreenKey& key, kiln::Context<Call>& cx) {
  if (fullscreen.erase(key) == 0) return;
  cx.notify();
  schedule_plan(cx);
}

}  // namespace fenla_desktop::call
