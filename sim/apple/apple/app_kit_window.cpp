// NSWindow: frames, ordering, key status, the title bar with its buttons, full screen,
// occlusion, tabs, sheets, child windows and the window's own event routing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "apple/app_kit.h"
#include "apple/app_kit_internal.h"

namespace apple {
using namespace appkit_internal;

namespace appkit_internal {
// The flag is cleared before any view draws, so a display request made while drawing finds it
// false. The front-to-back list is copied because set_visible edits st().ordered, and a draw
// handler that orders a window in or out would otherwise disturb the loop. The reference holds
// each window through its own draw.
void run_display_pass() {
  st().display_scheduled = false;
  auto ordered = st().ordered;
  for (NSWindow* w : ordered) {
    Ref<NSWindow> keep(w);
    w->displayIfNeeded();
  }
}
}  // namespace appkit_internal

namespace {
// The order matches buttons_ and the needs table in make_standard_buttons: close, miniaturize,
// zoom. The window is the target of these buttons, so perform_action must answer each name listed
// here.
constexpr const char* kButtonActions[3] = {"performClose:", "miniaturize:", "zoom:"};

// The screen a frame lies on most, by area; null when it touches none.
NSScreen* screen_for(NSRect frame) {
  NSScreen* best = nullptr;
  // Starting at zero with a strict comparison makes an empty or off-screen frame answer null, and
  // gives a tie to the earlier screen. A 100 by 100 frame with 60 points of its width on the first
  // screen and 40 on the second scores 6000 against 4000, so the first one wins.
  double best_area = 0;
  for (auto& s : screen_list()) {
    NSRect i = NSIntersectionRect(frame, s->frame());
    double area = i.size.width * i.size.height;
    if (area > best_area) {
      best_area = area;
      best = s.get();
    }
  }
  return best;
}

// Visits a view before its subviews. The subview list is read after fn has run and is then copied,
// so subviews that fn adds to this view are visited too, and changes made deeper in the walk do
// not upset the loop. The reference keeps the view alive if fn takes it out of its superview.
void walk_views(NSView* v, const std::function<void(NSView*)>& fn) {
  if (!v) return;
  Ref<NSView> keep(v);
  fn(v);
  auto subviews = v->subviews();
  for (auto& s : subviews) walk_views(s.get(), fn);
}

bool is_mouse_down(NSEventType t) {
  return t == NSEventTypeLeftMouseDown || t == NSEventTypeRightMouseDown ||
         t == NSEventTypeOtherMouseDown;
}
bool is_mouse_up(NSEventType t) {
  return t == NSEventTypeLeftMouseUp || t == NSEventTypeRightMouseUp ||
         t == NSEventTypeOtherMouseUp;
}
bool is_drag(NSEventType t) {
  return t == NSEventTypeLeftMouseDragged || t == NSEventTypeRightMouseDragged ||
         t == NSEventTypeOtherMouseDragged;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

NSWindow::NSWindow() = default;

// Builds the window without showing it. With a screen given, the content rectangle counts from
// that screen's origin: x 50 on a screen that starts at 1440 becomes 1490. The window then stays
// alive through the reference in st().windows until close drops it, even if the caller keeps none.
NSWindow* NSWindow::initWithContentRect_styleMask_backing_defer_screen(NSRect content_rect,
                                                                       NSWindowStyleMask style,
                                                                       NSBackingStoreType backing,
                                                                       bool defer,
                                                                       NSScreen* screen) {
  main_only("NSWindow");
  note(this, "initWithContentRect:styleMask:backing:defer:screen:",
       rc(content_rect) + " " + std::to_string(style));
  // Must come before the frame is worked out, since frameRectForContentRect reads style_ through
  // frame_style to learn how much room the title bar takes.
  style_ = style;
  if (screen) {
    content_rect.origin.x += screen->frame().origin.x;
    content_rect.origin.y += screen->frame().origin.y;
  }
  frame_ = frameRectForContentRect(content_rect);
  number_ = st().next_window_number++;
  frame_view_ = make<NSView>(NSMakeRect(0, 0, frame_.size.width, frame_.size.height));
  frame_view_->set_window(this);
  content_view_ = make<NSView>(contentRectForFrameRect(frame_));
  frame_view_->addSubview(content_view_.get());
  make_standard_buttons();
  background_ = NSColor::windowBackgroundColor();
  if (NSScreen* s = screen_for(frame_)) {
    // Screen number and scale are recorded here without a notification, so that the first
    // update_screen reports a change only if the window has really moved to another screen or
    // scale.
    screen_number_ = s->spec().number;
    last_scale_ = s->backingScaleFactor();
  }
  st().windows.push_back(Ref<NSWindow>(this));
  return this;
}

// Returns at once for an untitled window or one that already has its title bar, so setStyleMask
// can call it on each change. A window that starts borderless gets its bar and buttons when it
// first becomes titled.
void NSWindow::make_standard_buttons() {
  if (!(style_ & NSWindowStyleMaskTitled) || titlebar_container_) return;
  titlebar_container_ = make<NSView>(
      NSMakeRect(0, frame_.size.height - kTitlebarHeight, frame_.size.width, kTitlebarHeight));
  titlebar_view_ = make<NSView>(NSMakeRect(0, 0, frame_.size.width, kTitlebarHeight));
  titlebar_view_->fills_superview_ = true;
  titlebar_container_->addSubview(titlebar_view_.get());
  const NSWindowStyleMask needs[3] = {NSWindowStyleMaskClosable, NSWindowStyleMaskMiniaturizable,
                                      NSWindowStyleMaskResizable};
  for (int i = 0; i < 3; ++i) {
    // The buttons are 14 points wide and start 20 apart, so they sit at x 7, 27 and 47 with 6
    // points between them.
    buttons_[i] = make<NSButton>(NSMakeRect(7 + 20 * i, 7, 14, 14));
    buttons_[i]->setAction(sel_registerName(kButtonActions[i]));
    buttons_[i]->setTarget(this);
    buttons_[i]->setEnabled((style_ & needs[i]) != 0);
    titlebar_view_->addSubview(buttons_[i].get());
  }
  frame_view_->addSubview(titlebar_container_.get());
}

// Clears the raw pointers to this window held by the shared state and by related windows. A child
// or a sheet is held by a reference in its parent, so it is the parent's end that has to reset the
// back pointers.
void NSWindow::dealloc() {
  if (st().key == this) st().key = nullptr;
  if (st().main == this) st().main = nullptr;
  auto& o = st().ordered;
  o.erase(std::remove(o.begin(), o.end(), this), o.end());
  auto& f = st().fail_fullscreen_exit;
  // An entry left behind could match a later window allocated at the same address and make its
  // full-screen exit fail.
  f.erase(std::remove(f.begin(), f.end(), this), f.end());
  // Windows that outlive this one must not keep pointing at it.
  leave_tab_group();
  for (auto& child : children_) child->parent_ = nullptr;
  children_.clear();
  if (attached_sheet_) attached_sheet_->sheet_parent_ = nullptr;
  attached_sheet_.reset();
  // Other holders may keep the view tree alive after the window has gone, so the tree is told that
  // it has no window.
  if (frame_view_) frame_view_->set_window(nullptr);
  NSResponder::dealloc();
}

// ---------------------------------------------------------------------------------------------
// Frame

namespace {
base::window_frame::Rect to_rect(NSRect r) {
  return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}
NSRect to_ns(base::window_frame::Rect r) { return NSMakeRect(r.x, r.y, r.width, r.height); }
}  // namespace

// Translates the style bits and minimum sizes into the form the shared frame arithmetic takes. A
// plain titled window has a title bar of kTitlebarHeight. With a full-size content view it still
// counts as titled, but the bar takes no height from the content. In full screen it counts as
// untitled. The result depends on the current style_, so change that first and compute frames
// afterwards.
base::window_frame::Style NSWindow::frame_style() const {
  const bool fullscreen = (style_ & NSWindowStyleMaskFullScreen) != 0;
  const bool titled = (style_ & NSWindowStyleMaskTitled) && !fullscreen;
  base::window_frame::Style s;
  s.titled = titled;
  s.resizable = (style_ & NSWindowStyleMaskResizable) != 0;
  s.title_bar = titled && !(style_ & NSWindowStyleMaskFullSizeContentView) ? kTitlebarHeight : 0;
  s.min_frame = {min_size_.width, min_size_.height};
  s.min_content = {content_min_size_.width, content_min_size_.height};
  return s;
}

NSRect NSWindow::contentRectForFrameRect(NSRect frame) const {
  return to_ns(base::window_frame::content_for_frame(to_rect(frame), frame_style()));
}

NSRect NSWindow::frameRectForContentRect(NSRect content) const {
  return to_ns(base::window_frame::frame_for_content(to_rect(content), frame_style()));
}

// Given in window coordinates, from (0, 0). Unlike contentRectForFrameRect it leaves out the title
// bar even when a full-size content view runs beneath it, and in_titlebar_strip relies on that to
// find where the bar begins. The clamp keeps a window lower than its title bar from getting a
// negative height.
NSRect NSWindow::contentLayoutRect() const {
  NSRect r = NSMakeRect(0, 0, frame_.size.width, frame_.size.height);
  if ((style_ & NSWindowStyleMaskTitled) && !(style_ & NSWindowStyleMaskFullScreen)) {
    r.size.height = std::max(0.0, r.size.height - kTitlebarHeight);
  }
  return r;
}

void NSWindow::setFrame_display(NSRect frame, bool display) {
  note(this, "setFrame:display:", rc(frame) + " " + yes(display));
  apply_frame(frame, true);
}

void NSWindow::setFrameOrigin(NSPoint origin) {
  note(this, "setFrameOrigin:", pt(origin));
  apply_frame({origin, frame_.size}, true);
}

void NSWindow::setFrameTopLeftPoint(NSPoint point) {
  note(this, "setFrameTopLeftPoint:", pt(point));
  // With y pointing up, the origin lies one window height below the top edge: a top at 800 and a
  // height of 300 give an origin y of 500.
  apply_frame({{point.x, point.y - frame_.size.height}, frame_.size}, true);
}

void NSWindow::setContentSize(NSSize size) {
  note(this, "setContentSize:", sz(size));
  NSRect content = contentRectForFrameRect(frame_);
  content.size = size;
  NSRect f = frameRectForContentRect(content);
  // Putting the old origin back keeps the bottom left corner in place, so a taller content size
  // makes the window grow upwards.
  f.origin = frame_.origin;
  apply_frame(f, true);
}

void NSWindow::setMinSize(NSSize s) {
  note(this, "setMinSize:", sz(s));
  // Stored without resizing the window. The limit reaches the frame through frame_style the next
  // time apply_frame runs, as does the content minimum below.
  min_size_ = s;
}

void NSWindow::setContentMinSize(NSSize s) {
  note(this, "setContentMinSize:", sz(s));
  content_min_size_ = s;
}

// Fits the frame view, content view and title bar to the current frame_ and style_. Call it after
// changing either one outside apply_frame, as setStyleMask and the full-screen code do, or the
// views keep their old sizes.
void NSWindow::layout_frame_view() {
  if (!frame_view_) return;
  frame_view_->setFrame(NSMakeRect(0, 0, frame_.size.width, frame_.size.height));
  if (content_view_) {
    NSRect c = contentRectForFrameRect(frame_);
    // Subviews use the frame view's coordinates, so the content starts at (0, 0) rather than at
    // its place on the screen. With y up, this leaves the title bar's room at the top.
    content_view_->setFrame(NSMakeRect(0, 0, c.size.width, c.size.height));
  }
  if (titlebar_container_) {
    // AppKit keeps the container's height and x and pins it to the top edge.
    NSRect t = titlebar_container_->frame();
    titlebar_container_->setFrame(NSMakeRect(t.origin.x, frame_.size.height - t.size.height,
                                             frame_.size.width, t.size.height));
    titlebar_container_->setHidden((style_ & NSWindowStyleMaskFullScreen) != 0);
  }
}

// The common path for frame changes after creation: setters, drags, zoom, full screen, sheets and
// restored state end up here. It constrains the frame, stores it, lays out the views, moves the
// child windows, tells the observer, then notifies of resize, move and screen change in that
// order. Handlers therefore see the new frame and a finished layout.
void NSWindow::apply_frame(NSRect frame, bool) {
  // The screen the frame lands on, or the one the window leaves when it lands on none.
  NSScreen* s = screen_for(frame);
  if (!s) s = screen_for(frame_);
  if (!s) s = NSScreen::mainScreen();
  // Stays empty when there is no screen at all, and the constraint then works without a visible
  // area.
  std::optional<base::window_frame::Rect> visible;
  if (s) visible = to_rect(s->visibleFrame());
  frame = to_ns(base::window_frame::constrain(to_rect(frame), frame_style(), visible));
  NSRect old = frame_;
  // The comparison comes after constraining, so a request that ends up at the present frame does
  // no layout and sends nothing. Callers that have also changed the style must call
  // layout_frame_view themselves.
  if (frame == old) return;
  // Delegate handlers run below and may drop the last outside reference to the window.
  Ref<NSWindow> keep(this);
  frame_ = frame;
  layout_frame_view();
  if (frame.origin != old.origin) {
    double dx = frame.origin.x - old.origin.x, dy = frame.origin.y - old.origin.y;
    // Children shift by the distance the parent really moved, after constraining. A parent going
    // from (100, 100) to (130, 90) moves each child by 30 and -10, and the child passes the shift
    // on to its own children. The copy allows a handler to add or remove children during the loop.
    for (auto& child : std::vector<Ref<NSWindow>>(children_)) {
      NSRect c = child->frame();
      child->apply_frame({{c.origin.x + dx, c.origin.y + dy}, c.size}, false);
    }
  }
  tell_observer(this, detail::WindowChange::frame);
  if (frame.size != old.size) {
    notify(NSWindowDidResizeNotification, "windowDidResize:", &NSWindowDelegate::windowDidResize);
  }
  if (frame.origin != old.origin) {
    notify(NSWindowDidMoveNotification, "windowDidMove:", &NSWindowDelegate::windowDidMove);
  }
  update_screen();
}

// Compares the window's screen and scale with the last ones recorded and notifies of what differs.
// Each new value is stored before its notification, so a handler that moves the window again does
// not get the same change twice. A window off every screen has the number -1.
void NSWindow::update_screen() {
  NSScreen* s = screen_for(frame_);
  NSInteger number = s ? NSInteger(s->spec().number) : -1;
  CGFloat scale = backingScaleFactor();
  if (number != screen_number_) {
    screen_number_ = number;
    notify(NSWindowDidChangeScreenNotification,
           "windowDidChangeScreen:", &NSWindowDelegate::windowDidChangeScreen);
  }
  if (scale != last_scale_) {
    last_scale_ = scale;
    notify(NSWindowDidChangeBackingPropertiesNotification, "windowDidChangeBackingProperties:",
           &NSWindowDelegate::windowDidChangeBackingProperties);
    if (frame_view_) frame_view_->notify_backing_change();
  }
}

NSScreen* NSWindow::screen() const { return screen_for(frame_); }

// Off every screen, the first screen's scale stands in, and 1.0 when there are no screens. Leaving
// the screens can therefore change the screen number without a change of scale.
CGFloat NSWindow::backingScaleFactor() const {
  if (NSScreen* s = screen()) return s->backingScaleFactor();
  auto& list = screen_list();
  return list.empty() ? 1.0 : list.front()->backingScaleFactor();
}

// Window and screen coordinates both have y up and the same unit, so the frame's origin is the
// whole difference: (10, 20) in a window at (100, 50) is (110, 70) on the screen.
NSPoint NSWindow::convertPointToScreen(NSPoint p) const {
  return {p.x + frame_.origin.x, p.y + frame_.origin.y};
}
NSPoint NSWindow::convertPointFromScreen(NSPoint p) const {
  return {p.x - frame_.origin.x, p.y - frame_.origin.y};
}
NSRect NSWindow::convertRectToScreen(NSRect r) const {
  return {convertPointToScreen(r.origin), r.size};
}
NSPoint NSWindow::mouseLocationOutsideOfEventStream() const {
  return convertPointFromScreen(NSEvent::mouseLocation());
}

void NSWindow::setContentView(NSView* view) {
  note(this, "setContentView:", view ? view->className() : "nil");
  if (content_view_) content_view_->removeFromSuperview();
  content_view_ = Ref<NSView>(view);
  if (!view) return;
  NSRect c = contentRectForFrameRect(frame_);
  // Written straight to the field, before the view joins the tree, so it already has its size when
  // it is added.
  view->frame_ = NSMakeRect(0, 0, c.size.width, c.size.height);
  // Placed below the title bar container so that the bar and its buttons stay on top, both for
  // drawing and for hit testing, when the content is full size.
  frame_view_->addSubview_positioned_relativeTo(view, NSWindowBelow, titlebar_container_.get());
  // Keys go to the content view unless a view still in this window holds them.
  Ref<NSResponder> fr = first_responder_.lock();
  auto* fr_view = dynamic_cast<NSView*>(fr.get());
  // The old content view has left the tree by now, so a responder inside it no longer reports this
  // window. A responder that is not a view fails the cast and keeps its place.
  if (!fr || (fr_view && fr_view->window() != this)) {
    first_responder_ = static_cast<NSResponder*>(view);
  }
}

// ---------------------------------------------------------------------------------------------
// Properties

void NSWindow::setStyleMask(NSWindowStyleMask style) {
  note(this, "setStyleMask:", std::to_string(style));
  // The new style must be in place before the next two calls, since both read it. The frame itself
  // stays as it is: the content view is laid out again inside the same outer rectangle.
  style_ = style;
  make_standard_buttons();
  layout_frame_view();
  tell_observer(this, detail::WindowChange::layout);
}

void NSWindow::setLevel(NSWindowLevel level) {
  note(this, "setLevel:", std::to_string(level));
  level_ = level;
  // Inserts the window again so that st().ordered stays sorted by level. It lands at the front of
  // its new level, and its children are brought forward with it.
  if (visible_) set_visible(true, true);
  tell_observer(this, detail::WindowChange::level);
}

void NSWindow::setCollectionBehavior(NSWindowCollectionBehavior b) {
  set_noted(this, "setCollectionBehavior:", collection_, b);
}
void NSWindow::setHidesOnDeactivate(bool h) {
  set_noted(this, "setHidesOnDeactivate:", hides_on_deactivate_, h);
}
void NSWindow::setAnimationBehavior(NSWindowAnimationBehavior b) {
  set_noted(this, "setAnimationBehavior:", animation_, b);
}
void NSWindow::setMovable(bool m) { set_noted(this, "setMovable:", movable_, m); }
void NSWindow::setMovableByWindowBackground(bool m) {
  set_noted(this, "setMovableByWindowBackground:", movable_by_background_, m);
}
void NSWindow::setAcceptsMouseMovedEvents(bool a) {
  set_noted(this, "setAcceptsMouseMovedEvents:", accepts_mouse_moved_, a);
}
void NSWindow::setIgnoresMouseEvents(bool i) {
  set_noted(this, "setIgnoresMouseEvents:", ignores_mouse_, i);
}
void NSWindow::setTitle(const NSString& title) {
  note(this, "setTitle:", title.str());
  title_ = title;
  tell_observer(this, detail::WindowChange::title);
}
void NSWindow::setDocumentEdited(bool edited) {
  set_noted(this, "setDocumentEdited:", edited_, edited);
}
void NSWindow::setRepresentedFilename(const NSString& path) {
  set_noted(this, "setRepresentedFilename:", represented_filename_, path);
}
void NSWindow::setTitlebarAppearsTransparent(bool t) {
  set_noted(this, "setTitlebarAppearsTransparent:", titlebar_transparent_, t);
}
void NSWindow::setTitleVisibility(NSWindowTitleVisibility v) {
  set_noted(this, "setTitleVisibility:", title_visibility_, v);
}
void NSWindow::setHasShadow(bool s) { set_noted(this, "setHasShadow:", shadow_, s); }
void NSWindow::setOpaque(bool o) { set_noted(this, "setOpaque:", opaque_, o); }
void NSWindow::setBackgroundColor(NSColor* c) {
  note(this, "setBackgroundColor:", c ? c->description() : "nil");
  background_ = Ref<NSColor>(c);
}
void NSWindow::setAlphaValue(CGFloat a) {
  note(this, "setAlphaValue:", num(a));
  alpha_ = a;
}
void NSWindow::setAppearance(NSAppearance* a) {
  note(this, "setAppearance:", a ? a->name().str() : "nil");
  appearance_ = Ref<NSAppearance>(a);
  if (frame_view_) frame_view_->notify_appearance_change();
}
// The window's own appearance wins, then the application's, then the system setting when there is
// no application object yet.
NSAppearance* NSWindow::effectiveAppearance() const {
  if (appearance_) return appearance_.get();
  if (NSApp()) return NSApp()->effectiveAppearance();
  return NSAppearance::appearanceNamed(st().system_appearance);
}
void NSWindow::setDelegate(NSObject* delegate) {
  note(this, "setDelegate:", delegate ? delegate->className() : "nil");
  delegate_ = delegate;
}

void NSWindow::post(const NSString& name) {
  NSNotificationCenter::defaultCenter()->postNotificationName_object(name, this);
}

// Tells the delegate first, if its class answers the selector, and then the observers at the
// notification center. Both steps run outside code that may close or release the window, so
// callers that touch the window afterwards hold a reference of their own.
void NSWindow::notify(const NSString& name, const char* selector,
                      void (NSWindowDelegate::*method)(NSNotification*)) {
  auto n = make<NSNotification>(name, this, NSDictionary{});
  ask_delegate<NSWindowDelegate>(delegate(), selector, n.get(),
                                 [&](NSWindowDelegate* d) { (d->*method)(n.get()); });
  post(name);
}

// ---------------------------------------------------------------------------------------------
// Tabs

namespace {
bool automatic_tabbing = true;
}

void NSWindow::setTabbingIdentifier(const NSString& id) {
  set_noted(this, "setTabbingIdentifier:", tabbing_identifier_, id);
}
void NSWindow::setTabbingMode(NSWindowTabbingMode m) {
  set_noted(this, "setTabbingMode:", tabbing_mode_, m);
}
bool NSWindow::allowsAutomaticWindowTabbing() { return automatic_tabbing; }
void NSWindow::setAllowsAutomaticWindowTabbing(bool allow) {
  note(nullptr, "NSWindow setAllowsAutomaticWindowTabbing:", yes(allow));
  automatic_tabbing = allow;
}

std::vector<Ref<NSWindow>> NSWindow::tabbedWindows() const {
  std::vector<Ref<NSWindow>> out;
  // A group with one window left in it counts as no tabs, since leave_tab_group does not dissolve
  // the group for the last one remaining.
  if (!tab_group_ || tab_group_->size() < 2) return out;
  for (NSWindow* w : *tab_group_) out.emplace_back(w);
  return out;
}

std::vector<Ref<NSWindow>> NSWindowTabGroup::windows() const {
  if (!window_) return {};
  auto tabs = window_->tabbedWindows();
  // Differs from tabbedWindows here: the group object reports a window without tabs as a group of
  // one instead of an empty list.
  if (tabs.empty()) tabs.emplace_back(window_);
  return tabs;
}

NSWindowTabGroup* NSWindow::tabGroup() {
  // Made on first use and then kept, because it holds the overview state that toggleTabOverview
  // flips.
  if (!tab_group_object_) tab_group_object_ = make<NSWindowTabGroup>(this);
  return tab_group_object_.get();
}

void NSWindow::leave_tab_group() {
  if (!tab_group_) return;
  auto& g = *tab_group_;
  // The entry is removed before the pointer is reset, because this window may be the last owner of
  // the shared list and g would then refer to freed memory.
  g.erase(std::remove(g.begin(), g.end(), this), g.end());
  tab_group_.reset();
}

// Grouped windows share one list of raw pointers, in tab order. The other window joins next to
// this one: in a group of A and B, adding C to A gives C, A, B with NSWindowBelow and A, C, B
// otherwise.
void NSWindow::addTabbedWindow_ordered(NSWindow* window, NSWindowOrderingMode mode) {
  note(this, "addTabbedWindow:ordered:", std::to_string(mode));
  if (!window || window == this) return;
  if (!tab_group_) tab_group_ = std::make_shared<std::vector<NSWindow*>>(1, this);
  // Comes before the search, as the window may already be in this very group: removing it later
  // would shift the list and invalidate the iterator.
  window->leave_tab_group();
  auto& g = *tab_group_;
  auto it = std::find(g.begin(), g.end(), this);
  g.insert(mode == NSWindowBelow ? it : it + 1, window);
  window->tab_group_ = tab_group_;
}

// Gathers the visible windows that allow tabs and carry the same tabbing identifier. Each one is
// inserted directly after this window, so later ones end up nearer: merging B and then C into A
// gives A, C, B.
void NSWindow::mergeAllWindows(id sender) {
  note(this, "mergeAllWindows:");
  for (auto& w : std::vector<Ref<NSWindow>>(st().windows)) {
    if (w.get() == this || !w->visible_ || w->tabbing_mode_ == NSWindowTabbingModeDisallowed) {
      continue;
    }
    if (w->tabbing_identifier_ != tabbing_identifier_) continue;
    // The first test matters because two windows without a group both hold null, which would
    // compare equal and leave every ungrouped window out.
    if (tab_group_ && w->tab_group_ == tab_group_) continue;
    addTabbedWindow_ordered(w.get(), NSWindowAbove);
  }
}

void NSWindow::moveTabToNewWindow(id sender) {
  note(this, "moveTabToNewWindow:");
  leave_tab_group();
}

void NSWindow::toggleTabBar(id sender) {
  note(this, "toggleTabBar:");
  tab_bar_visible_ = !tab_bar_visible_;
}

void NSWindow::toggleTabOverview(id sender) {
  note(this, "toggleTabOverview:");
  tabGroup()->overview_ = !tabGroup()->overview_;
}

void NSWindow::selectNextTab(id sender) {
  note(this, "selectNextTab:");
  auto tabs = tabbedWindows();
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].get() == this) {
      // The remainder wraps from the last tab to the first: with three tabs, index 2 leads to 3 %
      // 3 = 0. Without tabs the list is empty and nothing happens.
      tabs[(i + 1) % tabs.size()]->makeKeyAndOrderFront(nullptr);
      return;
    }
  }
}

void NSWindow::selectPreviousTab(id sender) {
  note(this, "selectPreviousTab:");
  auto tabs = tabbedWindows();
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].get() == this) {
      // The size is added before subtracting because the index is unsigned. From index 0 of three
      // tabs this gives (0 + 3 - 1) % 3 = 2, the last one.
      tabs[(i + tabs.size() - 1) % tabs.size()]->makeKeyAndOrderFront(nullptr);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Sheets and child windows

void NSWindow::beginSheet_completionHandler(NSWindow* sheet,
                                            std::function<void(NSModalResponse)> done) {
  note(this, "beginSheet:completionHandler:", sheet ? sheet->className() : "nil");
  // One sheet at a time: nil or a second sheet is turned away before anything is stored, so the
  // sheet in place keeps its own completion handler.
  if (!sheet || attached_sheet_) return;
  attached_sheet_ = Ref<NSWindow>(sheet);
  sheet_done_ = std::move(done);
  sheet->sheet_parent_ = this;
  NSRect s = sheet->frame();
  NSRect content = contentRectForFrameRect(frame_);
  // Centers the sheet across the parent and hangs it from the top edge of the content. For a
  // parent at x 100 that is 800 wide, a sheet 400 wide goes to x 300.
  sheet->apply_frame(
      {{frame_.origin.x + (frame_.size.width - s.size.width) / 2, NSMaxY(content) - s.size.height},
       s.size},
      false);
  sheet->makeKeyAndOrderFront(nullptr);
}

void NSWindow::endSheet_returnCode(NSWindow* sheet, NSModalResponse code) {
  note(this, "endSheet:returnCode:", std::to_string(code));
  if (!sheet || attached_sheet_.get() != sheet) return;
  // The parent's reference may be the last one, and the sheet is still used after attached_sheet_
  // is cleared.
  Ref<NSWindow> keep = attached_sheet_;
  attached_sheet_.reset();
  sheet->sheet_parent_ = nullptr;
  sheet->orderOut(nullptr);
  // The handler is taken out of the field and called last, when the sheet is detached and hidden
  // and key status is settled. It may therefore begin another sheet on this window without its new
  // handler being overwritten.
  auto done = std::move(sheet_done_);
  sheet_done_ = nullptr;
  if (visible_) makeKeyWindow();
  if (done) done(code);
}

void NSWindow::addChildWindow_ordered(NSWindow* child, NSWindowOrderingMode mode) {
  note(this, "addChildWindow:ordered:", std::to_string(mode));
  if (!child || child == this) return;
  // A child has one parent at a time, so it leaves the former one first. Otherwise both would move
  // it in apply_frame.
  if (child->parent_) child->parent_->removeChildWindow(child);
  child->parent_ = this;
  children_.emplace_back(child);
  if (visible_) child->set_visible(true, mode != NSWindowBelow);
}

void NSWindow::removeChildWindow(NSWindow* child) {
  note(this, "removeChildWindow:");
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return;
  // Must come before the erase, which may release the last reference to the child.
  child->parent_ = nullptr;
  children_.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Ordering and key status

bool NSWindow::isKeyWindow() const { return st().key == this; }
bool NSWindow::isMainWindow() const { return st().main == this; }

bool NSWindow::canBecomeKeyWindow() {
  return (style_ & (NSWindowStyleMaskTitled | NSWindowStyleMaskResizable)) != 0;
}

bool NSWindow::canBecomeMainWindow() {
  // Requires a visible window, so a window has to be ordered in before makeMainWindow can take
  // effect. Panels can become key but are refused here.
  return visible_ && (style_ & NSWindowStyleMaskTitled) && !cast<NSPanel>(this);
}

// Hands key status over in two steps: the old key window resigns, leaving st().key null for a
// moment, and then this one takes it. Does nothing for a window that is closed, already key or
// unable to become key. The references keep both windows alive through the handlers.
void NSWindow::makeKeyWindow() {
  note(this, "makeKeyWindow");
  if (closed_ || !canBecomeKeyWindow() || st().key == this) return;
  Ref<NSWindow> keep(this);
  if (NSWindow* old = st().key) {
    Ref<NSWindow> keep_old(old);
    old->resignKeyWindow();
  }
  becomeKeyWindow();
}

void NSWindow::makeMainWindow() {
  note(this, "makeMainWindow");
  if (closed_ || !canBecomeMainWindow() || st().main == this) return;
  Ref<NSWindow> keep(this);
  if (NSWindow* old = st().main) {
    Ref<NSWindow> keep_old(old);
    old->resignMainWindow();
  }
  becomeMainWindow();
}

void NSWindow::becomeKeyWindow() {
  note(this, "becomeKeyWindow");
  // Set before the observer and the delegate are told, so that isKeyWindow already answers true in
  // their handlers.
  st().key = this;
  tell_observer(this, detail::WindowChange::key);
  notify(NSWindowDidBecomeKeyNotification,
         "windowDidBecomeKey:", &NSWindowDelegate::windowDidBecomeKey);
}

void NSWindow::resignKeyWindow() {
  note(this, "resignKeyWindow");
  if (st().key != this) return;
  st().key = nullptr;
  tell_observer(this, detail::WindowChange::key);
  notify(NSWindowDidResignKeyNotification,
         "windowDidResignKey:", &NSWindowDelegate::windowDidResignKey);
}

void NSWindow::becomeMainWindow() {
  note(this, "becomeMainWindow");
  st().main = this;
  notify(NSWindowDidBecomeMainNotification,
         "windowDidBecomeMain:", &NSWindowDelegate::windowDidBecomeMain);
}

void NSWindow::resignMainWindow() {
  note(this, "resignMainWindow");
  if (st().main != this) return;
  st().main = nullptr;
  notify(NSWindowDidResignMainNotification,
         "windowDidResignMain:", &NSWindowDelegate::windowDidResignMain);
}

// Notifies even when the state is the same as before, so set_visible compares first.
void NSWindow::set_occlusion(NSWindowOcclusionState s) {
  occlusion_ = s;
  notify(NSWindowDidChangeOcclusionStateNotification,
         "windowDidChangeOcclusionState:", &NSWindowDelegate::windowDidChangeOcclusionState);
}

// Puts the window into st().ordered or takes it out, along with its children. It touches neither
// key nor main status, which callers such as orderOut and miniaturize settle themselves. For a
// window that was already visible it just changes the order, without observer calls or an
// occlusion change of its own.
void NSWindow::set_visible(bool visible, bool front) {
  auto& o = st().ordered;
  o.erase(std::remove(o.begin(), o.end(), this), o.end());
  bool was = visible_;
  visible_ = visible;
  if (visible) {
    // Higher levels stay in front; within a level the window goes to the front (or back).
    auto it =
        front ? std::find_if(o.begin(), o.end(), [&](NSWindow* w) { return w->level_ <= level_; })
              : std::find_if(o.begin(), o.end(), [&](NSWindow* w) { return w->level_ < level_; });
    // With levels 3, 0, 0 in the list, a level 0 window sent to the front goes in at index 1,
    // behind the level 3 window. Sent to the back, it goes in at the end.
    o.insert(it, this);
    // Inserted after the parent and to the front, so children of the same level end up above it.
    // The copy guards against handlers that change children_.
    for (auto& child : std::vector<Ref<NSWindow>>(children_)) child->set_visible(true, true);
    if (!was) {
      tell_observer(this, detail::WindowChange::ordered_in);
      // A window still marked as miniaturized is not reported as visible, which is why
      // deminiaturize clears its flag before calling this.
      if (!miniaturized_ && occlusion_ != NSWindowOcclusionStateVisible) {
        set_occlusion(NSWindowOcclusionStateVisible);
      }
      schedule_display();
    }
  } else if (was) {
    for (auto& child : std::vector<Ref<NSWindow>>(children_)) child->set_visible(false, false);
    tell_observer(this, detail::WindowChange::ordered_out);
    if (occlusion_ != 0) set_occlusion(0);
  }
}

void NSWindow::makeKeyAndOrderFront(id sender) {
  note(this, "makeKeyAndOrderFront:");
  if (closed_) return;
  Ref<NSWindow> keep(this);
  if (miniaturized_) deminiaturize(sender);  // brought up from the Dock, as AppKit does
  // Ordering in comes before the two calls below because canBecomeMainWindow refuses a window that
  // is not visible.
  set_visible(true, true);
  makeKeyWindow();
  makeMainWindow();
}

void NSWindow::orderFront(id sender) {
  note(this, "orderFront:");
  if (closed_) return;
  if (miniaturized_) deminiaturize(sender);
  set_visible(true, true);
}

void NSWindow::orderFrontRegardless() {
  note(this, "orderFrontRegardless");
  // Unlike orderFront, this leaves the miniaturized state alone.
  if (!closed_) set_visible(true, true);
}

void NSWindow::orderBack(id sender) {
  note(this, "orderBack:");
  if (!closed_) set_visible(true, false);
}

// The window number is ignored, so the order is relative to the whole level: above means the front
// of it and below means the back.
void NSWindow::orderWindow_relativeTo(NSWindowOrderingMode mode, NSInteger) {
  note(this, "orderWindow:relativeTo:", std::to_string(mode));
  if (mode == NSWindowOut) {
    orderOut(nullptr);
  } else if (!closed_) {
    set_visible(true, mode == NSWindowAbove);
  }
}

namespace {
// After the key window leaves, the frontmost window that can takes its place.
void pick_new_key(NSWindow* leaving) {
  // Works on a copy because the handlers run by makeKeyWindow may reorder windows. The list runs
  // front to back, so the first window that qualifies is the frontmost.
  for (NSWindow* w : std::vector<NSWindow*>(st().ordered)) {
    if (w != leaving && w->canBecomeKeyWindow()) {
      w->makeKeyWindow();
      w->makeMainWindow();
      return;
    }
  }
}
}  // namespace

void NSWindow::orderOut(id sender) {
  note(this, "orderOut:");
  Ref<NSWindow> keep(this);
  // Read before hiding, since the observer and delegate calls in set_visible may change key
  // status. Losing key status gives the next window in line both roles, while a window that was
  // just main resigns without a successor being picked.
  bool was_key = isKeyWindow();
  set_visible(false, false);
  if (was_key) {
    resignKeyWindow();
    if (isMainWindow()) resignMainWindow();
    pick_new_key(this);
  } else if (isMainWindow()) {
    resignMainWindow();
  }
}

// Closes without asking the delegate, which is performClose's part. The will-close notification
// goes out first, while the window is still in place. Sheets then end with the abort code,
// children are ordered out, and the window is hidden before it is marked closed and taken out of
// its parent, its tab group and the window list.
void NSWindow::close() {
  note(this, "close");
  if (closed_) return;
  Ref<NSWindow> keep(this);
  notify(NSWindowWillCloseNotification, "windowWillClose:", &NSWindowDelegate::windowWillClose);
  if (attached_sheet_) endSheet_returnCode(attached_sheet_.get(), NSModalResponseAbort);
  if (sheet_parent_) sheet_parent_->endSheet_returnCode(this, NSModalResponseAbort);
  for (auto& child : std::vector<Ref<NSWindow>>(children_)) child->orderOut(nullptr);
  orderOut(nullptr);
  // From here on, ordering, key requests, events and a second close are turned away by their own
  // checks.
  closed_ = true;
  if (parent_) parent_->removeChildWindow(this);
  leave_tab_group();
  tell_observer(this, detail::WindowChange::closed);
  auto& ws = st().windows;
  auto it = std::find(ws.begin(), ws.end(), this);
  if (it != ws.end()) {
    // The window list's reference goes on the run loop's next turn, so callers up the stack
    // (a button's click, the event dispatch) may still touch the window.
    Ref<NSWindow> held = *it;
    ws.erase(it);
    CFRunLoopPerformBlock(CFRunLoopGetMain(), [held] {});
  }
}

void NSWindow::performClose(id sender) {
  note(this, "performClose:");
  if (closed_) return;
  Ref<NSWindow> keep(this);
  // Stands when the delegate has no windowShouldClose: method, or when a method added at run time
  // gives no answer, so the window closes unless it is told not to.
  bool may = true;
  NSObject* d = delegate();
  if (d && d->respondsToSelector(sel_registerName("windowShouldClose:"))) {
    if (auto* p = dynamic_cast<NSWindowDelegate*>(d)) {
      may = p->windowShouldClose(this);
    } else if (auto answer = send_added(d, sel_registerName("windowShouldClose:"),
                                        {std::any(static_cast<id>(this))})) {
      may = truthy(answer);
    }
  }
  if (may) close();
}

void NSWindow::miniaturize(id sender) {
  note(this, "miniaturize:");
  if (miniaturized_ || closed_) return;
  Ref<NSWindow> keep(this);
  miniaturized_ = true;
  // Takes the window out of st().ordered before a new key window is picked, so the search starts
  // among those still visible.
  set_visible(false, false);
  notify(NSWindowDidMiniaturizeNotification,
         "windowDidMiniaturize:", &NSWindowDelegate::windowDidMiniaturize);
  if (isKeyWindow()) {
    resignKeyWindow();
    pick_new_key(this);
  }
}

void NSWindow::deminiaturize(id sender) {
  note(this, "deminiaturize:");
  if (!miniaturized_) return;
  miniaturized_ = false;
  set_visible(true, true);
  notify(NSWindowDidDeminiaturizeNotification,
         "windowDidDeminiaturize:", &NSWindowDelegate::windowDidDeminiaturize);
  makeKeyWindow();
}

void NSWindow::zoom(id sender) {
  note(this, "zoom:");
  NSScreen* s = screen();
  if (!s) s = NSScreen::mainScreen();
  if (!s) return;
  if (zoomed_) {
    zoomed_ = false;
    apply_frame(user_frame_, true);
  } else {
    // Remembers the frame to go back to. The second zoom returns to it even if the window was
    // moved or resized in between.
    user_frame_ = frame_;
    zoomed_ = true;
    apply_frame(s->visibleFrame(), true);
  }
}

// Starts the change and leaves the rest to finish_fullscreen on a later run loop turn. The style
// bit is set at once on entering but stays set on leaving until the end, since the exit may still
// fail. fullscreen_transition_ turns away further toggles until then, and the queued block holds a
// reference to the window.
void NSWindow::toggleFullScreen(id sender) {
  note(this, "toggleFullScreen:");
  if (fullscreen_transition_ || closed_) return;
  Ref<NSWindow> keep(this);
  bool entering = !(style_ & NSWindowStyleMaskFullScreen);
  fullscreen_transition_ = true;
  if (entering) {
    notify(NSWindowWillEnterFullScreenNotification,
           "windowWillEnterFullScreen:", &NSWindowDelegate::windowWillEnterFullScreen);
    fullscreen_saved_frame_ = frame_;
    style_ |= NSWindowStyleMaskFullScreen;
  } else {
    notify(NSWindowWillExitFullScreenNotification,
           "windowWillExitFullScreen:", &NSWindowDelegate::windowWillExitFullScreen);
  }
  // The transition animates: its end arrives on a later turn of the run loop.
  CFRunLoopPerformBlock(CFRunLoopGetMain(),
                        [keep, entering] { keep->finish_fullscreen(entering); });
}

void NSWindow::finish_fullscreen(bool entering) {
  fullscreen_transition_ = false;
  if (closed_) return;
  if (entering) {
    NSScreen* s = screen();
    if (!s) s = NSScreen::mainScreen();
    if (s) apply_frame(s->frame(), false);
    // Needed on top of apply_frame, which returns early when the window already fills the screen
    // and would then leave the title bar showing.
    layout_frame_view();
    notify(NSWindowDidEnterFullScreenNotification,
           "windowDidEnterFullScreen:", &NSWindowDelegate::windowDidEnterFullScreen);
    return;
  }
  auto& fails = st().fail_fullscreen_exit;
  auto it = std::find(fails.begin(), fails.end(), this);
  if (it != fails.end()) {
    // An entry makes one exit fail and is then used up. The style bit and frame are left alone, so
    // the window stays in full screen and the next toggle tries to leave again.
    fails.erase(it);
    ask_delegate<NSWindowDelegate>(
        delegate(), "windowDidFailToExitFullScreen:", this,
        [&](NSWindowDelegate* d) { d->windowDidFailToExitFullScreen(this); });
    return;
  }
  // Cleared before the saved frame is applied, so that the constraint treats the window as titled
  // again if it has a title bar.
  style_ &= ~NSWindowStyleMaskFullScreen;
  layout_frame_view();
  apply_frame(fullscreen_saved_frame_, false);
  layout_frame_view();
  notify(NSWindowDidExitFullScreenNotification,
         "windowDidExitFullScreen:", &NSWindowDelegate::windowDidExitFullScreen);
}

// ---------------------------------------------------------------------------------------------
// Title bar

NSButton* NSWindow::standardWindowButton(NSWindowButton which) const {
  // Guards the index into the three-entry array. For an untitled window the entries are empty, so
  // the answer is null as well.
  if (which > NSWindowZoomButton) return nullptr;
  return buttons_[which].get();
}

void NSWindow::addTitlebarAccessoryViewController(NSTitlebarAccessoryViewController* c) {
  note(this, "addTitlebarAccessoryViewController:");
  if (!c) return;
  accessories_.emplace_back(c);
  if (titlebar_view_ && c->view()) titlebar_view_->addSubview(c->view());
}

void NSWindow::performWindowDragWithEvent(NSEvent* e) {
  note(this, "performWindowDragWithEvent:");
  if (!movable_) return;
  // A borderless window's move is the program's own (a floating widget that docks where it is
  // dropped): it stays with the drags, as the program follows them.
  begin_move(e ? convertPointToScreen(e->locationInWindow()) : NSEvent::mouseLocation(),
             (style_ & NSWindowStyleMaskTitled) != 0);
}

// Starts a move from a point in screen coordinates. With offer set, the installed mover gets the
// first chance. If it accepts, sendEvent drops the drag events that follow; otherwise the window
// follows the drags itself, measuring from drag_last_.
void NSWindow::begin_move(NSPoint at, bool offer) {
  titlebar_drag_ = false;
  system_move_ = false;
  if (offer && st().window_mover) {
    Ref<NSWindow> keep(this);
    // Called through a copy, so that a mover that installs another one through set_window_mover
    // does not destroy itself while running.
    auto mover = st().window_mover;
    if (mover(this, at)) {
      system_move_ = true;
      return;
    }
  }
  titlebar_drag_ = true;
  drag_last_ = at;
}

namespace detail {
void set_window_mover(WindowMover mover) { st().window_mover = std::move(mover); }
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Events

bool NSWindow::in_titlebar_strip(NSPoint location) const {
  return (style_ & NSWindowStyleMaskTitled) && (style_ & NSWindowStyleMaskFullSizeContentView) &&
         !(style_ & NSWindowStyleMaskFullScreen) && location.y >= NSMaxY(contentLayoutRect());
}

// Finds the view that should get a mouse event. Null means bare window, either the frame view
// itself or an empty part of the title bar, and sendEvent takes a left press there as the start of
// a move.
NSView* NSWindow::hit_view(NSPoint location) {
  if (!frame_view_) return nullptr;
  NSView* hit = frame_view_->hitTest(location);
  if (!hit || hit == frame_view_.get()) return nullptr;
  bool in_titlebar = titlebar_container_ && hit->isDescendantOf(titlebar_container_.get());
  bool is_button = false;
  for (auto& b : buttons_) is_button |= b.get() == hit;
  if (in_titlebar && !is_button) {
    // Over the title bar: a full-size content view lies beneath it; otherwise it is bare.
    if ((style_ & NSWindowStyleMaskFullSizeContentView) && content_view_) {
      return content_view_->hitTest(location);
    }
    for (auto& c : accessories_) {
      if (c->view() && hit->isDescendantOf(c->view())) return hit;
    }
    return nullptr;
  }
  return hit;
}

// Sends entered, exited and moved messages to the owners of tracking areas throughout the view
// tree. Each area remembers in inside_ whether the pointer was in it, so a crossing is reported
// once and not on every move. An area that is inactive at the moment is skipped and keeps its last
// state.
void NSWindow::update_tracking(NSEvent* e) {
  std::vector<NSResponder*> moved_to;
  NSPoint loc = e->locationInWindow();
  walk_views(frame_view_.get(), [&](NSView* v) {
    for (auto& area : std::vector<Ref<NSTrackingArea>>(v->trackingAreas())) {
      NSUInteger o = area->options();
      bool active = (o & NSTrackingActiveAlways) ||
                    ((o & NSTrackingActiveInKeyWindow) && isKeyWindow()) ||
                    ((o & NSTrackingActiveInActiveApp) && NSApp() && NSApp()->isActive());
      if (!active) continue;
      NSRect r = (o & NSTrackingInVisibleRect) ? v->visibleRect() : area->rect();
      bool inside =
          visible_ && !v->isHidden() && NSPointInRect(v->convertPoint_fromView(loc, nullptr), r);
      Ref<NSResponder> owner(area->owner());
      if (!owner) continue;
      if (inside != area->inside_) {
        // Stored before the handler runs, and also for areas that did not ask for enter and exit
        // messages, so the state stays right when a handler causes another pass.
        area->inside_ = inside;
        if (o & NSTrackingMouseEnteredAndExited) {
          auto ev =
              e->with_type(inside ? NSEventTypeMouseEntered : NSEventTypeMouseExited, area.get());
          if (inside) {
            owner->mouseEntered(ev.get());
          } else {
            owner->mouseExited(ev.get());
          }
        }
      }
      if (inside && (o & NSTrackingMouseMoved) && e->type() == NSEventTypeMouseMoved &&
          std::find(moved_to.begin(), moved_to.end(), owner.get()) == moved_to.end()) {
        // An owner with several overlapping areas gets a single mouseMoved for each event. The
        // first responder below is checked against the same list.
        moved_to.push_back(owner.get());
        owner->mouseMoved(e);
      }
    }
  });
  if (accepts_mouse_moved_ && e->type() == NSEventTypeMouseMoved) {
    Ref<NSResponder> fr = first_responder_.lock();
    if (fr && std::find(moved_to.begin(), moved_to.end(), fr.get()) == moved_to.end()) {
      fr->mouseMoved(e);
    }
  }
}

// Routes an event by its kind. A press picks a target by hit testing, and the drags and the
// release that follow go to that same target even when the pointer has left it. Moves go to the
// tracking areas, keys to the first responder, and the rest to the view under the pointer.
void NSWindow::sendEvent(NSEvent* e) {
  main_only("NSWindow sendEvent:");
  if (!e || closed_) return;
  Ref<NSWindow> keep(this);
  Ref<NSEvent> keep_event(e);
  NSEventType t = e->type();
  NSPoint loc = e->locationInWindow();

  if (is_mouse_down(t)) {
    if (ignores_mouse_) return;
    system_move_ = false;
    NSView* hit = hit_view(loc);
    if (t == NSEventTypeLeftMouseDown) {
      for (auto& b : buttons_) {
        if (b && hit == b.get()) {
          // Title bar buttons take the press before the key window check, so they work in a
          // background window without bringing it forward. The button is remembered so that the
          // release reaches it wherever the pointer ends up.
          pressed_button_ = b.get();
          b->mouseDown(e);
          return;
        }
      }
    }
    bool was_key = isKeyWindow();
    if (!was_key && canBecomeKeyWindow()) {
      bool accepts = hit && hit->acceptsFirstMouse(e);
      makeKeyAndOrderFront(nullptr);
      if (NSApp()) NSApp()->activate();
      // The click that brings a window forward goes no further unless the view under it accepts a
      // first mouse. The view is asked before the window becomes key.
      if (!accepts) return;
    }
    if (hit && t == NSEventTypeLeftMouseDown && movable_ && in_titlebar_strip(loc)) {
      // Under a full-size title bar a view may ask for presses in part of it to move the window;
      // the view still sees the press (a double click there is its own).
      SEL ask = sel_registerName("_opaqueRectForWindowMoveWhenInTitlebar");
      for (NSView* v = hit; v; v = v->superview()) {
        if (!v->respondsToSelector(ask)) continue;
        if (NSPointInRect(v->convertPoint_fromView(loc, nullptr),
                          v->_opaqueRectForWindowMoveWhenInTitlebar())) {
          begin_move(convertPointToScreen(loc), true);
        }
        // The nearest view that answers the selector decides, even when the point lies outside its
        // rectangle; views further up are not asked.
        break;
      }
    }
    if (hit) {
      // Stored before the dispatch, so that it is already in place if the handler runs an event
      // loop of its own.
      mouse_down_view_ = hit;
      if (hit->acceptsFirstResponder()) makeFirstResponder(hit);
      hit->dispatch_event(e);
    } else if (t == NSEventTypeLeftMouseDown && movable_) {
      // A press on the bare title bar (or background) moves the window.
      titlebar_drag_ = false;
      if ((style_ & NSWindowStyleMaskTitled) || movable_by_background_)
        begin_move(convertPointToScreen(loc), true);
    }
    return;
  }
  if (is_mouse_up(t)) {
    titlebar_drag_ = false;
    system_move_ = false;
    if (Ref<NSButton> b = pressed_button_.lock()) {
      pressed_button_ = nullptr;
      b->mouseUp(e);
      return;
    }
    Ref<NSView> target = mouse_down_view_.lock();
    if (!target) target = Ref<NSView>(hit_view(loc));
    // Only the left button's release ends the capture. Releasing another button during a left drag
    // leaves the drag with its view. The field is cleared before the dispatch, while the local
    // reference keeps the target alive.
    if (t == NSEventTypeLeftMouseUp) mouse_down_view_ = nullptr;
    if (target) target->dispatch_event(e);
    return;
  }
  if (is_drag(t)) {
    // The mover that accepted the move places the window itself, and following the drags here as
    // well would move it twice.
    if (system_move_) return;
    if (titlebar_drag_) {
      // The window goes by the pointer's change since the last event, from where it stands now:
      // the program may have moved or resized it since (a capsule shrinking as its card closes),
      // and a point kept in the window would put it off the pointer by that much.
      const NSPoint at = convertPointToScreen(loc);
      const NSPoint last = std::exchange(drag_last_, at);
      // If the pointer goes from (500, 400) to (510, 395) on the screen, a window at (100, 100)
      // moves to (110, 95).
      apply_frame({{frame_.origin.x + at.x - last.x, frame_.origin.y + at.y - last.y}, frame_.size},
                  true);
      return;
    }
    Ref<NSView> target = mouse_down_view_.lock();
    if (!target) target = Ref<NSView>(hit_view(loc));
    if (target) target->dispatch_event(e);
    return;
  }
  switch (t) {
    case NSEventTypeMouseMoved:
      update_tracking(e);
      return;
    case NSEventTypeKeyDown:
    case NSEventTypeKeyUp:
    case NSEventTypeFlagsChanged: {
      Ref<NSResponder> r = first_responder_.lock();
      // The first responder is a weak reference, so keys fall back to the content view once that
      // responder has gone.
      if (!r) r = Ref<NSResponder>(content_view_.get());
      if (r) r->dispatch_event(e);
      return;
    }
    default: {
      Ref<NSView> target(hit_view(loc));
      if (target) target->dispatch_event(e);
    }
  }
}

bool NSWindow::performKeyEquivalent(NSEvent* e) {
  bool handled = false;
  walk_views(content_view_.get(), [&](NSView* v) {
    // The first view to handle the key wins, with parents asked before their subviews. The walk
    // still visits the remaining views but no longer asks them.
    if (!handled && !v->isHidden()) handled = v->performKeyEquivalent(e);
  });
  return handled;
}

void NSWindow::setInitialFirstResponder(NSView* view) {
  note(this, "setInitialFirstResponder:", view ? view->className() : "nil");
  initial_first_responder_ = view;
}

// The old responder is asked to resign before the new one is asked to accept. If the old one
// refuses, nothing changes. If the new one refuses, the old one has already resigned, so the
// window itself takes over and the answer is false. Naming the present responder again succeeds
// without calling either.
bool NSWindow::makeFirstResponder(NSResponder* r) {
  note(this, "makeFirstResponder:", r ? r->className() : "nil");
  Ref<NSResponder> old = first_responder_.lock();
  if (old.get() == r) return true;
  if (old && !old->resignFirstResponder()) return false;
  if (r && !r->becomeFirstResponder()) {
    first_responder_ = static_cast<NSResponder*>(this);
    return false;
  }
  // nil makes the window itself first responder, as AppKit does.
  first_responder_ = r ? r : static_cast<NSResponder*>(this);
  return true;
}

void NSWindow::invalidateCursorRectsForView(NSView* view) {
  note(this, "invalidateCursorRectsForView:");
  if (!view) return;
  // The old rectangles go first, so that repeated calls do not pile up stale ones next to the new.
  view->discardCursorRects();
  view->resetCursorRects();
}

void NSWindow::registerForDraggedTypes(std::vector<NSString> types) {
  std::string list;
  for (auto& t : types) list += (list.empty() ? "" : " ") + t.str();
  note(this, "registerForDraggedTypes:", list);
  dragged_types_ = std::move(types);
}

// Maps an action name to the method, for buttons and other senders that target the window. The
// methods return nothing, so the comma operator supplies the true that means handled. Names not
// listed go on to NSResponder.
bool NSWindow::perform_action(SEL action, id sender) {
  std::string_view a = action.name();
  if (a == "performClose:") return performClose(sender), true;
  if (a == "close") return close(), true;
  if (a == "miniaturize:" || a == "performMiniaturize:") return miniaturize(sender), true;
  if (a == "deminiaturize:") return deminiaturize(sender), true;
  if (a == "zoom:" || a == "performZoom:") return zoom(sender), true;
  if (a == "toggleFullScreen:") return toggleFullScreen(sender), true;
  if (a == "toggleTabBar:") return toggleTabBar(sender), true;
  if (a == "toggleTabOverview:") return toggleTabOverview(sender), true;
  if (a == "mergeAllWindows:") return mergeAllWindows(sender), true;
  if (a == "moveTabToNewWindow:") return moveTabToNewWindow(sender), true;
  if (a == "selectNextTab:") return selectNextTab(sender), true;
  if (a == "selectPreviousTab:") return selectPreviousTab(sender), true;
  if (a == "makeKeyAndOrderFront:") return makeKeyAndOrderFront(sender), true;
  if (a == "orderFront:") return orderFront(sender), true;
  if (a == "orderOut:") return orderOut(sender), true;
  return NSResponder::perform_action(action, sender);
}

NSResponder* NSWindow::nextResponder() const { return NSResponder::nextResponder(); }

void NSWindow::display() {
  note(this, "display");
  // Marks every view, so the whole window is drawn now and not just the parts that had changed.
  walk_views(frame_view_.get(), [](NSView* v) { v->needs_display_ = true; });
  displayIfNeeded();
}

void NSWindow::displayIfNeeded() {
  if (frame_view_) frame_view_->displayIfNeeded();
}

void NSWindow::encodeRestorableStateWithCoder(NSCoder* coder) {
  note(this, "encodeRestorableStateWithCoder:");
  if (!coder) return;
  // In full screen the frame from before is saved, so that a restored window does not take the
  // full-screen size as its normal one.
  NSRect f = (style_ & NSWindowStyleMaskFullScreen) ? fullscreen_saved_frame_ : frame_;
  coder->encodeString_forKey(NSString(num(f.origin.x) + " " + num(f.origin.y) + " " +
                                      num(f.size.width) + " " + num(f.size.height)),
                             "NSWindowFrame");
  coder->encodeBool_forKey((style_ & NSWindowStyleMaskFullScreen) != 0, "NSIsFullScreen");
}

void NSWindow::restoreStateWithCoder(NSCoder* coder) {
  note(this, "restoreStateWithCoder:");
  auto text = coder ? coder->decodeStringForKey("NSWindowFrame") : std::nullopt;
  if (!text) return;
  double x, y, w, h;
  char tail;
  // A frame that does not read as four numbers, or an empty one, leaves the window as it is.
  if (std::sscanf(text->str().c_str(), "%lf %lf %lf %lf %c", &x, &y, &w, &h, &tail) != 4) return;
  // sscanf also reads "inf" and "nan" as numbers. NaN fails the size comparisons, but an infinite
  // size would pass them, so each value is checked for being finite.
  if (!(w > 0 && h > 0 && std::isfinite(x) && std::isfinite(y) && std::isfinite(w) &&
        std::isfinite(h))) {
    return;
  }
  // Goes through the usual constraint, so a frame saved on a screen that is no longer there is
  // fitted to one that is.
  apply_frame(NSMakeRect(x, y, w, h), false);
}

// ---------------------------------------------------------------------------------------------
// Dragging destination

NSDraggingInfo::NSDraggingInfo(NSPasteboard* pasteboard, NSPoint location, NSObject* source)
    : pasteboard_(pasteboard), location_(location), source_(source) {}

}  // namespace apple
