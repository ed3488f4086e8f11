/*
 * Creates native windows and puts the framework's window interface on top of them. open_window
 * builds the NSWindow or panel, its views and one shared MacWindowState, which the MacWindow, the
 * native window and the KilnView all refer to. MacWindow's methods then either use AppKit directly
 * or defer the work to a later main-queue turn. The state's mutex guards its fields and is
 * released before the frame callback or the drawing runs. Destroying the MacWindow clears the
 * callbacks first and closes the native window in a later turn.
 */
#include "kiln_macos/window.h"

#include <cmath>

#include "apple/core_graphics.h"
#include "apple/dispatch.h"
#include "base/encoding.h"
#include "base/log.h"
#include "fmt/format.h"
#include "kiln_macos/accessibility.h"
#include "kiln_macos/archiving.h"
#include "kiln_macos/display.h"
#include "kiln_macos/events.h"
#include "kiln_macos/platform.h"
#include "kiln_macos/presentation.h"
#include "kiln_macos/renderer.h"
#include "kiln_macos/window_classes.h"

namespace kiln_macos {
namespace window {

using namespace apple;

namespace {
void require_main_thread() {
  if (!pthread_main_np()) detail::fatal("macOS windows require the main thread");
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Executor

void WindowExecutor::spawn(std::function<void()> task) const {
  // Even a call from the main thread is queued, so the task runs after the current turn and must
  // bring along what it needs to stay alive.
  dispatch_async(dispatch_get_main_queue(), std::move(task));
}

void WindowExecutor::after(std::chrono::nanoseconds delay, std::function<void()> task) const {
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, delay.count()), dispatch_get_main_queue(),
                 std::move(task));
}

// ---------------------------------------------------------------------------------------------
// State

MacWindowState::MacWindowState() = default;
MacWindowState::~MacWindowState() = default;

CAMetalLayer* MacWindowState::metal_layer() {
  std::lock_guard lock(mutex);
  return renderer ? renderer->layer() : nullptr;
}
bool MacWindowState::fed_by_display_link() {
  std::lock_guard lock(mutex);
  return renderer && renderer->fed_by_display_link();
}
void MacWindowState::set_fed_by_display_link(bool fed) {
  std::lock_guard lock(mutex);
  if (!renderer) return;
  renderer->set_fed_by_display_link(fed);
  // A drawable handed over before the feed stopped is given back, since draw no longer takes it
  // and the layer has few to hand out.
  if (!fed) renderer->release_pending_drawable();
}
void MacWindowState::set_pending_drawable(Ref<CAMetalDrawable> drawable) {
  std::lock_guard lock(mutex);
  if (renderer) renderer->set_pending_drawable(std::move(drawable));
}
Ref<CAMetalDrawable> MacWindowState::take_pending_drawable() {
  std::lock_guard lock(mutex);
  return renderer ? renderer->take_pending_drawable() : Ref<CAMetalDrawable>();
}
bool MacWindowState::request_frame(kiln::RequestFrameOptions options) {
  std::unique_lock lock(mutex);
  // The callback is moved out and run unlocked, because it can call methods such as draw that take
  // this mutex. A nested request meanwhile finds no callback and answers false.
  auto cb = std::exchange(request_frame_callback, nullptr);
  if (!cb) return false;
  lock.unlock();
  cb(options);
  lock.lock();
  request_frame_callback = std::move(cb);
  return true;
}
std::string MacWindowState::log_name() { return std::to_string(handle.value); }

void stop_frame_pacing(MacWindowState& s) { display_link::stop_for_window(s); }

namespace {
constexpr std::string_view kStateIvar = "windowState";

bool has_state_ivar(const NSObject* object) {
  return object->isKindOfClass(KilnWindow::class_object()) ||
         object->isKindOfClass(KilnPanel::class_object()) ||
         object->isKindOfClass(KilnView::class_object());
}
}  // namespace

// Answers a copy of the reference, so the caller keeps the state alive even if the object drops
// its own. A null object, one of another class, or one whose state was not set or already released
// is fatal.
StateRef get_state(const NSObject* object) {
  if (!object) detail::fatal("invalid object 0x0 (had NULL class)");
  const char* missing = object->isKindOfClass(apple::NSView::class_object())
                            ? "KILN view state ivar"
                            : "KILN window state ivar";
  if (!has_state_ivar(object)) detail::fatal(missing);
  auto* ref = static_cast<StateRef*>(object_getInstanceVariable(object, kStateIvar));
  if (!ref) detail::fatal(missing);
  return *ref;
}

// The object owns a heap-allocated StateRef. The new one is made and stored before the old one is
// deleted, so the argument may even refer to the old one.
void set_state(NSObject* object, const StateRef& state) {
  auto* old = static_cast<StateRef*>(object_getInstanceVariable(object, kStateIvar));
  object_setInstanceVariable(object, kStateIvar, new StateRef(state));
  delete old;
}

// The variable is cleared before the delete, so nothing reads a dangling pointer; a get_state on
// the object after this is fatal.
void release_window_state(NSObject* object) {
  auto* ref = static_cast<StateRef*>(object_getInstanceVariable(object, kStateIvar));
  object_setInstanceVariable(object, kStateIvar, nullptr);
  delete ref;
}

void build_classes() {
  KilnWindow::class_object();
  KilnPanel::class_object();
  KilnView::class_object();
  BlurredView::class_object();
  build_archiving_classes();
}

// AppKit measures y upwards from the bottom, the framework downwards from the top of the screen.
// On a screen 1000 high at origin 0, a window at y 100 and 300 high gives 1000 - 100 - 300 = 600.
// A window on no screen gets a fixed rectangle.
ScreenBounds window_bounds_on_screen(const NSWindow* window) {
  NSRect frame = window->frame();
  NSScreen* screen = window->screen();
  if (!screen) return {0, 0, 1536, 1095};
  NSRect s = screen->frame();
  return {float(frame.origin.x - s.origin.x),
          float(s.origin.y + (s.size.height - frame.origin.y - frame.size.height)),
          float(frame.size.width), float(frame.size.height)};
}

std::optional<uint32_t> screen_display_id(const NSScreen* screen) {
  if (!screen) return std::nullopt;
  auto description = screen->deviceDescription();
  auto it = description.find("NSScreenNumber");
  if (it == description.end()) return std::nullopt;
  if (auto* n = std::any_cast<NSNumber>(&it->second)) return n->unsignedIntValue();
  return std::nullopt;
}

kiln::WindowId window_id_of(NSWindow* window) { return get_state(window)->handle; }

void set_cursor_style(NSWindow* window, kiln::CursorStyle style) {
  auto s = get_state(window);
  NSView* view;
  {
    std::lock_guard lock(s->mutex);
    if (s->cursor_style == uint8_t(style)) return;
    s->cursor_style = uint8_t(style);
    view = s->view;
  }
  // Makes AppKit ask the view for its cursor rectangles again; the lock is released first, as that
  // may call back into the window.
  if (view) window->invalidateCursorRectsForView(view);
}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

// Reads the user's system-wide tabbing preference; an empty answer means it is not set or is not
// text. The value may be stored as either string type.
std::string tabbing_mode() {
  auto domain = NSUserDefaults::standardUserDefaults()->persistentDomainForName("NSGlobalDomain");
  if (!domain) return {};
  auto it = domain->find("AppleWindowTabbingMode");
  if (it == domain->end()) return {};
  if (auto* s = std::any_cast<NSString>(&it->second)) return s->str();
  if (auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return {};
}

}  // namespace

// Builds a window in a fixed order: options to style mask, screen and frame, native objects,
// shared state, behaviour by kind, tabbing, then showing. Anchored popups are refused before
// anything is created; failures of AppKit's initialisers are fatal rather than returned.
base::Result<std::unique_ptr<kiln::PlatformWindow>> open_window(
    std::shared_ptr<platform::MacPlatformState> platform_state, kiln::WindowId id,
    kiln::WindowOptions options) {
  if (options.kind == kiln::WindowKind::AnchoredPopup) {
    return base::Error(kiln::PopupNotSupportedError{});
  }
  require_main_thread();
  build_classes();
  AutoreleasePool pool;
  auto renderer = std::make_shared<renderer::Renderer>(false, options.display_p3);
  if (platform_state) {
    std::lock_guard lock(platform_state->mutex);
    renderer->set_assets(platform_state->assets);
  }

  NSWindow::setAllowsAutomaticWindowTabbing(options.tabbing_identifier.has_value());

  const base::window_frame::Style frame = kiln::frame_style(options);
  NSWindowStyleMask style = 0;
  if (frame.titled) style |= NSWindowStyleMaskTitled;
  if (frame.resizable) style |= NSWindowStyleMaskResizable;
  if (frame.title_bar == 0) style |= NSWindowStyleMaskFullSizeContentView;
  if (options.titlebar) {
    style |= NSWindowStyleMaskClosable;
    if (options.is_minimizable) style |= NSWindowStyleMaskMiniaturizable;
  }
  bool popup =
      options.kind == kiln::WindowKind::PopUp || options.kind == kiln::WindowKind::TitledPopUp;
  if (popup) style |= NSWindowStyleMaskNonactivatingPanel;

  // Display and screen.
  auto screens = NSScreen::screens();
  // A requested display counts if MacDisplay::all lists it; otherwise the primary one is used when
  // there are screens, and without screens the id stays empty.
  std::optional<CGDirectDisplayID> display_id;
  if (options.display_id) {
    for (auto& d : display::MacDisplay::all()) {
      if (d.id() == *options.display_id) display_id = d.id();
    }
  }
  if (!display_id && !screens.empty()) display_id = display::MacDisplay::primary().id();
  NSScreen* screen = nullptr;
  for (auto& s : screens) {
    if (display_id && screen_display_id(s.get()) == *display_id) screen = s.get();
  }
  if (!screen) screen = NSScreen::mainScreen();
  NSRect screen_frame = screen ? screen->frame() : NSZeroRect;

  kiln::Bounds bounds;
  if (options.window_bounds) {
    bounds = options.window_bounds->bounds;
  } else if (display_id) {
    bounds = display::MacDisplay(*display_id).default_bounds();
  } else {
    bounds = kiln::Bounds{{0, 0}, {1536, 1095}};
  }
  float display_height = display_id ? float(CGDisplayBounds(*display_id).size.height)
                                    : float(screen_frame.size.height);
  // The y here is the window's top edge in AppKit's upward coordinates: on a display 1000 high at
  // origin 0, bounds at y 200 give 800. The initialiser reads a rectangle's origin as its
  // bottom-left, so the window first lies above its place until setFrameTopLeftPoint below applies
  // the same point as the top-left corner.
  NSRect content_rect = NSMakeRect(screen_frame.origin.x + double(bounds.origin.x),
                                   screen_frame.origin.y + double(display_height - bounds.origin.y),
                                   double(bounds.size.width), double(bounds.size.height));

  bool is_panel = options.kind != kiln::WindowKind::Normal;
  Ref<NSWindow> native;
  if (is_panel) {
    native = Ref<NSWindow>::adopt(new KilnPanel());
  } else {
    native = Ref<NSWindow>::adopt(new KilnWindow());
  }
  if (!native->initWithContentRect_styleMask_backing_defer_screen(
          content_rect, style, NSBackingStoreBuffered, false, screen)) {
    detail::fatal("assertion failed: !native_window.is_null()");
  }
  native->registerForDraggedTypes({NSFilenamesPboardType});
  // Closing must not free the window: the framework may hold it longer, and ~MacWindow drops the
  // creation reference itself.
  native->setReleasedWhenClosed(false);

  NSRect content_bounds = native->contentView() ? native->contentView()->bounds() : NSZeroRect;
  auto container = accessibility::KilnAccessibleContentView::create(content_bounds);
  native->setContentView(container.get());
  auto view = Ref<KilnView>::adopt(new KilnView());
  if (!view->initWithFrame(content_bounds)) detail::fatal("assertion failed: !native_view.is_null()");

  auto state = std::make_shared<MacWindowState>();
  // Plain pointers: the window is kept by the reference leaked at the end of this function, the
  // view by the container it is added to.
  state->window = native.get();
  state->view = view.get();
  state->renderer = renderer;
  state->link_slot = display_link::initial_slot();
  state->handle = id;
  state->accessibility_view = container.get();
  accessibility::attach_window(state->accessibility_view, id);
  if (options.titlebar) state->traffic_light_position = options.titlebar->traffic_light_position;
  state->transparent_titlebar = options.titlebar ? options.titlebar->appears_transparent : true;
  state->view_moves_window = options.titlebar_opaque || options.view_moves_window;

  // The window is its own delegate, so the state goes in first: a delegate call that reached
  // get_state without it would be fatal.
  set_state(native.get(), state);
  native->setDelegate(native.get());
  set_state(view.get(), state);

  auto window = std::make_unique<MacWindow>(state);
  if (options.titlebar && options.titlebar->title) window->set_title(*options.titlebar->title);
  native->setMovable(options.is_movable);
  if (options.window_min_size) {
    native->setContentMinSize(
        NSMakeSize(options.window_min_size->width, options.window_min_size->height));
  }
  if (!options.titlebar || options.titlebar->appears_transparent) {
    native->setTitlebarAppearsTransparent(true);
    native->setTitleVisibility(NSWindowTitleHidden);
  }
  view->setAutoresizingMask(apple::NSViewWidthSizable | apple::NSViewHeightSizable);
  view->setWantsBestResolutionOpenGLSurface(true);
  view->setWantsLayer(true);
  view->setLayerContentsRedrawPolicy(apple::NSViewLayerContentsRedrawDuringViewResize);
  container->addSubview(view.get());
  native->makeFirstResponder(view.get());

  // Read before the new window is shown, because afterwards the main window could be the new one,
  // and a sheet or tab needs the window that was there before.
  Ref<NSWindow> main_window(NSApp() ? NSApp()->mainWindow() : nullptr);

  switch (options.kind) {
    case kiln::WindowKind::Normal:
      native->setLevel(NSNormalWindowLevel);
      native->setAcceptsMouseMovedEvents(false);
      add_tracking_area(view.get());
      native->setTabbingIdentifier(options.tabbing_identifier.value_or(""));
      break;
    case kiln::WindowKind::PopUp:
    case kiln::WindowKind::TitledPopUp:
      add_tracking_area(view.get());
      // Panels hide by default when the application loses focus; popups are to stay visible, on
      // every space and beside full-screen windows.
      native->setHidesOnDeactivate(false);
      native->setLevel(NSPopUpMenuWindowLevel);
      native->setAnimationBehavior(NSWindowAnimationBehaviorUtilityWindow);
      native->setCollectionBehavior(NSWindowCollectionBehaviorCanJoinAllSpaces |
                                    NSWindowCollectionBehaviorFullScreenAuxiliary);
      break;
    case kiln::WindowKind::Floating:
      native->setLevel(NSFloatingWindowLevel);
      native->setHidesOnDeactivate(false);
      native->setAcceptsMouseMovedEvents(true);
      native->setTabbingIdentifier(options.tabbing_identifier.value_or(""));
      break;
    case kiln::WindowKind::Dialog:
      if (main_window) {
        // If the main window already shows a sheet, the dialog is attached to that sheet, so
        // dialogs stack. The host is remembered for ~MacWindow, which ends the sheet. Without a
        // main window the dialog is not attached to anything and is shown as a plain panel.
        NSWindow* host =
            main_window->attachedSheet() ? main_window->attachedSheet() : main_window.get();
        host->beginSheet_completionHandler(native.get(), nullptr);
        state->sheet_parent = Ref<NSWindow>(host);
      }
      break;
    case kiln::WindowKind::AnchoredPopup:
      break;
  }

  if (options.tabbing_identifier && main_window && main_window.get() != native.get()) {
    std::string mode = tabbing_mode();
    bool main_fullscreen = (main_window->styleMask() & NSWindowStyleMaskFullScreen) != 0;
    // With "always" the window becomes a tab, with "manual" it does not, and any other value, the
    // empty one included, makes it a tab when the main window is full screen.
    bool join = mode == "always" || (mode != "manual" && main_fullscreen);
    if (join && main_window->isVisible()) {
      main_window->addTabbedWindow_ordered(native.get(), NSWindowAbove);
      if (!main_fullscreen) native->orderFront(nullptr);
    }
  }

  if (options.show && options.focus) {
    native->makeKeyAndOrderFront(nullptr);
  } else if (options.show) {
    native->orderFront(nullptr);
  }
  native->setFrameTopLeftPoint(content_rect.origin);
  {
    std::lock_guard lock(state->mutex);
    // Every call of move_traffic_lights here and in the setters below is made with the state's
    // mutex held; keep it so.
    move_traffic_lights(*state);
  }
  update_scale_and_size(state);
  // The window's creation reference belongs to the state until the teardown autoreleases it,
  // so a closed window stays valid for as long as the framework holds it.
  native.leak();
  return std::unique_ptr<kiln::PlatformWindow>(std::move(window));
}

}  // namespace window

// ---------------------------------------------------------------------------------------------
// MacWindow

using namespace apple;
using window::MacWindowState;

MacWindow::MacWindow(window::StateRef state) : state_(std::move(state)) {}

// Detaches the window from the framework before AppKit closes it. The accessibility adapter and
// display link go first, then the delegate and callbacks, and the close itself waits for a later
// main-queue turn, so that AppKit is not closing the window inside whatever call led here.
MacWindow::~MacWindow() {
  auto s = state_;
  Ref<accessibility::KilnAccessibleContentView> content;
  {
    std::lock_guard lock(s->mutex);
    content = s->accessibility_view.lock();
  }
  if (content) accessibility::remove_adapter(content.get());
  Ref<NSWindow> native;
  Ref<NSWindow> sheet_parent;
  {
    std::lock_guard lock(s->mutex);
    sheet_parent = std::move(s->sheet_parent);
    native = Ref<NSWindow>(s->window);
  }
  // Done with the mutex free: the state's display link methods, such as set_pending_drawable, lock
  // it.
  display_link::dispose(s->link_slot);
  // Declared outside the locked block so that the handler is destroyed after the mutex is
  // released; its destructor is framework code.
  std::unique_ptr<kiln::InputHandler> handler;
  {
    std::lock_guard lock(s->mutex);
    // The window is its own delegate, so without this the close below would still send it delegate
    // messages.
    if (native) native->setDelegate(nullptr);
    handler = std::move(s->input_handler);
    // The framework has let go of the window: none of its callbacks may run after this, not
    // even the close callback of the close below (the framework may be gone by then).
    s->visibility_callback = nullptr;
    s->event_callback = nullptr;
    s->request_frame_callback = nullptr;
    s->activate_callback = nullptr;
    s->resize_callback = nullptr;
    s->moved_callback = nullptr;
    s->display_changed_callback = nullptr;
    s->should_close_callback = nullptr;
    s->close_callback = nullptr;
    s->appearance_changed_callback = nullptr;
    s->toggle_tab_bar_callback = nullptr;
    s->select_next_tab_callback = nullptr;
    s->select_previous_tab_callback = nullptr;
    s->merge_all_windows_callback = nullptr;
    s->move_tab_to_new_window_callback = nullptr;
  }
  s->executor.spawn([native, sheet_parent] {
    if (!native) return;
    // The sheet may have ended on its own since, or the host may show another one; then there is
    // nothing to end.
    if (sheet_parent && sheet_parent->attachedSheet() == native.get()) {
      sheet_parent->endSheet(native.get());
    }
    native->close();
    // Balances the reference leaked by open_window; autorelease defers the drop until the pool
    // drains, after close has returned.
    native->autorelease();
  });
}

NSWindow* MacWindow::native_window() const { return state_->window; }

kiln::Bounds MacWindow::bounds() const {
  std::lock_guard lock(state_->mutex);
  NSWindow* w = state_->window;
  // While full screen, the answer is the frame to return to, not the screen-filling one, so that
  // saved bounds restore a normal window. Native full screen is checked before the simple kind.
  if (w->styleMask() & NSWindowStyleMaskFullScreen) {
    return state_->fullscreen_restore_bounds.to_bounds();
  }
  if (state_->simple_fullscreen) return state_->simple_fullscreen->bounds.to_bounds();
  return window::window_bounds_on_screen(w).to_bounds();
}

bool MacWindow::is_maximized() const {
  NSWindow* w = state_->window;
  NSScreen* screen = w->screen();
  // Sizes alone are compared, so a window as large as the visible area counts wherever it lies.
  // The visible size is narrowed to float because the bounds already are.
  NSSize visible = screen ? screen->visibleFrame().size : NSSize{0, 0};
  auto b = window::window_bounds_on_screen(w);
  return float(visible.width) == b.width && float(visible.height) == b.height;
}

kiln::WindowBounds MacWindow::window_bounds() const {
  kiln::Bounds b = bounds();
  // is_fullscreen looks at the native style bit, so simple full screen alone is reported as
  // windowed, with the bounds it will return to.
  if (is_fullscreen()) return kiln::WindowBounds::fullscreen(b);
  return kiln::WindowBounds::windowed(b);
}

kiln::Size MacWindow::content_size() const {
  NSView* content = state_->window->contentView();
  if (!content) return {0, 0};
  return {float(content->frame().size.width), float(content->frame().size.height)};
}

float MacWindow::scale_factor() const { return window::scale_factor(state_->window); }

kiln::WindowAppearance MacWindow::appearance() const {
  return window::appearance_from_native(state_->window->effectiveAppearance());
}

std::shared_ptr<kiln::PlatformDisplay> MacWindow::display() const {
  auto id = window::screen_display_id(state_->window->screen());
  if (!id) return nullptr;
  return std::make_shared<display::MacDisplay>(*id);
}

kiln::Point MacWindow::mouse_position() const {
  NSPoint p = state_->window->mouseLocationOutsideOfEventStream();
  // Flips y to count down from the top: in content 600 high, 150 from the bottom becomes 450.
  // Outside the window the values may be negative or exceed its size.
  return {float(p.x), float(content_size().height - p.y)};
}

kiln::Modifiers MacWindow::modifiers() const {
  return events::modifiers_from_flags(NSEvent::classModifierFlags());
}

bool MacWindow::capslock() const {
  return (NSEvent::classModifierFlags() & NSEventModifierFlagCapsLock) != 0;
}

bool MacWindow::is_active() const { return state_->window->isKeyWindow(); }

kiln::WindowVisibility MacWindow::visibility() const {
  return (state_->window->occlusionState() & NSWindowOcclusionStateVisible)
             ? kiln::WindowVisibility::Visible
             : kiln::WindowVisibility::Hidden;
}

kiln::WindowBackgroundAppearance MacWindow::background_appearance() const {
  std::lock_guard lock(state_->mutex);
  return state_->background_appearance;
}

bool MacWindow::is_fullscreen() const {
  return (state_->window->styleMask() & NSWindowStyleMaskFullScreen) != 0;
}

bool MacWindow::is_simple_fullscreen() const {
  std::lock_guard lock(state_->mutex);
  return state_->simple_fullscreen.has_value();
}

std::string MacWindow::get_title() const { return state_->window->title().str(); }

std::optional<std::vector<kiln::TabEntry>> MacWindow::tabbed_windows() const {
  auto tabs = state_->window->tabbedWindows();
  if (tabs.empty()) return std::nullopt;
  std::vector<kiln::TabEntry> out;
  for (auto& w : tabs) {
    // A foreign window in the tab group is left out, since get_state is fatal on one without our
    // state.
    if (!w->isKindOfClass(window::KilnWindow::class_object())) continue;
    const auto state = window::get_state(w.get());
    kiln::TabEntry entry;
    {
      std::lock_guard lock(state->mutex);
      entry.id = state->handle;
      entry.handle = {kiln::NativeWindowHandle::Kind::AppKit, state->view};
    }
    entry.title = w->title().str();
    entry.timestamp = std::chrono::steady_clock::now();
    out.push_back(std::move(entry));
  }
  return out;
}

bool MacWindow::tab_bar_visible() const { return state_->window->tabGroup()->isTabBarVisible(); }

std::optional<std::vector<uint8_t>> MacWindow::native_window_state() const {
  return window::save_window_state(state_);
}

kiln::NativeWindowHandle MacWindow::window_handle() const {
  return {kiln::NativeWindowHandle::Kind::AppKit, state_->view};
}

void MacWindow::resize(kiln::Size size) {
  // The task takes the closed flag and a counted window, not this object, which may be gone when
  // it runs. The flag is read inside the task, because the window can close between the call and
  // the turn that serves it; activate, zoom and toggle_fullscreen work the same way.
  auto closed = state_->closed;
  Ref<NSWindow> w(state_->window);
  state_->executor.spawn([closed, w, size] {
    if (closed->load(std::memory_order_acquire)) return;
    w->setContentSize(NSMakeSize(double(size.width), double(size.height)));
  });
}

void MacWindow::set_input_handler(std::unique_ptr<kiln::InputHandler> handler) {
  std::lock_guard lock(state_->mutex);
  state_->input_handler = std::move(handler);
}

std::unique_ptr<kiln::InputHandler> MacWindow::take_input_handler() {
  std::lock_guard lock(state_->mutex);
  // Leaves the state with no handler until set_input_handler puts one back, so the taker can call
  // it without holding the mutex.
  return std::move(state_->input_handler);
}

kiln::Answer<size_t> MacWindow::prompt(kiln::PromptLevel level, std::string message,
                                       std::optional<std::string> detail,
                                       std::vector<kiln::PromptButton> buttons) {
  return window::show_prompt(state_, level, std::move(message), std::move(detail),
                             std::move(buttons));
}

void MacWindow::activate() {
  auto closed = state_->closed;
  Ref<NSWindow> w(state_->window);
  Ref<NSView> v(state_->view);
  state_->executor.spawn([closed, w, v] {
    if (closed->load(std::memory_order_acquire)) return;
    // A window coming back from hidden may hold old content, so its view is marked for drawing
    // before it is ordered in.
    if (!w->isVisible() && v) v->setNeedsDisplay(true);
    w->makeKeyAndOrderFront(nullptr);
  });
}

void MacWindow::request_attention() {
  if (state_->window->isKeyWindow()) return;
  state_->executor.spawn([] {
    if (NSApp()) NSApp()->requestUserAttention(NSInformationalRequest);
  });
}

void MacWindow::set_title(std::string title) {
  NSString text(std::move(title));
  if (NSApp()) NSApp()->changeWindowsItem_title_filename(state_->window, text, false);
  state_->window->setTitle(text);
  std::lock_guard lock(state_->mutex);
  window::move_traffic_lights(*state_);
}

void MacWindow::set_background_appearance(kiln::WindowBackgroundAppearance appearance) {
  NSWindow* w = state_->window;
  bool opaque = appearance == kiln::WindowBackgroundAppearance::Opaque;
  {
    std::lock_guard lock(state_->mutex);
    state_->background_appearance = appearance;
    if (state_->renderer) state_->renderer->update_transparency(!opaque);
  }
  w->setOpaque(opaque);
  // An alpha of 0.0001 is far below one 8-bit step (1/255, about 0.004), so the window looks clear
  // although the colour is not fully transparent.
  auto color = NSColor::colorWithSRGBRed_green_blue_alpha(0, 0, 0, opaque ? 1 : 0.0001);
  w->setBackgroundColor(color.get());
  bool blurred = appearance == kiln::WindowBackgroundAppearance::Blurred;
  // Copied under the lock and used without it. Testing it against the wanted look makes a repeated
  // call leave the views alone: a second blur view is not added, and none is removed twice.
  Ref<NSView> existing;
  {
    std::lock_guard lock(state_->mutex);
    existing = state_->blurred_view;
  }
  if (blurred && !existing) {
    NSView* content = w->contentView();
    if (content) {
      auto blur = make<window::BlurredView>(content->bounds());
      blur->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
      // Placed below its siblings, so the blur lies behind the view that shows the scene.
      content->addSubview_positioned_relativeTo(blur.get(), NSWindowBelow, nullptr);
      std::lock_guard lock(state_->mutex);
      state_->blurred_view = blur;
    }
  } else if (!blurred && existing) {
    existing->removeFromSuperview();
    std::lock_guard lock(state_->mutex);
    state_->blurred_view.reset();
  }
}

void MacWindow::minimize() { state_->window->miniaturize(nullptr); }

void MacWindow::zoom() {
  auto closed = state_->closed;
  Ref<NSWindow> w(state_->window);
  state_->executor.spawn([closed, w] {
    if (!closed->load(std::memory_order_acquire)) w->zoom(nullptr);
  });
}

void MacWindow::toggle_fullscreen() {
  auto closed = state_->closed;
  Ref<NSWindow> w(state_->window);
  state_->executor.spawn([closed, w] {
    if (!closed->load(std::memory_order_acquire)) w->toggleFullScreen(nullptr);
  });
}

void MacWindow::draw(std::shared_ptr<const kiln::Scene> scene) {
  std::shared_ptr<renderer::Renderer> r;
  {
    std::lock_guard lock(state_->mutex);
    // A counted copy lets the drawing run without the mutex, so other threads are not held up and
    // the state may let go of the renderer meanwhile.
    r = state_->renderer;
  }
  if (!r || !scene) return;
  r->draw(scene, content_size(), scale_factor());
  apple::WeakRef<accessibility::KilnAccessibleContentView> view;
  {
    std::lock_guard lock(state_->mutex);
    view = state_->accessibility_view;
  }
  accessibility::frame_drawn(view, state_->handle);
}

void MacWindow::schedule_frame() { display_link::schedule_frame(state_->link_slot.metal()); }

std::function<void()> MacWindow::frame_waker() {
  return display_link::frame_waker(state_->link_slot.metal());
}

void MacWindow::set_edited(bool edited) {
  state_->window->setDocumentEdited(edited);
  std::lock_guard lock(state_->mutex);
  window::move_traffic_lights(*state_);
}

void MacWindow::set_document_path(std::optional<std::filesystem::path> path) {
  // A path's bytes need not be UTF-8; AppKit gets text, with bad sequences replaced.
  state_->window->setRepresentedFilename(path ? NSString(base::utf8_lossy(path->native()))
                                              : NSString(""));
  std::lock_guard lock(state_->mutex);
  window::move_traffic_lights(*state_);
}

void MacWindow::toggle_simple_fullscreen() { window::toggle_simple_fullscreen_task(state_); }

void MacWindow::set_traffic_light_position(kiln::Point position) {
  std::lock_guard lock(state_->mutex);
  // The position is kept in the state, so later calls that change the titlebar place the buttons
  // there again.
  state_->traffic_light_position = position;
  window::move_traffic_lights(*state_);
}

void MacWindow::show_character_palette() {
  Ref<NSWindow> w(state_->window);
  state_->executor.spawn([w] {
    if (NSApp()) NSApp()->orderFrontCharacterPalette(w.get());
  });
}

void MacWindow::titlebar_double_click(bool may_zoom, bool may_minimize) {
  window::titlebar_double_click_task(state_, may_zoom, may_minimize);
}

void MacWindow::merge_all_windows() {
  Ref<NSWindow> w(state_->window);
  dispatch_async(dispatch_get_main_queue(), [w] { w->mergeAllWindows(nullptr); });
}

void MacWindow::move_tab_to_new_window() {
  Ref<NSWindow> w(state_->window);
  dispatch_async(dispatch_get_main_queue(), [w] {
    w->moveTabToNewWindow(nullptr);
    w->makeKeyAndOrderFront(nullptr);
  });
}
void MacWindow::toggle_window_tab_overview() { state_->window->toggleTabOverview(nullptr); }

void MacWindow::set_tabbing_identifier(std::optional<std::string> identifier) {
  // The switch is for the whole application, so passing no identifier turns automatic tabbing off
  // for the other windows too.
  NSWindow::setAllowsAutomaticWindowTabbing(identifier.has_value());
  state_->window->setTabbingIdentifier(identifier.value_or(""));
}

void MacWindow::restore_native_window_state(const std::vector<uint8_t>& bytes) {
  window::restore_window_state(state_, bytes);
}

void MacWindow::start_window_move() {
  if (is_simple_fullscreen()) return;
  // The drag starts from the event being handled, so this must be called while a mouse-down is
  // being processed. A simple full-screen window stays put.
  state_->window->performWindowDragWithEvent(NSApp() ? NSApp()->currentEvent() : nullptr);
}

bool MacWindow::start_external_drag(std::vector<std::pair<std::filesystem::path, bool>> paths) {
  return window::start_external_drag(state_, paths);
}

// The bounds are ignored: the input method is told that its coordinates are stale and asks for
// them again.
void MacWindow::update_ime_position(kiln::Bounds) {
  state_->executor.spawn([] {
    if (NSTextInputContext* c = NSTextInputContext::currentInputContext()) {
      c->invalidateCharacterCoordinates();
    }
  });
}

void MacWindow::play_system_bell() { NSBeep(); }

// Each use defines one setter that swaps a callback under the mutex; decltype takes the parameter
// type from the field, so the two cannot drift apart. The setters replace, they do not add: the
// earlier callback is dropped.
#define KILN_ON(name, field)                                 \
  void MacWindow::name(decltype(MacWindowState::field) cb) { \
    std::lock_guard lock(state_->mutex);                     \
    state_->field = std::move(cb);                           \
  }
KILN_ON(on_request_frame, request_frame_callback)
KILN_ON(on_input, event_callback)
KILN_ON(on_active_status_change, activate_callback)
KILN_ON(on_resize, resize_callback)
KILN_ON(on_moved, moved_callback)
KILN_ON(on_display_changed, display_changed_callback)
KILN_ON(on_should_close, should_close_callback)
KILN_ON(on_close, close_callback)
KILN_ON(on_appearance_changed, appearance_changed_callback)
KILN_ON(on_move_tab_to_new_window, move_tab_to_new_window_callback)
KILN_ON(on_merge_all_windows, merge_all_windows_callback)
KILN_ON(on_select_next_tab, select_next_tab_callback)
KILN_ON(on_select_previous_tab, select_previous_tab_callback)
KILN_ON(on_toggle_tab_bar, toggle_tab_bar_callback)
#undef KILN_ON

void MacWindow::on_visibility_change(std::function<void(kiln::WindowVisibility)> cb) {
  std::lock_guard lock(state_->mutex);
  state_->visibility_callback = std::move(cb);
  // Records the visibility as it is now, so the state starts from a current value; the callback
  // itself is not called here.
  state_->visibility = (state_->window->occlusionState() & NSWindowOcclusionStateVisible)
                           ? window::Visibility::Visible
                           : window::Visibility::Occluded;
}

}  // namespace kiln_macos
