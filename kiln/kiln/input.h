// ElementInputHandler: the platform's text-input requests, turned into updates of the view that
// owns the focused text element. Register it from the element's paint with
// `window.handle_input(focus, std::make_unique<ElementInputHandler<V>>(...))`.
//
// The view V answers, each with the window and its context:
//   selected_text_range(bool ignore_disabled_input, Window&, Context<V>&) ->
//   optional<Utf16Selection> marked_text_range(Window&, Context<V>&) -> optional<Utf16Range>
//   text_for_range(Utf16Range, optional<Utf16Range>& adjusted, Window&, Context<V>&) ->
//   optional<string> replace_text_in_range(optional<Utf16Range>, string_view, Window&, Context<V>&)
//   replace_and_mark_text_in_range(optional<Utf16Range>, string_view, optional<Utf16Range>
//   selected,
//                                  Window&, Context<V>&)
//   unmark_text(Window&, Context<V>&)
//   bounds_for_range(Utf16Range, Bounds element_bounds, Window&, Context<V>&) -> optional<Bounds>
//   character_index_for_point(Point, Window&, Context<V>&) -> optional<size_t>
//
// Ranges reach the view with start <= end (a reversed range from the platform is turned
// round); the view clamps them to its text. Requests for a view or window that is gone answer
// nothing. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiln/window.h"

namespace kiln {

inline Utf16Range ordered(Utf16Range r) {
  if (r.start > r.end) std::swap(r.start, r.end);
  return r;
}
inline std::optional<Utf16Range> ordered(std::optional<Utf16Range> r) {
  if (r) return ordered(*r);
  return r;
}

template <class V>
class ElementInputHandler final : public InputHandler {
 public:
  ElementInputHandler(App& app, WindowId window, WeakEntity<V> view, Bounds element_bounds)
      : app_(app.weak_from_this()),
        window_(window),
        view_(std::move(view)),
        bounds_(element_bounds) {}

  std::optional<Utf16Selection> selected_text_range(bool ignore_disabled_input) override {
    return with<std::optional<Utf16Selection>>([&](V& v, Window& w, Context<V>& cx) {
      return v.selected_text_range(ignore_disabled_input, w, cx);
    });
  }
  std::optional<Utf16Range> marked_text_range() override {
    return with<std::optional<Utf16Range>>(
        [&](V& v, Window& w, Context<V>& cx) { return v.marked_text_range(w, cx); });
  }
  std::optional<std::string> text_for_range(Utf16Range range,
                                            std::optional<Utf16Range>& adjusted) override {
    return with<std::optional<std::string>>([&](V& v, Window& w, Context<V>& cx) {
      return v.text_for_range(ordered(range), adjusted, w, cx);
    });
  }
  void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) override {
    with<bool>([&](V& v, Window& w, Context<V>& cx) {
      v.replace_text_in_range(ordered(range), text, w, cx);
      return true;
    });
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                      std::optional<Utf16Range> selected) override {
    with<bool>([&](V& v, Window& w, Context<V>& cx) {
      v.replace_and_mark_text_in_range(ordered(range), text, ordered(selected), w, cx);
      return true;
    });
  }
  void unmark_text() override {
    with<bool>([&](V& v, Window& w, Context<V>& cx) {
      v.unmark_text(w, cx);
      return true;
    });
  }
  std::optional<Bounds> bounds_for_range(Utf16Range range) override {
    return with<std::optional<Bounds>>([&](V& v, Window& w, Context<V>& cx) {
      return v.bounds_for_range(ordered(range), bounds_, w, cx);
    });
  }
  std::optional<size_t> character_index_for_point(Point point) override {
    return with<std::optional<size_t>>(
        [&](V& v, Window& w, Context<V>& cx) { return v.character_index_for_point(point, w, cx); });
  }

 private:
  // Runs `fn` in an update of the view with its window; R{} when either is gone.
  template <class R, class F>
  R with(F&& fn) {
    auto app = app_.lock();
    if (!app) return R{};
    Window* w = app->window(window_);
    if (!w || w->removed()) return R{};
    auto r = view_.update(*app, [&](V& v, Context<V>& cx) { return fn(v, *w, cx); });
    app->draw_dirty_windows();
    return r.ok() ? std::move(*r) : R{};
  }

  std::weak_ptr<App> app_;
  WindowId window_;
  WeakEntity<V> view_;
  Bounds bounds_;
};

}  // namespace kiln
