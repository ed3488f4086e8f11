/*
 * Archives and restores a window's native state, shows prompts as sheets, and starts file drags
 * out of a window. The archive work relies on two Objective-C classes declared at run time: a
 * delegate that filters what gets encoded and an unarchiver that answers a restoration query. The
 * functions share the window's state object and read its window, view and mouse event under its
 * mutex where a lock is taken, then call AppKit. A prompt differs in that it queues its sheet on
 * the executor and returns a receiver for the chosen button's index.
 */
#include "kiln_macos/archiving.h"

#include <mutex>

#include "apple/foundation.h"
#include "kiln_macos/log.h"
#include "kiln_macos/platform.h"
#include "kiln_macos/window_classes.h"

namespace kiln_macos::window {

using namespace apple;

namespace {
NSAlertStyle alert_style(kiln::PromptLevel level) {
  switch (level) {
    case kiln::PromptLevel::Info:
      return NSAlertStyleInformational;
    case kiln::PromptLevel::Warning:
      return NSAlertStyleWarning;
    case kiln::PromptLevel::Critical:
      return NSAlertStyleCritical;
  }
  // Reached by a value outside the enumeration, which is shown as a warning.
  return NSAlertStyleWarning;
}

std::string error_text(const std::optional<NSError>& error) {
  // Callers may report a failure for which AppKit gave no error object, so the empty case still
  // yields text for the log.
  if (!error) return "unknown error";
  const NSString& d = error->localizedDescription;
  if (!d.valid()) detail::fatal("error description is not UTF-8");
  return d.str();
}

// Views and windows stay out of the archive.
Class archiver_delegate_class() {
  // Built once. The order is fixed: allocate the pair, add the method, register; allocation fails
  // when the name is already taken, which is fatal.
  static Class cls = [] {
    Class c = objc_allocateClassPair(NSObject::class_object(), "KilnWindowStateArchiverDelegate");
    if (!c) detail::fatal("could not declare KilnWindowStateArchiverDelegate");
    class_addMethodV(c, sel_registerName("archiver:willEncodeObject:"),
                     [](id, SEL, std::vector<std::any>& args) -> std::any {
                       id object = args.size() > 1 ? std::any_cast<id>(args[1]) : nullptr;
                       // Answering nil makes the archiver encode nil in the object's place, so a
                       // reference to a view or window is stored as empty instead of pulling in
                       // the whole object.
                       if (!object || object->isKindOfClass(NSView::class_object()) ||
                           object->isKindOfClass(NSWindow::class_object())) {
                         return std::any(id(nullptr));
                       }
                       return std::any(object);
                     });
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

// Answers AppKit's restoration options on systems that have them.
Class unarchiver_class() {
  static Class cls = [] {
    Class c =
        objc_allocateClassPair(NSKeyedUnarchiver::class_object(), "KilnWindowStateKeyedUnarchiver");
    if (!c) detail::fatal("could not declare KilnWindowStateKeyedUnarchiver");
    class_addMethod(c, sel_registerName("_windowRestorationOptions"), [](id, SEL, id) -> id {
      // Older systems get nil. From 15.0 the options class is looked up by name, since it may not
      // exist, and nil is again the answer if it does not.
      if (!os_version_at_least({15, 0, 0})) return nullptr;
      Class options = objc_getClass("NSWindowRestorationOptions");
      if (!options) return nullptr;
      id instance = class_createInstance(options);
      // Autoreleased because the selector's name does not promise the caller ownership.
      return instance ? instance->autorelease() : nullptr;
    });
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

void register_restoration_default() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Registered defaults are the lowest layer: a value the user or the program has set still
    // wins.
    NSUserDefaults::standardUserDefaults()->registerDefaults(
        NSDictionary{{"NSWindowRestoresWorkspaceAtLaunch", NSNumber::numberWithBool(true)}});
  });
}
}  // namespace

// Forces both statics now, so a failed declaration shows up here and not at the first save or
// restore. Repeated calls do nothing.
void build_archiving_classes() {
  archiver_delegate_class();
  unarchiver_class();
}

std::optional<std::vector<uint8_t>> save_window_state(const StateRef& state) {
  NSWindow* w;
  {
    std::lock_guard lock(state->mutex);
    w = state->window;
    // Full-screen windows, native or simple, give no state, so a saved frame does not come from a
    // full-screen layout.
    if (!w || (w->styleMask() & NSWindowStyleMaskFullScreen) || state->simple_fullscreen) {
      return std::nullopt;
    }
  }
  auto archiver = NSKeyedArchiver::initRequiringSecureCoding(true);
  if (!archiver) {
    log().warn("failed to create an archiver for the native window state");
    return std::nullopt;
  }
  // Held here for the whole encoding because an archiver does not retain its delegate.
  Ref<NSObject> delegate = Ref<NSObject>::adopt(class_createInstance(archiver_delegate_class()));
  archiver->setDelegate(delegate.get());
  w->encodeRestorableStateWithCoder(archiver.get());
  // Must come before encodedData, which is complete once encoding has finished.
  archiver->finishEncoding();
  // Detached so the archiver is not left pointing at the delegate when the local reference goes.
  archiver->setDelegate(nullptr);
  NSData data = archiver->encodedData();
  if (data.length() == 0 || !data.bytes()) {
    log().warn("the archiver produced no data for the native window state");
    return std::nullopt;
  }
  // Copies the bytes, since the data object ends with this function.
  return std::vector<uint8_t>(data.bytes(), data.bytes() + data.length());
}

void restore_window_state(const StateRef& state, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  Ref<NSWindow> w;
  {
    std::lock_guard lock(state->mutex);
    // Retained under the lock, so the window stays valid for the restore after the mutex is
    // released.
    w = Ref<NSWindow>(state->window);
  }
  if (!w) return;
  NSData data = NSData::dataWithBytes_length(bytes.data(), bytes.size());
  // Covers the systems on which the unarchiver subclass answers nil for the restoration options.
  if (!os_version_at_least({15, 0, 0})) register_restoration_default();
  std::optional<NSError> error;
  // Created through the runtime and initialised in place because the subclass has no C++ type of
  // its own; adopt takes over the reference that creation returned.
  auto unarchiver = Ref<NSKeyedUnarchiver>::adopt(
      static_cast<NSKeyedUnarchiver*>(class_createInstance(unarchiver_class())));
  if (!unarchiver || !unarchiver->initForReadingFromData_error_in_place(data, &error)) {
    log().warn("failed to unarchive the native window state: {}", error_text(error));
    return;
  }
  w->restoreStateWithCoder(unarchiver.get());
  // Decoding problems surface after the call, on the unarchiver. They are logged, and whatever the
  // window has already taken over is not rolled back.
  if (unarchiver->error()) {
    log().warn("failed to restore the native window state: {}", error_text(unarchiver->error()));
  }
}

kiln::Answer<size_t> show_prompt(const StateRef& state, kiln::PromptLevel level,
                                 std::string message, std::optional<std::string> detail,
                                 std::vector<kiln::PromptButton> buttons) {
  std::optional<size_t> preferred;
  // Searches from the end for the last button that is not a cancel button, to give it the initial
  // focus. Save, Don't Save, Cancel gives index 1; OK, Cancel gives index 0, which is left unset
  // because the first button is already the alert's default.
  for (size_t i = buttons.size(); i-- > 0;) {
    if (!buttons[i].is_cancel()) {
      if (i > 0) preferred = i;
      break;
    }
  }
  auto alert = make<NSAlert>();
  alert->setAlertStyle(alert_style(level));
  alert->setMessageText(NSString(std::move(message)));
  if (detail) alert->setInformativeText(NSString(*detail));
  NSButton* preferred_button = nullptr;
  for (size_t i = 0; i < buttons.size(); ++i) {
    NSButton* b = alert->addButtonWithTitle(NSString(buttons[i].label));
    // The tag is the button's index in the caller's list, which is the number the answer reports.
    b->setTag(NSInteger(i));
    // Escape triggers the cancel button whatever its label, so translated titles work too.
    if (buttons[i].is_cancel()) b->setKeyEquivalent(NSString("\x1b"));
    if (preferred && *preferred == i) preferred_button = b;
  }
  if (preferred_button && alert->window()) {
    alert->window()->setInitialFirstResponder(preferred_button);
  }

  auto [tx, rx] = base::async::oneshot::channel<size_t>();
  using Sender = decltype(tx);
  // std::function needs a copyable target, so the sender sits behind a shared pointer; the
  // optional lets the first response use it up.
  auto sender = std::make_shared<std::optional<Sender>>(std::move(tx));
  size_t count = buttons.size();
  std::function<void(NSModalResponse)> done = [sender, count](NSModalResponse response) {
    // A second response finds the sender gone and does nothing.
    if (!*sender) return;
    // A sheet the system ended without a button is no answer (the sender goes), never a crash;
    // so is a tag that no button has.
    auto index = platform::prompt_answered(response);
    if (index && *index < count) std::move(**sender).send(*index);
    sender->reset();
  };
  auto closed = state->closed;
  Ref<NSWindow> w(state->window);
  state->executor.spawn([closed, w, alert, done = std::move(done)]() mutable {
    // The sheet starts later, from the executor, and the window may have closed by then. In that
    // case the handler is dropped with its sender, and the receiver ends without an answer.
    if (!closed->load(std::memory_order_acquire)) {
      alert->beginSheetModalForWindow_completionHandler(w.get(), std::move(done));
    }
    alert.reset();
    // Frees the alert and the handler as the job finishes, so an unused sender does not linger as
    // long as the closure.
    done = nullptr;
  });
  return std::move(rx);
}

namespace {
// The text after the last dot of a plain file name, none for dot files, ".." and non-UTF-8.
std::string extension_of(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  size_t dot = name.rfind('.');
  // A leading dot marks a dot file, not an extension. So "a.tar.gz" gives "gz" while ".profile"
  // gives nothing.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  return is_utf8(ext) ? ext : std::string();
}
}  // namespace

bool start_external_drag(const StateRef& state,
                         const std::vector<std::pair<std::filesystem::path, bool>>& paths) {
  if (paths.empty()) {
    log().warn("start_external_drag declined: no paths");
    return false;
  }
  Ref<NSEvent> down;
  Ref<NSView> view;
  NSWindow* window;
  {
    std::lock_guard lock(state->mutex);
    // Takes its own references under the lock, so a later mouse event or closing window cannot
    // free them during the drag set-up.
    down = state->last_mouse_down;
    view = Ref<NSView>(state->view);
    window = state->window;
  }
  if (!down || !view) {
    log().warn("start_external_drag declined: no retained left mouse down event");
    return false;
  }
  NSPoint at = down->locationInWindow();
  // A 32-point square centred on the press: a click at (100, 50) puts its origin at (84, 34).
  NSRect frame = NSMakeRect(at.x - 16, at.y - 16, 32, 32);
  std::vector<NSDraggingItem> items;
  for (auto& [path, is_dir] : paths) {
    std::string name = path.string();
    // Skips this path alone; the others are still dragged.
    if (name.find('\0') != std::string::npos) {
      log().warn("start_external_drag skipped path containing an interior nul byte");
      continue;
    }
    bool dir = is_dir;
    std::string ext = extension_of(path);
    // Runs when AppKit wants the drag image, possibly after this function has returned, so it
    // captures copies and not the loop's references.
    auto provider = [dir, ext] {
      auto component =
          NSDraggingImageComponent::draggingImageComponentWithKey(NSDraggingImageComponentIconKey);
      Ref<UTType> type;
      if (dir) {
        type = UTType::typeWithIdentifier("public.folder");
      } else if (!ext.empty()) {
        type = UTType::typeWithFilenameExtension(NSString(ext));
      }
      // Catches files without an extension as well as lookups that found no type, so there is a
      // generic icon to ask for.
      if (!type) type = UTType::typeWithIdentifier("public.data");
      auto icon = NSWorkspace::sharedWorkspace()->iconForContentType(type.get());
      if (!component || !icon) detail::fatal("missing drag image objects");
      component->setContents(icon.get());
      component->setFrame(NSMakeRect(0, 0, 32, 32));
      return std::vector<Ref<NSDraggingImageComponent>>{component};
    };
    items.push_back(
        NSDraggingItem{NSURL::fileURLWithPath_isDirectory(NSString(name), dir), frame, provider});
  }
  if (items.empty()) {
    log().warn("start_external_drag declined: no dragging items");
    return false;
  }
  // Read before the vector is moved into the session, for the log line below.
  size_t count = items.size();
  auto session =
      view->beginDraggingSessionWithItems_event_source(std::move(items), down.get(), window);
  bool started = bool(session);
  if (started) {
    std::lock_guard lock(state->mutex);
    // Counted just for a drag that really began, under a fresh lock because the session was
    // started without one.
    state->synthetic_drag_counter += 1;
  }
  log().debug("start_external_drag completed: started={}, item_count={}", started, count);
  return started;
}

}  // namespace kiln_macos::window
