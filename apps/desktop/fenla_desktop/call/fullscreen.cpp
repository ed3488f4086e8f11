// The Call's set of screens shown full screen; the window plan opens and closes their windows.
#include <algorithm>

#include "fenla_desktop/call/call.h"

namespace fenla_desktop::call {

void Call::enter_fullscreen(const ScreenKey& key, std::optional<kiln::DisplayId> display,
                            kiln::Context<Call>& cx) {
  // A share that ended a moment ago (a double click racing its end) has nothing to show.
  const bool shared = std::any_of(screens.begin(), screens.end(), [&](const auto& s) {
    return s.read(cx.app()).key() == key;
  });
  if (!shared || !fullscreen.emplace(key, display).second) return;
  cx.notify();
  schedule_plan(cx);
}

void Call::exit_fullscreen(const ScreenKey& key, kiln::Context<Call>& cx) {
  if (fullscreen.erase(key) == 0) return;
  cx.notify();
  schedule_plan(cx);
}

}  // namespace fenla_desktop::call
