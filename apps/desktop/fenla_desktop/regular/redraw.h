// The regular call window draws its clocks and "active … ago" texts again once a second.
//
// Threads: main thread only (a foreground task on the app's timer).
#pragma once

#include <chrono>

#include "fenla_desktop/call/call.h"

namespace fenla_desktop::regular {

inline constexpr std::chrono::seconds kRedrawEvery{1};

// Notifies the view every second while it lives; the view keeps the task.
template <class V>
call::UiTask redraw_every_second(kiln::Context<V>& cx) {
  return cx.spawn([](kiln::WeakEntity<V> me, kiln::AsyncApp cx) -> base::async::Task<void> {
    for (;;) {
      co_await cx.timer(kRedrawEvery);
      auto alive = me.update(cx, [](V&, kiln::Context<V>& vcx) { vcx.notify(); });
      if (!alive.ok()) co_return;
    }
  });
}

}  // namespace fenla_desktop::regular
