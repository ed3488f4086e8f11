// svg(): an SVG asset drawn as a single-colour mask in the text colour in force. Main thread.
#pragma once

#include <string>

#include "kiln/div.h"

namespace kiln {

class Svg final : public Element, public Styled<Svg> {
 public:
  Svg() = default;
  Svg(Svg&&) = default;
  Svg& operator=(Svg&&) = default;
  // The asset's path ("icons/mic.svg").
  Svg path(std::string p) && {
    path_ = std::move(p);
    return std::move(*this);
  }

  LayoutId request_layout(Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;

 private:
  friend class Styled<Svg>;
  Style style_;
  std::string path_;
};

inline Svg svg() { return Svg(); }

}  // namespace kiln
