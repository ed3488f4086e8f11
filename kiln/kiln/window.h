// A window: its root view, the frame (render, layout, prepaint, paint, overlays), element
// state kept by id path, hitboxes and mouse dispatch, focus and key dispatch, and what the
// platform window offers. Lives on the main thread.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "kiln/action.h"
#include "kiln/app.h"
#include "kiln/element.h"
#include "kiln/focus.h"
#include "kiln/keymap.h"
#include "kiln/layout.h"
#include "kiln/platform.h"
#include "kiln/scene.h"
#include "kiln/style.h"
#include "kiln/text.h"

namespace kiln {

enum class DispatchPhase { Capture, Bubble };

using HitboxId = uint32_t;  // 0: none

struct Hitbox {
  HitboxId id = 0;
  Bounds bounds;  // already clipped to the content mask in force
  bool occlude = false;
  std::optional<CursorStyle> cursor;
};

using MouseListener = std::function<void(const PlatformInput&, DispatchPhase, Window&, App&)>;
using HoverListener = std::function<void(bool hovered, Window&, App&)>;

// An element's hover as its listener last heard it, kept between frames by id path.
struct HoverState {
  bool hovered = false;
  size_t frame = 0;  // the last frame that drew the element
  HoverListener fn;  // the latest listener: a hovered element that vanishes still hears its leave
};
using ActionListener = std::function<void(const Action&, DispatchPhase, Window&, App&)>;

// What the test driver reads about an element with an id, recorded as it is painted.
struct ElementInfo {
  std::string path;
  ElementId id;
  Bounds bounds;
  std::optional<Background> background;
  Rgba text_color;
  float opacity = 1;  // the product of every opacity above and of its own
  std::optional<CursorStyle> cursor;
  HitboxId hitbox = 0;
  std::optional<FocusId> focus;
  size_t text_begin = 0, text_end = 0;  // the texts painted inside it
};
struct PaintedText {
  std::string text;
  Bounds bounds;
  Rgba color;
};

// A type-erased view: an entity that renders.
struct AnyView {
  EntityId id = 0;
  std::any handle;  // the Entity<V>, keeping the view alive
  std::function<AnyElement(Window&, App&)> render;

  template <class V>
  static AnyView from(const Entity<V>& e);
};

// Renders a view where it sits in the tree; the window notes that it drew the view.
class ViewElement final : public Element {
 public:
  explicit ViewElement(AnyView view) : view_(std::move(view)) {}
  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;

 private:
  AnyView view_;
  AnyElement root_;
};

class Window {
 public:
  Window(App& app, WindowId id, std::unique_ptr<PlatformWindow> platform, WindowOptions options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowId id() const { return id_; }
  App& app() { return app_; }
  PlatformWindow& platform_window() { return *platform_; }
  const AnyView& root() const { return root_; }
  void set_root(AnyView root);

  // --- the frame
  // Draws a frame now and hands the Scene to the platform window.
  void draw();
  // Asks for a frame (after a change the views do not know about).
  void refresh();
  bool is_dirty() const { return dirty_; }
  bool rendered_view(EntityId id) const { return rendered_views_.count(id) != 0; }
  void note_rendered_view(EntityId id) { rendered_views_.insert(id); }
  size_t frame_count() const { return frames_; }
  std::shared_ptr<const Scene> last_scene() const { return scene_; }

  // --- services for elements during a frame
  LayoutEngine& layout_engine() { return layout_; }
  TextSystem& text_system() { return *text_system_; }
  Pixels rem_size() const { return 16; }
  // One line of the window's text: what a wheel "line" scrolls.
  Pixels line_height() const { return text_style_stack_.front().line_height_px(rem_size()); }
  const TextStyle& text_style() const { return text_style_stack_.back(); }
  template <class F>
  auto with_text_style(const TextStyleRefinement& r, F&& fn) {
    if (r.empty()) return fn();
    TextStyle s = text_style();
    s.refine(r, rem_size());
    return scoped(text_style_stack_, std::move(s), fn);
  }
  Point element_offset() const { return offset_stack_.back(); }
  template <class F>
  auto with_element_offset(Point offset, F&& fn) {
    return scoped(offset_stack_, element_offset() + offset, fn);
  }
  // Offsets for elements laid out on their own (their layout bounds start at the origin).
  template <class F>
  auto with_absolute_offset(Point offset, F&& fn) {
    return scoped(offset_stack_, offset, fn);
  }
  const ContentMask& content_mask() const { return mask_stack_.back(); }
  template <class F>
  auto with_content_mask(Bounds bounds, F&& fn) {
    return scoped(mask_stack_, ContentMask{content_mask().bounds.intersect(bounds)}, fn);
  }
  float opacity() const { return opacity_stack_.back(); }
  template <class F>
  auto with_opacity(std::optional<float> factor, F&& fn) {
    return scoped(opacity_stack_, opacity() * factor.value_or(1.0f), fn);
  }
  // Element ids nest: state is keyed by the path of ids from the root.
  template <class F>
  auto with_element_id(const ElementId* id, F&& fn) {
    if (!id) return fn();
    return scoped(id_stack_, id->to_string(), fn);
  }
  std::string element_path() const;
  // State of type S for the element at the current id path, kept while the element is drawn
  // every frame and dropped after a frame without it. Listeners may hold on to it.
  template <class S>
  std::shared_ptr<S> element_state(const std::string& part = {}) {
    std::string key = element_path() + "#" + part + "#" + typeid(S).name();
    if (auto it = states_.find(key); it != states_.end())
      return std::static_pointer_cast<S>(it->second);
    std::shared_ptr<void> v;
    if (auto it = previous_states_.find(key); it != previous_states_.end()) {
      v = std::move(it->second);
      previous_states_.erase(it);
    } else {
      v = std::make_shared<S>();
    }
    states_[key] = v;
    return std::static_pointer_cast<S>(v);
  }

  // --- hitboxes and mouse dispatch
  HitboxId insert_hitbox(Bounds bounds, bool occlude, std::optional<CursorStyle> cursor = {});
  // Whether the pointer is over the hitbox and nothing occluding lies above it.
  bool is_hovered(HitboxId id) const;
  // Paints `fn` inside the hover group `group` (whose hitbox is `id`).
  template <class F>
  auto with_group(const std::string& group, HitboxId id, F&& fn) {
    return scoped(groups_, std::pair(group, id), fn);
  }
  // The hitbox of the innermost enclosing group named `group`.
  std::optional<HitboxId> group_hitbox(const std::string& group) const;
  void on_mouse_event(MouseListener listener) { mouse_listeners_.push_back(std::move(listener)); }
  // Tells `fn` when the hover of `hitbox` changes: the pointer comes or goes, leaves the window,
  // or the element moves under or away from it (told after the frame that moved it).
  void on_hover(HitboxId hitbox, std::shared_ptr<HoverState> state, HoverListener fn);
  // The cursor shown over a hitbox (a hover style may change it at paint).
  void set_hitbox_cursor(HitboxId id, std::optional<CursorStyle> cursor);
  // Hitboxes under `p`, topmost first, down to the first occluding one.
  std::vector<HitboxId> hit_test(Point p) const;
  Point mouse_position() const { return mouse_position_; }
  // The pointer is over the window (as of the last pointer event).
  bool pointer_inside() const { return pointer_inside_; }
  Modifiers modifiers() const { return modifiers_; }
  // Window-wide mouse listeners, kept across frames until dropped.
  Subscription on_window_mouse_event(MouseListener listener);

  // --- painting
  void paint_quad(Quad q);
  void paint_shadows(const Bounds& bounds, const Corners<Pixels>& radii,
                     const std::vector<BoxShadow>& shadows);
  void paint_path(PathPrimitive p);
  void paint_text(const TextLayout& layout, Point origin, Rgba color, const std::string& text);
  void paint_svg(Bounds bounds, std::string path, Rgba color);
  void paint_image(Bounds bounds, Corners<Pixels> radii, std::shared_ptr<const RenderImage> img);
  void paint_surface(Bounds bounds, std::shared_ptr<const PixelBuffer> buffer);
  // Test inspection of elements with ids.
  size_t begin_element_info(ElementInfo info);
  void end_element_info(size_t index);
  const std::vector<ElementInfo>& element_infos() const { return infos_; }
  const std::vector<PaintedText>& painted_texts() const { return texts_; }

  // --- focus and key dispatch
  FocusHandle focus_handle() { return FocusHandle::create(); }
  void focus(const FocusHandle& handle);
  void blur();
  std::optional<FocusId> focused() const { return focused_; }
  bool focus_path_contains(FocusId id) const;
  // A dispatch node for an element with a key context, a focus handle or action listeners.
  void begin_dispatch_node(const std::optional<KeyContext>& context, std::optional<FocusId> focus);
  void end_dispatch_node();
  void on_action(std::type_index type, ActionListener listener);
  // The key contexts from the root to the focused element (the root's defaults first).
  std::vector<KeyContext> context_stack() const;
  // Dispatches along the focus path (capture, then bubble), then to app-wide handlers. True
  // when a handler took it.
  bool dispatch_action(const Action& action);
  // Whether a handler along the focus path takes actions of this type (menus ask).
  bool is_action_available(const Action& action) const;
  // Registers the focused element's text input for this frame (ignored when not focused).
  void handle_input(const FocusHandle& handle, std::unique_ptr<InputHandler> handler);

  // --- events from the platform
  DispatchEventResult dispatch_event(const PlatformInput& input);

  // --- tooltips: drawn over everything, near `anchor` and inside the window
  void request_tooltip(AnyView view, Point anchor);
  const std::vector<std::string>& tooltip_texts() const { return tooltip_texts_; }

  // --- the platform window
  Bounds bounds() const { return platform_->bounds(); }
  Size viewport_size() const { return platform_->content_size(); }
  float scale_factor() const { return platform_->scale_factor(); }
  WindowAppearance appearance() const { return platform_->appearance(); }
  bool is_window_active() const { return platform_->is_active(); }
  std::shared_ptr<PlatformDisplay> display() const { return platform_->display(); }
  void activate_window() { platform_->activate(); }
  void minimize_window() { platform_->minimize(); }
  void zoom_window() { platform_->zoom(); }
  void toggle_fullscreen() { platform_->toggle_fullscreen(); }
  bool is_fullscreen() const { return platform_->is_fullscreen(); }
  // The native handle (an AppKit one carries the window's NSView).
  NativeWindowHandle window_handle() const { return platform_->window_handle(); }
  void start_window_move() { platform_->start_window_move(); }
  void set_window_title(std::string title) { platform_->set_title(std::move(title)); }
  void set_background_appearance(WindowBackgroundAppearance a) {
    platform_->set_background_appearance(a);
  }
  // Shows a prompt; the answer is the chosen button's index, once.
  Answer<size_t> prompt(PromptLevel level, std::string message, std::optional<std::string> detail,
                        std::vector<PromptButton> buttons) {
    return platform_->prompt(level, std::move(message), std::move(detail), std::move(buttons));
  }
  // Asked when the user wants to close the window; false keeps it open.
  void on_should_close(std::function<bool(Window&, App&)> fn) { should_close_ = std::move(fn); }
  Subscription observe_activation(std::function<void(Window&, App&)> fn);
  Subscription observe_appearance(std::function<void(Window&, App&)> fn);
  Subscription observe_fullscreen(std::function<void(Window&, App&)> fn);
  // Closes the window after the current update.
  void remove_window();
  bool removed() const { return removed_; }

 private:
  friend class App;
  // Runs `fn` with `value` pushed on `stack`.
  template <class V, class F>
  static auto scoped(std::vector<V>& stack, V value, F& fn) {
    stack.push_back(std::move(value));
    struct Pop {
      std::vector<V>& s;
      ~Pop() { s.pop_back(); }
    } pop{stack};
    return fn();
  }
  struct DispatchNode {
    std::optional<size_t> parent;
    std::optional<KeyContext> context;
    std::optional<FocusId> focus;
    std::vector<std::pair<std::type_index, ActionListener>> actions;
  };
  void install_callbacks();
  std::optional<size_t> focused_node() const;
  bool dispatch_key_down(const KeyDownEvent& ev);
  void dispatch_mouse(const PlatformInput& input);
  void update_hover();
  // Takes the pointer's place in the window from the platform; whether it changed.
  bool follow_pointer_after_reframe();
  // Runs the hover listeners whose element's hover changed: every leave before any enter.
  void fire_hover_changes();
  void apply_cursor();
  void paint_tooltip();
  Subscription add_observer(std::map<uint64_t, std::function<void(Window&, App&)>>& table,
                            std::function<void(Window&, App&)> fn);
  void notify_observers(std::map<uint64_t, std::function<void(Window&, App&)>>& table);

  App& app_;
  WindowId id_;
  std::unique_ptr<PlatformWindow> platform_;
  WindowOptions options_;
  std::shared_ptr<TextSystem> text_system_;
  AnyView root_;
  bool dirty_ = true;
  bool drawing_ = false;
  bool removed_ = false;
  size_t frames_ = 0;
  std::set<EntityId> rendered_views_;

  LayoutEngine layout_;
  std::shared_ptr<Scene> scene_;
  std::vector<TextStyle> text_style_stack_;
  std::vector<Point> offset_stack_;
  std::vector<ContentMask> mask_stack_;
  std::vector<float> opacity_stack_;
  std::vector<std::string> id_stack_;
  std::unordered_map<std::string, std::shared_ptr<void>> states_, previous_states_;

  std::vector<Hitbox> hitboxes_;
  std::vector<std::pair<std::string, HitboxId>> groups_;
  std::vector<HitboxId> hovered_;  // for the pointer position, over the last frame's hitboxes
  std::vector<MouseListener> mouse_listeners_;
  struct HoverEntry {
    HitboxId hitbox;
    std::shared_ptr<HoverState> state;
  };
  // This frame's, and while a frame is drawn the previous one's (to find vanished elements).
  std::vector<HoverEntry> hover_listeners_, previous_hover_listeners_;
  std::map<uint64_t, MouseListener> window_mouse_listeners_;
  Point mouse_position_;
  bool pointer_inside_ = false;  // known once a pointer event has come
  Modifiers modifiers_;
  bool focus_taken_ = false;  // a focusable element took this mouse-down already

 public:
  // Whether an element inside has taken focus during the current mouse-down (the innermost
  // focusable element under the pointer wins).
  bool focus_taken() const { return focus_taken_; }

 private:
  std::vector<DispatchNode> nodes_;
  std::vector<size_t> node_stack_;
  std::optional<FocusId> focused_;
  std::unique_ptr<InputHandler> input_handler_;
  KeystrokeMatcher matcher_;
  std::optional<Task<base::async::Unit>> pending_keys_timer_;

  std::vector<ElementInfo> infos_;
  std::vector<PaintedText> texts_;

  struct TooltipRequest {
    AnyView view;
    Point anchor;
  };
  std::optional<TooltipRequest> tooltip_;
  std::vector<std::string> tooltip_texts_;

  std::function<bool(Window&, App&)> should_close_;
  uint64_t next_observer_ = 1;
  std::map<uint64_t, std::function<void(Window&, App&)>> activation_observers_,
      appearance_observers_, fullscreen_observers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool was_fullscreen_ = false;
};

// A handle on an open window whose root view is a V.
template <class V>
class WindowHandle {
 public:
  WindowHandle() = default;
  explicit WindowHandle(WindowId id) : id_(id) {}
  WindowId window_id() const { return id_; }
  // `fn(V&, Window&, Context<V>&)`; "window not found" once the window is gone.
  template <class F>
  auto update(App& app, F&& fn) const;
  // The same from a foreground task: also "app was released" or "app is quitting".
  template <class F>
  auto update(AsyncApp& cx, F&& fn) const;
  // The root view's entity.
  base::Result<Entity<V>> root(App& app) const;
  // Closes the window (after the current update).
  base::Result<void> remove(App& app) const;
  base::Result<void> activate(App& app) const;
  bool operator==(const WindowHandle&) const = default;

 private:
  WindowId id_;
};

// ---------------------------------------------------------------------------------------------
// Templates

template <class V>
AnyView AnyView::from(const Entity<V>& e) {
  AnyView v;
  v.id = e.entity_id();
  v.handle = e;
  v.render = [e](Window& window, App& app) {
    return e.update(app,
                    [&](V& view, Context<V>& cx) { return AnyElement(view.render(window, cx)); });
  };
  return v;
}

template <class V, class F>
base::Result<WindowHandle<V>> App::open_window(WindowOptions options, F&& build) {
  auto id = TRY(open_platform_window(options));
  Window* w = window(id);
  Entity<V> root = update([&](App& app) { return build(*w, app); });
  w->set_root(AnyView::from(root));
  w->draw();
  return WindowHandle<V>(id);
}

template <class V>
template <class F>
auto WindowHandle<V>::update(App& app, F&& fn) const {
  using R = std::invoke_result_t<F&, V&, Window&, Context<V>&>;
  Window* w = app.window(id_);
  if (!w || w->removed()) return detail::ResultOf<R>(WindowNotFound{});
  auto e = std::any_cast<Entity<V>>(&w->root().handle);
  if (!e) return detail::ResultOf<R>(WindowNotFound{});
  Entity<V> view = *e;
  if constexpr (std::is_void_v<R>) {
    view.update(app, [&](V& v, Context<V>& cx) { fn(v, *w, cx); });
    return detail::ResultOf<R>(base::async::Unit{});
  } else {
    return detail::ResultOf<R>(
        view.update(app, [&](V& v, Context<V>& cx) { return fn(v, *w, cx); }));
  }
}

template <class V>
template <class F>
auto WindowHandle<V>::update(AsyncApp& cx, F&& fn) const {
  using R = std::invoke_result_t<F&, V&, Window&, Context<V>&>;
  auto app = cx.app();
  if (!app) return detail::ResultOf<R>(AppReleased{});
  if (app->is_quitting()) return detail::ResultOf<R>(AppQuitting{});
  return update(*app, std::forward<F>(fn));
}

template <class T>
template <class F>
auto WeakEntity<T>::update_in_window(App& app, F&& fn) const {
  using R = std::invoke_result_t<F&, T&, Window&, Context<T>&>;
  auto strong = upgrade();
  if (!strong) return detail::ResultOf<R>(EntityReleased{});
  Window* w = app.window_showing(id_);
  if (!w) return detail::ResultOf<R>(NoCurrentWindow{});
  if constexpr (std::is_void_v<R>) {
    strong->update(app, [&](T& v, Context<T>& cx) { fn(v, *w, cx); });
    return detail::ResultOf<R>(base::async::Unit{});
  } else {
    return detail::ResultOf<R>(
        strong->update(app, [&](T& v, Context<T>& cx) { return fn(v, *w, cx); }));
  }
}

template <class V>
base::Result<Entity<V>> WindowHandle<V>::root(App& app) const {
  Window* w = app.window(id_);
  if (!w || w->removed()) return WindowNotFound{};
  auto e = std::any_cast<Entity<V>>(&w->root().handle);
  if (!e) return WindowNotFound{};
  return *e;
}

template <class V>
base::Result<void> WindowHandle<V>::remove(App& app) const {
  Window* w = app.window(id_);
  if (!w || w->removed()) return WindowNotFound{};
  w->remove_window();
  return base::ok();
}

template <class V>
base::Result<void> WindowHandle<V>::activate(App& app) const {
  Window* w = app.window(id_);
  if (!w || w->removed()) return WindowNotFound{};
  w->activate_window();
  return base::ok();
}

}  // namespace kiln
