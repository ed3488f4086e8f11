/*
 * Turns the transcript into one line of text beside the capsule and redraws it when that text
 * changes. caption_of picks the newest said line, and watch_caption compares each new pick with
 * the last one before asking for a frame. At drawing time caption_line has caption_words cut the
 * text to an estimated character count for the width. The cutting counts characters by their UTF-8
 * lead bytes, so it never splits one.
 */
#include "fenla_desktop/capsule/caption.h"

#include <algorithm>
#include <vector>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/kit/ui.h"
#include "kiln/div.h"

namespace fenla_desktop::capsule {

namespace {
// Byte offsets at which characters start (lead bytes only, so a broken sequence never splits).
std::vector<size_t> char_starts(std::string_view s) {
  std::vector<size_t> starts;
  starts.reserve(s.size());
  // A UTF-8 continuation byte has the form 10xxxxxx, so masking with 0xC0 gives 0x80 for it and
  // another value for a lead byte.
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}
}  // namespace

Caption caption_of(const transcript::Transcript& transcript) {
  const auto& lines = transcript.lines();
  // Walks from the newest line back, passing over lines that hold something other than speech.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (const auto* said = std::get_if<transcript::SaidLine>(&it->body))
      return {Caption::State::Line, said->mine ? std::string("You") : call::first_name(said->name),
              said->text};
  return {Caption::State::Waiting, {}, {}};
}

kiln::Subscription watch_caption(kiln::Context<Capsule>& cx,
                                 const kiln::Entity<transcript::Transcript>& transcript) {
  return cx.observe(transcript, [shown = caption_of(transcript.read(cx.app()))](
                                    Capsule& capsule,
                                    const kiln::Entity<transcript::Transcript>& t,
                                    kiln::Context<Capsule>& cx) mutable {
    auto now = caption_of(t.read(cx.app()));
    if (now == shown) return;
    // Remembered even while the caption is off, so the next comparison is with the latest text.
    shown = std::move(now);
    if (capsule.layout(cx.app()).caption.state != Caption::State::Off) cx.notify();
  });
}

size_t caption_limit(std::string_view speaker, float width) {
  const float s = float(char_starts(speaker).size());
  // 26 is the box's padding and border on both sides, 6 its gap. For width 240 and a four-letter
  // name: (240 - 26 - 6 - 29.6) / 6.6 = 27.03, so 27.
  const float limit = std::max((width - 26.0f - 6.0f - 7.4f * s) / 6.6f, 8.0f);
  return size_t(limit);
}

std::string caption_words(std::string_view speaker, std::string_view text, float width) {
  const size_t limit = caption_limit(speaker, width);
  const auto starts = char_starts(text);
  const size_t n = starts.size();
  if (n <= limit) return std::string(text);
  // One place goes to the "…": with 40 characters and a limit of 27 the tail starts at character
  // 14 and keeps 26.
  std::string_view tail = text.substr(starts[n - limit + 1]);
  if (auto space = tail.find(' '); space != std::string_view::npos) tail = tail.substr(space + 1);
  return "…" + std::string(tail);
}

std::optional<kiln::AnyElement> caption_line(const CapsuleLayout& layout, float width) {
  const auto& c = layout.caption;
  if (c.state == Caption::State::Off) return std::nullopt;
  auto box = kiln::div()
                 .id("caption")
                 .flex()
                 .flex_row()
                 .items_center()
                 .flex_none()
                 .w(kiln::px(width))
                 .h(kiln::px(30))
                 .padding_x(kiln::px(12))
                 .gap(kiln::px(6))
                 .overflow_hidden()
                 .rounded(15)
                 .bg(kiln::rgb(0x1B1C22))
                 .border(1)
                 .border_color(kiln::rgb(0xFFFFFF).with_alpha(0.09f))
                 .text_size(kiln::px(12.5f));
  if (c.state == Caption::State::Waiting)
    return kiln::AnyElement(std::move(box).child(
        kiln::div().text_color(ui::palette::kMuted).child(std::string("Listening…"))));
  // The name keeps its width; the words shrink and truncate if the estimate was too generous.
  return kiln::AnyElement(
      std::move(box)
          .child(kiln::div()
                     .flex_none()
                     .font_weight(kiln::FontWeight::semibold())
                     .text_color(ui::palette::kMuted)
                     .child(c.speaker))
          .child(kiln::div().min_w(kiln::px(0)).flex_1().truncate().child(
              caption_words(c.speaker, c.text, width))));
}

}  // namespace fenla_desktop::capsule
