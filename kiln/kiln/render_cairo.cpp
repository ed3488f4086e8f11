/*
 * Draws a scene's primitives into a 32-bit ARGB pixel buffer with Cairo, either as a whole frame
 * or only inside changed rectangles, and reads and writes such images as PNG. A whole frame draws
 * the primitives in scene order, so later ones cover earlier ones. A partial one first works out
 * which primitive hides each changed piece, then draws that piece from there upwards. Primitives
 * draw in points under their own saved context and clip, while video pictures are made and placed
 * in device pixels. Rasterised SVG masks and converted loose pictures stay in the renderer between
 * calls, and the per-frame list of picture cuts must be gathered before any video picture is
 * placed.
 */
#include "kiln/render_cairo.h"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <set>
#include <string>

#include "base/log.h"
#include "kiln/damage.h"
#include "kiln/svg_mask.h"
#include "kiln/text.h"
#include "kiln/video_surface.h"

namespace kiln {
namespace {

const base::log::Logger& render_logger() {
  static const base::log::Logger log = base::log::get("kiln::render");
  return log;
}

// Cairo's images stop at 32767 pixels a side; a frame this big is a mistake.
constexpr double kMaxSide = 16384;

void set_color(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Radii scaled down together when they do not fit the box (CSS's rule).
Corners<Pixels> fitted_radii(const Bounds& b, Corners<Pixels> r) {
  // One factor serves all four corners, so their proportions survive. It is the smallest
  // side-to-radii ratio found: radii of 30 on a box 40 wide and 100 high sum to 60 across, giving
  // f = 40 / 60 and radii of 20.
  float f = 1;
  auto limit = [&](Pixels sum, Pixels side) {
    if (sum > side && sum > 0) f = std::min(f, side / sum);
  };
  limit(r.top_left + r.top_right, b.size.width);
  limit(r.bottom_left + r.bottom_right, b.size.width);
  limit(r.top_left + r.bottom_left, b.size.height);
  limit(r.top_right + r.bottom_right, b.size.height);
  return {r.top_left * f, r.top_right * f, r.bottom_right * f, r.bottom_left * f};
}

// Adds a closed outline to the current path without painting it, so two calls can form a ring, as
// draw_quad's solid border does. The new sub-path stops Cairo from joining the first arc to an
// earlier current point. A radius of 0 leaves a square corner.
void rounded_rect(cairo_t* cr, const Bounds& b, const Corners<Pixels>& radii) {
  Corners<Pixels> r = fitted_radii(b, radii);
  double x = b.left(), y = b.top(), w = b.size.width, h = b.size.height;
  constexpr double pi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r.top_right, y + r.top_right, r.top_right, -pi / 2, 0);
  cairo_arc(cr, x + w - r.bottom_right, y + h - r.bottom_right, r.bottom_right, 0, pi / 2);
  cairo_arc(cr, x + r.bottom_left, y + h - r.bottom_left, r.bottom_left, pi / 2, pi);
  cairo_arc(cr, x + r.top_left, y + r.top_left, r.top_left, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

// The inner edge of a border curves less than the outer one. Each corner loses the wider of its
// two adjoining borders: radius 8 with top 2 and left 3 leaves 5. A border wider than the radius
// gives a square inner corner instead of a negative radius.
Corners<Pixels> inner_radii(const Corners<Pixels>& r, const Edges<Pixels>& w) {
  auto sub = [](Pixels radius, Pixels a, Pixels b) {
    return std::max<Pixels>(0, radius - std::max(a, b));
  };
  return {sub(r.top_left, w.top, w.left), sub(r.top_right, w.top, w.right),
          sub(r.bottom_right, w.bottom, w.right), sub(r.bottom_left, w.bottom, w.left)};
}

// A CSS gradient line: through the box's centre at `angle`, long enough that the corners
// reach the first and last stops.
cairo_pattern_t* gradient_pattern(const Bounds& b, const LinearGradient& g) {
  // Angle 0 points up, hence the minus on the cosine, because y grows downwards. At 90 degrees the
  // direction is (1, 0), so on a 200 x 100 box the line is 200 long and runs from the left edge to
  // the right edge.
  double rad = g.angle * std::numbers::pi / 180.0;
  double dx = std::sin(rad), dy = -std::cos(rad);
  double len = std::abs(b.size.width * dx) + std::abs(b.size.height * dy);
  Point c = b.center();
  cairo_pattern_t* p = cairo_pattern_create_linear(c.x - dx * len / 2, c.y - dy * len / 2,
                                                   c.x + dx * len / 2, c.y + dy * len / 2);
  for (const auto& s : g.stops) {
    cairo_pattern_add_color_stop_rgba(p, s.percentage, s.color.r, s.color.g, s.color.b, s.color.a);
  }
  // The caller owns the returned pattern and must destroy it.
  return p;
}

void set_background(cairo_t* cr, const Bounds& b, const Background& bg) {
  if (const Rgba* c = bg.solid()) {
    set_color(cr, *c);
  } else {
    cairo_pattern_t* p = gradient_pattern(b, *bg.gradient());
    cairo_set_source(cr, p);
    // cairo_set_source has taken its own reference, so dropping this one leaves the pattern alive
    // for the fill that follows and frees it when the source is replaced.
    cairo_pattern_destroy(p);
  }
}

// The default mask stands for no clipping. Test for it before asking whether a mask's bounds are
// empty, as gather_picture_cuts does.
bool unbounded(const ContentMask& m) { return m == ContentMask{}; }

// The rectangle is in points, so the context must already be scaled. Cairo intersects it with the
// clip in force, and it can be widened again only by restoring a saved context.
void clip_to(cairo_t* cr, const ContentMask& m) {
  if (unbounded(m)) return;
  cairo_rectangle(cr, m.bounds.left(), m.bounds.top(), m.bounds.size.width, m.bounds.size.height);
  cairo_clip(cr);
}

// The background is filled first and the border painted over it, so a translucent border shows the
// background through it. The border lies inside the bounds, which therefore limit the whole quad.
void draw_quad(cairo_t* cr, const Quad& q) {
  if (q.bounds.is_empty()) return;
  if (!q.background.is_transparent()) {
    rounded_rect(cr, q.bounds, q.corner_radii);
    set_background(cr, q.bounds, q.background);
    cairo_fill(cr);
  }
  const Edges<Pixels>& w = q.border_widths;
  bool any = w.top > 0 || w.right > 0 || w.bottom > 0 || w.left > 0;
  if (!any || q.border_color.is_transparent()) return;
  set_color(cr, q.border_color);
  if (q.border_style == BorderStyle::Dashed) {
    // Dashes follow the middle of the border; one width for all sides.
    Pixels bw = std::max({w.top, w.right, w.bottom, w.left});
    Corners<Pixels> r = q.corner_radii;
    for (Pixels* v : {&r.top_left, &r.top_right, &r.bottom_right, &r.bottom_left}) {
      *v = std::max<Pixels>(0, *v - bw / 2);
    }
    // A stroke spreads half its width to either side of its path, so insetting by bw / 2 puts its
    // outer edge on the box's edge.
    rounded_rect(cr, q.bounds.inset(Edges<>::all(bw / 2)), r);
    // Dashes and gaps are three border widths long but at least 3 points: a border of 2 gives 6 on
    // and 6 off, one of 0.5 gives 3 and 3 instead of 1.5.
    double dash = std::max<double>(3, 3 * bw);
    double pattern[] = {dash, dash};
    cairo_set_dash(cr, pattern, 2, 0);
    cairo_set_line_width(cr, bw);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    return;
  }
  // Both outlines run in the same direction, so the winding rule would fill the middle too. Under
  // even-odd, the area inside both counts as outside and only the ring between them is painted.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  rounded_rect(cr, q.bounds, q.corner_radii);
  rounded_rect(cr, q.bounds.inset(w), inner_radii(q.corner_radii, w));
  cairo_fill(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

// Three box blurs in each direction approximate a Gaussian of sigma = blur / 2.
void box_blur_a8(std::vector<uint8_t>& px, int w, int h, int stride, double sigma) {
  // d is the box width in pixels: sigma 4 gives 7.52 + 0.5, floored to 8. Below a sigma of about
  // 0.27 it comes to 0 and the pixels are left as they are.
  int d = static_cast<int>(std::floor(sigma * 3 * std::sqrt(2 * std::numbers::pi) / 4 + 0.5));
  if (d < 1) return;
  // Results are collected here before going back to the line, because the window still has to
  // subtract original values it has already passed. One buffer is long enough for a row or a
  // column.
  std::vector<uint8_t> tmp(std::max(w, h));
  auto pass = [&](uint8_t* line, int n, int step, int lo, int hi) {
    // Sliding window [i - lo, i + hi].
    int sum = 0;
    // Pixels past either end count as 0, so coverage fades towards the image border. The caller
    // must leave an empty margin or the blur is cut off there.
    for (int i = -lo; i <= hi; ++i) sum += (i >= 0 && i < n) ? line[i * step] : 0;
    int window = lo + hi + 1;
    for (int i = 0; i < n; ++i) {
      // Adding half the window before dividing rounds to the nearest value. Plain truncation would
      // darken the result a little in every pass.
      tmp[i] = static_cast<uint8_t>((sum + window / 2) / window);
      int add = i + hi + 1, drop = i - lo;
      if (add < n) sum += line[add * step];
      if (drop >= 0) sum -= line[drop * step];
    }
    for (int i = 0; i < n; ++i) line[i * step] = tmp[i];
  };
  for (int round = 0; round < 3; ++round) {
    // Even box sizes alternate their extra pixel so the result stays centred.
    int lo = d % 2 ? d / 2 : (round == 1 ? d / 2 - 1 : d / 2);
    int hi = d % 2 ? d / 2 : (round == 1 ? d / 2 : d / 2 - 1);
    // Rows step by one byte and columns by the stride, so the same pass serves both directions.
    // Each round works on the output of the one before.
    for (int y = 0; y < h; ++y) pass(px.data() + y * stride, w, 1, lo, hi);
    for (int x = 0; x < w; ++x) pass(px.data() + x, h, stride, lo, hi);
  }
}

void draw_shadow(cairo_t* cr, const Shadow& s, float scale) {
  if (s.color.is_transparent()) return;
  if (s.blur_radius <= 0) {
    rounded_rect(cr, s.bounds, s.corner_radii);
    set_color(cr, s.color);
    cairo_fill(cr);
    return;
  }
  // Rasterise the shape into an alpha mask in device pixels with room for the blur.
  Pixels margin = s.blur_radius * 1.5f;
  // The sigma used below is half the blur radius, so this margin is three sigmas. A blur of 8 at
  // scale 1 gives sigma 4 and a margin of 12, while three boxes of 8 reach at most 4 + 3 + 4 = 11
  // pixels to one side.
  Bounds area = s.bounds.dilate(margin);
  int w = static_cast<int>(std::ceil(area.size.width * scale));
  int h = static_cast<int>(std::ceil(area.size.height * scale));
  if (w <= 0 || h <= 0) return;
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  cairo_t* mc = cairo_create(mask);
  cairo_scale(mc, scale, scale);
  // Moves the dilated area's corner to the mask's origin, so the shape can be drawn with its
  // ordinary scene coordinates and lands with the margin around it.
  cairo_translate(mc, -area.left(), -area.top());
  rounded_rect(mc, s.bounds, s.corner_radii);
  cairo_set_source_rgba(mc, 0, 0, 0, 1);
  cairo_fill(mc);
  cairo_destroy(mc);
  // Cairo must finish any pending drawing before its bytes are read directly, and must be told
  // with mark_dirty after they have been changed.
  cairo_surface_flush(mask);
  int stride = cairo_image_surface_get_stride(mask);
  uint8_t* data = cairo_image_surface_get_data(mask);
  std::vector<uint8_t> px(data, data + static_cast<size_t>(stride) * h);
  // The mask is in device pixels, so the sigma is scaled as well: blur 8 at scale 2 gives a sigma
  // of 8 pixels.
  box_blur_a8(px, w, h, stride, s.blur_radius * scale / 2);
  std::memcpy(data, px.data(), px.size());
  cairo_surface_mark_dirty(mask);
  // Lets the mask, made in device pixels, be placed in points. Without it the context's own scale
  // would enlarge it a second time.
  cairo_surface_set_device_scale(mask, scale, scale);
  set_color(cr, s.color);
  cairo_mask_surface(cr, mask, area.left(), area.top());
  cairo_surface_destroy(mask);
}

// All contours go into one path before the single fill, so the fill rule sees them together and an
// inner contour can cut a hole in an outer one. Open contours are closed with a straight line.
void draw_path(cairo_t* cr, const PathPrimitive& p) {
  for (const auto& contour : p.contours) {
    if (contour.empty()) continue;
    cairo_move_to(cr, contour[0].x, contour[0].y);
    for (size_t i = 1; i < contour.size(); ++i) cairo_line_to(cr, contour[i].x, contour[i].y);
    cairo_close_path(cr);
  }
  cairo_set_fill_rule(
      cr, p.fill_rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  set_color(cr, p.color);
  cairo_fill(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

void draw_text(cairo_t* cr, const TextPrimitive& t) {
  // From here on a line exists and its text is not empty.
  if (!t.line || t.line->text.empty()) return;
  const ShapedLine& line = *t.line;
  // Centres the ascent and descent within the line height, then goes down to the baseline. With
  // origin 10, line height 20, ascent 12 and descent 4 it lies at 10 + 2 + 12 = 24.
  Pixels baseline = t.origin.y + (t.line_height - (line.ascent + line.descent)) / 2 + line.ascent;
  // Translucent text is first drawn at its full colour into a group, which is then painted once
  // with the opacity. Fading each glyph by itself would make overlapping parts darker.
  bool group = t.opacity < 1;
  if (group) {
    // Keep the group to the line's neighbourhood: a group is as big as the clip.
    Pixels pad = line.font_size;
    cairo_rectangle(cr, t.origin.x - pad, t.origin.y - pad, line.width + 2 * pad,
                    t.line_height + 2 * pad);
    cairo_clip(cr);
    cairo_push_group(cr);
  }
  if (line.native) {
    // The layout is used for its first line only. Pango takes the current point as the left end of
    // the baseline, which is why the move goes to baseline and not to the top of the line.
    auto* layout = static_cast<PangoLayout*>(line.native.get());
    cairo_move_to(cr, t.origin.x, baseline);
    pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout, 0));
  } else {
    // Text shaped without fonts (fixed advances): a block per character shows where it is.
    size_t run = 0, run_end = line.runs.empty() ? line.text.size() : line.runs[0].len;
    // Each character spans from its boundary to the next, so the last boundary only marks the end.
    // run_end is the text offset where the current run stops: with runs of 5 and 3, index 5 moves
    // on to the second run and run_end becomes 8.
    for (size_t i = 0; i + 1 < line.boundaries.size(); ++i) {
      const auto& b = line.boundaries[i];
      while (b.index >= run_end && run + 1 < line.runs.size()) run_end += line.runs[++run].len;
      if (line.text[b.index] == ' ') continue;
      Rgba c = line.runs.empty() ? black() : line.runs[run].color;
      Pixels adv = line.boundaries[i + 1].x - b.x;
      set_color(cr, c);
      // The block leaves a tenth of the advance free on each side, so neighbouring characters stay
      // apart, and stands on the baseline at 70% of the ascent.
      cairo_rectangle(cr, t.origin.x + b.x + adv * 0.1, baseline - line.ascent * 0.7, adv * 0.8,
                      line.ascent * 0.7);
      cairo_fill(cr);
    }
  }
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, t.opacity);
  }
}

// Stretches the image to fill the bounds, whatever its proportions. The clip and transform stay on
// the context, so callers must save it before and restore it after. Cairo reads the pixels in
// place, so they must remain valid until that restore drops the source.
void draw_argb(cairo_t* cr, const Bounds& bounds, const Corners<Pixels>& radii, unsigned char* data,
               uint32_t width, uint32_t height, uint32_t stride, float opacity) {
  if (width == 0 || height == 0 || bounds.is_empty()) return;
  cairo_surface_t* src =
      cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                          static_cast<int>(height), static_cast<int>(stride));
  rounded_rect(cr, bounds, radii);
  // Clips while the context still measures in points. After the next two calls one unit is one
  // image pixel: an image 100 wide in a box of 50 is drawn at a scale of 0.5.
  cairo_clip(cr);
  cairo_translate(cr, bounds.left(), bounds.top());
  cairo_scale(cr, bounds.size.width / width, bounds.size.height / height);
  cairo_set_source_surface(cr, src, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Filtering at the border samples beyond the image. Repeating the edge pixels keeps transparent
  // ones from bleeding in and fading the rim.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint_with_alpha(cr, opacity);
  cairo_surface_destroy(src);
}

}  // namespace

// Owns one reference to its surface. A null surface marks a mask that could not be made, and
// drawing code must check for it.
struct CairoRenderer::SvgMask {
  cairo_surface_t* surface = nullptr;  // A8, device pixels
  ~SvgMask() {
    if (surface) cairo_surface_destroy(surface);
  }
};

// A frame without a feed (a thumbnail, a still): converted at the size it is drawn into
// pictures the renderer keeps from pass to pass; the bands of one frame share one.
struct CairoRenderer::LoosePicture {
  const PixelBuffer* source = nullptr;  // valid during one pass only
  // Set when a picture is taken during a pass and cleared at the end of render_into. An unused
  // picture may be converted over; a used one may still be wanted by another band of the same
  // frame.
  bool used = false;
  VideoPicture picture;
};

CairoRenderer::CairoRenderer(std::shared_ptr<const AssetSource> assets)
    : assets_(std::move(assets)), loose_scratch_(std::make_unique<VideoScratch>()) {}
CairoRenderer::~CairoRenderer() = default;

// Returns the frame at the wanted size, converting it at most once per pass when that succeeds.
// The surface remains owned by the entry in loose_, and null means the conversion failed.
cairo_surface_t* CairoRenderer::loose_picture(const PixelBuffer& frame, uint32_t width,
                                              uint32_t height) {
  LoosePicture* spare = nullptr;
  // Looks for this very frame at this size first, remembering an unused picture of the right size
  // on the way. Failing both, an unused picture of another size is taken, and a new one is added
  // only when all are in use.
  for (auto& p : loose_) {
    if (p->picture.width() != width || p->picture.height() != height) continue;
    if (p->source == &frame) return p->picture.surface();
    if (!p->used && !spare) spare = p.get();
  }
  if (!spare) {
    for (auto& p : loose_)
      if (!p->used) spare = p.get();
    if (!spare) spare = loose_.emplace_back(std::make_unique<LoosePicture>()).get();
  }
  spare->used = true;
  // Cleared before converting and set again only on success, so a failed conversion cannot be
  // found later in the pass and handed out as this frame.
  spare->source = nullptr;
  if (!convert_frame(frame, width, height, spare->picture, *loose_scratch_)) return nullptr;
  spare->source = &frame;
  return spare->picture.surface();
}

// Yields the picture and its top-left corner in device pixels, or null when there is nothing to
// show. Both draw_surface and blit_surface go through here, so composited and copied pictures land
// on the same pixels. The lease belongs to the caller so that it outlasts this call while the
// surface is being read.
cairo_surface_t* CairoRenderer::place_surface(const SurfacePrimitive& s, float scale,
                                              VideoSurface::Lease& lease, double& px,
                                              double& py) {
  if (!s.buffer) return nullptr;
  // The picture is made at the box's size in device pixels, edges on whole pixels, and put
  // there without further scaling.
  const double x0 = std::round(double(s.bounds.left()) * scale);
  const double y0 = std::round(double(s.bounds.top()) * scale);
  const double x1 = std::round(double(s.bounds.right()) * scale);
  const double y1 = std::round(double(s.bounds.bottom()) * scale);
  // Written as a negated comparison so that NaN coordinates are refused along with empty boxes,
  // before the casts to unsigned.
  if (!(x1 > x0 && y1 > y0) || x1 - x0 > kMaxPictureSide || y1 - y0 > kMaxPictureSide) {
    return nullptr;
  }
  const auto width = uint32_t(x1 - x0), height = uint32_t(y1 - y0);
  px = x0;
  py = y0;
  if (!s.buffer->pictures) return loose_picture(*s.buffer, width, height);
  // Only what the content masks leave of the box is made: a frame filling a box of another
  // shape (a wide camera in a tall tile) is cut, and what is cut off costs nothing. A partial
  // frame uses the same picture as a whole one.
  PicturePart part;
  if (const ContentMask& cut = picture_cut(s); !unbounded(cut)) {
    const Bounds& m = cut.bounds;
    // The cut is rounded outwards, keeping pixels the mask covers only in part, and then limited
    // to the box. The clip set while drawing does the exact trimming.
    const double vx0 = std::max(x0, std::floor(double(m.left()) * scale));
    const double vy0 = std::max(y0, std::floor(double(m.top()) * scale));
    const double vx1 = std::min(x1, std::ceil(double(m.right()) * scale));
    const double vy1 = std::min(y1, std::ceil(double(m.bottom()) * scale));
    if (!(vx1 > vx0 && vy1 > vy0)) return nullptr;
    // The part is counted from the picture's own corner: a box starting at pixel 100 with a cut
    // starting at 130 gives an offset of 30.
    part = {uint32_t(vx0 - x0), uint32_t(vy0 - y0), uint32_t(vx1 - vx0), uint32_t(vy1 - vy0)};
    // A cut that removes nothing is passed on as the default part, the same request an unbounded
    // mask makes.
    if (part == PicturePart{0, 0, width, height}) part = {};
  }
  lease = s.buffer->pictures->picture(*s.buffer, width, height, part);
  // The leased surface may hold only a part of the picture, so its position moves by that part's
  // offset.
  px += lease.x();
  py += lease.y();
  return lease.surface();
}

// Merges the masks of primitives that show the same feed in the same box, so that one cut picture
// serves them all. Masks spanning 0 to 50 and 30 to 80 become 0 to 80. An unbounded mask absorbs
// the others.
void CairoRenderer::gather_picture_cuts(const Scene& scene) {
  cuts_.clear();
  for (const Primitive& p : scene.primitives()) {
    const auto* s = std::get_if<SurfacePrimitive>(&p);
    if (!s || !s->buffer || !s->buffer->pictures) continue;
    if (!unbounded(s->content_mask) && s->content_mask.bounds.is_empty()) continue;  // draws nothing
    auto same = [&](const PictureCut& c) {
      return c.pictures == s->buffer->pictures.get() && c.bounds == s->bounds;
    };
    auto it = std::find_if(cuts_.begin(), cuts_.end(), same);
    if (it == cuts_.end()) {
      cuts_.push_back({s->buffer->pictures.get(), s->bounds, s->content_mask});
    } else if (!unbounded(it->mask)) {
      it->mask = unbounded(s->content_mask)
                     ? ContentMask{}
                     : ContentMask{it->mask.bounds.union_with(s->content_mask.bounds)};
    }
  }
}

// Falls back to the primitive's own mask when nothing was gathered for it. The reference points
// into cuts_ or into the primitive, so it must not be kept past the next gathering.
const ContentMask& CairoRenderer::picture_cut(const SurfacePrimitive& s) const {
  for (const PictureCut& c : cuts_) {
    if (c.pictures == s.buffer->pictures.get() && c.bounds == s.bounds) return c.mask;
  }
  return s.content_mask;
}

void CairoRenderer::draw_surface(cairo_t* cr, const SurfacePrimitive& s, float scale) {
  if (!s.buffer) return;
  // Wholly clipped away: not drawn, so its feed is not kept converting for it.
  double cx0, cy0, cx1, cy1;
  // Cairo reports the extents in points while the context is scaled, so they compare directly with
  // the bounds. This has to come before the matrix is reset below.
  cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
  const Bounds& b = s.bounds;
  if (!(std::min(cx1, double(b.right())) > std::max(cx0, double(b.left())) &&
        std::min(cy1, double(b.bottom())) > std::max(cy0, double(b.top())))) {
    return;
  }
  VideoSurface::Lease lease;
  double px = 0, py = 0;
  cairo_surface_t* picture = place_surface(s, scale, lease, px, py);
  if (!picture) return;
  // The position is already in device pixels. The clip set earlier keeps its place on the device,
  // and the caller's cairo_restore brings the scale back.
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, picture, px, py);
  cairo_rectangle(cr, px, py, cairo_image_surface_get_width(picture),
                  cairo_image_surface_get_height(picture));
  cairo_fill(cr);
}

// Copies the rectangle straight into the frame, bypassing Cairo and therefore its clip. The caller
// must know that r lies inside both the frame and the primitive's content mask. False means
// nothing was written and the primitive still has to be drawn.
bool CairoRenderer::blit_surface(const SurfacePrimitive& s, float scale, const PixelRect& r,
                                 uint8_t* pixels, uint32_t stride) {
  VideoSurface::Lease lease;
  double px = 0, py = 0;
  cairo_surface_t* picture = place_surface(s, scale, lease, px, py);
  if (!picture) return false;
  cairo_surface_flush(picture);
  const int w = cairo_image_surface_get_width(picture), h = cairo_image_surface_get_height(picture);
  const PixelRect placed{int32_t(px), int32_t(py), w, h};
  // A picture cut smaller than the rectangle would leave part of it unwritten, or have the copy
  // read outside the picture.
  if (!contains(placed, r)) return false;
  // Pictures are converted with every alpha at 255: the rows copy as they are.
  const uint8_t* data = cairo_image_surface_get_data(picture);
  const int from_stride = cairo_image_surface_get_stride(picture);
  for (int32_t y = r.y; y < r.bottom(); ++y) {
    // Pixels take four bytes on both sides. With the picture placed at x = 100, frame column 130
    // comes from its column 30, byte 120 of the row.
    std::memcpy(pixels + size_t(y) * stride + size_t(r.x) * 4,
                data + size_t(y - placed.y) * size_t(from_stride) + size_t(r.x - placed.x) * 4,
                size_t(r.width) * 4);
  }
  return true;
}

// Cached by path and exact pixel size, so one icon at two sizes has two masks. The returned
// pointer is not null, but its surface may be.
const CairoRenderer::SvgMask* CairoRenderer::svg_mask(const std::string& path, uint32_t width,
                                                      uint32_t height) {
  auto key = std::tuple{path, width, height};
  if (auto it = svg_masks_.find(key); it != svg_masks_.end()) return it->second.get();
  auto mask = std::make_shared<SvgMask>();  // a failed load is remembered as an empty mask
  // Stored before loading, so every early return below leaves an empty mask behind, and the same
  // failure is neither retried nor logged again on later frames.
  svg_masks_[key] = mask;
  if (!assets_) {
    render_logger().warn("no asset source for {}", path);
    return mask.get();
  }
  std::vector<uint8_t> drawn;
  auto coverage = assets_->prebuilt_mask(path, width, height);
  // A prebuilt mask counts only if it has exactly one byte per pixel; otherwise the asset itself
  // is loaded and rasterised.
  if (!coverage || coverage->size() != static_cast<size_t>(width) * height) {
    auto bytes = assets_->load(path);
    if (!bytes.ok() || !bytes->has_value()) {
      render_logger().warn("svg {} not loaded: {}", path,
                           bytes.ok() ? std::string("no such asset") : bytes.error().to_string());
      return mask.get();
    }
    render_logger().debug("svg {} drawn at {}x{} pixels (no prebuilt mask)", path, width, height);
    auto rasterised = rasterise_svg_mask(**bytes, width, height);
    if (!rasterised.ok()) {
      render_logger().warn("svg {}: {}", path, rasterised.error().to_string());
      return mask.get();
    }
    drawn = std::move(*rasterised);
    coverage = drawn;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(width),
                                                        static_cast<int>(height));
  cairo_surface_flush(surface);
  uint8_t* data = cairo_image_surface_get_data(surface);
  if (!data) {  // out of memory
    cairo_surface_destroy(surface);
    return mask.get();
  }
  const auto stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
  for (uint32_t y = 0; y < height; ++y) {
    // The coverage rows are packed tightly, while Cairo pads its own to a multiple of four bytes:
    // a width of 10 has a stride of 12. Copying the block in one go would skew the mask.
    std::memcpy(data + y * stride, coverage->data() + static_cast<size_t>(y) * width, width);
  }
  cairo_surface_mark_dirty(surface);
  mask->surface = surface;
  return mask.get();
}

// Rounds up so that a partly covered last pixel gets room: 100.2 x 50 points at scale 2 become 201
// x 100 pixels. Negative sizes count as 0, and anything above kMaxSide is refused.
std::optional<std::pair<uint32_t, uint32_t>> CairoRenderer::pixel_size(Size size, float scale) {
  double w = std::ceil(std::max<double>(0, size.width) * scale);
  double h = std::ceil(std::max<double>(0, size.height) * scale);
  if (!(w <= kMaxSide && h <= kMaxSide)) return std::nullopt;  // also for NaN
  return std::pair{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

// A size that is refused gives back the image as constructed, after logging an error.
RenderImage CairoRenderer::render(const Scene& scene, Size size, float scale) {
  RenderImage image;
  auto pixels = pixel_size(size, scale);
  if (!pixels) {
    render_logger().error("frame of {}x{} at scale {} is too large to draw", size.width,
                          size.height, scale);
    return image;
  }
  image.width = pixels->first;
  image.height = pixels->second;
  image.stride = static_cast<uint32_t>(
      cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width)));
  // Not zero-filled here: render_into clears what it draws on.
  image.pixels.resize(static_cast<size_t>(image.stride) * image.height);
  render_into(scene, scale, image.pixels.data(), image.width, image.height, image.stride);
  return image;
}

namespace {

// Whether `p` paints every pixel of a `width` x `height` point frame opaquely: a window's own
// background, which leaves nothing to clear beneath it.
bool covers_opaquely(const Primitive& p, double width, double height) {
  // Only a solid fill with square corners qualifies. The content mask has to cover the frame too,
  // since it could cut away part of a large enough quad.
  const auto* q = std::get_if<Quad>(&p);
  if (!q) return false;
  const Rgba* fill = q->background.solid();
  auto covers = [&](const Bounds& b) {
    return b.left() <= 0 && b.top() <= 0 && b.right() >= width && b.bottom() >= height;
  };
  return fill && fill->a >= 1 && q->corner_radii == Corners<Pixels>{} && covers(q->bounds) &&
         covers(q->content_mask.bounds);
}

}  // namespace

namespace {

// The device pixels `b` covers in full (edges in partial pixels left out).
PixelRect inner_pixels(const Bounds& b, float scale) {
  // Rounds inwards, so a pixel covered only in part is left out: at scale 1, 10.3 to 20.7 gives
  // pixels 11 up to 20, nine in all.
  const double x0 = std::ceil(double(b.left()) * scale), y0 = std::ceil(double(b.top()) * scale);
  const double x1 = std::floor(double(b.right()) * scale);
  const double y1 = std::floor(double(b.bottom()) * scale);
  // Converting a double outside the 32-bit range to an integer is undefined, and bounds can be
  // that large.
  auto clamp = [](double v) { return std::clamp(v, -1e9, 1e9); };
  if (!(x1 > x0 && y1 > y0)) return {};
  return {int32_t(clamp(x0)), int32_t(clamp(y0)), int32_t(clamp(x1 - x0)),
          int32_t(clamp(y1 - y0))};
}

// The pixels `p` paints opaquely in full, so that nothing drawn before it shows there: those of
// a square solid opaque quad, or of a video picture (opaque by its format) of a readable frame,
// inside its content mask. Empty for anything else.
PixelRect hidden_by(const Primitive& p, float scale) {
  PixelRect area;
  const ContentMask* mask = nullptr;
  if (const auto* q = std::get_if<Quad>(&p)) {
    const Rgba* fill = q->background.solid();
    // Gradients are turned away here as well, since solid() yields null for them. Rounded corners
    // would let the layers below show.
    if (!fill || fill->a < 1 || q->corner_radii != Corners<Pixels>{}) return {};
    area = inner_pixels(q->bounds, scale);
    mask = &q->content_mask;
  } else if (const auto* v = std::get_if<SurfacePrimitive>(&p)) {
    // An unreadable frame may end up drawing nothing, and then the layers below it are needed.
    if (!v->buffer || v->buffer->format != PixelBuffer::Format::Nv12FullRange ||
        !frame_readable(*v->buffer)) {
      return {};
    }
    // Placed on whole pixels, as draw_surface puts it.
    const double x0 = std::round(double(v->bounds.left()) * scale);
    const double y0 = std::round(double(v->bounds.top()) * scale);
    const double x1 = std::round(double(v->bounds.right()) * scale);
    const double y1 = std::round(double(v->bounds.bottom()) * scale);
    if (!(x1 > x0 && y1 > y0) || x1 - x0 > kMaxPictureSide || y1 - y0 > kMaxPictureSide) {
      return {};
    }
    area = {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
    mask = &v->content_mask;
  } else {
    return {};
  }
  // Clipping can only shrink the hidden area, and the mask too counts only the pixels it covers in
  // full.
  return unbounded(*mask) ? area : intersection(area, inner_pixels(mask->bounds, scale));
}

// A piece of a changed rectangle and the first primitive to draw there.
struct Pass {
  PixelRect rect;
  // Index into the scene's primitives. It is 0 too when nothing hides the piece, so 0 alone does
  // not prove that the first primitive covers it.
  size_t first = 0;
};

// Splits `r` for drawing: where a primitive hides most of it, its hidden part is drawn from that
// primitive on and the strips around it (a picture's antialiased edges) from below.
void plan_passes(const PixelRect& r, std::span<const PixelRect> hidden, std::vector<Pass>& out) {
  // Searches from the top down, so the piece starts at the highest primitive that covers it
  // entirely and as little as possible is drawn.
  auto first_hiding = [&](const PixelRect& piece) {
    for (size_t i = hidden.size(); i-- > 0;) {
      if (contains(hidden[i], piece)) return i;
    }
    return size_t(0);
  };
  for (size_t i = hidden.size(); i-- > 0;) {
    const PixelRect inside = intersection(hidden[i], r);
    // Splitting is done only for a primitive hiding at least half of r: in a 100 x 100 rectangle,
    // 40 x 100 is passed over and 60 x 100 accepted. The topmost one that qualifies decides, and
    // its strips are not split further.
    if (inside.area() * 2 < r.area()) continue;
    if (inside == r) {
      out.push_back({r, i});
      return;
    }
    out.push_back({inside, i});
    // Together with the hidden part, the strips cover r exactly once. For r at 0,0 sized 100 x 100
    // and a hidden part at 20,10 sized 80 x 90, they are 100 x 10 above and 20 x 90 on the left;
    // the other two are empty and dropped.
    const PixelRect strips[] = {
        {r.x, r.y, r.width, inside.y - r.y},                                      // above
        {r.x, inside.bottom(), r.width, r.bottom() - inside.bottom()},            // below
        {r.x, inside.y, inside.x - r.x, inside.height},                           // left
        {inside.right(), inside.y, r.right() - inside.right(), inside.height}};   // right
    for (const PixelRect& strip : strips) {
      if (!strip.empty()) out.push_back({strip, first_hiding(strip)});
    }
    return;
  }
  out.push_back({r, first_hiding(r)});
}

}  // namespace

// Without damage, or with damage covering everything, the whole frame is redrawn. Otherwise pixels
// outside the changed rectangles are left untouched, so the buffer must still hold the frame the
// damage was measured against.
void CairoRenderer::render_into(const Scene& scene, float scale, uint8_t* pixels, uint32_t width,
                                uint32_t height, uint32_t stride, const Damage* only) {
  if (width == 0 || height == 0 || !pixels) return;
  const bool partial = only && !only->covers_all();
  if (partial && only->empty()) return;  // nothing changed
  const auto& prims = scene.primitives();
  // Takes in the whole scene even for a partial pass, so a primitive left out of this pass still
  // counts towards the shared cut.
  gather_picture_cuts(scene);
  // Only the first primitive can spare the clearing, since anything below a later one would blend
  // with old pixels. The size compared is that of the pixels: 201 pixels at scale 2 are 100.5
  // points, so a quad 100.2 wide does not cover them.
  const bool covered =
      !prims.empty() && covers_opaquely(prims.front(), width / double(scale), height / double(scale));
  auto clear = [&](const PixelRect& r) {
    for (int32_t y = r.y; y < r.bottom(); ++y) {
      std::memset(pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(r.x) * 4, 0,
                  static_cast<size_t>(r.width) * 4);
    }
  };
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      pixels, CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height),
      static_cast<int>(stride));
  cairo_t* cr = cairo_create(surface);
  // Saving and restoring around each primitive undoes its clip, source and transform, which
  // several of the draw functions leave changed.
  auto draw = [&](const Primitive& p) {
    cairo_save(cr);
    std::visit(
        [&](const auto& prim) {
          using T = std::decay_t<decltype(prim)>;
          clip_to(cr, prim.content_mask);
          if constexpr (std::is_same_v<T, Quad>) {
            draw_quad(cr, prim);
          } else if constexpr (std::is_same_v<T, Shadow>) {
            draw_shadow(cr, prim, scale);
          } else if constexpr (std::is_same_v<T, PathPrimitive>) {
            draw_path(cr, prim);
          } else if constexpr (std::is_same_v<T, TextPrimitive>) {
            draw_text(cr, prim);
          } else if constexpr (std::is_same_v<T, MonochromeSprite>) {
            // The mask is made at the size it will have on the device, 24 points at scale 1.5
            // being 36 pixels. A negative size wraps to a huge unsigned number and fails the limit
            // check below.
            auto w = static_cast<uint32_t>(std::lround(prim.bounds.size.width * scale));
            auto h = static_cast<uint32_t>(std::lround(prim.bounds.size.height * scale));
            if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || prim.color.is_transparent())
              return;
            const SvgMask* mask = svg_mask(prim.path, w, h);
            if (!mask->surface) return;
            // Set on every use because the cache knows only pixel sizes: a 48-pixel mask may serve
            // 24 points at scale 2 and 48 points at scale 1.
            cairo_surface_set_device_scale(mask->surface, scale, scale);
            set_color(cr, prim.color);
            cairo_mask_surface(cr, mask->surface, prim.bounds.left(), prim.bounds.top());
          } else if constexpr (std::is_same_v<T, ImagePrimitive>) {
            if (!prim.image) return;
            const RenderImage& img = *prim.image;
            // An image whose buffer is shorter than its stride and height claim is skipped, since
            // Cairo would read past its end.
            if (img.pixels.size() < static_cast<size_t>(img.stride) * img.height) return;
            // The const is cast away because Cairo's function takes a mutable pointer; the image
            // serves only as a source here.
            draw_argb(cr, prim.bounds, prim.corner_radii,
                      const_cast<unsigned char*>(img.pixels.data()), img.width, img.height,
                      img.stride, prim.opacity);
          } else if constexpr (std::is_same_v<T, SurfacePrimitive>) {
            draw_surface(cr, prim, scale);
          }
        },
        p);
    cairo_restore(cr);
  };
  if (!partial) {
    if (covered) {
      // Painted over in full by the first quad.
    } else if (stride == static_cast<uint32_t>(width) * 4) {
      std::memset(pixels, 0, static_cast<size_t>(stride) * height);
    } else {
      // With a wider stride, only the pixels are cleared and the bytes between rows are left
      // alone.
      clear(PixelRect{0, 0, int32_t(width), int32_t(height)});
    }
    cairo_scale(cr, scale, scale);
    for (const Primitive& p : prims) draw(p);
  } else {
    // Each changed rectangle on its own, from the last primitive that hides it (a video picture
    // over its tile's backgrounds): what lies beneath is not drawn.
    std::vector<PixelRect> reach(prims.size()), hidden(prims.size());
    for (size_t i = 0; i < prims.size(); ++i) {
      // reach holds the pixels a primitive may touch and hidden those it surely covers. The first
      // decides what can be skipped, the second where a pass can begin.
      reach[i] = to_pixels(painted_bounds(prims[i]), scale, int32_t(width), int32_t(height));
      hidden[i] = hidden_by(prims[i], scale);
    }
    std::vector<Pass> passes;
    for (const PixelRect& r : only->rects()) plan_passes(r, hidden, passes);
    for (const Pass& pass : passes) {
      // A pass starting above 0 begins with a primitive that overwrites the whole piece, so
      // clearing would be wasted.
      if (pass.first == 0 && !covered) clear(pass.rect);
      cairo_save(cr);
      // Set before scaling, so the clip is in whole device pixels and the edges of neighbouring
      // pieces are not antialiased.
      cairo_rectangle(cr, pass.rect.x, pass.rect.y, pass.rect.width, pass.rect.height);
      cairo_clip(cr);
      cairo_scale(cr, scale, scale);
      // Since 0 may also mean that nothing hides the piece, the copy below is tried only for i >
      // 0, where the primitive is known to cover the whole rectangle inside its mask.
      size_t i = pass.first;
      // A picture hiding the whole piece is copied in, not composited.
      if (const auto* v = std::get_if<SurfacePrimitive>(&prims[i]); v && i > 0 &&
          blit_surface(*v, scale, pass.rect, pixels, stride)) {
        // The copy went round Cairo, which must learn of the changed pixels before more is drawn
        // over them. The picture itself is then done, so drawing goes on with the next primitive.
        cairo_surface_mark_dirty_rectangle(surface, pass.rect.x, pass.rect.y, pass.rect.width,
                                           pass.rect.height);
        ++i;
      }
      for (; i < prims.size(); ++i) {
        if (intersects(reach[i], pass.rect)) draw(prims[i]);
      }
      cairo_restore(cr);
    }
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  // Loose pictures not drawn in a whole pass give their memory back (a partial pass leaves
  // out what it did not need to draw).
  if (!partial) {
    std::erase_if(loose_, [](const std::unique_ptr<LoosePicture>& p) { return !p->used; });
  }
  // A frame may be freed after the pass and another allocated at the same address, so a source
  // pointer that was kept could match the wrong frame.
  for (auto& p : loose_) {
    p->used = false;
    p->source = nullptr;
  }
}

// Writes to a temporary file beside the target and renames it into place, so a failure while
// writing leaves an existing image as it was.
base::Result<void> write_png(const RenderImage& image, const std::string& path) {
  if (image.width == 0 || image.height == 0) {
    return base::Error("cannot write an empty image to " + path);
  }
  if (image.pixels.size() < static_cast<size_t>(image.stride) * image.height) {
    return base::Error("image buffer too small for " + path);
  }
  std::error_code ec;
  std::filesystem::path target(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return base::Error("cannot create folder for " + path + ": " + ec.message());
  // A name of this writer's own: processes that write the same image at once (the same test run
  // in parallel) must not finish or remove each other's file; the rename keeps one whole.
  static std::atomic<uint64_t> writes{0};
  // The process id keeps processes apart and the counter keeps calls within one process apart,
  // giving names such as out.png.4711-1.tmp.
  std::string tmp = path + "." + std::to_string(::getpid()) + "-" + std::to_string(++writes) + ".tmp";
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(image.pixels.data()), CAIRO_FORMAT_ARGB32,
      static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<int>(image.stride));
  cairo_status_t status = cairo_surface_write_to_png(s, tmp.c_str());
  cairo_surface_destroy(s);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::filesystem::remove(tmp, ec);
    return base::Error("writing " + path + ": " + cairo_status_to_string(status));
  }
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return base::Error("writing " + path + ": " + ec.message());
  }
  return base::ok();
}

// Returns pixels in the same ARGB32 layout that render produces, so a loaded image can be compared
// with a rendered one.
base::Result<RenderImage> read_png(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    // The message is taken while the surface still exists, because the status is read from it.
    std::string why = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return base::Error("reading " + path + ": " + why);
  }
  cairo_surface_t* argb = s;
  // Cairo loads PNGs without alpha in other formats, so those are painted onto an ARGB32 surface.
  if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
    argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s),
                                      cairo_image_surface_get_height(s));
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, s, 0, 0);
    // Replaces the target's pixels outright instead of blending with them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  cairo_surface_flush(argb);
  RenderImage image;
  image.width = static_cast<uint32_t>(cairo_image_surface_get_width(argb));
  image.height = static_cast<uint32_t>(cairo_image_surface_get_height(argb));
  image.stride = static_cast<uint32_t>(cairo_image_surface_get_stride(argb));
  const uint8_t* data = cairo_image_surface_get_data(argb);
  // Copied because the bytes belong to the surface, which is destroyed next.
  image.pixels.assign(data, data + static_cast<size_t>(image.stride) * image.height);
  cairo_surface_destroy(argb);
  return image;
}

// Gives the colour with straight alpha, whereas the buffer holds it premultiplied. Coordinates
// outside the image read as transparent black.
Rgba pixel_at(const RenderImage& image, uint32_t x, uint32_t y) {
  if (x >= image.width || y >= image.height) return transparent_black();
  uint32_t v;
  // Cairo stores a pixel as a 32-bit number in the machine's byte order, so it is read as a whole
  // and taken apart by shifts; memcpy avoids any demand on alignment.
  std::memcpy(&v, image.pixels.data() + static_cast<size_t>(y) * image.stride + x * 4, 4);
  float a = ((v >> 24) & 0xFF) / 255.0f;
  if (a == 0) return transparent_black();
  // Dividing by alpha undoes the premultiplication: 0x80400000 has alpha 128 / 255 and red 64 /
  // 255, so red comes out as 0.5. The cap catches channels larger than their alpha, and zero alpha
  // has already returned.
  auto ch = [&](int shift) { return std::min(1.0f, ((v >> shift) & 0xFF) / 255.0f / a); };
  return {ch(16), ch(8), ch(0), a};
}

}  // namespace kiln
