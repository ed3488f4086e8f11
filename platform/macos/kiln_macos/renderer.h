// Draws the framework's Scene into a window's CAMetalLayer: kiln's CairoRenderer rasterises it
// into the drawable's texture (the pending drawable of the display link when one feeds the
// renderer, else the layer's nextDrawable), which is then presented, inside the current
// transaction when asked.
//
// Thread: main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "apple/quartz_core.h"
#include "kiln/damage.h"
#include "kiln/geometry.h"

namespace kiln {
class AssetSource;
class Scene;
class CairoRenderer;
}  // namespace kiln

namespace kiln_macos::renderer {

class Renderer {
 public:
  // A layer with the Display P3 colour space when asked, sRGB otherwise.
  Renderer(bool transparent, bool display_p3);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  apple::CAMetalLayer* layer() const { return layer_.get(); }
  // Where SVG paints find their documents.
  void set_assets(std::shared_ptr<const kiln::AssetSource> assets);
  // Sets the layer's drawable size, in pixels.
  void update_drawable_size(apple::CGSize pixels);
  apple::CGSize drawable_size() const;
  // Opaque layers ignore the alpha of what is drawn.
  void update_transparency(bool transparent);
  bool is_opaque() const;

  // Presents within the current transaction (a frame drawn at once, on a key change).
  void set_presents_with_transaction(bool with_transaction);
  bool presents_with_transaction() const { return presents_with_transaction_; }

  // Whether a display link feeds this renderer its drawables.
  void set_fed_by_display_link(bool fed) { fed_by_display_link_ = fed; }
  bool fed_by_display_link() const { return fed_by_display_link_; }
  // The drawable the display link handed over for the next draw (replacing an older one).
  void set_pending_drawable(apple::Ref<apple::CAMetalDrawable> drawable) {
    pending_ = std::move(drawable);
  }
  apple::Ref<apple::CAMetalDrawable> take_pending_drawable() { return std::move(pending_); }
  void release_pending_drawable() { pending_.reset(); }

  // Rasterises `scene` (content of `size` points at `scale`) into a drawable and presents it.
  // Answers false when there was no drawable to draw into. Only what changed since the scene
  // the drawable last held is drawn again, and the texture says which parts those are.
  bool draw(std::shared_ptr<const kiln::Scene> scene, kiln::Size size, float scale);
  uint64_t frames_presented() const { return frames_presented_; }

 private:
  // A drawable's texture and the frame it last received.
  struct Held {
    apple::WeakRef<apple::MTLTexture> texture;
    uint64_t frame = 0;
  };
  // What the textures hold is known for the last kHistory frames.
  static constexpr size_t kHistory = 4;

  apple::Ref<apple::CAMetalLayer> layer_;
  std::unique_ptr<kiln::CairoRenderer> cairo_;
  std::shared_ptr<const kiln::Scene> previous_;
  float previous_scale_ = 0;
  std::pair<uint32_t, uint32_t> previous_pixels_{0, 0};
  // Each frame's damage against the one before, newest last; nullopt: all of it.
  std::deque<std::optional<kiln::Damage>> history_;
  std::vector<Held> held_;
  uint64_t frame_ = 0;
  apple::Ref<apple::CAMetalDrawable> pending_;
  bool presents_with_transaction_ = false;
  bool fed_by_display_link_ = false;
  uint64_t frames_presented_ = 0;
};

}  // namespace kiln_macos::renderer
