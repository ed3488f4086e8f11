// The capsule's timed tasks: hold to talk on the mic button, the member card after a hover, the
// watch that closes the card once the pointer has left, the native menu's answer and the seconds
// tick. Each holds a weak handle and ends quietly when the capsule is gone.
//
// Threads: main thread only (foreground tasks on the app's timers).
#pragma once

#include <chrono>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/capsule/layout.h"
#include "fenla_desktop/shell/popups.h"

namespace fenla_desktop::capsule {

struct Capsule;

inline constexpr std::chrono::milliseconds kHoldCheck{40};
inline constexpr std::chrono::milliseconds kHoldAfter{280};
inline constexpr std::chrono::milliseconds kHoldLinger{150};
inline constexpr std::chrono::milliseconds kHoverDelay{250};
inline constexpr std::chrono::milliseconds kCardWatchTick{60};

// One step of the card watch: `outside` is the time the pointer has spent outside the window so
// far; answers whether the card closes now.
bool card_watch_closes(std::chrono::milliseconds& outside, bool inside, bool member_card,
                       bool buttons_down);

// The tasks; each goes into its slot of the capsule.
call::UiTask hold_to_talk_task(kiln::Context<Capsule>& cx);
call::UiTask open_card_after_hover(CardKey key, kiln::Context<Capsule>& cx);
// Started by open_card when a card shows and no watch runs; empties `card_watch` when it ends.
call::UiTask watch_card(kiln::Context<Capsule>& cx);
call::UiTask await_menu_choice(platform::PickReceiver answer, kiln::Context<Capsule>& cx);
call::UiTask tick_seconds(kiln::Context<Capsule>& cx);

}  // namespace fenla_desktop::capsule
