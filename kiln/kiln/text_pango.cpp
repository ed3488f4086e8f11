// PangoTextSystem: Pango/HarfBuzz shaping over a fontconfig configuration of our own.
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>

#include "base/fonts.h"
#include "base/log.h"
#include "kiln/text.h"

namespace kiln {
namespace {

// Shapes one line of text with Pango and turns the result into a ShapedLine: extents become float
// pixels, cursor positions become the boundaries table, and the Pango layout itself goes along as
// native. Fonts are loaded once in FontResources, and each Impl makes its own context from that
// shared font map. Measuring and shaping both work through this context and build their fonts with
// describe, so a line's ascent and descent come from the same family list and size as its glyphs.
const base::log::Logger& text_logger() {
  static const base::log::Logger log = base::log::get("kiln::text");
  return log;
}

// The caller owns the result and must free it. The size is absolute, so no points-to-pixels
// scaling applies: 16 becomes 16 * 1024 = 16384 Pango units.
PangoFontDescription* describe(const Font& font, Pixels size) {
  PangoFontDescription* desc = pango_font_description_new();
  std::string families = font.family + "," + base::fonts::kFallbackFamilies;
  pango_font_description_set_family(desc, families.c_str());
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight.value));
  pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
  return desc;
}

// The clamp keeps the cast in range and the added half rounds: 0.5 gives 32768, 1.0 gives 65535.
uint16_t channel16(float v) {
  return static_cast<uint16_t>(std::clamp(v, 0.0f, 1.0f) * 65535.0f + 0.5f);
}

}  // namespace

// The private font configuration and its font map, made once per process and kept for its
// life: fonts are read once, and Pango does not give everything back when a font map with
// its own configuration is released.
struct FontResources {
  FcConfig* config = nullptr;
  PangoFontMap* font_map = nullptr;
  std::vector<std::string> families;

  FontResources() {
    config = FcConfigCreate();
    const std::string xml = base::fonts::config_xml();
    // A failed parse skips the build; either failure is only logged, and construction goes on.
    if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()),
                                        FcTrue) ||
        !FcConfigBuildFonts(config)) {
      text_logger().error("font configuration not loaded");
    }
    // Made the process's current one before Pango's first font map: Pango otherwise loads the
    // system's default configuration in a thread of its own (every conf.d file parsed, every
    // font folder's cache read) at start, which nothing here uses.
    if (!FcConfigSetCurrent(config)) text_logger().warn("font configuration not made current");
    // The FreeType kind is requested explicitly because the cast below needs a fontconfig-based
    // map.
    font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(font_map), config);

    PangoFontFamily** list = nullptr;
    int count = 0;
    pango_font_map_list_families(font_map, &list, &count);
    for (int i = 0; i < count; ++i) families.emplace_back(pango_font_family_get_name(list[i]));
    // Only the array is ours to free; the families in it belong to the font map.
    g_free(list);
    if (families.empty()) text_logger().error("no fonts found; run scripts/setup");
  }

  static FontResources& get() {
    static FontResources* shared = new FontResources();
    return *shared;
  }
};

struct PangoTextSystem::Impl {
  PangoContext* context = nullptr;
  std::vector<std::string> families;

  Impl() {
    FontResources& fonts = FontResources::get();
    families = fonts.families;
    context = pango_font_map_create_context(fonts.font_map);
    // Unhinted outlines and fractional positions: widths scale exactly with the window.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    // Pango rounds glyph positions to whole units by default, separately from the cairo options
    // above.
    pango_context_set_round_glyph_positions(context, FALSE);
  }

  ~Impl() { g_object_unref(context); }
};

PangoTextSystem::PangoTextSystem() : impl_(std::make_unique<Impl>()) {}
PangoTextSystem::~PangoTextSystem() = default;

std::vector<std::string> PangoTextSystem::families() const { return impl_->families; }

FontMetrics PangoTextSystem::metrics(const Font& font, Pixels font_size) {
  PangoFontDescription* desc = describe(font, font_size);
  PangoFontMetrics* m = pango_context_get_metrics(impl_->context, desc, nullptr);
  // The float divisor keeps the fraction: 12800 units give 12.5, not 12.
  FontMetrics out{pango_font_metrics_get_ascent(m) / float(PANGO_SCALE),
                  pango_font_metrics_get_descent(m) / float(PANGO_SCALE)};
  pango_font_metrics_unref(m);
  pango_font_description_free(desc);
  return out;
}

ShapedLine PangoTextSystem::shape(std::string_view text, Pixels font_size,
                                  std::span<const TextRun> runs) {
  PangoLayout* layout = pango_layout_new(impl_->context);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  // The first run's font also decides the whole line's ascent and descent, whatever fonts later
  // runs use.
  Font first = runs.empty() ? Font{} : runs.front().font;
  PangoFontDescription* base = describe(first, font_size);
  pango_layout_set_font_description(layout, base);
  pango_font_description_free(base);

  PangoAttrList* attrs = pango_attr_list_new();
  size_t at = 0;
  for (const auto& run : runs) {
    // Gives the attribute the run's byte range and hands its ownership to the list. It reads `at`
    // by reference, so `at` may advance only after the run's last attribute: runs of 3 and 5 bytes
    // cover [0, 3) and [3, 8).
    auto span = [&](PangoAttribute* a) {
      a->start_index = static_cast<guint>(at);
      a->end_index = static_cast<guint>(at + run.len);
      pango_attr_list_insert(attrs, a);
    };
    PangoFontDescription* desc = describe(run.font, font_size);
    span(pango_attr_font_desc_new(desc));
    pango_font_description_free(desc);
    span(pango_attr_foreground_new(channel16(run.color.r), channel16(run.color.g),
                                   channel16(run.color.b)));
    // Pango takes a foreground alpha of 0 as unset, which would draw fully transparent text
    // opaque, so the lowest value passed is 1.
    span(pango_attr_foreground_alpha_new(std::max<uint16_t>(1, channel16(run.color.a))));
    if (run.underline) span(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    at += run.len;
  }
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);

  ShapedLine line;
  line.text = std::string(text);
  line.font_size = font_size;
  line.runs.assign(runs.begin(), runs.end());
  PangoLayoutLine* pl = pango_layout_get_line_readonly(layout, 0);
  PangoRectangle logical;
  pango_layout_line_get_extents(pl, nullptr, &logical);
  line.width = logical.width / float(PANGO_SCALE);
  FontMetrics fm = metrics(first, font_size);
  line.ascent = fm.ascent;
  line.descent = fm.descent;

  int n_attrs = 0;
  const PangoLogAttr* log = pango_layout_get_log_attrs_readonly(layout, &n_attrs);
  const char* begin = line.text.c_str();
  const char* p = begin;
  // Pango reports one entry per character plus one for the end, so `p` steps by character
  // alongside `i`. For "aé" the entries fall at bytes 0, 1 and 3; the last equals the size and
  // stops the loop.
  for (int i = 0; i < n_attrs; ++i) {
    size_t index = static_cast<size_t>(p - begin);
    if (index >= line.text.size()) break;
    // Characters inside a cluster, such as a combining accent after its letter, get no boundary of
    // their own.
    if (log[i].is_cursor_position) {
      int x = 0;
      pango_layout_line_index_to_x(pl, static_cast<int>(index), FALSE, &x);
      line.boundaries.push_back({index, x / float(PANGO_SCALE)});
    }
    p = g_utf8_next_char(p);
  }
  line.boundaries.push_back({line.text.size(), line.width});
  // The pointer takes over the reference from pango_layout_new, so the layout lives until the last
  // copy of `native` goes.
  line.native = std::shared_ptr<void>(layout, [](void* l) { g_object_unref(l); });
  return line;
}

}  // namespace kiln
