#include "kiln_macos/archiving.h"

#include "base/log.h"
#include "kiln_macos/window_classes.h"

namespace kiln_macos::window {

using namespace apple;

namespace {
const base::log::Logger& log() {
  static const base::log::Logger logger = base::log::get("kiln_macos::window");
  return logger;
}

NSAlertStyle alert_style(kiln::PromptLevel level) {
  switch (level) {
    case kiln::PromptLevel::Info: return NSAlertStyleInformational;
    case kiln::PromptLevel::Warning: return NSAlertStyleWarning;
    case kiln::PromptLevel::Critical: return NSAlertStyleCritical;
  }
  return NSAlertStyleWarning;
}
}  // namespace

std::optional<std::vector<uint8_t>> save_window_state(const StateRef& state) {
  NSWindow* w = state->window;
  {
    std::lock_guard lock(state->mutex);
    if (state->simple_fullscreen) return std::nullopt;
  }
  if (!w || (w->styleMask() & NSWindowStyleMaskFullScreen)) return std::nullopt;
  auto archiver = NSKeyedArchiver::initRequiringSecureCoding(true);
  w->encodeRestorableStateWithCoder(archiver.get());
  archiver->finishEncoding();
  NSData data = archiver->encodedData();
  return std::vector<uint8_t>(data.bytes(), data.bytes() + data.length());
}

void restore_window_state(const StateRef& state, const std::vector<uint8_t>& bytes) {
  std::optional<NSError> error;
  auto unarchiver = NSKeyedUnarchiver::initForReadingFromData_error(NSData(bytes), &error);
  if (!unarchiver) {
    log().warn("failed to unarchive the native window state: {}",
               error ? error->localizedDescription.str() : std::string("unknown error"));
    return;
  }
  if (state->window) state->window->restoreStateWithCoder(unarchiver.get());
  unarchiver->finishDecoding();
}

kiln::Answer<size_t> show_prompt(const StateRef& state, kiln::PromptLevel level,
                                 std::string message, std::optional<std::string> detail,
                                 std::vector<kiln::PromptButton> buttons) {
  auto [tx, rx] = base::async::oneshot::channel<size_t>();
  auto alert = make<NSAlert>();
  alert->setAlertStyle(alert_style(level));
  alert->setMessageText(NSString(std::move(message)));
  if (detail) alert->setInformativeText(NSString(*detail));
  for (auto& b : buttons) alert->addButtonWithTitle(NSString(b.label));
  size_t count = buttons.size();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  auto done = [sender, count](NSModalResponse response) {
    NSInteger index = response - NSAlertFirstButtonReturn;
    if (index < 0 || size_t(index) >= count) {
      // The sheet ended without a button (the system closed it): no answer.
      log().debug("prompt ended without a button: {}", response);
      return;
    }
    std::move(*sender).send(size_t(index));
  };
  auto closed = state->closed;
  Ref<NSWindow> w(state->window);
  state->executor.spawn([closed, w, alert, done] {
    if (closed->load(std::memory_order_acquire)) return;
    alert->beginSheetModalForWindow_completionHandler(w.get(), done);
  });
  return std::move(rx);
}

bool start_external_drag(const StateRef& state,
                         const std::vector<std::pair<std::filesystem::path, bool>>& paths) {
  Ref<NSEvent> down;
  NSView* view;
  {
    std::lock_guard lock(state->mutex);
    down = state->last_mouse_down;
    view = state->view;
  }
  if (!down || !view) return false;
  NSPoint at = down->locationInWindow();
  std::vector<NSDraggingItem> items;
  for (auto& [path, is_dir] : paths) {
    std::string name = path.string();
    if (name.find('\0') != std::string::npos) {
      log().warn("cannot drag a path with a NUL byte: {:?}", name);
      continue;
    }
    std::string ext = path.extension().string();
    if (!ext.empty()) ext = ext.substr(1);
    bool dir = is_dir;
    auto provider = [dir, ext] {
      auto component =
          NSDraggingImageComponent::draggingImageComponentWithKey(NSDraggingImageComponentIconKey);
      Ref<UTType> type;
      if (dir) {
        type = UTType::typeWithIdentifier("public.folder");
      } else if (!ext.empty()) {
        type = UTType::typeWithFilenameExtension(NSString(ext));
      }
      if (!type) type = UTType::typeWithIdentifier("public.data");
      auto icon = NSWorkspace::sharedWorkspace()->iconForContentType(type.get());
      component->setContents(icon.get());
      component->setFrame(NSMakeRect(0, 0, 32, 32));
      return std::vector<Ref<NSDraggingImageComponent>>{component};
    };
    items.push_back(NSDraggingItem{NSURL::fileURLWithPath(NSString(name)),
                                   NSMakeRect(at.x - 16, at.y - 16, 32, 32), provider});
  }
  if (items.empty()) {
    log().warn("no file to drag");
    return false;
  }
  auto session = view->beginDraggingSessionWithItems_event_source(std::move(items), down.get(),
                                                                  state->window);
  if (!session) return false;
  std::lock_guard lock(state->mutex);
  state->synthetic_drag_counter += 1;
  return true;
}

}  // namespace kiln_macos::window
