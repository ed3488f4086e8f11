// The application class and its delegate: where AppKit's application events (launch, reopen,
// termination, menu commands and their validation, the Dock menu, URLs, keyboard-layout and
// screen changes, sleep and wake) enter the platform and reach kiln's callbacks.
//
// Thread: main thread (AppKit calls them there).
#pragma once

#include <memory>

#include "apple/app_kit.h"
#include "kiln_macos/platform.h"

namespace kiln_macos::platform {

class KilnApplication : public apple::NSApplication {
  APPLE_CLASS(KilnApplication)
 public:
  KilnApplication() = default;
  // Set by run while the application's loop runs.
  std::shared_ptr<MacPlatformState> platform;
};

class KilnApplicationDelegate : public apple::NSResponder, public apple::NSApplicationDelegate {
  APPLE_CLASS(KilnApplicationDelegate)
 public:
  KilnApplicationDelegate();
  // Set by run while the application's loop runs; a method that needs it stops the program
  // when it is not set.
  std::shared_ptr<MacPlatformState> platform;

  void applicationWillFinishLaunching(apple::NSNotification* n) override;
  void applicationDidFinishLaunching(apple::NSNotification* n) override;
  bool applicationShouldHandleReopen_hasVisibleWindows(apple::NSApplication* app,
                                                       bool visible) override;
  void applicationWillTerminate(apple::NSNotification* n) override;
  apple::NSMenu* applicationDockMenu(apple::NSApplication* app) override;
  void application_openURLs(apple::NSApplication* app,
                            const std::vector<apple::NSURL>& urls) override;
  bool validateMenuItem(apple::NSMenuItem* item) override;
  void menuWillOpen(apple::NSMenu* menu) override;

  // The menu commands: handleKilnMenuItem: and the edit selectors.
  bool perform_action(apple::SEL action, apple::id sender) override;
  void handle_menu_item(apple::id sender);

  // The notification observers.
  void onKeyboardLayoutChange(apple::NSNotification* n);
  void onScreenParametersChange(apple::NSNotification* n);
  void onSystemSleep(apple::NSNotification* n);
  void onSystemWake(apple::NSNotification* n);

  // Registers this delegate for the workspace's sleep and wake notifications.
  void observe_sleep_and_wake();

 private:
  MacPlatformState& state() const;
};

// The jobs other operations queue on the main dispatch queue.
void queue_terminate();
void queue_merge_all_windows(apple::NSWindow* window);
void queue_move_tab_to_new_window(apple::NSWindow* window);

}  // namespace kiln_macos::platform
