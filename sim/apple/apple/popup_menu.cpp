#include "apple/popup_menu.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace apple::popup_menu {
namespace {

constexpr const char* kFont = "DejaVu Sans";
constexpr double kFontSize = 13;
constexpr double kTextLeft = 24;  // room for the check mark
constexpr double kTextRight = 16;
constexpr double kMinWidth = 120;

double text_width(const std::string& text) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return e.x_advance;
}

}  // namespace

Model::Model(const NSMenu& menu) {
  double y = kPadding;
  double widest = 0;
  const auto& items = menu.itemArray();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const NSMenuItem& item = *items[i];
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
  width_ = std::max(kMinWidth, std::ceil(kTextLeft + widest + kTextRight));
}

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

bool Model::pickable(std::size_t row) const {
  return row < rows_.size() && rows_[row].enabled && !rows_[row].separator;
}

std::optional<std::size_t> Model::pickable_at(double x, double y) const {
  if (x < 0 || x >= width_) return std::nullopt;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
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
    if (pickable(std::size_t(at))) {
      highlighted_ = std::size_t(at);
      return;
    }
  }
}

snapshots::Image Model::draw() const {
  const int w = int(width_), h = int(height_);
  snapshots::Image img{w, h, snapshots::Image::Pixels(std::size_t(w) * h, 0)};
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(img.argb.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.70, 0.70, 0.70);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
  cairo_stroke(cr);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    if (r.separator) {
      cairo_set_source_rgb(cr, 0.82, 0.82, 0.82);
      const double y = std::floor(r.top + r.height / 2) + 0.5;
      cairo_move_to(cr, 6, y);
      cairo_line_to(cr, w - 6, y);
      cairo_stroke(cr);
      continue;
    }
    const bool lit = highlighted_ == i;
    if (lit) {
      cairo_set_source_rgb(cr, 0.04, 0.39, 0.84);
      cairo_rectangle(cr, 4, r.top, w - 8, r.height);
      cairo_fill(cr);
    }
    if (lit) {
      cairo_set_source_rgb(cr, 1, 1, 1);
    } else if (r.enabled) {
      cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    } else {
      cairo_set_source_rgb(cr, 0.62, 0.62, 0.62);
    }
    const double baseline = r.top + r.height / 2 + kFontSize * 0.36;
    if (r.checked) {
      cairo_move_to(cr, 8, baseline);
      cairo_show_text(cr, "\u2713");
    }
    cairo_move_to(cr, kTextLeft, baseline);
    cairo_show_text(cr, r.title.c_str());
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  return img;
}

}  // namespace apple::popup_menu
