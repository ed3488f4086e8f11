/*
 * Turns a root view into frames and routes platform input back to what the last frame registered.
 * Each draw() clears and refills the hitboxes, listeners and dispatch nodes, so input between
 * frames runs against the tables the latest draw left behind. Changes usually only set a dirty
 * flag; the platform's frame request or the end of an input event leads to the next draw.
 * Listeners may redraw, unsubscribe or close the window while they run, which is why dispatch code
 * works on copies and callbacks find the window by id. State that must outlive a frame is carried
 * over by element path.
 */
#include "kiln/window.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace kiln {

namespace {
const base::log::Logger& log() {
  static const auto logger = base::log::get("kiln::window");
  return logger;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Views

LayoutId ViewElement::request_layout(Window& window, App& app) {
  window.note_rendered_view(view_.id);
  // The tree built here is kept for prepaint and paint, so request_layout must run first in every
  // frame.
  root_ = view_.render(window, app);
  return root_.request_layout(window, app);
}

void ViewElement::prepaint(Bounds, Window& window, App& app) { root_.prepaint(window, app); }

void ViewElement::paint(Bounds, Window& window, App& app) { root_.paint(window, app); }

// ---------------------------------------------------------------------------------------------
// Window

Window::Window(App& app, WindowId id, std::unique_ptr<PlatformWindow> platform,
               WindowOptions options)
    : app_(app),
      id_(id),
      platform_(std::move(platform)),
      options_(std::move(options)),
      text_system_(app.platform().text_system()) {
  install_callbacks();
  // A platform window starts opaque; a see-through one (a round pop-up) says so at once.
  if (options_.window_background != WindowBackgroundAppearance::Opaque)
    platform_->set_background_appearance(options_.window_background);
}

// alive_ is declared after the listener and observer tables and so is destroyed before them. A
// Subscription released while those tables are torn down finds its weak pointer expired and does
// not erase from them.
Window::~Window() {
  *alive_ = false;
  text_system_->forget_user(id_.value);
}

void Window::set_root(AnyView root) {
  root_ = std::move(root);
  dirty_ = true;
}

void Window::install_callbacks() {
  // A window opened in full screen is in it already: leaving it is the first change.
  was_fullscreen_ = platform_->is_fullscreen();
  // The callbacks go through the app, so a window closed meanwhile is never touched.
  App* app = &app_;
  WindowId id = id_;
  // Wraps a callback so that each call looks the window up by id. If it is gone, a non-void
  // callback answers with a default-constructed result, so result types must be
  // default-constructible.
  auto with = [app, id](auto fn) {
    return [app, id, fn](auto&&... args) {
      if (Window* w = app->window(id)) return fn(*w, args...);
      using R = decltype(fn(std::declval<Window&>(), args...));
      if constexpr (!std::is_void_v<R>) return R{};
    };
  };
  // A frame request draws nothing unless something changed or the platform forces it.
  platform_->on_request_frame(with([](Window& w, RequestFrameOptions opts) {
    if (w.dirty_ || opts.force_render) w.draw();
  }));
  platform_->on_input(with([](Window& w, const PlatformInput& input) {
    // The counter is raised and lowered through this reference, so the decrement after dispatch
    // does not go through w.
    App& a = w.app_;
    ++a.input_depth_;
    auto result = w.dispatch_event(input);
    --a.input_depth_;
    return result;
  }));
  platform_->on_active_status_change(with([](Window& w, bool) {
    w.notify_observers(w.activation_observers_);
    w.refresh();
  }));
  platform_->on_resize(with([](Window& w, Size, float) {
    // Entering or leaving full screen arrives as a resize.
    bool fullscreen = w.is_fullscreen();
    if (fullscreen != w.was_fullscreen_) {
      // Stored before the observers run, so a resize caused by one of them does not report the
      // same change again.
      w.was_fullscreen_ = fullscreen;
      w.notify_observers(w.fullscreen_observers_);
    }
    // The result can be ignored here: the refresh below leads to a draw, which hit-tests from the
    // updated position.
    w.follow_pointer_after_reframe();
    w.refresh();
  }));
  // Hover listeners are not called from here. If the hovered set changed, update_hover() marks the
  // window dirty and the next draw() tells them.
  platform_->on_moved(with([](Window& w) {
    // The layout stands: the last frame's hitboxes tell whether the hover changed.
    if (w.follow_pointer_after_reframe()) w.update_hover();
  }));
  platform_->on_appearance_changed(with([](Window& w) {
    w.notify_observers(w.appearance_observers_);
    w.refresh();
  }));
  // Without a window or a handler the close is allowed; otherwise the handler decides, inside an
  // app update.
  platform_->on_should_close([app, id]() {
    Window* w = app->window(id);
    if (!w || !w->should_close_) return true;
    return app->update([&](App& a) { return w->should_close_(*w, a); });
  });
  // The app and id are passed as coroutine parameters, not captures: parameters are copied into
  // the coroutine frame, while captures would die with the temporary lambda before the body has
  // run.
  platform_->on_close([app, id]() {
    // The platform window is closing itself: let it go after this callback returns.
    app->foreground_executor()
        .spawn([](App* app, WindowId id) -> base::async::Task<void> {
          app->close_window(id);
          co_return;
        }(app, id))
        .detach();
  });
}

// Only sets a flag, so many calls between two frames cost one draw.
void Window::refresh() {
  // A change made while the frame is drawn (a deferred step, an effect flushed at its end) may
  // have come after the view it touched was rendered: it gets the next frame.
  if (drawing_) {
    refreshed_while_drawing_ = true;
    return;
  }
  dirty_ = true;
}

// Ids "list" and "row" on the stack give "/list/row"; an empty stack gives an empty string.
// element_state() builds its keys on this, so an element whose path changes starts with new state.
std::string Window::element_path() const {
  std::string out;
  for (auto& s : id_stack_) {
    out += '/';
    out += s;
  }
  return out;
}

void Window::draw() {
  app_.check_main_thread();
  // A draw asked for from inside a draw is dropped, since it would clear the tables being filled.
  // A removed window is not drawn while its close is still waiting.
  if (drawing_ || removed_) return;
  drawing_ = true;
  // The number stamps hover states and lets fire_hover_changes() notice that a listener drew a
  // frame.
  ++frames_;
  text_system_->begin_frame(id_.value);
  rendered_views_.clear();
  layout_.clear();
  // A new object each frame, so whoever still holds the previous scene keeps it unchanged.
  scene_ = std::make_shared<Scene>();
  // Each stack starts with one base entry, so reading its back() is valid throughout the frame and
  // after it. Before the first draw these stacks are empty.
  text_style_stack_.assign(1, TextStyle{});
  offset_stack_.assign(1, Point{});
  mask_stack_.assign(1, ContentMask{{{0, 0}, viewport_size()}});
  opacity_stack_.assign(1, 1.0f);
  id_stack_.clear();
  // element_state() moves entries back from previous_states_ as elements ask for them. Whatever is
  // still there after painting belongs to elements that were not drawn and is dropped below.
  previous_states_ = std::move(states_);
  states_.clear();
  hitboxes_.clear();
  groups_.clear();
  mouse_listeners_.clear();
  previous_hover_listeners_ = std::move(hover_listeners_);
  hover_listeners_.clear();
  nodes_.clear();
  node_stack_.clear();
  infos_.clear();
  texts_.clear();
  tooltip_.reset();
  tooltip_texts_.clear();
  input_handler_.reset();
  // The root dispatch node carries the default key context.
  begin_dispatch_node(KeyContext::new_with_defaults(), std::nullopt);

  // drawing_ is still set when this update ends, so a refresh() from effects flushed there counts
  // as a change for the next frame.
  app_.update([&](App& app) {
    AnyElement root{ViewElement(root_)};
    LayoutId id = root.request_layout(*this, app);
    layout_.compute_layout(id, viewport_size(), rem_size());
    root.prepaint(*this, app);
    // Runs between prepaint and paint: hitboxes inserted so far are known, and paint can ask
    // is_hovered() with this frame's ids. Ids of the last frame would point at other elements.
    hovered_ = pointer_inside_ ? hit_test(mouse_position_) : std::vector<HitboxId>{};
    root.paint(*this, app);
    paint_tooltip();
  });
  end_dispatch_node();
  previous_states_.clear();
  text_system_->end_frame(id_.value);
  // Passes null when no focused element registered a handler this frame, so the old one does not
  // linger.
  platform_->set_input_handler(std::move(input_handler_));
  drawing_ = false;
  // Clears the request that led to this frame but keeps any refresh() made during it, which then
  // gets a frame of its own.
  dirty_ = std::exchange(refreshed_while_drawing_, false);
  if (dirty_) platform_->schedule_frame();
  if (pointer_inside_) apply_cursor();
  platform_->draw(scene_);
  // Elements that came under or left a still pointer, and hovered ones that are gone.
  fire_hover_changes();
  // These entries are needed only for the check just made; keeping them would hold the listeners
  // of vanished elements until the next draw.
  previous_hover_listeners_.clear();
}

// ---------------------------------------------------------------------------------------------
// Hitboxes and the mouse

HitboxId Window::insert_hitbox(Bounds bounds, bool occlude, std::optional<CursorStyle> cursor) {
  // The id is the position plus one, leaving 0 for none: the third hitbox gets id 3 and sits at
  // index 2. Ids are therefore valid only until the next draw clears the list.
  HitboxId id = HitboxId(hitboxes_.size() + 1);
  // Clipping here means that the part of an element outside its content mask cannot be hit.
  hitboxes_.push_back({id, bounds.intersect(content_mask().bounds), occlude, cursor});
  return id;
}

// Later hitboxes lie above earlier ones, hence the reverse walk. If 1, 2 and 3 all contain the
// point and 2 occludes, the result is {3, 2}.
std::vector<HitboxId> Window::hit_test(Point p) const {
  std::vector<HitboxId> out;
  for (auto it = hitboxes_.rbegin(); it != hitboxes_.rend(); ++it) {
    if (!it->bounds.contains(p)) continue;
    out.push_back(it->id);
    if (it->occlude) break;
  }
  return out;
}

bool Window::is_hovered(HitboxId id) const {
  return id != 0 && std::find(hovered_.begin(), hovered_.end(), id) != hovered_.end();
}

std::optional<HitboxId> Window::group_hitbox(const std::string& group) const {
  // The latest entry is the innermost group, so a nested group hides an outer one of the same
  // name.
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
    if (it->first == group) return it->second;
  }
  return std::nullopt;
}

Subscription Window::on_window_mouse_event(MouseListener listener) {
  // Ids grow and the map is ordered by them, so window-wide listeners are collected in the order
  // they were registered.
  uint64_t id = next_observer_++;
  window_mouse_listeners_.emplace(id, std::move(listener));
  std::weak_ptr<bool> alive = alive_;
  return Subscription([this, alive, id] {
    if (alive.lock()) window_mouse_listeners_.erase(id);
  });
}

void Window::update_hover() {
  auto now = pointer_inside_ ? hit_test(mouse_position_) : std::vector<HitboxId>{};
  // Comparing ids works because both sets refer to the same frame's hitboxes.
  if (now != hovered_) {
    hovered_ = std::move(now);
    refresh();
  }
  apply_cursor();
}

// Leaves state->hovered alone: it holds what the listener was last told, and the difference from
// the current hit test is what counts as a change. The frame stamp marks the element as still
// drawn.
void Window::on_hover(HitboxId hitbox, std::shared_ptr<HoverState> state, HoverListener fn) {
  state->frame = frames_;
  state->fn = std::move(fn);
  hover_listeners_.push_back({hitbox, std::move(state)});
}

void Window::fire_hover_changes() {
  // Called on every pointer event: nothing here allocates unless a hover changes.
  auto changed = [this](const HoverEntry& e, bool gone) {
    // An entry of the previous frame counts as gone only if its state was not stamped again this
    // frame; a leave is due only if the listener last heard true.
    if (gone) return e.state->frame != frames_ && e.state->hovered;
    return is_hovered(e.hitbox) != e.state->hovered;
  };
  bool any = false;
  for (auto& e : previous_hover_listeners_) any = any || changed(e, true);
  for (auto& e : hover_listeners_) any = any || changed(e, false);
  if (!any) return;
  const size_t frame = frames_;
  app_.update([&](App& app) {
    auto fire = [&](const HoverEntry& e, bool now) {
      // Set before the call, so a nested pass started by the listener does not announce the same
      // change again.
      e.state->hovered = now;
      // Copies: the listener may draw a frame, which replaces the entries and their listeners.
      auto state = e.state;
      auto fn = state->fn;
      if (fn) fn(now, *this, app);
    };
    // Leaves first, so a move from one element onto another ends one hover before the next;
    // leaves innermost first (children register after their parent), enters outermost first.
    for (size_t i = previous_hover_listeners_.size(); i-- > 0 && frames_ == frame;) {
      // The index is checked again because a listener may have changed the list. Once the frame
      // number differs the loops stop, as the nested draw() has made its own pass over the new
      // entries.
      if (i < previous_hover_listeners_.size() && changed(previous_hover_listeners_[i], true))
        fire(previous_hover_listeners_[i], false);
    }
    for (size_t i = hover_listeners_.size(); i-- > 0 && frames_ == frame;) {
      if (i < hover_listeners_.size() && changed(hover_listeners_[i], false) &&
          !is_hovered(hover_listeners_[i].hitbox))
        fire(hover_listeners_[i], false);
    }
    for (size_t i = 0; i < hover_listeners_.size() && frames_ == frame; ++i) {
      // The leaves have been told by now, so what still differs here is an enter.
      if (changed(hover_listeners_[i], false)) fire(hover_listeners_[i], true);
    }
  });
}

bool Window::follow_pointer_after_reframe() {
  // A window that grows, shrinks or moves under a still pointer gets no pointer event, yet the
  // pointer now sits elsewhere in it: the next frame hit-tests (and tells hovers) from there.
  if (!pointer_inside_) return false;
  Point p = platform_->mouse_position();
  if (p == mouse_position_) return false;
  mouse_position_ = p;
  return true;
}

// Unknown ids are ignored. The cursor set here takes effect at the next apply_cursor(), which
// draw() calls after painting.
void Window::set_hitbox_cursor(HitboxId id, std::optional<CursorStyle> cursor) {
  if (id != 0 && id <= hitboxes_.size()) hitboxes_[id - 1].cursor = cursor;
}

void Window::apply_cursor() {
  std::optional<CursorStyle> cursor;
  // hovered_ runs topmost first, so the first hitbox with a cursor wins and one without lets the
  // cursor below show through. With none, the arrow is used.
  for (HitboxId id : hovered_) {
    if (auto& c = hitboxes_[id - 1].cursor) {
      cursor = c;
      break;
    }
  }
  app_.platform().set_cursor_style(cursor.value_or(CursorStyle::Arrow));
}

void Window::dispatch_mouse(const PlatformInput& input) {
  app_.propagate();
  // Reset for each mouse event, so focus taken during an earlier event does not block this one.
  focus_taken_ = false;
  // Listeners registered by this frame's elements, and the window-wide ones after them.
  auto listeners = mouse_listeners_;
  for (auto& [_, l] : window_mouse_listeners_) listeners.push_back(l);
  // With element listeners A and B and a window-wide W, capture runs A, B, W and bubble runs W, B,
  // A. Stopping propagation ends the whole dispatch, so a stop during capture also skips bubble.
  // The list is a copy: a listener dropped during the event may still be called once.
  app_.update([&](App& app) {
    for (auto& l : listeners) {
      l(input, DispatchPhase::Capture, *this, app);
      if (!app.propagating()) return;
    }
    for (auto it = listeners.rbegin(); it != listeners.rend(); ++it) {
      (*it)(input, DispatchPhase::Bubble, *this, app);
      if (!app.propagating()) return;
    }
  });
  // Restores the flag, so a stopped event does not leave propagation off for what follows.
  app_.propagate();
}

DispatchEventResult Window::dispatch_event(const PlatformInput& input) {
  app_.check_main_thread();
  DispatchEventResult result;
  std::visit(
      [&](const auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, KeyDownEvent>) {
          bool handled = dispatch_key_down(ev);
          result.propagate = !handled;
        } else if constexpr (std::is_same_v<E, KeyUpEvent>) {
          result.propagate = true;
        } else if constexpr (std::is_same_v<E, ModifiersChangedEvent>) {
          modifiers_ = ev.modifiers;
        } else if constexpr (std::is_same_v<E, FileDropEvent>) {
          mouse_position_ = ev.position;
          pointer_inside_ = ev.kind != FileDropEvent::Kind::Exited;
          update_hover();
          fire_hover_changes();
          dispatch_mouse(input);
        } else {
          mouse_position_ = ev.position;
          modifiers_ = ev.modifiers;
          // Nothing is hovered once the pointer has left the window.
          pointer_inside_ = !std::is_same_v<E, MouseExitEvent>;
          // Hover is settled before the mouse listeners run, so they see is_hovered() for this
          // event's position, not the last one's.
          update_hover();
          fire_hover_changes();
          dispatch_mouse(input);
          result.propagate = false;
        }
      },
      input);
  app_.draw_dirty_windows();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Painting

void Window::paint_quad(Quad q) {
  q.content_mask = content_mask();
  float o = opacity();
  if (o < 1) {
    q.background = q.background.fade(o);
    q.border_color = q.border_color.fade(o);
  }
  scene_->insert(std::move(q));
}

void Window::paint_shadows(const Bounds& bounds, const Corners<Pixels>& radii,
                           const std::vector<BoxShadow>& shadows) {
  for (auto& s : shadows) {
    Shadow p;
    p.bounds = bounds.offset(s.offset).dilate(s.spread_radius);
    p.content_mask = content_mask();
    p.corner_radii = radii;
    p.color = s.color.fade(opacity());
    p.blur_radius = s.blur_radius;
    scene_->insert(std::move(p));
  }
}

void Window::paint_path(PathPrimitive p) {
  p.content_mask = content_mask();
  p.color = p.color.fade(opacity());
  scene_->insert(std::move(p));
}

void Window::paint_text(const TextLayout& layout, Point origin, Rgba color,
                        const std::string& text) {
  // The caller places the block; a centred or right-aligned block also places each line by its
  // own width within it, so wrapped lines stay centred rather than left-aligned in the block.
  const TextAlign align = text_style().text_align;
  Point at = origin;
  for (auto& line : layout.lines) {
    TextPrimitive t;
    t.origin = at;
    if (align != TextAlign::Left && line->width < layout.size.width) {
      const Pixels room = layout.size.width - line->width;
      t.origin.x += align == TextAlign::Center ? room / 2 : room;
    }
    t.line_height = layout.line_height;
    t.line = line;
    t.content_mask = content_mask();
    t.opacity = opacity();
    scene_->insert(std::move(t));
    at.y += layout.line_height;
  }
  // Recorded once per block, not per line, so begin_element_info() and end_element_info() can mark
  // an element's texts as a range.
  texts_.push_back({text, {origin, layout.size}, color.fade(opacity())});
}

void Window::paint_svg(Bounds bounds, std::string path, Rgba color) {
  scene_->insert(MonochromeSprite{bounds, content_mask(), std::move(path), color.fade(opacity())});
}

void Window::paint_image(Bounds bounds, Corners<Pixels> radii,
                         std::shared_ptr<const RenderImage> img) {
  scene_->insert(ImagePrimitive{bounds, content_mask(), radii, std::move(img), opacity()});
}

void Window::paint_surface(Bounds bounds, std::shared_ptr<const PixelBuffer> buffer) {
  scene_->insert(SurfacePrimitive{bounds, content_mask(), std::move(buffer)});
}

size_t Window::begin_element_info(ElementInfo info) {
  info.path = element_path();
  // With 2 texts painted before and 3 inside, the range is 2 up to but not including 5. Texts of
  // nested elements fall inside it too.
  info.text_begin = texts_.size();
  infos_.push_back(std::move(info));
  // An index rather than a pointer, because nested elements append to the vector and may move its
  // contents.
  return infos_.size() - 1;
}

void Window::end_element_info(size_t index) { infos_[index].text_end = texts_.size(); }

// ---------------------------------------------------------------------------------------------
// Focus and keys

void Window::focus(const FocusHandle& handle) {
  if (focused_ == handle.id()) return;
  focused_ = handle.id();
  // A half-typed key sequence was begun under the old focus and must not complete under the new
  // one.
  matcher_.clear();
  focus_taken_ = true;
  refresh();
}

void Window::blur() {
  focused_.reset();
  refresh();
}

void Window::begin_dispatch_node(const std::optional<KeyContext>& context,
                                 std::optional<FocusId> focus) {
  // Nodes lie in one vector and link to parents by index, so growth does not break the links. A
  // parent is added before its children, and index 0 is the root node opened by draw().
  DispatchNode n;
  if (!node_stack_.empty()) n.parent = node_stack_.back();
  n.context = context;
  n.focus = focus;
  nodes_.push_back(std::move(n));
  node_stack_.push_back(nodes_.size() - 1);
}

void Window::end_dispatch_node() { node_stack_.pop_back(); }

void Window::on_action(std::type_index type, ActionListener listener) {
  // Attaches to the innermost open node, so it must be called between begin_dispatch_node() and
  // end_dispatch_node().
  nodes_[node_stack_.back()].actions.emplace_back(type, std::move(listener));
}

std::optional<size_t> Window::focused_node() const {
  // Needed for more than speed: an empty focused_ would compare equal to the first node without a
  // focus handle.
  if (!focused_) return std::nullopt;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].focus == focused_) return i;
  }
  return std::nullopt;
}

// The focused element counts as part of its own path. The answer is false if it was not drawn in
// the last frame.
bool Window::focus_path_contains(FocusId id) const {
  auto n = focused_node();
  while (n) {
    if (nodes_[*n].focus == id) return true;
    n = nodes_[*n].parent;
  }
  return false;
}

std::vector<KeyContext> Window::context_stack() const {
  std::vector<KeyContext> out;
  // Without a focused element the root's context stands alone.
  std::optional<size_t> n = focused_node();
  if (!n && !nodes_.empty()) n = 0;
  while (n) {
    if (nodes_[*n].context) out.push_back(*nodes_[*n].context);
    n = nodes_[*n].parent;
  }
  // The walk went from the focused node up; callers expect the root's context first.
  std::reverse(out.begin(), out.end());
  return out;
}

bool Window::dispatch_action(const Action& action) {
  std::vector<size_t> path;
  std::optional<size_t> n = focused_node();
  if (!n && !nodes_.empty()) n = 0;
  while (n) {
    path.push_back(*n);
    n = nodes_[*n].parent;
  }
  std::reverse(path.begin(), path.end());  // root first
  std::type_index type(action.type());
  bool handled = false;
  app_.propagate();
  // Calls a node's listeners of this type and returns false once one stops propagation. Listeners
  // are not registered per phase: each is called in capture and again in bubble, and has to look
  // at the phase itself.
  auto run = [&](size_t node, DispatchPhase phase) {
    // Copied: a handler may redraw the window and so rebuild the nodes.
    auto listeners = nodes_[node].actions;
    for (auto& [t, l] : listeners) {
      if (t != type) continue;
      // Being called counts as handling, even if the listener lets the action propagate. App-wide
      // handlers therefore run only when nothing on the path matched the type.
      handled = true;
      l(action, phase, *this, app_);
      if (!app_.propagating()) return false;
    }
    return true;
  };
  bool go = true;
  app_.update([&](App&) {
    for (size_t i = 0; go && i < path.size(); ++i) go = run(path[i], DispatchPhase::Capture);
    for (size_t i = path.size(); go && i-- > 0;) go = run(path[i], DispatchPhase::Bubble);
  });
  app_.propagate();
  if (handled) return true;
  return app_.dispatch_app_action(action);
}

bool Window::is_action_available(const Action& action) const {
  std::type_index type(action.type());
  std::optional<size_t> n = focused_node();
  if (!n && !nodes_.empty()) n = 0;
  // Follows the same path as dispatch_action(), including the fallback to the root, but ignores
  // app-wide handlers.
  for (; n; n = nodes_[*n].parent) {
    for (auto& [t, _] : nodes_[*n].actions) {
      if (t == type) return true;
    }
  }
  return false;
}

bool Window::dispatch_key_down(const KeyDownEvent& ev) {
  auto stack = context_stack();
  // A pause over the limit ends a pending sequence: what it bound by itself runs first.
  for (auto& a : matcher_.flush_if_expired()) dispatch_action(*a);
  KeyMatch m = matcher_.push(app_.keymap(), ev.keystroke, stack);
  // Actions left over from an interrupted sequence run before those of the present key, keeping
  // typing order.
  for (auto& a : m.interrupted) dispatch_action(*a);
  // A pending stroke is reported as handled, so the platform does not also pass it on while the
  // sequence is open.
  if (m.pending) {
    // When the sequence is not completed in time, what the strokes bound alone runs then.
    App* app = &app_;
    WindowId id = id_;
    pending_keys_timer_ =
        app_.foreground_executor().spawn([](App* app, WindowId id) -> base::async::Task<void> {
          // The window may close during the wait, so it is looked up by id afterwards.
          // flush_if_expired() makes the final decision about whether anything is due.
          co_await base::async::sleep(KeystrokeMatcher::kTimeout);
          if (Window* w = app->window(id)) {
            for (auto& a : w->matcher_.flush_if_expired()) w->dispatch_action(*a);
            app->draw_dirty_windows();
          }
        }(app, id));
    return true;
  }
  pending_keys_timer_.reset();
  // Candidates are tried in order until one is handled. If none is, the key propagates.
  for (auto& a : m.actions) {
    if (dispatch_action(*a)) return true;
  }
  return false;
}

void Window::handle_input(const FocusHandle& handle, std::unique_ptr<InputHandler> handler) {
  // Kept only until the end of draw(), which hands it to the platform window; a handler for an
  // unfocused element is discarded.
  if (handle.is_focused(*this)) input_handler_ = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// Tooltips

void Window::request_tooltip(AnyView view, Point anchor) {
  // A later request in the same frame replaces an earlier one, so at most one tooltip is painted.
  tooltip_ = TooltipRequest{std::move(view), anchor};
}

void Window::paint_tooltip() {
  if (!tooltip_) return;
  auto req = std::move(*tooltip_);
  tooltip_.reset();
  AnyElement tip{ViewElement(req.view)};
  Size vp = viewport_size();
  size_t first_text = texts_.size();
  // Laid out on its own, below and right of the pointer, kept inside the window.
  offset_stack_.push_back({});
  mask_stack_.push_back(ContentMask{{{0, 0}, vp}});
  Size size = tip.layout_as_root(vp, *this, app_);
  Point at{req.anchor.x, req.anchor.y + 20};
  // In a window 800 wide, a tooltip of 200 anchored at 700 moves left to 600. The inner max keeps
  // the upper limit from going below zero, which std::clamp does not allow; a tooltip larger than
  // the window starts at 0.
  at.x = std::clamp(at.x, 0.0f, std::max(0.0f, vp.width - size.width));
  at.y = std::clamp(at.y, 0.0f, std::max(0.0f, vp.height - size.height));
  tip.prepaint_at(at, *this, app_);
  tip.paint(*this, app_);
  mask_stack_.pop_back();
  offset_stack_.pop_back();
  // Everything recorded since first_text was painted by the tooltip.
  for (size_t i = first_text; i < texts_.size(); ++i) tooltip_texts_.push_back(texts_[i].text);
}

// ---------------------------------------------------------------------------------------------
// Observers and closing

Subscription Window::add_observer(std::map<uint64_t, std::function<void(Window&, App&)>>& table,
                                  std::function<void(Window&, App&)> fn) {
  // All tables draw from one counter, so an id is not reused within the window.
  uint64_t id = next_observer_++;
  table.emplace(id, std::move(fn));
  std::weak_ptr<bool> alive = alive_;
  auto* t = &table;
  return Subscription([alive, t, id] {
    if (alive.lock()) t->erase(id);
  });
}

void Window::notify_observers(std::map<uint64_t, std::function<void(Window&, App&)>>& table) {
  // Observers may subscribe or unsubscribe while running. One added now waits for the next
  // notification; one removed now may still be called this time.
  auto copy = table;
  app_.update([&](App& app) {
    for (auto& [_, fn] : copy) fn(*this, app);
  });
}

Subscription Window::observe_activation(std::function<void(Window&, App&)> fn) {
  return add_observer(activation_observers_, std::move(fn));
}
Subscription Window::observe_appearance(std::function<void(Window&, App&)> fn) {
  return add_observer(appearance_observers_, std::move(fn));
}
Subscription Window::observe_fullscreen(std::function<void(Window&, App&)> fn) {
  return add_observer(fullscreen_observers_, std::move(fn));
}

void Window::remove_window() {
  if (removed_) return;
  // Takes effect at once: draw() and WindowHandle treat the window as gone even if the close
  // itself has to wait for the current update.
  removed_ = true;
  WindowId id = id_;
  log().debug("window {} removed", id.value);
  // Last: at the outermost level the deferred close runs at once and destroys this window.
  app_.defer([id](App& app) { app.close_window(id); });
}

}  // namespace kiln
