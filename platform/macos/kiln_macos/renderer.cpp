/*
 * Turns a scene into pixels in a Metal drawable's texture and presents it, redrawing as little as
 * it can. Drawables come back with older frames in them, so draw keeps a short history of
 * per-frame damage and a note of which frame each texture last received; together they tell which
 * parts of this texture are stale. When the texture's size does not match the window's, a full
 * render is copied in instead and that bookkeeping starts again. The remaining methods pass
 * settings to the layer or the Cairo renderer.
 */
#include "kiln_macos/renderer.h"

#include <algorithm>
#include <cstring>

#include "kiln/render_cairo.h"
#include "kiln/scene.h"

namespace kiln_macos::renderer {

using namespace apple;

Renderer::Renderer(bool transparent, bool display_p3)
    : layer_(CAMetalLayer::layer()), cairo_(std::make_unique<kiln::CairoRenderer>()) {
  layer_->setOpaque(!transparent);
  if (display_p3) layer_->setColorspace("kCGColorSpaceDisplayP3");
}

// Defined here because the header just forward-declares CairoRenderer, and unique_ptr needs the
// complete type to destroy it.
Renderer::~Renderer() = default;

void Renderer::set_assets(std::shared_ptr<const kiln::AssetSource> assets) {
  cairo_->set_assets(std::move(assets));
}

void Renderer::update_drawable_size(CGSize pixels) { layer_->setDrawableSize(pixels); }
CGSize Renderer::drawable_size() const { return layer_->drawableSize(); }
void Renderer::update_transparency(bool transparent) { layer_->setOpaque(!transparent); }
bool Renderer::is_opaque() const { return layer_->isOpaque(); }

void Renderer::set_presents_with_transaction(bool with_transaction) {
  presents_with_transaction_ = with_transaction;
  layer_->setPresentsWithTransaction(with_transaction);
}

bool Renderer::draw(std::shared_ptr<const kiln::Scene> scene, kiln::Size size, float scale) {
  if (!scene) return false;
  Ref<CAMetalDrawable> drawable;
  if (fed_by_display_link_) drawable = take_pending_drawable();
  // Also the fallback when a display link feeds the renderer but has handed nothing over since the
  // last draw.
  if (!drawable) drawable = layer_->nextDrawable();
  if (!drawable) return false;
  MTLTexture* texture = drawable->texture();
  auto pixels = kiln::CairoRenderer::pixel_size(size, scale);
  if (pixels && pixels->first == texture->width() && pixels->second == texture->height()) {
    const auto w = int32_t(pixels->first), h = int32_t(pixels->second);
    // This frame's damage against the last one drawn.
    std::optional<kiln::Damage> damage;
    // Scenes are compared at equal scale and pixel size; otherwise the entry stays nullopt, which
    // makes any redraw that reaches back over it a whole one.
    if (previous_ && previous_scale_ == scale && previous_pixels_ == *pixels) {
      damage = kiln::scene_damage(*previous_, *scene, scale, w, h);
    }
    history_.push_back(std::move(damage));
    if (history_.size() > kHistory) history_.pop_front();
    ++frame_;
    // The texture holds an older frame: everything drawn since it was drawn differs.
    std::optional<kiln::Damage> redraw;
    std::erase_if(held_, [](const Held& held) { return held.texture.expired(); });
    for (const Held& held : held_) {
      if (held.texture.lock().get() != texture) continue;
      // With frame_ at 10 and a texture last drawn in frame 8, age is 2 and the two newest history
      // entries are joined. An age of 5 exceeds the 4 kept entries, so redraw stays empty and
      // becomes the whole texture below.
      const uint64_t age = frame_ - held.frame;
      if (age == 0 || age > history_.size()) break;
      redraw = kiln::Damage(w, h);
      for (size_t i = history_.size() - age; i < history_.size() && redraw; ++i) {
        if (history_[i]) {
          redraw->add(*history_[i]);
        } else {
          redraw.reset();
        }
      }
      break;
    }
    if (!redraw) redraw = kiln::Damage::whole(w, h);
    // Cairo's ARGB32 is BGRA in memory on little-endian machines, as the texture is: draw
    // straight into the drawable.
    cairo_->render_into(*scene, scale, texture->contents(), pixels->first, pixels->second,
                        uint32_t(texture->bytesPerRow()), &*redraw);
    if (redraw->covers_all()) {
      texture->forget_changed_regions();
    } else {
      std::vector<MTLTexture::Region> regions;
      for (const kiln::PixelRect& r : redraw->rects()) {
        regions.push_back({std::size_t(r.x), std::size_t(r.y), std::size_t(r.width),
                           std::size_t(r.height)});
      }
      texture->set_changed_regions(std::move(regions));
    }
    std::erase_if(held_, [&](const Held& held) { return held.texture.lock().get() == texture; });
    held_.push_back({WeakRef<MTLTexture>(texture), frame_});
    previous_ = std::move(scene);
    previous_scale_ = scale;
    previous_pixels_ = *pixels;
  } else {
    // The layer's size lags the window's (a resize in flight): copy what fits, clear the rest.
    kiln::RenderImage image = cairo_->render(*scene, size, scale);
    uint8_t* dst = texture->contents();
    std::memset(dst, 0, texture->bytesPerRow() * texture->height());
    size_t rows = std::min<size_t>(texture->height(), image.height);
    // The smaller of the two row lengths, so a copy neither overruns the texture's row nor reads
    // past the image's pixels.
    size_t row_bytes = std::min<size_t>(texture->bytesPerRow(), size_t(image.width) * 4);
    for (size_t y = 0; y < rows; ++y) {
      std::memcpy(dst + y * texture->bytesPerRow(), image.pixels.data() + y * image.stride,
                  row_bytes);
    }
    texture->forget_changed_regions();
    // What the textures hold is unknown against the next frame.
    held_.clear();
    history_.clear();
    previous_.reset();
  }
  if (presents_with_transaction_) {
    CATransaction::begin();
    drawable->present();
    CATransaction::commit();
  } else {
    drawable->present();
  }
  ++frames_presented_;
  return true;
}

}  // namespace kiln_macos::renderer
