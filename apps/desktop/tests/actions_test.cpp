/*
 * Checks actions along the whole way from a name, a key or a menu item to their effect. Building
 * by name and the key table deal with identity: a keystroke and a stack of contexts go through the
 * keymap, and the name of the action that comes out is compared. The menus are compared as plain
 * data, without a running app. The handler tests go on to the effect, sending menu actions through
 * a test platform and then looking at its windows and its quit state. Keys and handlers are
 * registered on each test's own app before anything is sent to it.
 */
#include "fenla_desktop/shell/actions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "kiln/div.h"
#include "kiln/test/test_app.h"

namespace fenla_desktop::actions {
namespace {

TEST(Actions, AllTwentyThreeAreKnownByNameAndIgnoreTheirArguments) {
  const std::vector<std::string> names = {
      "text_input::Left",
      "text_input::Right",
      "text_input::SelectLeft",
      "text_input::SelectRight",
      "text_input::SelectAll",
      "text_input::Home",
      "text_input::End",
      "text_input::Backspace",
      "text_input::Delete",
      "text_input::Cut",
      "text_input::Copy",
      "text_input::Paste",
      "text_input::Submit",
      "text_input::Cancel",
      "share_picker::Confirm",
      "share_picker::Cancel",
      "fullscreen::Exit",
      "settings::OpenSettings",
      "fenla::Quit",
      "fenla::Minimize",
      "fenla::Zoom",
      "fenla::ShowHome",
      "fenla::ShowCallWindow",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // These actions have no fields, so the argument text is not examined: even text that is not
    // JSON must build the action and not give an error.
    for (std::string_view json : {"", "null", "{\"x\": 1}", "not json"}) {
      auto a = kiln::ActionRegistry::build(name, json);
      ASSERT_TRUE(a.ok()) << a.error().to_string();
      EXPECT_EQ((*a)->name(), name);
      // Unit values: any two of one action are equal.
      auto b = kiln::ActionRegistry::build(name);
      // The second one is built without an argument, so equality also shows that nothing of the
      // argument was kept.
      EXPECT_TRUE((*a)->equals(**b));
    }
  }
}

TEST(Bindings, EachKeystrokeDispatchesItsActionInItsContext) {
  kiln::test::TestApp t("bindings");
  bind_keys(t.app());
  struct Row {
    const char* keys;
    std::optional<const char*> context;
    const char* action;  // "" when nothing is bound there
  };
  // Context decides what a key means: escape cancels the picker, leaves fullscreen, cancels a text
  // input, or does nothing outside them. The settings key appears twice to show that a binding
  // without a context also works inside a text input.
  const std::vector<Row> rows = {
      {"escape", "SharePicker", "share_picker::Cancel"},
      {"enter", "SharePicker", "share_picker::Confirm"},
      {"cmd-,", std::nullopt, "settings::OpenSettings"},
      {"cmd-,", "TextInput", "settings::OpenSettings"},
      {"escape", "ScreenFullscreen", "fullscreen::Exit"},
      {"backspace", "TextInput", "text_input::Backspace"},
      {"delete", "TextInput", "text_input::Delete"},
      {"left", "TextInput", "text_input::Left"},
      {"right", "TextInput", "text_input::Right"},
      {"shift-left", "TextInput", "text_input::SelectLeft"},
      {"shift-right", "TextInput", "text_input::SelectRight"},
      {"cmd-a", "TextInput", "text_input::SelectAll"},
      {"home", "TextInput", "text_input::Home"},
      {"end", "TextInput", "text_input::End"},
      {"cmd-v", "TextInput", "text_input::Paste"},
      {"cmd-c", "TextInput", "text_input::Copy"},
      {"cmd-x", "TextInput", "text_input::Cut"},
      {"enter", "TextInput", "text_input::Submit"},
      {"escape", "TextInput", "text_input::Cancel"},
      {"cmd-left", "TextInput", "text_input::Home"},
      {"cmd-right", "TextInput", "text_input::End"},
      {"cmd-q", std::nullopt, "fenla::Quit"},
      {"cmd-0", std::nullopt, "fenla::ShowHome"},
      {"cmd-m", std::nullopt, "fenla::Minimize"},
      {"escape", std::nullopt, ""},
      {"enter", std::nullopt, ""},
      {"left", std::nullopt, ""},
      {"cmd-a", "SharePicker", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.keys) + " in " + row.context.value_or("(none)"));
    auto ks = kiln::Keystroke::parse(row.keys);
    ASSERT_TRUE(ks.ok());
    // The stack runs from the outermost context to the innermost. The default context is at its
    // root in each row, and the row's own context, if it has one, goes on top.
    std::vector<kiln::KeyContext> stack = {kiln::KeyContext::new_with_defaults()};
    if (row.context) stack.push_back(*kiln::KeyContext::parse(*row.context));
    auto match = t->keymap().bindings_for_input(std::vector{*ks}, stack);
    if (std::string_view(row.action).empty()) {
      EXPECT_TRUE(match.actions.empty());
      continue;
    }
    ASSERT_FALSE(match.actions.empty());
    // Several bindings may match; the first in the list is the one that counts.
    EXPECT_EQ(match.actions.front()->name(), row.action);
  }
  // Of the 28 rows, 4 expect nothing and 2 share the settings binding, which leaves 23 bindings. A
  // binding added without a row here breaks this count.
  EXPECT_EQ(t->keymap().bindings().size(), 23u);
}

TEST(Menus, MenuBarAndDock) {
  struct Item {
    std::string name;
    std::string action;  // "" for a separator
    // With this comparison a whole menu is checked at once, including its order and its length.
    bool operator==(const Item&) const = default;
  };
  auto items = [](const std::vector<kiln::MenuItem>& list) {
    std::vector<Item> out;
    // A separator has neither name nor action, so it becomes a pair of empty strings. The action
    // is tested first because there is none to ask for a name.
    for (const auto& i : list)
      out.push_back({i.name, i.action ? std::string(i.action->name()) : std::string()});
    return out;
  };
  auto bar = menu_bar();
  ASSERT_EQ(bar.size(), 2u);
  EXPECT_EQ(bar[0].name, "Fenla");
  EXPECT_EQ(items(bar[0].items), (std::vector<Item>{{"Quit Fenla", "fenla::Quit"}}));
  EXPECT_EQ(bar[1].name, "Window");
  EXPECT_EQ(items(bar[1].items), (std::vector<Item>{{"Minimize", "fenla::Minimize"},
                                                    {"Zoom", "fenla::Zoom"},
                                                    {"", ""},
                                                    {"Show Home", "fenla::ShowHome"},
                                                    {"Call Window", "fenla::ShowCallWindow"}}));
  EXPECT_EQ(items(dock_menu()), (std::vector<Item>{{"Show Home", "fenla::ShowHome"}}));
}

// The smallest view a window can be opened with; the window commands under test do not depend on
// its content.
struct Blank {
  kiln::AnyElement render(kiln::Window&, kiln::Context<Blank>&) {
    return kiln::div().id("blank").size_full();
  }
};

TEST(AppHandlers, QuitFromTheMenuQuitsAtOnce) {
  kiln::test::TestApp t("handlers");
  register_app_handlers(t.app());
  t.platform().simulate_menu_action(fenla::Quit{});
  t.run_until_parked();
  EXPECT_TRUE(t.platform().quit_requested());
  EXPECT_TRUE(t.platform().windows().empty());  // no overlay on this path
}

TEST(AppHandlers, MinimizeAndZoomActOnTheActiveWindowOnly) {
  kiln::test::TestApp t("handlers");
  register_app_handlers(t.app());
  // No window: nothing happens, nothing is logged.
  base::log::Capture log("fenla_desktop=debug");
  t.platform().simulate_menu_action(fenla::Minimize{});
  t.platform().simulate_menu_action(fenla::Zoom{});
  t.run_until_parked();
  EXPECT_TRUE(log.lines().empty());

  auto w = t.open_window<Blank>([](kiln::Window&, kiln::App& a) { return a.new_entity(Blank{}); });
  ASSERT_TRUE(w.ok());
  // The handlers look for the active window, so this one is made active before the menu is used.
  w->set_active(true);
  // Taken before the zoom, because the test knows only that the bounds must change and not what
  // they become.
  const auto before = w->platform().bounds();
  t.platform().simulate_menu_action(fenla::Zoom{});
  t.run_until_parked();
  EXPECT_NE(w->platform().bounds(), before);
  t.platform().simulate_menu_action(fenla::Minimize{});
  t.run_until_parked();
  EXPECT_TRUE(w->platform().is_minimized());
}

}  // namespace
}  // namespace fenla_desktop::actions
