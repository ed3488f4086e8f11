#include "apple/desktop_services.h"

#include <cstdlib>
#include <memory>

#include "apple/app_kit.h"
#include "apple/av_foundation.h"
#include "apple/file_chooser.h"
#include "apple/presenter.h"
#include "apple/screen_capture_kit.h"
#include "apple/user_notifications.h"
#include "apple/x_desktop_watch.h"

namespace apple::control {
namespace {

// What the desktop services run on threads of their own. Kept for the whole process; main
// thread.
struct Running {
  std::unique_ptr<xwatch::Watch> watch;
  Ref<NSObject> on_terminate;  // null until the ends are registered
};
Running& running() {
  static Running* r = new Running();
  return *r;
}

// Ends them with the application's termination, else (a program that exits another way) at
// exit: the hook runs before the statics made before it go, and what the threads reach that is
// made later (the dialogs' list, the main queue, AppKit's state) is kept for the whole process.
void end_with_the_program() {
  if (running().on_terminate) return;
  std::atexit(end_desktop_services);
  auto* center = NSNotificationCenter::defaultCenter();
  running().on_terminate = center->addObserverForName_object_queue_usingBlock(
      NSApplicationWillTerminateNotification, nullptr, nullptr,
      [](NSNotification*) { end_desktop_services(); });
}

}  // namespace

void end_desktop_services() {
  file_chooser::end_open_dialogs();
  running().watch.reset();
  // The share picker's hold and its thread, and the screen's connection, end with the program.
  use_x_screen(std::nullopt);
}

std::vector<std::string> use_desktop_services() {
  std::vector<std::string> chosen;
  // The system's "open" command: ours, first on PATH, for every program started from here.
  const char* path = std::getenv("PATH");
  const std::string bin = SIM_APPLE_BIN_DIR;
  ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  use_desktop_workspace(true);
  chosen.push_back("files: xdg-open and the file manager (\"open\" from " + bin + ")");
  const bool x = presenter::wanted() && use_x_clipboard(std::string());
  chosen.push_back(x ? "clipboard: X" : "clipboard: inside the program");
  if (presenter::wanted()) {
    end_with_the_program();
    use_desktop_file_chooser(true);
    chosen.push_back("open and save dialogs: the desktop portal, else zenity");
  }
  // The synthetic screen stays under FENLA_FAKE_SCREEN, which the engine shares by itself.
  const bool fake_screen = std::getenv("FENLA_FAKE_SCREEN") || std::getenv("LARKMOOT_FAKE_SCREEN");
  const bool screen = presenter::wanted() && !fake_screen && use_x_screen(std::string());
  chosen.push_back(screen ? "screen: the X display's monitors and windows" : "screen: synthetic");
  if (presenter::wanted() && !running().watch) {
    auto started = xwatch::Watch::start(std::string());
    if (started.ok()) {
      running().watch = std::move(*started);
      chosen.push_back("keyboard layout and screens: the X server's, followed");
    } else {
      chosen.push_back("keyboard layout: U.S. (" + started.error().to_string() + ")");
    }
  }
  if (auto camera = machine_camera()) {
    chosen.push_back("camera: " + camera->name + " (" + camera->device->url + ")");
    set_cameras({std::move(*camera)});
  } else {
    chosen.push_back("camera: synthetic");
  }
  chosen.push_back(use_desktop_notifications() ? "notifications: the desktop's service"
                                               : "notifications: inside the program");
  return chosen;
}

}  // namespace apple::control
