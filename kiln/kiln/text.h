#pragma once
// Text shaping and layout. `PangoTextSystem` shapes with Pango/HarfBuzz over a private
// fontconfig holding Inter and DejaVu Sans only, so sizes and pixels do not depend on the
// machine's fonts. `FixedTextSystem` gives every character the same advance for exact
// numbers in tests. Shaped lines are cached across frames.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kiln/color.h"
#include "kiln/geometry.h"
#include "kiln/layout.h"
#include "kiln/style.h"

namespace kiln {

struct Font {
  std::string family = "Inter";
  FontWeight weight;
  bool italic = false;
  friend bool operator==(const Font&, const Font&) = default;
};

// A stretch of `len` bytes of a line drawn with one font and colour.
struct TextRun {
  size_t len = 0;
  Font font;
  Rgba color = black();
  bool underline = false;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

struct FontMetrics {
  Pixels ascent = 0;
  Pixels descent = 0;  // positive, below the baseline
};

// One shaped line of text. Byte offsets are into `text` (UTF-8).
struct ShapedLine {
  std::string text;
  Pixels font_size = 0;
  Pixels width = 0;
  Pixels ascent = 0;
  Pixels descent = 0;
  std::vector<TextRun> runs;
  // Start of each cluster: its byte offset and its x, in text order; ends with
  // (text.size(), width).
  struct Boundary {
    size_t index;
    Pixels x;
  };
  std::vector<Boundary> boundaries;
  // The shaping back end's own form, used by the renderer when it can (Pango layout).
  std::shared_ptr<void> native;

  // x of the cluster boundary at or before `byte_index`.
  Pixels x_for_index(size_t byte_index) const;
  // The cluster boundary nearest to `x` (clamped to the line's ends).
  size_t closest_index_for_x(Pixels x) const;
  // The byte offset of the cluster under `x`, or nothing past either end.
  std::optional<size_t> index_for_x(Pixels x) const;
};

// A laid-out block of text: one or more lines at a fixed line height.
struct TextLayout {
  std::vector<std::shared_ptr<const ShapedLine>> lines;
  Pixels line_height = 0;
  Size size;
  bool truncated = false;  // cut with "…"
};

// Used on the main thread only.
class TextSystem {
 public:
  virtual ~TextSystem();

  virtual FontMetrics metrics(const Font& font, Pixels font_size) = 0;

  // Shapes `text` with `runs` covering it (an empty list means one run of the default
  // font in black). Cached: the same arguments give the same line while it is in use.
  std::shared_ptr<const ShapedLine> shape_line(std::string_view text, Pixels font_size,
                                               std::span<const TextRun> runs);

  // Lays `text` out with `style`: broken into lines at `width` when the style wraps, or,
  // when it does not wrap and wants an ellipsis, cut so that it ends in "…" within
  // `width`. Explicit newlines always break.
  TextLayout layout(std::string_view text, const TextStyle& style, std::optional<Pixels> width,
                    Pixels rem_size);

  // Content size of `text` under `style` for the flexbox solver; a text that may be cut
  // with an ellipsis can shrink to nothing.
  Size measure(std::string_view text, const TextStyle& style, std::optional<Pixels> known_width,
               AvailableSpace available_width, Pixels rem_size);
  // A measure function for the solver that keeps what it needs.
  MeasureFn measure_fn(std::string text, TextStyle style, Pixels rem_size);

  // Frames of use, one sequence per user (a window; 0 for use between frames): a line stays
  // cached while some user used it in its current frame or the one before, so a window drawn
  // seldom keeps its lines while another draws at a video's rate. Lines shaped between
  // begin_frame(u) and end_frame(u) count for u; end_frame also ends the between-frames
  // user's frame.
  void begin_frame(uint64_t user);
  void end_frame(uint64_t user = 0);
  // A user gone (its window closed): its lines count no more.
  void forget_user(uint64_t user);
  size_t cached_lines() const { return lines_.size(); }

 protected:
  virtual ShapedLine shape(std::string_view text, Pixels font_size,
                           std::span<const TextRun> runs) = 0;

 private:
  struct Measured {
    std::optional<Size> max_content;
    std::optional<Pixels> min_content;
  };
  Size measure(std::string_view text, const TextStyle& style, std::optional<Pixels> known_width,
               AvailableSpace available_width, Pixels rem_size, Measured& memo);

  struct Key {
    std::string text;
    Pixels font_size;
    std::vector<TextRun> runs;
  };
  // Looks a line up without copying its text and runs.
  struct KeyView {
    std::string_view text;
    Pixels font_size;
    std::span<const TextRun> runs;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& k) const { return (*this)(KeyView{k.text, k.font_size, k.runs}); }
    size_t operator()(const KeyView& k) const;
  };
  struct KeyEq {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.text, k.font_size, k.runs}; }
    static const KeyView& view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const KeyView& x = view(a);
      const KeyView& y = view(b);
      return x.text == y.text && x.font_size == y.font_size &&
             std::equal(x.runs.begin(), x.runs.end(), y.runs.begin(), y.runs.end());
    }
  };
  struct Entry {
    std::shared_ptr<const ShapedLine> line;
    const Key* key = nullptr;  // the map's own key (nodes do not move)
    int frames = 0;            // the users' current and previous frames that used it
  };
  using Cache = std::unordered_map<Key, Entry, KeyHash, KeyEq>;
  struct Frames {
    std::unordered_set<Entry*> current;
    std::unordered_set<Entry*> previous;
  };
  void use(Entry& entry);
  void release(std::unordered_set<Entry*>& used);
  Cache lines_;
  std::unordered_map<uint64_t, Frames> users_;
  uint64_t user_ = 0;
  std::thread::id owner_ = std::this_thread::get_id();
};

// Every character advances `advance_em` × font size; ascent 0.8 em, descent 0.2 em.
class FixedTextSystem : public TextSystem {
 public:
  explicit FixedTextSystem(float advance_em = 0.5f) : advance_em_(advance_em) {}
  FontMetrics metrics(const Font& font, Pixels font_size) override;

 protected:
  ShapedLine shape(std::string_view text, Pixels font_size, std::span<const TextRun> runs) override;

 private:
  float advance_em_;
};

// Pango over a private fontconfig of Inter with DejaVu Sans as fallback.
class PangoTextSystem : public TextSystem {
 public:
  PangoTextSystem();
  ~PangoTextSystem() override;
  FontMetrics metrics(const Font& font, Pixels font_size) override;
  // The font families the private configuration holds (for checks and diagnostics).
  std::vector<std::string> families() const;

 protected:
  ShapedLine shape(std::string_view text, Pixels font_size, std::span<const TextRun> runs) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiln
