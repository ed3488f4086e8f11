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

bool Renderer::draw(const kiln::Scene& scene, kiln::Size size, float scale) {
  Ref<CAMetalDrawable> drawable;
  if (fed_by_display_link_) drawable = take_pending_drawable();
  if (!drawable) drawable = layer_->nextDrawable();
  if (!drawable) return false;
  MTLTexture* texture = drawable->texture();
  auto pixels = kiln::CairoRenderer::pixel_size(size, scale);
  if (pixels && pixels->first == texture->width() && pixels->second == texture->height()) {
    // Cairo's ARGB32 is BGRA in memory on little-endian machines, as the texture is: draw
    // straight into the drawable.
    cairo_->render_into(scene, scale, texture->contents(), pixels->first, pixels->second,
                        uint32_t(texture->bytesPerRow()));
  } else {
    // The layer's size lags the window's (a resize in flight): copy what fits, clear the rest.
    kiln::RenderImage image = cairo_->render(scene, size, scale);
    uint8_t* dst = texture->contents();
    std::memset(dst, 0, texture->bytesPerRow() * texture->height());
    size_t rows = std::min<size_t>(texture->height(), image.height);
    size_t row_bytes = std::min<size_t>(texture->bytesPerRow(), size_t(image.width) * 4);
    for (size_t y = 0; y < rows; ++y) {
      std::memcpy(dst + y * texture->bytesPerRow(), image.pixels.data() + y * image.stride,
                  row_bytes);
    }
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
