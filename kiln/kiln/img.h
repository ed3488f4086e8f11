// img(): a decoded image or a video pixel buffer drawn into the element's box (its natural
// size when the style gives none). Main thread.
#pragma once

#include <memory>
#include <variant>

#include "kiln/div.h"
#include "kiln/scene.h"

namespace kiln {

class Img final : public Element, public Styled<Img> {
 public:
  explicit Img(std::shared_ptr<const RenderImage> image) : source_(std::move(image)) {}
  explicit Img(std::shared_ptr<const PixelBuffer> buffer) : source_(std::move(buffer)) {}
  Img(Img&&) = default;
  Img& operator=(Img&&) = default;

  LayoutId request_layout(Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;

 private:
  friend class Styled<Img>;
  Size natural_size() const;
  Style style_;
  std::variant<std::shared_ptr<const RenderImage>, std::shared_ptr<const PixelBuffer>> source_;
};

inline Img img(std::shared_ptr<const RenderImage> image) { return Img(std::move(image)); }
inline Img img(std::shared_ptr<const PixelBuffer> buffer) { return Img(std::move(buffer)); }

}  // namespace kiln
