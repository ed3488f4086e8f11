// The caption line beside the capsule: who speaks and the end of what they say.
//
// Threads: main thread (builds elements, watches the transcript).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fenla_desktop/call/transcript.h"
#include "fenla_desktop/capsule/layout.h"
#include "kiln/app.h"
#include "kiln/element.h"

namespace fenla_desktop::capsule {

struct Capsule;

// The transcript's newest said line as the caption shows it; waiting while it has none.
Caption caption_of(const transcript::Transcript& transcript);
// Redraws the capsule whenever the caption the transcript gives changes: its lines change
// without the call noticing. A change that leaves the caption as it was draws nothing.
kiln::Subscription watch_caption(kiln::Context<Capsule>& cx,
                                 const kiln::Entity<transcript::Transcript>& transcript);

// How many characters of the words fit beside the speaker at this width (at least 8).
size_t caption_limit(std::string_view speaker, float width);
// The newest words that fit: the whole text, or "…" and the tail from its first whole word.
// Counts are of Unicode scalar values, never bytes.
std::string caption_words(std::string_view speaker, std::string_view text, float width);

// The line's element; none when the caption is off.
std::optional<kiln::AnyElement> caption_line(const CapsuleLayout& layout, float width);

}  // namespace fenla_desktop::capsule
