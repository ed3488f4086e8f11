// Fenla's menu bar and bindings handed to the macOS back end: the AppKit menus it builds, their
// key equivalents and tags, and a chosen item reaching kiln's handler.
#include <gtest/gtest.h>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "apple/dispatch.h"
#include "fenla_desktop/shell/actions.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/app.h"
#include "kiln/div.h"
#include "kiln_macos/platform.h"

namespace {

// An empty view that fills its window. The test needs an open window to minimize and close, not
// any content in it.
struct Blank {
  kiln::AnyElement render(kiln::Window&, kiln::Context<Blank>&) { return kiln::div().size_full(); }
};

struct Expected {
  const char* title;
  const char* key;  // "" for none
  // Tags run on across both menus and the separator takes none: Quit Fenla is 0, Minimize 1, Zoom
  // 2, and Show Home, after the separator at index 2, is 3.
  apple::NSInteger tag;
};

void expect_item(apple::NSMenuItem* item, const Expected& want) {
  SCOPED_TRACE(want.title);
  // A failed ASSERT returns from this helper alone, so the caller goes on to its next item.
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->title(), want.title);
  EXPECT_EQ(item->keyEquivalent(), want.key);
  // The modifier is compared only where a key is expected; an item with an empty key may carry any
  // mask.
  if (*want.key) {
    EXPECT_EQ(item->keyEquivalentModifierMask(), apple::NSEventModifierFlagCommand);
  }
  EXPECT_EQ(item->tag(), want.tag);
  // Each item checked here shares this one selector, so the tag is what tells them apart.
  EXPECT_EQ(item->action(), apple::sel_registerName("handleKilnMenuItem:"));
}

class MenuBar : public ::testing::Test {
 protected:
  // The AppKit state is shared by the whole process, so it is reset before and after each test.
  void SetUp() override {
    setenv("SIM_APPLE_HEADLESS", "1", 1);
    apple::control::reset_app_kit();
    apple::control::reset_all();
  }
  void TearDown() override {
    apple::control::reset_app_kit();
    apple::control::reset_all();
  }
};

TEST_F(MenuBar, FenlasMenusGetTheirKeysTagsAndTheWindowsMenu) {
  auto platform = kiln_macos::platform::MacPlatform::create(false);
  auto app = kiln::App::create(platform);
  // The bindings must be in place before set_menus receives app->keymap() below.
  fenla_desktop::actions::bind_keys(*app);
  // Minimize alone has a handler here: the Shell's window command, counted.
  int minimize_handled = 0;
  app->on_action<fenla_desktop::fenla::Minimize>(
      [&](const fenla_desktop::fenla::Minimize&, kiln::App& a) {
        ++minimize_handled;
        // The count rises even with no active window. The minimizing itself is deferred, so it
        // runs after this handler returns, with the window's id copied into the closure.
        if (auto active = a.active_window())
          a.defer([id = *active](kiln::App& b) { fenla_desktop::menus::minimize_window(b, id); });
      });
  // Declared outside the run callback so that the subscription still lives when the window closes
  // later.
  kiln::Subscription quit_on_close;
  bool checked = false;

  platform->run([&] {
    quit_on_close = app->on_window_closed([](kiln::WindowId, kiln::App& a) {
      if (a.windows().empty()) a.quit();
    });
    kiln::WindowOptions options;
    options.titlebar = kiln::TitlebarOptions{.title = "Fenla", .appears_transparent = true};
    options.focus = options.show = true;
    ASSERT_TRUE(app->open_window<Blank>(options, [](kiln::Window&, kiln::App& a) {
                     return a.new_entity(Blank{});
                   }).ok());
    platform->set_menus(fenla_desktop::actions::menu_bar(), app->keymap());
    apple::NSMenu* main = apple::NSApp()->mainMenu();
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->numberOfItems(), 2);
    EXPECT_EQ(main->itemAtIndex(0)->title(), "Fenla");
    EXPECT_EQ(main->itemAtIndex(1)->title(), "Window");
    apple::NSMenu* fenla = main->itemAtIndex(0)->submenu();
    apple::NSMenu* window = main->itemAtIndex(1)->submenu();
    ASSERT_TRUE(fenla && window);
    EXPECT_EQ(apple::NSApp()->windowsMenu(), window);
    ASSERT_EQ(fenla->numberOfItems(), 1);
    expect_item(fenla->itemAtIndex(0), {"Quit Fenla", "q", 0});
    ASSERT_EQ(window->numberOfItems(), 5);
    expect_item(window->itemAtIndex(0), {"Minimize", "m", 1});
    expect_item(window->itemAtIndex(1), {"Zoom", "", 2});
    EXPECT_TRUE(window->itemAtIndex(2)->isSeparatorItem());
    expect_item(window->itemAtIndex(3), {"Show Home", "0", 3});
    expect_item(window->itemAtIndex(4), {"Call Window", "", 4});

    // Validation asks kiln: a handler exists for Minimize, none for Show Home here.
    auto* delegate = dynamic_cast<apple::NSApplicationDelegate*>(apple::NSApp()->delegate());
    ASSERT_NE(delegate, nullptr);
    EXPECT_TRUE(delegate->validateMenuItem(window->itemAtIndex(0)));
    EXPECT_FALSE(delegate->validateMenuItem(window->itemAtIndex(3)));

    // An edit command with no sender must not run the first menu action (Quit Fenla).
    apple::NSApp()->sendAction_to_from(apple::sel_registerName("copy:"), nullptr, nullptr);
    // Quit Fenla has tag 0, which is also what Objective-C yields when a tag is read from a nil
    // sender.
    EXPECT_FALSE(app->is_quitting());

    window->performActionForItemAtIndex(0);
    EXPECT_EQ(minimize_handled, 1);
    // The handler only deferred the minimizing, so its effect is checked in a later turn of the
    // main queue.
    apple::dispatch_async(apple::dispatch_get_main_queue(), [&] {
      checked = true;
      auto windows = apple::NSApp()->windows();
      ASSERT_EQ(windows.size(), 1u);
      EXPECT_TRUE(windows[0]->isMiniaturized());
      // Closing the only window leaves windows() empty, so the close subscription quits the app
      // and run can return.
      windows[0]->performClose(nullptr);
    });
  });
  // Shows that the queued block really ran, since its expectations would otherwise be passed over
  // silently.
  EXPECT_TRUE(checked);
  EXPECT_TRUE(app->is_quitting());
}

}  // namespace
