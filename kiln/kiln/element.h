// Elements: what a view's render returns. An element asks the layout engine for a node,
// learns its bounds in prepaint (where it also registers hitboxes) and draws in paint (where
// it registers listeners). Elements are built afresh every frame; what must outlive a frame
// lives in element state keyed by the element-id path. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "kiln/geometry.h"
#include "kiln/layout.h"

namespace kiln {

class App;
class Window;

// An element's id: a name, a name with an index, or a formatted name.
struct ElementId {
  std::string name;
  std::optional<size_t> index;

  ElementId() = default;
  ElementId(std::string n) : name(std::move(n)) {}  // NOLINT
  ElementId(const char* n) : name(n) {}             // NOLINT
  ElementId(std::string n, size_t i) : name(std::move(n)), index(i) {}
  template <class... Args>
  static ElementId format(fmt::format_string<Args...> f, Args&&... args) {
    return ElementId(fmt::format(f, std::forward<Args>(args)...));
  }
  std::string to_string() const { return index ? name + "[" + std::to_string(*index) + "]" : name; }
  bool operator==(const ElementId&) const = default;
};

class Element {
 public:
  virtual ~Element() = default;
  // Adds this element's layout node (and its children's) for the frame.
  virtual LayoutId request_layout(Window& window, App& app) = 0;
  // Bounds are final here: hitboxes, scrolling, text shaping at the final width.
  virtual void prepaint(Bounds bounds, Window& window, App& app) {}
  virtual void paint(Bounds bounds, Window& window, App& app) = 0;
  virtual const ElementId* element_id() const { return nullptr; }
};

// An element of any type, as children and render results hold them.
class AnyElement {
 public:
  AnyElement() = default;
  template <class E>
  requires std::derived_from<E, Element> AnyElement(E e)
      : e_(std::make_unique<E>(std::move(e))) {}                   // NOLINT
  AnyElement(std::string text);                                    // NOLINT
  AnyElement(const char* text) : AnyElement(std::string(text)) {}  // NOLINT
  explicit AnyElement(std::unique_ptr<Element> e) : e_(std::move(e)) {}

  explicit operator bool() const { return bool(e_); }
  Element* get() const { return e_.get(); }

  LayoutId request_layout(Window& window, App& app);
  // Places the element at its layout bounds (moved by the scroll offset in force).
  void prepaint(Window& window, App& app);
  // Places the element at `origin`, for elements laid out on their own (list items, overlays).
  void prepaint_at(Point origin, Window& window, App& app);
  void paint(Window& window, App& app);
  // Lays the element out on its own: as wide as `available` when `fill_width`, else as wide
  // as its content, and as tall as its content. Answers the size of its margin box.
  Size layout_as_root(Size available, Window& window, App& app, bool fill_width = false);
  const Bounds& bounds() const { return bounds_; }
  LayoutId layout_id() const { return layout_id_; }

 private:
  std::unique_ptr<Element> e_;
  LayoutId layout_id_ = 0;
  LayoutId root_id_ = 0;  // the wrapper of layout_as_root
  Bounds bounds_;
};

// Something that can become an element (strings, views, elements).
template <class T>
concept IntoElement = std::constructible_from<AnyElement, T>;

// A text leaf drawn with the inherited text style.
class TextElement final : public Element {
 public:
  explicit TextElement(std::string text) : text_(std::move(text)) {}
  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kiln
