/*
 * Turns text into shaped lines, keeps them in a cache, and builds wrapping, cutting with an
 * ellipsis and measuring on top of it. Measuring runs layout(), which splits text at newlines and
 * asks shape_line() for each piece; shape() runs when the cache has no match. Each use is booked
 * to the current user between begin_frame() and end_frame(), or to user 0 outside a frame. A line
 * goes once no user's current or previous frame holds it. FixedTextSystem shapes with one advance
 * per code point, whatever the font.
 */
#include "kiln/text.h"

#include <algorithm>
#include <cassert>
#include <functional>

namespace kiln {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Makes the run lengths add up to the text and drops empty runs. For 10 bytes, runs of 4, 0 and 3
// become 4, 3 and 3, while 4 and 20 become 4 and 6. Empty text gives no runs; text without runs
// gets one default run.
std::vector<TextRun> normalised_runs(std::string_view text, std::span<const TextRun> runs) {
  std::vector<TextRun> out;
  size_t at = 0;
  for (const auto& r : runs) {
    if (at >= text.size()) break;
    TextRun run = r;
    run.len = std::min(run.len, text.size() - at);
    if (run.len == 0) continue;
    at += run.len;
    out.push_back(run);
  }
  if (at < text.size()) {
    // Runs that stop short of the text: the rest takes the last run's look.
    TextRun rest = out.empty() ? TextRun{} : out.back();
    rest.len = text.size() - at;
    out.push_back(rest);
  }
  return out;
}

Font font_of(const TextStyle& style) {
  return Font{style.font_family, style.font_weight, style.italic};
}

}  // namespace

// Relies on boundaries being in ascending index order. An index inside a multi-byte character
// gives that character's left edge, and one past the end gives the last boundary.
Pixels ShapedLine::x_for_index(size_t byte_index) const {
  Pixels x = 0;
  for (const auto& b : boundaries) {
    if (b.index > byte_index) break;
    x = b.x;
  }
  return x;
}

// Suits placing a caret: x outside the line lands on its nearest end. The strict comparison keeps
// the earlier boundary on a tie, so with boundaries at 0 and 8, x = 4 picks the first and x = 5
// the second.
size_t ShapedLine::closest_index_for_x(Pixels x) const {
  if (boundaries.empty()) return 0;
  size_t best = boundaries.front().index;
  Pixels best_d = std::abs(boundaries.front().x - x);
  for (const auto& b : boundaries) {
    Pixels d = std::abs(b.x - x);
    if (d < best_d) {
      best = b.index;
      best_d = d;
    }
  }
  return best;
}

// Finds the character under x, not the nearest gap: with boundaries at 0, 8 and 16, x = 7 gives
// the first character and x = 8 the second. Points outside the line give nothing.
std::optional<size_t> ShapedLine::index_for_x(Pixels x) const {
  if (x < 0 || x >= width) return std::nullopt;
  for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
    if (x >= boundaries[i].x && x < boundaries[i + 1].x) return boundaries[i].index;
  }
  return std::nullopt;
}

TextSystem::~TextSystem() = default;

size_t TextSystem::KeyHash::operator()(const KeyView& k) const {
  size_t h = std::hash<std::string_view>()(k.text) ^ (std::hash<float>()(k.font_size) << 1);
  for (const auto& r : k.runs) {
    h = h * 31 + std::hash<std::string>()(r.font.family) + r.len * 7 +
        static_cast<size_t>(r.font.weight.value) + (r.font.italic ? 1 : 0) +
        static_cast<size_t>(r.color.to_u32()) + (r.underline ? 3 : 0);
  }
  return h;
}

std::shared_ptr<const ShapedLine> TextSystem::shape_line(std::string_view text, Pixels font_size,
                                                         std::span<const TextRun> runs) {
  assert(std::this_thread::get_id() == owner_ && "kiln: text system used off its thread");
  // Runs that cover the text exactly are looked up as they are; others are mended first.
  size_t covered = 0;
  bool exact = true;
  for (const auto& r : runs) {
    if (r.len == 0) exact = false;
    covered += r.len;
  }
  std::vector<TextRun> mended;
  if (!exact || covered != text.size()) {
    mended = normalised_runs(text, runs);
    runs = mended;
  }
  // The view borrows the caller's text and runs, so a hit copies neither; an owned key is built on
  // a miss.
  KeyView view{text, font_size, runs};
  auto it = lines_.find(view);
  if (it == lines_.end()) {
    Key key{std::string(text), font_size, std::vector<TextRun>(runs.begin(), runs.end())};
    auto line = std::make_shared<const ShapedLine>(shape(text, font_size, key.runs));
    it = lines_.emplace(std::move(key), Entry{std::move(line)}).first;
    // release() finds the map entry again through this pointer, so it must point at the key stored
    // in the map, not at the local one moved from above.
    it->second.key = &it->first;
  }
  use(it->second);
  return it->second.line;
}

void TextSystem::use(Entry& entry) {
  // frames counts the sets that hold the entry. Using a line twice in one frame adds one, because
  // the second insert fails.
  if (users_[user_].current.insert(&entry).second) ++entry.frames;
}

void TextSystem::release(std::unordered_set<Entry*>& used) {
  for (Entry* e : used) {
    if (--e->frames > 0) continue;
    // Callers that still hold the line's shared pointer keep it alive; the cache just forgets it.
    // The set's pointer dangles from here until the clear below.
    lines_.erase(lines_.find(KeyEq::view(*e->key)));
  }
  used.clear();
}

void TextSystem::begin_frame(uint64_t user) {
  assert(std::this_thread::get_id() == owner_ && "kiln: text system used off its thread");
  user_ = user;
}

void TextSystem::end_frame(uint64_t user) {
  assert(std::this_thread::get_id() == owner_ && "kiln: text system used off its thread");
  user_ = 0;
  // User 0 ages at the end of any user's frame. The break below stops it from ageing twice when it
  // is the user passed in.
  for (uint64_t u : {user, uint64_t{0}}) {
    auto it = users_.find(u);
    if (it == users_.end()) continue;
    Frames& f = it->second;
    // A line used in both frames has a count of 2 and survives this with 1. One used in frame 1
    // alone is dropped here at the end of frame 2.
    release(f.previous);
    f.previous = std::move(f.current);
    f.current.clear();
    if (f.previous.empty()) users_.erase(it);
    if (u == 0) break;
  }
}

void TextSystem::forget_user(uint64_t user) {
  auto it = users_.find(user);
  if (it == users_.end()) return;
  release(it->second.current);
  release(it->second.previous);
  users_.erase(it);
  if (user_ == user) user_ = 0;
}

TextLayout TextSystem::layout(std::string_view text, const TextStyle& style,
                              std::optional<Pixels> width, Pixels rem_size) {
  TextLayout out;
  out.line_height = style.line_height_px(rem_size);
  TextRun run{0, font_of(style), style.color, style.underline};
  auto shape_part = [&](std::string_view part) {
    run.len = part.size();
    return shape_line(part, style.font_size, std::span(&run, 1));
  };
  const bool wrap = style.white_space == WhiteSpace::Normal && width.has_value();
  // An ellipsis needs a width and text that does not wrap; wrapped text ignores the setting.
  const bool ellipsis = !wrap && style.text_overflow == TextOverflow::Ellipsis && width;

  size_t start = 0;
  // Runs once more than there are newlines, so empty text yields one line and "a\n" yields two.
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view para =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    auto whole = shape_part(para);
    if (ellipsis && whole->width > *width + 0.01f) {
      // May be negative, which leaves the ellipsis alone. With 10 per character and a width of 50,
      // room is 40 and "abc defgh" is cut to "abc…", its trailing space dropped.
      Pixels room = *width - shape_part(kEllipsis)->width;
      size_t cut = 0;
      for (const auto& b : whole->boundaries) {
        if (b.x <= room) cut = b.index;
      }
      std::string cut_text(para.substr(0, cut));
      while (!cut_text.empty() && cut_text.back() == ' ') cut_text.pop_back();
      cut_text += kEllipsis;
      out.lines.push_back(shape_part(cut_text));
      out.truncated = true;
    } else if (wrap && whole->width > *width + 0.01f) {
      // Greedy breaking after spaces; a word longer than the width overflows on its own line.
      size_t line_start = 0;
      while (line_start < para.size()) {
        // Widths are differences within the paragraph shaped once; each finished line is then
        // shaped separately.
        Pixels x0 = whole->x_for_index(line_start);
        size_t best_end = 0, next_start = para.size();
        bool found = false;
        for (size_t i = line_start; i <= para.size(); ++i) {
          bool opportunity =
              i == para.size() || (i > line_start && para[i - 1] == ' ' && para[i] != ' ');
          if (!opportunity) continue;
          size_t end = i;
          while (end > line_start && para[end - 1] == ' ') --end;
          Pixels w = (end == para.size() ? whole->width : whole->x_for_index(end)) - x0;
          // The first break is accepted even when too wide, so every pass moves forward. At 10 per
          // character and width 50, "ab  cd ef" gives "ab", then "cd ef" at exactly 50; the spaces
          // at the break belong to neither line.
          if (found && w > *width + 0.01f) break;
          best_end = end;
          next_start = i;
          found = true;
          if (w > *width + 0.01f) break;
        }
        out.lines.push_back(shape_part(para.substr(line_start, best_end - line_start)));
        line_start = next_start;
      }
      if (out.lines.empty()) out.lines.push_back(whole);
    } else {
      out.lines.push_back(whole);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (const auto& l : out.lines) out.size.width = std::max(out.size.width, l->width);
  out.size.height = out.line_height * static_cast<Pixels>(out.lines.size());
  return out;
}

Size TextSystem::measure(std::string_view text, const TextStyle& style,
                         std::optional<Pixels> known_width, AvailableSpace available_width,
                         Pixels rem_size) {
  Measured m;
  return measure(text, style, known_width, available_width, rem_size, m);
}

// The memo is valid for one text, style and rem size; reusing it for others would return stale
// widths.
Size TextSystem::measure(std::string_view text, const TextStyle& style,
                         std::optional<Pixels> known_width, AvailableSpace available_width,
                         Pixels rem_size, Measured& memo) {
  const bool nowrap = style.white_space == WhiteSpace::Nowrap;
  if (!memo.max_content) {
    TextLayout full = layout(text, style, std::nullopt, rem_size);
    memo.max_content = full.size;
  }
  const Size full = *memo.max_content;
  if (known_width) {
    if (nowrap || *known_width >= full.width) return {*known_width, full.height};
    return {*known_width, layout(text, style, *known_width, rem_size).size.height};
  }
  if (!memo.min_content) {
    if (nowrap) {
      memo.min_content = style.text_overflow == TextOverflow::Ellipsis ? 0 : full.width;
    } else {
      // At width 0 every break is taken, which leaves the widest word as the minimum.
      memo.min_content = layout(text, style, Pixels{0}, rem_size).size.width;
    }
  }
  Pixels w = full.width;
  if (available_width.kind == AvailableSpace::Kind::MinContent) {
    w = *memo.min_content;
  } else if (available_width.is_definite()) {
    // With a minimum of 40 and a full width of 100, an offer of 60 gives 60, 20 gives 40 and 300
    // gives 100.
    w = std::min(full.width, std::max(*memo.min_content, available_width.value));
  }
  if (nowrap || w >= full.width) return {w, full.height};
  return {w, layout(text, style, w, rem_size).size.height};
}

MeasureFn TextSystem::measure_fn(std::string text, TextStyle style, Pixels rem_size) {
  // The text's own widths do not change during a layout: work them out once.
  auto memo = std::make_shared<Measured>();
  // Captures this, so the text system must outlive the function. Copies of the function share one
  // memo.
  return [this, text = std::move(text), style = std::move(style), rem_size, memo](
             std::optional<Pixels> known_width, std::optional<Pixels>, AvailableSpace aw,
             AvailableSpace) { return measure(text, style, known_width, aw, rem_size, *memo); };
}

// shape() repeats these two factors for ascent and descent; change them together.
FontMetrics FixedTextSystem::metrics(const Font&, Pixels font_size) {
  return {font_size * 0.8f, font_size * 0.2f};
}

ShapedLine FixedTextSystem::shape(std::string_view text, Pixels font_size,
                                  std::span<const TextRun> runs) {
  ShapedLine line;
  line.text = std::string(text);
  line.font_size = font_size;
  line.runs.assign(runs.begin(), runs.end());
  line.ascent = font_size * 0.8f;
  line.descent = font_size * 0.2f;
  Pixels advance = font_size * advance_em_;
  Pixels x = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
    line.boundaries.push_back({i, x});
    x += advance;
  }
  // The closing boundary lets index_for_x() find the last character and gives empty text one
  // boundary.
  line.boundaries.push_back({text.size(), x});
  line.width = x;
  return line;
}

}  // namespace kiln
