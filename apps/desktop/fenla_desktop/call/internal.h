// Pieces the call's own files share.
//
// Threads: main thread only.
#pragma once

#include "base/log.h"
#include "fenla_desktop/call/call.h"

namespace fenla_desktop::call {

// The engine of a new call: the app's factory when one is set, else the real engine.
base::Result<EngineAndEvents> new_call_engine(kiln::App& app);
// Applies every event of `events` to the Call, in order, until the channel closes.
UiTask drain_events(kiln::Context<Call>& cx, fenla_core::EventReceiver events);
// Runs Call::tick 0.4 s from now and then as it asks.
UiTask tick_task(kiln::Context<Call>& cx);

// The log of the call's own steps ("fenla_desktop::call").
const base::log::Logger& log();
// Whole seconds of `d`; 0 for a negative one.
uint64_t whole_seconds(Duration d);

// Index of the member with `identity`, if any.
std::optional<size_t> find_member(kiln::App& app, const std::vector<kiln::Entity<Member>>& members,
                                  std::string_view identity);

}  // namespace fenla_desktop::call

#include "fenla_desktop/settings/transcript_labels.h"  // capsule::elapsed_label
