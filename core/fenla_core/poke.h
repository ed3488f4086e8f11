// Pokes arrive from the server's side on "fenla.poke"; only those carrying this call's key count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fenla_core/events.h"

namespace fenla_core {

inline constexpr const char* kPokeTopic = "fenla.poke";

// The event a poke packet means for this call, if any. Invalid or foreign packets yield nothing.
std::optional<Event> poke_event(std::string_view payload,
                                const std::optional<std::string>& poke_key);

}  // namespace fenla_core
