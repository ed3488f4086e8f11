/*
 * Lays out a pop-up menu, answers which row a point or an arrow key reaches, and paints the result
 * into an image. The constructor reads the menu once, measuring titles with Pango and stacking
 * visible items into rows; hit testing, highlight moves and drawing then work from those rows
 * alone, so later changes to the menu do not show. Measuring and drawing share one text context,
 * which keeps the computed width true for the painted text.
 */
#include "apple/popup_menu.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>

#include "base/fonts.h"
#include "base/log.h"

namespace apple::popup_menu {
namespace {

constexpr double kFontSize = 13;  // pixels
constexpr double kTextLeft = 24;  // room for the check mark
constexpr double kTextRight = 16;
constexpr double kMinWidth = 120;

// The program's fonts shaped by Pango, as every other text of the program: any script, with the
// fallbacks the UI framework uses. Made on the first menu and kept for the process's life (Pango
// does not give everything back when a font map with a configuration of its own goes).
PangoContext* text_context() {
  static PangoContext* context = [] {
    // A failure to load is logged and no more: the menu is still built with whatever the
    // configuration offers.
    FcConfig* config = FcConfigCreate();
    const std::string xml = base::fonts::config_xml();
    if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()),
                                        FcTrue) ||
        !FcConfigBuildFonts(config))
      base::log::get("sim_apple::popup_menu").error("menu fonts not loaded");
    // The FreeType backend is asked for by name because the next call needs a fontconfig-based
    // map.
    PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    PangoContext* c = pango_font_map_create_context(map);
    // The UI framework's rendering, and fixed: a title is drawn exactly as wide as measured.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(c, options);
    cairo_font_options_destroy(options);
    PangoFontDescription* font = pango_font_description_new();
    const std::string families =
        std::string(base::fonts::kFamily) + "," + base::fonts::kFallbackFamilies;
    pango_font_description_set_family(font, families.c_str());
    // Absolute size is in device units, so no screen resolution enters: 13 pixels become 13 *
    // PANGO_SCALE.
    pango_font_description_set_absolute_size(font, kFontSize * PANGO_SCALE);
    pango_context_set_font_description(c, font);
    pango_font_description_free(font);
    return c;
  }();
  return context;
}

// One line of text, laid out; owned by the caller (g_object_unref).
PangoLayout* line_of(const std::string& text) {
  PangoLayout* layout = pango_layout_new(text_context());
  pango_layout_set_text(layout, text.c_str(), int(text.size()));
  // Line breaks in a title do not start a new line, so the text stays within its row.
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  return layout;
}

double text_width(const std::string& text) {
  PangoLayout* layout = line_of(text);
  PangoRectangle logical;
  // The logical box rather than the ink: it follows the text's advance, including spaces at the
  // ends.
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return logical.width;
}

// Draws `text` with its left edge at `x`, centred in the row from `top` of `height`.
void show_line(cairo_t* cr, const std::string& text, double x, double top, double height) {
  PangoLayout* layout = line_of(text);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  cairo_move_to(cr, x, top + std::round((height - logical.height) / 2));
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

}  // namespace

// Rows stack from the top padding down. An item, a separator and another item get tops 4, 26 and
// 35, and the height is 57 + 4 = 61.
Model::Model(const NSMenu& menu) {
  double y = kPadding;
  double widest = 0;
  const auto& items = menu.itemArray();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const NSMenuItem& item = *items[i];
    // From here row numbers and menu indexes can differ, which is why each row keeps its item's
    // own index.
    if (item.isHidden()) continue;
    Row row;
    row.index = NSInteger(i);
    row.separator = item.isSeparatorItem();
    row.title = row.separator ? "" : item.title().str();
    row.checked = item.state() != 0;
    row.enabled = !row.separator && item.isEnabled();
    row.top = y;
    row.height = row.separator ? kSeparatorHeight : kItemHeight;
    y += row.height;
    if (!row.separator) widest = std::max(widest, text_width(row.title));
    rows_.push_back(std::move(row));
  }
  height_ = y + kPadding;
  // Rounded up to whole pixels, as draw() cuts the size to an int. A widest title of 60 gives 100,
  // raised to 120; one of 90 gives 130.
  width_ = std::max(kMinWidth, std::ceil(kTextLeft + widest + kTextRight));
}

// Each axis is settled alone. On a screen 1920 wide, a 120-wide menu at 1900 would end at 2020, so
// it flips to 1780. If the flip passes the screen's near edge, the menu starts at that edge and
// may then run over the far one.
std::pair<int, int> Model::place(std::pair<int, int> at, std::pair<int, int> size,
                                 std::pair<int, int> screen_origin,
                                 std::pair<int, int> screen_size) {
  auto one = [](int p, int extent, int origin, int room) {
    if (p + extent > origin + room) p -= extent;  // flipped to the other side of the pointer
    return std::max(origin, p);
  };
  return {one(at.first, size.first, screen_origin.first, screen_size.first),
          one(at.second, size.second, screen_origin.second, screen_size.second)};
}

// The bounds check lets callers pass any row number.
bool Model::pickable(std::size_t row) const {
  return row < rows_.size() && rows_[row].enabled && !rows_[row].separator;
}

std::optional<std::size_t> Model::pickable_at(double x, double y) const {
  if (x < 0 || x >= width_) return std::nullopt;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // The top edge belongs to the row and the bottom edge does not, so a point on a shared border
    // hits the lower row alone.
    if (y >= rows_[i].top && y < rows_[i].top + rows_[i].height)
      return pickable(i) ? std::optional<std::size_t>(i) : std::nullopt;
  }
  return std::nullopt;
}

void Model::move(int direction) {
  const auto n = std::ptrdiff_t(rows_.size());
  if (n == 0) return;
  std::ptrdiff_t at =
      highlighted_ ? std::ptrdiff_t(*highlighted_) : (direction > 0 ? -1 : n);
  for (std::ptrdiff_t step = 0; step < n; ++step) {
    at += direction;
    if (at < 0 || at >= n) break;  // the ends hold, as a Mac's menu does
    // Separators and disabled rows are stepped over. If none beyond them can be picked, the loop
    // ends with the highlight untouched.
    if (pickable(std::size_t(at))) {
      highlighted_ = std::size_t(at);
      return;
    }
  }
}

snapshots::Image Model::draw() const {
  const int w = int(width_), h = int(height_);
  snapshots::Image img{w, h, snapshots::Image::Pixels(std::size_t(w) * h, 0)};
  // Cairo paints straight into the image's own memory, 4 bytes a pixel without row padding, so
  // `img.argb` must not be resized while the surface exists.
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(img.argb.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.70, 0.70, 0.70);
  cairo_set_line_width(cr, 1);
  // A 1-pixel line is centred on its path; the half-pixel inset makes it fill the outermost pixels
  // instead of blurring over two.
  cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
  cairo_stroke(cr);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    if (r.separator) {
      cairo_set_source_rgb(cr, 0.82, 0.82, 0.82);
      // The same half pixel for the separator: top 26 and height 9 give 30.5, floored to 30, and
      // the line at 30.5 fills pixel row 30.
      const double y = std::floor(r.top + r.height / 2) + 0.5;
      cairo_move_to(cr, 6, y);
      cairo_line_to(cr, w - 6, y);
      cairo_stroke(cr);
      continue;
    }
    // An empty highlight equals no row number, so nothing is lit then.
    const bool lit = highlighted_ == i;
    if (lit) {
      cairo_set_source_rgb(cr, 0.04, 0.39, 0.84);
      cairo_rectangle(cr, 4, r.top, w - 8, r.height);
      cairo_fill(cr);
    }
    // The highlight's white text comes before the enabled check, since set_highlighted() takes any
    // row, a disabled one included.
    if (lit) {
      cairo_set_source_rgb(cr, 1, 1, 1);
    } else if (r.enabled) {
      cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    } else {
      cairo_set_source_rgb(cr, 0.62, 0.62, 0.62);
    }
    if (r.checked) show_line(cr, "\u2713", 8, r.top, r.height);
    show_line(cr, r.title, kTextLeft, r.top, r.height);
  }
  cairo_destroy(cr);
  // Finishes pending drawing into the pixels before the surface goes and the image is returned.
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  return img;
}

}  // namespace apple::popup_menu
