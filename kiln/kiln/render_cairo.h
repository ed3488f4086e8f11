#pragma once
// Rasterises a Scene with Cairo into an ARGB32 image at the window's scale (standing in for
// the GPU), and writes images as PNG. SVG assets are drawn as alpha masks (prebuilt by the
// asset source, else drawn with librsvg), cached by path and pixel size. Video frames are
// drawn from pictures made at their drawn size (video_surface.h), never scaled by Cairo.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kiln/asset.h"
#include "kiln/damage.h"
#include "kiln/scene.h"
#include "kiln/video_surface.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace kiln {

struct VideoScratch;

// Used by one thread at a time (the window's main thread, or a benchmark).
class CairoRenderer {
 public:
  explicit CairoRenderer(std::shared_ptr<const AssetSource> assets = nullptr);
  ~CairoRenderer();
  CairoRenderer(const CairoRenderer&) = delete;
  CairoRenderer& operator=(const CairoRenderer&) = delete;

  void set_assets(std::shared_ptr<const AssetSource> assets) { assets_ = std::move(assets); }

  // An image of `size` × `scale` pixels (rounded up), transparent where nothing is drawn.
  RenderImage render(const Scene& scene, Size size, float scale);
  // The pixel size render() gives `size` at `scale`; none when too large to draw.
  static std::optional<std::pair<uint32_t, uint32_t>> pixel_size(Size size, float scale);
  // Draws into memory the caller keeps (ARGB32, `width` × `height`, rows of `stride` bytes, a
  // multiple of 4), cleared first: a window's drawable, so nothing is allocated per frame.
  // With `only`, just those pixels are cleared and drawn; the rest is left as it is.
  void render_into(const Scene& scene, float scale, uint8_t* pixels, uint32_t width,
                   uint32_t height, uint32_t stride, const Damage* only = nullptr);

  size_t cached_svg_masks() const { return svg_masks_.size(); }

 private:
  struct SvgMask;
  const SvgMask* svg_mask(const std::string& path, uint32_t width, uint32_t height);
  struct LoosePicture;
  void draw_surface(cairo_t* cr, const SurfacePrimitive& s, float scale);
  // A video picture made for `s` (its lease held in `lease`), with where its top left lands in
  // device pixels; null when it cannot be drawn.
  cairo_surface_t* place_surface(const SurfacePrimitive& s, float scale, VideoSurface::Lease& lease,
                                 double& x, double& y);
  // Copies the picture of `s` into `r` of the pixels straight, where it covers all of `r`.
  bool blit_surface(const SurfacePrimitive& s, float scale, const PixelRect& r, uint8_t* pixels,
                    uint32_t stride);
  cairo_surface_t* loose_picture(const PixelBuffer& frame, uint32_t width, uint32_t height);
  // What of a video's box the scene shows, over all the pieces it is painted in (a rounded
  // tile is painted as bands, each under a mask of its own): one picture serves them all.
  struct PictureCut {
    const VideoSurface* pictures;
    Bounds bounds;
    ContentMask mask;
  };
  void gather_picture_cuts(const Scene& scene);
  const ContentMask& picture_cut(const SurfacePrimitive& s) const;

  std::shared_ptr<const AssetSource> assets_;
  std::map<std::tuple<std::string, uint32_t, uint32_t>, std::shared_ptr<SvgMask>> svg_masks_;
  std::vector<std::unique_ptr<LoosePicture>> loose_;
  std::unique_ptr<VideoScratch> loose_scratch_;
  std::vector<PictureCut> cuts_;  // of the scene being drawn
};

// Writes `image` as a PNG file (straight alpha), through a temporary file so that a failed
// write never leaves half a file under `path`.
base::Result<void> write_png(const RenderImage& image, const std::string& path);

// Reads a PNG file back into an image (for checks on written snapshots).
base::Result<RenderImage> read_png(const std::string& path);

// The colour of one pixel, alpha un-premultiplied; transparent outside the image.
Rgba pixel_at(const RenderImage& image, uint32_t x, uint32_t y);

}  // namespace kiln
