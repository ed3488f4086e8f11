/*
 * Plays the part of the operating system for tests: windows, prompts, clipboard, credentials and
 * notifications live in memory, and tests read or drive them directly. The platform and its
 * windows share one state object, which holds the task queue, the list of open windows, the active
 * window and the scripted answers. Calls named simulate_ run a registered callback on the spot,
 * while window requests such as resize, zoom or activate change the window in a task that runs
 * when the dispatcher is drained. Since a callback may destroy the window that runs it, windows
 * carry a shared alive flag that posted tasks and callers check afterwards. Scripted failures and
 * answers must be queued before the call that is to consume them.
 */
#include "kiln/test/test_platform.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kiln::test {

// ---------------------------------------------------------------------------------------------
// TestDispatcher

TestDispatcher::TestDispatcher() : main_(std::this_thread::get_id()) {}

// The main thread is whichever thread constructed the dispatcher.
bool TestDispatcher::is_main_thread() const { return std::this_thread::get_id() == main_; }

// Appends under the lock, then notifies through a copy of the wake function, so set_on_post may
// replace the original meanwhile.
void TestDispatcher::post(std::function<void()> task) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    wake = on_post_;
  }
  // Called after the lock is released, so the wake function may itself post or drain without
  // meeting a lock this thread already holds.
  if (wake) wake();
}

// Runs the oldest task and returns true, or returns false at once when the queue is empty; it
// never waits for work.
bool TestDispatcher::run_one() {
  assert(is_main_thread());
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  // The task is already off the queue and the lock is free, so it can post more tasks or call
  // run_one itself.
  task();
  return true;
}

// Tasks posted by running tasks are drained and counted too: one task that posts two others gives
// 3. A task that always posts itself again keeps this from returning.
size_t TestDispatcher::run_until_empty() {
  size_t n = 0;
  while (run_one()) ++n;
  return n;
}

bool TestDispatcher::has_pending() const {
  std::lock_guard lock(mu_);
  return !queue_.empty();
}

void TestDispatcher::set_on_post(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  on_post_ = std::move(wake);
}

// ---------------------------------------------------------------------------------------------
// TestDisplay

TestDisplay::TestDisplay(DisplayId id, Size size, float scale, std::optional<Bounds> visible)
    : id_(id), size_(size), scale_(scale), visible_(visible) {}

// The id fills the last four bytes, highest byte first, and the rest stay zero. Id 0x01020304 puts
// 1, 2, 3 and 4 in bytes 12 to 15, so displays with different 32-bit ids get different results.
base::Result<std::array<uint8_t, 16>> TestDisplay::uuid() const {
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 4; ++i) out[12 + i] = uint8_t(id_ >> (8 * (3 - i)));
  return out;
}

// Integer division gives 16,666,666 ns, just under a sixtieth of a second.
std::optional<std::chrono::nanoseconds> TestDisplay::refresh_interval() const {
  return std::chrono::nanoseconds(1'000'000'000 / 60);
}

// ---------------------------------------------------------------------------------------------
// Shared state

namespace detail {

// One waiting file panel. Exactly one of the two senders is set by the call that creates it, and
// answer_panel picks the result type by looking at which one.
struct PathPrompt {
  PendingPathPrompt shown;
  std::optional<
      base::async::oneshot::Sender<base::Result<std::optional<std::vector<std::filesystem::path>>>>>
      open;
  std::optional<base::async::oneshot::Sender<base::Result<std::optional<std::filesystem::path>>>>
      save;
};

// Held strongly by the platform and by each window, so it lives until the last of them goes.
// Closures put on its own dispatcher should hold it weakly, or a window whose life is tracked by
// its alive flag.
struct PlatformState {
  std::shared_ptr<TestDispatcher> dispatcher = std::make_shared<TestDispatcher>();
  std::shared_ptr<TextSystem> text_system;
  std::vector<std::shared_ptr<TestDisplay>> displays = {
      std::make_shared<TestDisplay>(1, Size{1920, 1080}, 2.0f)};
  // Not owning: the caller of open_window owns the window, and close() takes the pointer out, at
  // the latest from the window's destructor.
  std::vector<TestPlatformWindow*> windows;  // opening order
  std::optional<WindowId> active;
  // Consumed from the front, one for each open_window call.
  std::deque<base::Error> open_failures;

  // Button indexes for coming window prompts, oldest first, shared by the windows of this
  // platform.
  std::deque<size_t> scripted_prompt_answers;
  // Shared by open and save panels in the order they are asked for; an entry without a value
  // answers that nothing was chosen.
  std::deque<std::optional<std::vector<std::filesystem::path>>> scripted_path_answers;
  std::deque<PathPrompt> path_prompts;

  std::vector<std::string> opened_urls, url_schemes;
  std::vector<std::filesystem::path> revealed, opened_with_system, recent_documents;
  std::optional<CursorStyle> cursor_style;
  bool cursor_visible = true;
  // Raised by prevent_idle_sleep and lowered by the closure given to its guard.
  size_t idle_guards = 0;
  bool quit_requested = false;
  std::optional<std::pair<std::optional<std::filesystem::path>, std::vector<std::string>>> restart;
  // Holds only 0 or 1, as set_activation_policy reduces its argument; request_windowing reads 0 as
  // windowed and 1 as headless.
  uint8_t activation_policy = 0;

  std::optional<ClipboardItem> clipboard, find_pasteboard;
  std::map<std::string, Credentials> credentials;

  std::optional<std::vector<Menu>> menus;
  std::vector<MenuItem> dock_menu;
  std::vector<SystemNotification> notifications;

  KeyboardLayout layout{"com.apple.keylayout.US", "U.S."};
  std::shared_ptr<const PlatformKeyboardMapper> mapper = std::make_shared<KeyEquivalentMapper>();
  ThermalState thermal = ThermalState::Nominal;
  bool low_power = false;
  WindowAppearance appearance = WindowAppearance::Light;

  std::function<void()> on_quit, on_reopen, on_displays_changed, on_sleep, on_wake,
      on_layout_change, on_thermal_change, on_power_change, on_will_open_menu;
  std::function<void(std::vector<std::string>)> on_open_urls;
  std::function<void(const Action&)> on_menu_action;
  std::function<bool(const Action&)> on_validate;
  std::function<void(SystemNotificationResponse)> on_notification_response;

  // Null when no open window has the id, which includes windows already closed but not yet
  // destroyed.
  TestPlatformWindow* find(WindowId id) const {
    for (auto* w : windows) {
      if (w->id() == id) return w;
    }
    return nullptr;
  }
};

}  // namespace detail

namespace {

// Calls the callback in `slot` with the slot emptied meanwhile, so it may call back into its
// owner; then puts it back, dropping one registered during the call. `alive` tells whether the
// owner survived the call.
template <class R, class... A, class... Args>
std::optional<R> call_slot(std::function<R(A...)>& slot, const std::shared_ptr<bool>& alive,
                           Args&&... args) requires(!std::is_void_v<R>) {
  // An empty result means no callback was registered, which lets each caller supply its own
  // default through value_or.
  if (!slot) return std::nullopt;
  auto taken = std::move(slot);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly; a nested
  // call on the same slot then finds nothing to run.
  slot = nullptr;
  // A copy is needed because `alive` may refer to a member of the owner, which the callback can
  // destroy. The copy keeps the flag readable, and `slot` is touched again only if it still says
  // true.
  auto keep = alive;
  R r = taken(std::forward<Args>(args)...);
  if (*keep) slot = std::move(taken);
  return r;
}

// The form for callbacks without a result: it returns whether one was registered and run.
template <class... A, class... Args>
bool call_slot(std::function<void(A...)>& slot, const std::shared_ptr<bool>& alive,
               Args&&... args) {
  if (!slot) return false;
  auto taken = std::move(slot);
  slot = nullptr;
  auto keep = alive;
  taken(std::forward<Args>(args)...);
  if (*keep) slot = std::move(taken);
  return true;
}

// Platform callbacks never outlive the platform, so its own slots use a token that stays true.
const std::shared_ptr<bool>& platform_alive() {
  static const auto token = std::make_shared<bool>(true);
  return token;
}

// Tells whether a key press should end up as text. Control, platform and function chords are
// refused, and so are control bytes such as a tab (0x09) or delete (0x7f). Bytes are read as
// unsigned, so the UTF-8 pair 0xC3 0xA9 passes, where signed values would be negative and fall
// below 0x20.
bool types_text(const Keystroke& ks) {
  if (!ks.key_char || ks.key_char->empty()) return false;
  if (ks.modifiers.control || ks.modifiers.platform || ks.modifiers.function) return false;
  for (unsigned char c : *ks.key_char) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TestPlatformWindow

TestPlatformWindow::TestPlatformWindow(std::shared_ptr<detail::PlatformState> platform, WindowId id,
                                       WindowOptions options, std::shared_ptr<TestDisplay> display)
    : platform_(std::move(platform)),
      id_(id),
      options_(std::move(options)),
      display_(std::move(display)),
      scale_(display_->scale_factor()) {
  // The asked bounds are the content's; the title bar goes above it, the frame's top-left
  // corner where the content's was asked for.
  const Bounds content =
      options_.window_bounds ? options_.window_bounds->bounds : display_->default_bounds();
  // Taken before fullscreen_ is set, so the first placement has the normal title bar. With a bar
  // of 28, a content of 800 by 600 makes a frame of 800 by 628.
  const auto style = frame_style();
  place({content.origin, {content.size.width, content.size.height + float(style.title_bar)}});
  if (options_.window_bounds && options_.window_bounds->kind != WindowBounds::Kind::Windowed) {
    // Keeps the frame as place() left it, so leaving full screen or zooming back returns to a
    // windowed frame that has already been constrained.
    restore_bounds_ = frame_;
    // Must be set before the next place(), which asks frame_style() whether there is a title bar.
    fullscreen_ = options_.window_bounds->kind == WindowBounds::Kind::Fullscreen;
    place(fullscreen_ ? display_->bounds() : display_->visible_bounds());
  }
  if (options_.titlebar && options_.titlebar->title) title_ = *options_.titlebar->title;
  if (options_.titlebar) traffic_lights_ = options_.titlebar->traffic_light_position;
  background_ = options_.window_background;
  appearance_ = platform_->appearance;
}

// The flag goes false first, so that tasks still queued and callers further up the stack that hold
// a copy see that the window is gone. close() then takes its pointer out of the platform's list if
// that has not happened yet.
TestPlatformWindow::~TestPlatformWindow() {
  *alive_ = false;
  close();
}

// Takes the window out of the platform without asking should_close_cb_ or running close_cb_;
// simulate_close_request does both around it. A second call does nothing, so the destructor can
// call it after an explicit close.
void TestPlatformWindow::close() {
  if (closed_) return;
  closed_ = true;
  // Prompts that will never be answered end their receivers.
  prompts_.clear();
  auto& ws = platform_->windows;
  ws.erase(std::remove(ws.begin(), ws.end(), this), ws.end());
  // Leaves the platform with no active window rather than choosing another. If a different window
  // is active, it stays so.
  if (platform_->active == id_) platform_->active.reset();
}

// Records position and modifiers before running the callback, so a handler that asks the window
// sees the values of the event it is handling. With no callback registered, the result is a
// default DispatchEventResult.
DispatchEventResult TestPlatformWindow::simulate_input(const PlatformInput& input) {
  assert(platform_->dispatcher->is_main_thread());
  if (auto* m = std::get_if<MouseMoveEvent>(&input)) {
    mouse_position_ = m->position;
    modifiers_ = m->modifiers;
    // Ends the effect of hide_cursor_until_mouse_moves; the other events leave the cursor as it
    // is.
    platform_->cursor_visible = true;
  } else if (auto* d = std::get_if<MouseDownEvent>(&input)) {
    mouse_position_ = d->position;
    modifiers_ = d->modifiers;
  } else if (auto* u = std::get_if<MouseUpEvent>(&input)) {
    mouse_position_ = u->position;
    modifiers_ = u->modifiers;
  } else if (auto* c = std::get_if<ModifiersChangedEvent>(&input)) {
    modifiers_ = c->modifiers;
  }
  return call_slot(input_cb_, alive_, input).value_or(DispatchEventResult{});
}

// Sends the key down first and turns it into text only if the callback let it propagate. True
// means the key was consumed or its text reached an input handler; an unconsumed key that types
// nothing, or finds no handler, gives false.
bool TestPlatformWindow::simulate_keystroke(const Keystroke& keystroke, bool is_held) {
  auto keep = alive_;
  auto result = simulate_input(KeyDownEvent{keystroke, is_held, false});
  // The key callback destroyed the window, so no member may be read from here on; only the local
  // result is used.
  if (!*keep) return !result.propagate;
  if (!result.propagate) return true;
  if (!types_text(keystroke)) return false;
  return simulate_text_input(*keystroke.key_char);
}

bool TestPlatformWindow::simulate_text_input(std::string_view text) {
  return with_input_handler([&](InputHandler& h) { h.replace_text_in_range(std::nullopt, text); });
}

// Takes the handler out while `fn` runs, so that code called by it can set or take the window's
// handler without destroying the one in use. During that time the window has none, and a nested
// call returns false.
bool TestPlatformWindow::with_input_handler(const std::function<void(InputHandler&)>& fn) {
  if (!input_handler_) return false;
  auto taken = std::move(input_handler_);
  auto keep = alive_;
  fn(*taken);
  // The handler taken out wins over one registered while it ran.
  if (*keep) input_handler_ = std::move(taken);
  return true;
}

void TestPlatformWindow::simulate_request_frame(RequestFrameOptions options) {
  // Cleared before the callback, so a waker called while the frame is produced marks the next
  // frame as due and is not lost.
  frame_scheduled_ = false;
  call_slot(request_frame_cb_, alive_, options);
}

namespace {
// The display's coordinates (top left, y down) to the window server's (bottom left, y up).
base::window_frame::Rect upward(Bounds b, float display_height) {
  // The bottom edge becomes the origin. On a display 1080 high, a window at y 100 with height 200
  // goes to 1080 - 100 - 200 = 780, and downward() turns 780 back into 100.
  return {b.origin.x, display_height - b.origin.y - b.size.height, b.size.width, b.size.height};
}
Bounds downward(base::window_frame::Rect r, float display_height) {
  return {{float(r.x), float(display_height - r.y - r.height)},
          {float(r.width), float(r.height)}};
}
}  // namespace

base::window_frame::Style TestPlatformWindow::frame_style() const {
  auto style = kiln::frame_style(options_);
  // In full screen the window covers the display, its title bar hidden.
  if (fullscreen_) {
    style.titled = false;
    style.title_bar = 0;
  }
  return style;
}

// Gives the windowed frame in full screen, not the area covered at the moment; content_size() does
// follow the covering frame.
Bounds TestPlatformWindow::bounds() const {
  if (fullscreen_ && restore_bounds_) return *restore_bounds_;
  return frame_;
}

// The height is held at zero for a frame shorter than its title bar.
Size TestPlatformWindow::content_size() const {
  return {frame_.size.width,
          std::max(0.0f, frame_.size.height - float(frame_style().title_bar))};
}

// The common path for a new frame: it converts to the window server's coordinates, constrains
// against the display's visible area, converts back, then reports what changed. The stored frame
// can therefore differ from the one asked for, and callers should read frame_ afterwards.
void TestPlatformWindow::place(Bounds frame) {
  const float height = display_->bounds().size.height;
  const auto placed = base::window_frame::constrain(upward(frame, height), frame_style(),
                                                    upward(display_->visible_bounds(), height));
  const Size old_content = content_size();
  const Point old_origin = frame_.origin;
  // Stored before any callback runs, so callbacks that ask for the bounds or content size get the
  // new ones.
  frame_ = downward(placed, height);
  // Compares content sizes, so a pure move does not report a resize.
  if (content_size() != old_content) call_slot(resize_cb_, alive_, content_size(), scale_);
  if (*alive_ && frame_.origin != old_origin) call_slot(moved_cb_, alive_);
}

// Keeps the top-left corner and moves the bottom edge, unlike resize(), which keeps the bottom
// edge. It acts at once and not through the queue.
void TestPlatformWindow::simulate_resize(Size content_size) {
  place({frame_.origin,
         {content_size.width, content_size.height + float(frame_style().title_bar)}});
}

// Updates the platform's record before the callback, so is_active() already agrees with the value
// passed. Deactivating a window that is not the active one leaves the record alone but still runs
// the callback. No other window is told; activate() does that.
void TestPlatformWindow::simulate_active_status_change(bool active) {
  if (active) {
    platform_->active = id_;
  } else if (platform_->active == id_) {
    platform_->active.reset();
  }
  call_slot(active_cb_, alive_, active);
}

void TestPlatformWindow::simulate_appearance_change(WindowAppearance appearance) {
  appearance_ = appearance;
  call_slot(appearance_cb_, alive_);
}

void TestPlatformWindow::simulate_moved(Point origin) { place({origin, frame_.size}); }

// Returns true only if this call closed the window. A missing should-close callback counts as
// consent.
bool TestPlatformWindow::simulate_close_request() {
  if (closed_) return false;
  auto keep = alive_;
  bool agreed = call_slot(should_close_cb_, alive_).value_or(true);
  // The question may have destroyed or closed the window, so the local flag is tested before
  // closed_, which is a member and unreadable after destruction.
  if (!*keep || !agreed || closed_) return false;
  // Comes before the close callback, which thus finds the window gone from the platform and may
  // destroy it, since nothing of the window is used afterwards.
  close();
  // One-shot: taken out for good.
  if (auto cb = std::exchange(close_cb_, nullptr)) cb();
  return true;
}

std::vector<PendingPrompt> TestPlatformWindow::pending_prompts() const {
  std::vector<PendingPrompt> out;
  for (const auto& p : prompts_) out.push_back(p.shown);
  return out;
}

// Answers the oldest waiting prompt only. An index past its buttons returns false and leaves it
// waiting.
bool TestPlatformWindow::answer_prompt(size_t index) {
  if (prompts_.empty() || index >= prompts_.front().shown.buttons.size()) return false;
  auto p = std::move(prompts_.front());
  prompts_.pop_front();
  p.answer.send(index);
  return true;
}

// Compares sizes and not position, so a window moved after zooming still counts as maximized if
// its size is unchanged.
bool TestPlatformWindow::is_maximized() const {
  return frame_.size == display_->visible_bounds().size;
}

WindowBounds TestPlatformWindow::window_bounds() const {
  if (fullscreen_) return WindowBounds::fullscreen(restore_bounds_.value_or(frame_));
  return WindowBounds::windowed(frame_);
}

bool TestPlatformWindow::is_active() const { return platform_->active == id_; }

// A window opened with `show` off stays hidden here, whatever its minimized state.
WindowVisibility TestPlatformWindow::visibility() const {
  return minimized_ || !options_.show ? WindowVisibility::Hidden : WindowVisibility::Visible;
}

std::optional<std::vector<uint8_t>> TestPlatformWindow::native_window_state() const {
  // A full-screen frame is not one to come back to, so there is no state to save.
  if (fullscreen_ || simple_fullscreen_) return std::nullopt;
  // Four little-endian floats: the bounds to come back to.
  std::vector<uint8_t> out(16);
  const float v[4] = {frame_.origin.x, frame_.origin.y, frame_.size.width, frame_.size.height};
  std::memcpy(out.data(), v, sizeof v);
  return out;
}

void TestPlatformWindow::restore_native_window_state(const std::vector<uint8_t>& state) {
  // Anything not written by native_window_state is ignored, as the system would.
  if (state.size() != 16) return;
  float v[4];
  std::memcpy(v, state.data(), sizeof v);
  // Assigned directly and not through place(): the saved frame is taken as it is, with no
  // constraint and no resize or moved callback.
  frame_ = Bounds{{v[0], v[1]}, {v[2], v[3]}};
}

// Applied later from the queue. The closure holds a copy of the alive flag, because the window may
// be closed or destroyed before the task runs.
void TestPlatformWindow::resize(Size content_size) {
  auto alive = alive_;
  platform_->dispatcher->post([this, alive, content_size] {
    if (!*alive || closed_) return;
    // As the system sets a content size: the frame's bottom edge stays where it was.
    const float frame_height = content_size.height + float(frame_style().title_bar);
    // With a title bar of 28, a frame at y 100 and 628 high ends at 728. A content height of 500
    // makes the frame 528 high, so its top goes to 728 - 528 = 200.
    place({{frame_.origin.x, frame_.origin.y + frame_.size.height - frame_height},
           {content_size.width, frame_height}});
  });
}

void TestPlatformWindow::set_input_handler(std::unique_ptr<InputHandler> handler) {
  input_handler_ = std::move(handler);
}

// Moving out leaves the member null, so until a handler is set again, text input finds none and
// returns false.
std::unique_ptr<InputHandler> TestPlatformWindow::take_input_handler() {
  return std::move(input_handler_);
}

// Settles from the script if it can, otherwise queues the prompt for answer_prompt. The sender is
// kept with the queued prompt, so the receiver can be answered long after this returns.
Answer<size_t> TestPlatformWindow::prompt(PromptLevel level, std::string message,
                                          std::optional<std::string> detail,
                                          std::vector<PromptButton> buttons) {
  auto [tx, rx] = base::async::oneshot::channel<size_t>();
  auto& scripted = platform_->scripted_prompt_answers;
  // A scripted index is used only if this prompt has such a button. Index 2 for a prompt with two
  // buttons stays at the head of the script, and the prompt waits in prompts_ instead.
  if (!closed_ && !scripted.empty() && scripted.front() < buttons.size()) {
    tx.send(scripted.front());
    scripted.pop_front();
    return std::move(rx);
  }
  // A closed window shows nothing: the sender goes and the receiver hears no answer.
  if (!closed_) {
    prompts_.push_back(
        {PendingPrompt{level, std::move(message), std::move(detail), std::move(buttons)},
         std::move(tx)});
  }
  // The move is required: a name from a structured binding is not moved implicitly by a return.
  return std::move(rx);
}

// Works from the queue: brings the window back from minimized, tells the old active window it lost
// that status, then tells this one it gained it. An already active window gets no callback for
// activation.
void TestPlatformWindow::activate() {
  auto alive = alive_;
  platform_->dispatcher->post([this, alive] {
    if (!*alive || closed_) return;
    set_minimized(false);
    if (is_active()) return;
    TestPlatformWindow* previous =
        platform_->active ? platform_->find(*platform_->active) : nullptr;
    if (previous) previous->simulate_active_status_change(false);
    // Checked again because the previous window's callback may have closed or destroyed this one.
    if (*alive && !closed_) simulate_active_status_change(true);
  });
}

void TestPlatformWindow::minimize() { set_minimized(true); }

// The flag changes at once and the callback follows from the queue, reading visibility() when it
// runs. Minimizing a shown window and restoring it before a drain thus gives two callbacks, both
// saying visible.
void TestPlatformWindow::set_minimized(bool minimized) {
  if (minimized_ == minimized) return;
  minimized_ = minimized;
  auto alive = alive_;
  platform_->dispatcher->post([this, alive] {
    if (*alive && !closed_) call_slot(visibility_cb_, alive, visibility());
  });
}

void TestPlatformWindow::zoom() {
  auto alive = alive_;
  platform_->dispatcher->post([this, alive] {
    if (!*alive || closed_ || fullscreen_) return;
    // A stored frame means the window is zoomed, so the same call goes back; otherwise the present
    // frame is stored first and the window fills the visible area.
    if (restore_bounds_) {
      Bounds back = *restore_bounds_;
      restore_bounds_.reset();
      place(back);
    } else {
      restore_bounds_ = frame_;
      place(display_->visible_bounds());
    }
  });
}

void TestPlatformWindow::toggle_fullscreen() {
  auto alive = alive_;
  platform_->dispatcher->post([this, alive] {
    if (!*alive || closed_) return;
    if (fullscreen_) {
      // Both branches change the flag before place(), which depends on it for the title bar
      // height.
      fullscreen_ = false;
      Bounds back = restore_bounds_.value_or(frame_);
      restore_bounds_.reset();
      place(back);
    } else {
      fullscreen_ = true;
      restore_bounds_ = frame_;
      place(display_->bounds());
    }
  });
}

// Nothing is rendered: the latest scene is kept for inspection and the call is counted.
void TestPlatformWindow::draw(std::shared_ptr<const Scene> scene) {
  assert(platform_->dispatcher->is_main_thread());
  scene_ = std::move(scene);
  ++draw_count_;
}

// The returned function may outlive the window. It holds the alive flag weakly and touches the
// window only while the flag exists and is true. It only marks a frame as due; a test produces it
// with simulate_request_frame().
std::function<void()> TestPlatformWindow::frame_waker() {
  std::weak_ptr<bool> alive = alive_;
  return [this, alive] {
    if (auto a = alive.lock(); a && *a) frame_scheduled_ = true;
  };
}

// Zoom wins when both are allowed.
void TestPlatformWindow::titlebar_double_click(bool may_zoom, bool may_minimize) {
  if (simple_fullscreen_) return;
  if (may_zoom) {
    zoom();
  } else if (may_minimize) {
    minimize();
  }
}

// Reports a drag as started whenever there is at least one path; the paths are not kept.
bool TestPlatformWindow::start_external_drag(
    std::vector<std::pair<std::filesystem::path, bool>> paths) {
  return !paths.empty();
}

// ---------------------------------------------------------------------------------------------
// TestPlatform

TestPlatform::TestPlatform() : state_(std::make_shared<detail::PlatformState>()) {}

// Windows also hold the state, so one that outlives the platform can still reach its dispatcher
// and take itself out of the window list.
TestPlatform::~TestPlatform() = default;

std::shared_ptr<TestDispatcher> TestPlatform::test_dispatcher() const { return state_->dispatcher; }
std::shared_ptr<Dispatcher> TestPlatform::dispatcher() { return state_->dispatcher; }

void TestPlatform::set_text_system(std::shared_ptr<TextSystem> text_system) {
  state_->text_system = std::move(text_system);
}
std::shared_ptr<TextSystem> TestPlatform::text_system() { return state_->text_system; }

// The list must not be empty, since primary_display() and open_window() take its first entry. Open
// windows keep the display they were created with, and the callback waits for
// simulate_displays_changed().
void TestPlatform::set_displays(std::vector<std::shared_ptr<TestDisplay>> displays) {
  assert(!displays.empty());
  state_->displays = std::move(displays);
}

void TestPlatform::simulate_displays_changed() {
  call_slot(state_->on_displays_changed, platform_alive());
}

std::vector<TestPlatformWindow*> TestPlatform::windows() const { return state_->windows; }

TestPlatformWindow* TestPlatform::window(WindowId id) const { return state_->find(id); }

void TestPlatform::fail_next_open_window(base::Error error) {
  state_->open_failures.push_back(std::move(error));
}

// Range is not checked here, as the buttons are not known yet; prompt() compares the index with
// the prompt it meets.
void TestPlatform::script_prompt_answer(size_t button_index) {
  state_->scripted_prompt_answers.push_back(button_index);
}

void TestPlatform::script_path_answer(std::optional<std::vector<std::filesystem::path>> paths) {
  state_->scripted_path_answers.push_back(std::move(paths));
}

std::vector<PendingPathPrompt> TestPlatform::pending_path_prompts() const {
  std::vector<PendingPathPrompt> out;
  for (const auto& p : state_->path_prompts) out.push_back(p.shown);
  return out;
}

namespace {

// Sends a chosen answer down whichever kind of panel is waiting.
void answer_panel(detail::PathPrompt& p, std::optional<std::vector<std::filesystem::path>> paths) {
  // An open panel gets the whole list, or no value if nothing was chosen.
  if (p.open) {
    p.open->send(std::move(paths));
  } else if (p.save) {
    std::optional<std::filesystem::path> one;
    // A save panel takes one path, the first of the list. Both a missing and an empty list tell
    // the receiver that nothing was chosen.
    if (paths && !paths->empty()) one = paths->front();
    p.save->send(std::move(one));
  }
}

}  // namespace

// Answers the oldest waiting panel, open or save, and returns false if there is none.
bool TestPlatform::answer_path_prompt(std::optional<std::vector<std::filesystem::path>> paths) {
  if (state_->path_prompts.empty()) return false;
  auto p = std::move(state_->path_prompts.front());
  state_->path_prompts.pop_front();
  answer_panel(p, std::move(paths));
  return true;
}

// This and the accessors below that return references show live state: a reference kept by a test
// sees later entries, but must not be used once the state is gone.
const std::vector<std::string>& TestPlatform::opened_urls() const { return state_->opened_urls; }
const std::vector<std::filesystem::path>& TestPlatform::revealed_paths() const {
  return state_->revealed;
}
const std::vector<std::filesystem::path>& TestPlatform::opened_with_system() const {
  return state_->opened_with_system;
}
const std::vector<std::filesystem::path>& TestPlatform::recent_documents() const {
  return state_->recent_documents;
}
const std::vector<std::string>& TestPlatform::registered_url_schemes() const {
  return state_->url_schemes;
}
std::optional<CursorStyle> TestPlatform::cursor_style() const { return state_->cursor_style; }
size_t TestPlatform::idle_sleep_guards() const { return state_->idle_guards; }
bool TestPlatform::quit_requested() const { return state_->quit_requested; }
std::optional<std::pair<std::optional<std::filesystem::path>, std::vector<std::string>>>
TestPlatform::restart_request() const {
  return state_->restart;
}
const std::map<std::string, Credentials>& TestPlatform::credentials() const {
  return state_->credentials;
}
const std::vector<MenuItem>& TestPlatform::dock_menu() const { return state_->dock_menu; }

void TestPlatform::simulate_menu_action(const Action& action) {
  call_slot(state_->on_menu_action, platform_alive(), action);
}

// Without a validator a command counts as enabled.
bool TestPlatform::validate_menu_command(const Action& action) {
  return call_slot(state_->on_validate, platform_alive(), action).value_or(true);
}

std::vector<SystemNotification> TestPlatform::notifications() const {
  return state_->notifications;
}

void TestPlatform::simulate_notification_response(SystemNotificationResponse response) {
  call_slot(state_->on_notification_response, platform_alive(), std::move(response));
}

void TestPlatform::simulate_open_urls(std::vector<std::string> urls) {
  call_slot(state_->on_open_urls, platform_alive(), std::move(urls));
}

void TestPlatform::simulate_reopen() { call_slot(state_->on_reopen, platform_alive()); }

void TestPlatform::set_keyboard_layout(
    KeyboardLayout layout, std::optional<std::map<char32_t, char32_t>> key_equivalents) {
  state_->layout = std::move(layout);
  // A new mapper is made and the old one is left unchanged, so code still holding the earlier
  // pointer keeps the earlier mapping. Layout and mapper are both in place before the callback
  // runs.
  state_->mapper = std::make_shared<KeyEquivalentMapper>(std::move(key_equivalents));
  call_slot(state_->on_layout_change, platform_alive());
}

// The state changes at once, but the callback is posted. It is copied at this moment, so replacing
// it before the drain does not affect the one already queued.
void TestPlatform::set_thermal_state(ThermalState thermal) {
  state_->thermal = thermal;
  auto cb = state_->on_thermal_change;
  if (cb) state_->dispatcher->post(std::move(cb));
}

void TestPlatform::set_power_mode(bool low_power) {
  state_->low_power = low_power;
  auto cb = state_->on_power_change;
  if (cb) state_->dispatcher->post(std::move(cb));
}

void TestPlatform::set_system_appearance(WindowAppearance appearance) {
  // Stored as well as passed to the open windows, since a window created later takes its first
  // appearance from here.
  state_->appearance = appearance;
  for (auto* w : state_->windows) w->simulate_appearance_change(appearance);
}

// Returns as soon as the launch function does; there is no loop, so tests drain the dispatcher
// themselves.
void TestPlatform::run(std::function<void()> on_launched) {
  if (on_launched) on_launched();
}

void TestPlatform::quit() {
  // The queue belongs to the state: a closure holding the state strongly would keep both alive.
  std::weak_ptr<detail::PlatformState> weak = state_;
  state_->dispatcher->post([weak] {
    auto state = weak.lock();
    // Several quit() calls may be queued, but only the first to run sets the flag and calls
    // on_quit.
    if (!state || state->quit_requested) return;
    state->quit_requested = true;
    call_slot(state->on_quit, platform_alive());
  });
}

void TestPlatform::set_initial_windowing(WindowingMode mode) {
  set_activation_policy(mode == WindowingMode::Windowed ? 0 : 1);
}

// Switches only if the mode really changes; asking for the current one is an error and leaves the
// policy as it was.
base::Result<void> TestPlatform::request_windowing(WindowingMode mode) {
  bool windowed = state_->activation_policy == 0;
  if (mode == WindowingMode::Windowed && windowed) return base::Error("already windowed");
  if (mode == WindowingMode::Headless && !windowed) return base::Error("already headless");
  set_initial_windowing(mode);
  return base::ok();
}

void TestPlatform::restart(std::optional<std::filesystem::path> binary,
                           std::vector<std::string> args) {
  // Recorded before quitting, so an on_quit callback can already read the request. A later call
  // replaces the earlier one.
  state_->restart.emplace(std::move(binary), std::move(args));
  quit();
}

void TestPlatform::activate(bool) {}

void TestPlatform::set_activation_policy(uint8_t policy) {
  // Any non-zero policy is stored as 1, so 2 and 1 are the same here.
  state_->activation_policy = policy == 0 ? 0 : 1;
}

base::Result<std::filesystem::path> TestPlatform::app_path() const {
  return base::Error("app is not running inside a bundle");
}

base::Result<std::filesystem::path> TestPlatform::path_for_auxiliary_executable(
    const std::string&) const {
  return base::Error("app is not running inside a bundle");
}

ThermalState TestPlatform::thermal_state() const { return state_->thermal; }
bool TestPlatform::power_mode() const { return state_->low_power; }

std::vector<std::shared_ptr<PlatformDisplay>> TestPlatform::displays() {
  return {state_->displays.begin(), state_->displays.end()};
}

std::shared_ptr<PlatformDisplay> TestPlatform::primary_display() {
  return state_->displays.front();
}

std::optional<WindowId> TestPlatform::active_window() { return state_->active; }

// Front to back: the active window, then the others from newest to oldest. With 1, 2 and 3 opened
// in that order and 2 active, the result is 2, 3, 1.
std::vector<WindowId> TestPlatform::window_stack() {
  std::vector<WindowId> out;
  if (state_->active) out.push_back(*state_->active);
  for (auto it = state_->windows.rbegin(); it != state_->windows.rend(); ++it) {
    if ((*it)->id() != state_->active) out.push_back((*it)->id());
  }
  return out;
}

// Creates the window and lists it; the caller owns the result. A queued failure is used up first,
// before the kind of window is looked at, so even a popup request consumes one.
base::Result<std::unique_ptr<PlatformWindow>> TestPlatform::open_window(WindowId id,
                                                                        WindowOptions options) {
  assert(state_->dispatcher->is_main_thread());
  if (!state_->open_failures.empty()) {
    auto error = std::move(state_->open_failures.front());
    state_->open_failures.pop_front();
    return error;
  }
  if (options.kind == WindowKind::AnchoredPopup) return PopupNotSupportedError{};
  // The fallback when no display is asked for or the asked id is not in the list.
  std::shared_ptr<TestDisplay> display = state_->displays.front();
  if (options.display_id) {
    for (auto& d : state_->displays) {
      if (d->id() == *options.display_id) display = d;
    }
  }
  // Read here because the options are moved into the window next. A window that is not shown never
  // takes focus.
  bool focus = options.focus && options.show;
  std::unique_ptr<TestPlatformWindow> window(
      new TestPlatformWindow(state_, id, std::move(options), std::move(display)));
  state_->windows.push_back(window.get());
  if (focus) {
    // The window is key at once; the callbacks follow on the main queue, when they are
    // registered, as the system would report them.
    std::optional<WindowId> previous = std::exchange(state_->active, id);
    std::weak_ptr<detail::PlatformState> weak = state_;
    auto alive = window->alive_;
    TestPlatformWindow* opened = window.get();
    state_->dispatcher->post([weak, previous, alive, opened, id] {
      auto state = weak.lock();
      if (!state) return;
      // Statuses are checked again when the task runs. If A and B are opened with focus before a
      // drain, A's task finds B active and tells A nothing; B's task then tells A false and B
      // true. A previous window closed meanwhile is not found and is skipped.
      if (previous && *previous != state->active) {
        if (auto* p = state->find(*previous)) call_slot(p->active_cb_, p->alive_, false);
      }
      if (*alive && state->active == id) call_slot(opened->active_cb_, alive, true);
    });
  }
  return std::unique_ptr<PlatformWindow>(std::move(window));
}

WindowAppearance TestPlatform::window_appearance() const { return state_->appearance; }

// System maps to light. Other choices are cast by number, so their values must match those of
// WindowAppearance.
void TestPlatform::set_window_appearance(AppearanceChoice choice) {
  set_system_appearance(choice == AppearanceChoice::System ? WindowAppearance::Light
                                                           : static_cast<WindowAppearance>(choice));
}

void TestPlatform::open_url(const std::string& url) { state_->opened_urls.push_back(url); }

Answer<base::Result<void>> TestPlatform::register_url_scheme(const std::string& scheme) {
  state_->url_schemes.push_back(scheme);
  return answered(base::Result<void>(base::ok()));
}

// Uses the next scripted answer if there is one; otherwise the panel waits for
// answer_path_prompt(). Either way the receiver is returned at once.
PathsAnswer TestPlatform::prompt_for_paths(PathPromptOptions options) {
  using Out = base::Result<std::optional<std::vector<std::filesystem::path>>>;
  auto [tx, rx] = base::async::oneshot::channel<Out>();
  detail::PathPrompt p;
  p.shown.kind = PendingPathPrompt::Kind::Open;
  p.shown.options = std::move(options);
  // Setting this sender, and not `save`, is what makes answer_panel treat it as an open panel.
  p.open.emplace(std::move(tx));
  if (!state_->scripted_path_answers.empty()) {
    auto answer = std::move(state_->scripted_path_answers.front());
    state_->scripted_path_answers.pop_front();
    answer_panel(p, std::move(answer));
  } else {
    state_->path_prompts.push_back(std::move(p));
  }
  return std::move(rx);
}

PathAnswer TestPlatform::prompt_for_new_path(const std::filesystem::path& directory,
                                             std::optional<std::string> suggested_name) {
  using Out = base::Result<std::optional<std::filesystem::path>>;
  auto [tx, rx] = base::async::oneshot::channel<Out>();
  detail::PathPrompt p;
  p.shown.kind = PendingPathPrompt::Kind::Save;
  p.shown.directory = directory;
  p.shown.suggested_name = std::move(suggested_name);
  p.save.emplace(std::move(tx));
  // Draws from the same script as prompt_for_paths(), so a test must queue answers in the order
  // the panels will appear.
  if (!state_->scripted_path_answers.empty()) {
    auto answer = std::move(state_->scripted_path_answers.front());
    state_->scripted_path_answers.pop_front();
    answer_panel(p, std::move(answer));
  } else {
    state_->path_prompts.push_back(std::move(p));
  }
  return std::move(rx);
}

void TestPlatform::reveal_path(const std::filesystem::path& path) {
  state_->revealed.push_back(path);
}
void TestPlatform::open_with_system(const std::filesystem::path& path) {
  state_->opened_with_system.push_back(path);
}
void TestPlatform::add_recent_document(const std::filesystem::path& path) {
  state_->recent_documents.push_back(path);
}

void TestPlatform::set_cursor_style(CursorStyle style) { state_->cursor_style = style; }
void TestPlatform::hide_cursor_until_mouse_moves() { state_->cursor_visible = false; }
bool TestPlatform::is_cursor_visible() const { return state_->cursor_visible; }

IdleSleepGuard TestPlatform::prevent_idle_sleep(const std::string&) {
  ++state_->idle_guards;
  std::weak_ptr<detail::PlatformState> weak = state_;
  return IdleSleepGuard([weak] {
    // The weak pointer lets a guard outlive the platform: with the state gone there is no count
    // left to lower.
    if (auto s = weak.lock()) --s->idle_guards;
  });
}

std::optional<ClipboardItem> TestPlatform::read_from_clipboard() { return state_->clipboard; }
void TestPlatform::write_to_clipboard(const ClipboardItem& item) { state_->clipboard = item; }
std::optional<ClipboardItem> TestPlatform::read_from_find_pasteboard() {
  return state_->find_pasteboard;
}
void TestPlatform::write_to_find_pasteboard(const ClipboardItem& item) {
  state_->find_pasteboard = item;
}

// An unknown url is a successful answer without a value, not an error.
Answer<base::Result<std::optional<Credentials>>> TestPlatform::read_credentials(
    const std::string& url) {
  using Out = base::Result<std::optional<Credentials>>;
  auto it = state_->credentials.find(url);
  return answered<Out>(it == state_->credentials.end() ? std::optional<Credentials>()
                                                       : std::optional<Credentials>(it->second));
}

Answer<base::Result<void>> TestPlatform::write_credentials(const std::string& url,
                                                           const std::string& username,
                                                           std::vector<uint8_t> password) {
  // Replaces both user name and password if the url is already stored.
  state_->credentials[url] = Credentials{username, std::move(password)};
  return answered(base::Result<void>(base::ok()));
}

Answer<base::Result<bool>> TestPlatform::write_credentials_if_not_exists(
    const std::string& url, const std::string& username, std::vector<uint8_t> password) {
  // emplace leaves an existing entry untouched, and its flag becomes the answer: true if stored,
  // false if the url was taken.
  bool added = state_->credentials.emplace(url, Credentials{username, std::move(password)}).second;
  return answered(base::Result<bool>(added));
}

Answer<base::Result<void>> TestPlatform::delete_credentials(const std::string& url) {
  // Erasing an unknown url does nothing and is still reported as success.
  state_->credentials.erase(url);
  return answered(base::Result<void>(base::ok()));
}

// The keymap is not used; only the menus are kept, and get_menus() has no value until the first
// call.
void TestPlatform::set_menus(std::vector<Menu> menus, const Keymap&) {
  state_->menus = std::move(menus);
}
std::optional<std::vector<Menu>> TestPlatform::get_menus() const { return state_->menus; }
void TestPlatform::set_dock_menu(std::vector<MenuItem> items, const Keymap&) {
  state_->dock_menu = std::move(items);
}

void TestPlatform::show_system_notification(SystemNotification notification) {
  auto& ns = state_->notifications;
  // Showing an identifier again replaces the earlier banner.
  ns.erase(std::remove_if(ns.begin(), ns.end(),
                          [&](const auto& n) { return n.identifier == notification.identifier; }),
           ns.end());
  // Added at the end, so a banner shown again also moves behind the others.
  ns.push_back(std::move(notification));
}

void TestPlatform::dismiss_system_notification(const std::string& identifier) {
  auto& ns = state_->notifications;
  ns.erase(std::remove_if(ns.begin(), ns.end(),
                          [&](const auto& n) { return n.identifier == identifier; }),
           ns.end());
}

void TestPlatform::on_system_notification_response(
    std::function<void(SystemNotificationResponse)> cb) {
  state_->on_notification_response = std::move(cb);
}

KeyboardLayout TestPlatform::keyboard_layout() const { return state_->layout; }
std::shared_ptr<const PlatformKeyboardMapper> TestPlatform::keyboard_mapper() const {
  return state_->mapper;
}

// Each of these setters holds a single callback: a new one replaces the old, and an empty function
// removes it. For callbacks run through call_slot, one registered from inside itself is lost when
// the running one is put back.
void TestPlatform::on_quit(std::function<void()> cb) { state_->on_quit = std::move(cb); }
void TestPlatform::on_reopen(std::function<void()> cb) { state_->on_reopen = std::move(cb); }
void TestPlatform::on_open_urls(std::function<void(std::vector<std::string>)> cb) {
  state_->on_open_urls = std::move(cb);
}
void TestPlatform::on_displays_changed(std::function<void()> cb) {
  state_->on_displays_changed = std::move(cb);
}
void TestPlatform::on_system_sleep(std::function<void()> cb) { state_->on_sleep = std::move(cb); }
void TestPlatform::on_system_wake(std::function<void()> cb) { state_->on_wake = std::move(cb); }
void TestPlatform::on_keyboard_layout_change(std::function<void()> cb) {
  state_->on_layout_change = std::move(cb);
}
void TestPlatform::on_thermal_state_change(std::function<void()> cb) {
  state_->on_thermal_change = std::move(cb);
}
void TestPlatform::on_power_mode_change(std::function<void()> cb) {
  state_->on_power_change = std::move(cb);
}
void TestPlatform::on_app_menu_action(std::function<void(const Action&)> cb) {
  state_->on_menu_action = std::move(cb);
}
void TestPlatform::on_will_open_app_menu(std::function<void()> cb) {
  state_->on_will_open_menu = std::move(cb);
}
void TestPlatform::on_validate_app_menu_command(std::function<bool(const Action&)> cb) {
  state_->on_validate = std::move(cb);
}

}  // namespace kiln::test
