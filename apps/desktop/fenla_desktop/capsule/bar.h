// The capsule's bar: faces, the invite seat, the stack of everybody else and the call controls.
//
// Threads: main thread (builds elements).
#pragma once

#include "fenla_desktop/capsule/capsule.h"
#include "kiln/div.h"

namespace fenla_desktop::capsule {

kiln::AnyElement render_bar(Capsule& capsule, const CapsuleLayout& layout,
                            kiln::Context<Capsule>& cx);

// Badges laid over an avatar's bottom-right corner.
kiln::Div muted_badge();
kiln::Div away_badge();

}  // namespace fenla_desktop::capsule
