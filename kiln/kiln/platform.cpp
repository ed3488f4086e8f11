/*
 * Implements the non-virtual parts of the platform boundary that back ends share: image ids,
 * clipboard text, the sleep guard, window framing and key-equivalent mapping. Window geometry
 * starts from frame_style, whose title-bar height bounds_to_reopen subtracts from a saved height.
 * Key mapping decodes a key to one scalar, looks it up and encodes the replacement as UTF-8.
 */
#include "kiln/platform.h"

#include <algorithm>

#include "kiln/saved_bounds.h"

namespace kiln {

Image Image::from_bytes(ImageFormat format, std::vector<uint8_t> bytes) {
  // FNV-1a: the id only has to tell different images apart within one process.
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  // The format is not hashed, so equal bytes under two formats share an id.
  return Image{format, std::move(bytes), h};
}

ClipboardItem ClipboardItem::text(std::string text, std::optional<std::string> metadata) {
  return ClipboardItem{{ClipboardString{std::move(text), std::move(metadata)}}};
}

ClipboardItem ClipboardItem::image(Image image) { return ClipboardItem{{std::move(image)}}; }

std::optional<std::string> ClipboardItem::text() const {
  std::optional<std::string> out;
  for (const auto& e : entries) {
    if (auto* s = std::get_if<ClipboardString>(&e)) {
      // Created at the first text entry, so an empty text yields an empty string, not none.
      if (!out) out.emplace();
      *out += s->text;
    }
  }
  return out;
}

std::optional<std::string> ClipboardItem::metadata() const {
  for (const auto& e : entries) {
    if (auto* s = std::get_if<ClipboardString>(&e); s && s->metadata) return s->metadata;
  }
  return std::nullopt;
}

IdleSleepGuard& IdleSleepGuard::operator=(IdleSleepGuard&& o) noexcept {
  if (this != &o) {
    // The hold this guard already has ends before it takes over the other's. The exchange empties
    // `o`, so its destructor does not release a second time.
    if (release_) release_();
    release_ = std::exchange(o.release_, nullptr);
  }
  return *this;
}

IdleSleepGuard::~IdleSleepGuard() {
  if (release_) release_();
}

base::window_frame::Style frame_style(const WindowOptions& options) {
  base::window_frame::Style s;
  if (options.titlebar) {
    s.titled = true;
    s.resizable = options.is_resizable;
    // Zero makes bounds_to_reopen keep the full saved height.
    s.title_bar = options.titlebar->appears_transparent ? 0 : base::window_frame::kTitleBarHeight;
  } else {
    // Without a title bar a window still keeps the titled frame (rounded, movable, key), only
    // pop-ups go without; the content covers the whole frame either way.
    s.titled = options.kind != WindowKind::PopUp;
  }
  if (options.window_min_size) {
    s.min_content = {options.window_min_size->width, options.window_min_size->height};
  }
  return s;
}

WindowBounds bounds_to_reopen(const WindowBounds& saved, const WindowOptions& options) {
  WindowBounds out = saved;
  const float title_bar = float(frame_style(options).title_bar);
  // A saved height below the title bar's gives 0, never a negative size.
  out.bounds.size.height = std::max(0.0f, saved.bounds.size.height - title_bar);
  return out;
}

Bounds PlatformDisplay::default_bounds() const {
  Size display = bounds().size;
  // A 1920 x 1080 display gives 1536 x 1080 at (192, 0).
  Size size{std::min(display.width, 1536.0f), std::min(display.height, 1095.0f)};
  return Bounds{{(display.width - size.width) / 2, (display.height - size.height) / 2}, size};
}

namespace {

// Decodes one UTF-8 scalar when `s` holds exactly one; none otherwise.
std::optional<char32_t> single_scalar(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto c = static_cast<unsigned char>(s[0]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 gives 0 and is refused.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || s.size() != len) return std::nullopt;
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) {
    auto cc = static_cast<unsigned char>(s[i]);
    if ((cc >> 6) != 0x2) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
    v = (v << 6) | (cc & 0x3f);
  }
  return v;
}

}  // namespace

std::string encode_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xc0 | (c >> 6));
    out += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += char(0xe0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  } else {
    out += char(0xf0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3f));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
  return out;
}

Keystroke KeyEquivalentMapper::map_key_equivalent(Keystroke keystroke,
                                                  bool use_key_equivalents) const {
  if (!use_key_equivalents || !table_) return keystroke;
  auto c = single_scalar(keystroke.key);
  // Named keys such as "enter" hold several characters, so they pass through unmapped.
  if (!c) return keystroke;
  auto it = table_->find(*c);
  if (it == table_->end()) return keystroke;
  // Only the key changes; the keystroke's other fields stay as given.
  keystroke.key = encode_utf8(it->second);
  return keystroke;
}

}  // namespace kiln
