/*
 * Checks how menu descriptions become AppKit menu items: which characters stand for named keys,
 * which of several bindings an item shows, and how the item tree is built. build_menu_item appends
 * the actions it meets to a list passed in by the caller and stores the index as the item's tag,
 * so tags and list must grow together. Bindings are looked up in a keymap under the fixed context
 * that menu_key_context returns. The MenuBuild fixture restores the simulated system version and
 * application afterwards.
 */
#include "kiln_macos/menu_items.h"

#include <gtest/gtest.h>

#include "kiln/platform.h"

// These names are also used as text: the Unbind rows below say "menu_test::Open" and
// "menu_test::Save", so a renamed action has to be renamed there as well.
KILN_ACTION(menu_test, Open)
KILN_ACTION(menu_test, Save)
KILN_ACTION(menu_test, Close)
KILN_ACTION(menu_test, Other)

namespace kiln_macos::platform {
namespace {

using namespace apple;
using kiln::KeyBinding;
using kiln::Keymap;
using kiln::MenuItem;

constexpr NSEventModifierFlags kCmd = NSEventModifierFlagCommand;

std::string u8(char32_t c) { return kiln::encode_utf8(c); }

TEST(MenuKeys, KeyNamesBecomeKeyEquivalentCharacters) {
  struct Row {
    const char* key;
    std::string want;
  };
  // Function keys count up from U+F704, so f10 is 0xF704 + 9 = 0xF70D, and the range ends at f35.
  // The rest of the name must be a number in that range: f, f1x and f36 come back as they were, as
  // do enter and tab.
  const Row rows[] = {
      {"up", u8(0xF700)},
      {"right", u8(0xF703)},
      {"f1", u8(0xF704)},
      {"f9", u8(0xF70C)},
      {"f10", u8(0xF70D)},
      {"f12", u8(0xF70F)},
      {"f35", u8(0xF726)},
      {"home", u8(0xF729)},
      {"end", u8(0xF72B)},
      {"pageup", u8(0xF72C)},
      {"pagedown", u8(0xF72D)},
      {"delete", u8(0xF728)},
      {"insert", u8(0xF746)},
      {"space", " "},
      {"escape", "\x1b"},
      {"backspace", "\x7f"},
      {"enter", "enter"},
      {"tab", "tab"},
      {"f36", "f36"},
      {"f", "f"},
      {"f1x", "f1x"},
      {"a", "a"},
      {",", ","},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(key_equivalent_text(row.key), row.want);
  }
  // Five modifiers go in and four flags come out: function has no place in a key equivalent's
  // mask.
  EXPECT_EQ(key_equivalent_mask(
                {.control = true, .alt = true, .shift = true, .platform = true, .function = true}),
            NSEventModifierFlagControl | NSEventModifierFlagOption | NSEventModifierFlagShift |
                NSEventModifierFlagCommand);
}

TEST(MenuKeys, TheBindingShownForAnAction) {
  using menu_test::Open;
  struct Row {
    const char* name;
    std::vector<KeyBinding> bindings;
    // nullopt means that no key is shown. That is also the answer for a binding of two keystrokes,
    // since a menu item can hold one key equivalent.
    std::optional<MenuKeyEquivalent> want;
  };
  // A binding whose context holds in the menu context is preferred; if none holds, the first one
  // still in force is shown. A later no-op on the same keys takes a binding out: with cmd-o
  // cancelled, ctrl-o is shown. It must apply at least as widely as the binding it cancels, so a
  // no-op limited to Editor leaves an unconditioned cmd-o in place. An Unbind cancels just the
  // action it names.
  const Row rows[] = {
      {"plain binding",
       {{"cmd-shift-o", Open{}}},
       MenuKeyEquivalent{"o", kCmd | NSEventModifierFlagShift}},
      {"two keystrokes give none", {{"cmd-k cmd-o", Open{}}}, std::nullopt},
      {"f12 with function dropped", {{"fn-f12", Open{}}}, MenuKeyEquivalent{u8(0xF70F), 0}},
      {"no binding", {{"cmd-o", menu_test::Other{}}}, std::nullopt},
      {"context that holds wins over an earlier one that does not",
       {{"cmd-1", Open{}, "Terminal"}, {"cmd-2", Open{}, "Editor"}},
       MenuKeyEquivalent{"2", kCmd}},
      {"context never reached still shows the first in force",
       {{"cmd-1", Open{}, "Terminal"}, {"cmd-2", Open{}, "Dock"}},
       MenuKeyEquivalent{"1", kCmd}},
      {"later no-op hides the binding, the next in force is shown",
       {{"cmd-o", Open{}}, {"ctrl-o", Open{}}, {"cmd-o", kiln::NoAction{}}},
       MenuKeyEquivalent{"o", NSEventModifierFlagControl}},
      {"no-op with a narrower condition does not hide an unconditioned binding",
       {{"cmd-o", Open{}}, {"cmd-o", kiln::NoAction{}, "Editor"}},
       MenuKeyEquivalent{"o", kCmd}},
      {"unbind of this action hides it",
       {{"cmd-o", Open{}},
        {"ctrl-o", Open{}},
        {"cmd-o", kiln::make_action<kiln::Unbind>(kiln::Unbind("menu_test::Open"))}},
       MenuKeyEquivalent{"o", NSEventModifierFlagControl}},
      {"unbind of another action does not",
       {{"cmd-o", Open{}},
        {"cmd-o", kiln::make_action<kiln::Unbind>(kiln::Unbind("menu_test::Save"))}},
       MenuKeyEquivalent{"o", kCmd}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh keymap for each row keeps one row's bindings, and above all its no-ops, out of the
    // next.
    Keymap keymap;
    keymap.add_bindings(row.bindings);
    EXPECT_EQ(menu_key_equivalent(keymap, Open{}), row.want);
  }
}

TEST(MenuKeys, MenuContextHoldsTheThreeLayersOnce) {
  auto ctx = menu_key_context();
  // All three names sit in one context, so a binding conditioned on any one of them matches.
  ASSERT_EQ(ctx.size(), 1u);
  EXPECT_TRUE(ctx[0].contains("Workspace"));
  EXPECT_TRUE(ctx[0].contains("Pane"));
  EXPECT_TRUE(ctx[0].contains("Editor"));
  EXPECT_EQ(ctx[0].get("os"), "macos");
  // Two calls must give the same storage. As auto copies the returned value, this holds for a view
  // of one lasting context, but not for a container built anew on each call.
  EXPECT_EQ(menu_key_context().data(), ctx.data());
}

class MenuBuild : public ::testing::Test {
 protected:
  void TearDown() override {
    // 15.3 is what the other tests assume; SystemActionsAndOlderSystems lowers it to 11.7.
    control::set_os_version({15, 3, 0});
    control::reset_app_kit();
  }
  // NSMenu does not retain its delegate, so the fixture holds the reference while tests pass the
  // raw pointer around.
  Ref<NSObject> delegate = make<NSObject>();
};

TEST_F(MenuBuild, TagsFollowTheActionListDepthFirst) {
  Keymap keymap;
  keymap.add_bindings({{"cmd-o", menu_test::Open{}}, {"cmd-s", menu_test::Save{}}});
  // Five empty slots already in the list make the first tag 5, which shows that a tag is an index
  // into the whole list and not a position in the menu.
  std::vector<kiln::ActionPtr> actions(5);
  kiln::Menu file{"File", {}};
  file.items.push_back(MenuItem::action_item<menu_test::Open>("Open"));
  file.items.push_back(MenuItem::separator());
  file.items.push_back(MenuItem::submenu(
      kiln::Menu{"More", {MenuItem::action_item<menu_test::Save>("Save")}, true}));
  file.items.push_back(
      MenuItem::action_item<menu_test::Close>("Close").with_checked(true).with_disabled(true));
  // Open gets 5, Save inside the nested menu gets 6 and Close after it gets 7: a submenu is
  // finished before its next sibling. The separator and the submenu item add no action.
  auto top = build_menu_item(MenuItem::submenu(file), delegate.get(), actions, keymap);

  EXPECT_EQ(top->title(), "File");
  NSMenu* menu = top->submenu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->delegate(), delegate.get());
  ASSERT_EQ(menu->numberOfItems(), 4);
  NSMenuItem* open = menu->itemAtIndex(0);
  EXPECT_EQ(open->tag(), 5);
  EXPECT_EQ(open->keyEquivalent(), "o");
  EXPECT_EQ(open->keyEquivalentModifierMask(), kCmd);
  // Turned off so that AppKit shows the key as bound instead of swapping it for one that suits the
  // layout.
  EXPECT_FALSE(open->allowsAutomaticKeyEquivalentLocalization());
  // Ordinary actions share this selector, so it is the tag that tells one item from another.
  EXPECT_STREQ(open->action().name(), "handleKilnMenuItem:");
  EXPECT_TRUE(menu->itemAtIndex(1)->isSeparatorItem());
  NSMenuItem* more = menu->itemAtIndex(2);
  EXPECT_FALSE(more->isEnabled());
  EXPECT_EQ(more->submenu()->delegate(), delegate.get());
  EXPECT_EQ(more->submenu()->itemAtIndex(0)->tag(), 6);
  NSMenuItem* close = menu->itemAtIndex(3);
  EXPECT_EQ(close->tag(), 7);
  EXPECT_EQ(close->state(), 1);
  EXPECT_FALSE(close->isEnabled());
  // Close has no binding in the keymap, which leaves an empty key equivalent.
  EXPECT_EQ(close->keyEquivalent(), "");

  ASSERT_EQ(actions.size(), 8u);
  EXPECT_TRUE(actions[5]->is<menu_test::Open>());
  EXPECT_TRUE(actions[6]->is<menu_test::Save>());
  EXPECT_TRUE(actions[7]->is<menu_test::Close>());
}

TEST_F(MenuBuild, SystemActionsAndOlderSystems) {
  Keymap keymap;
  keymap.add_bindings({{"cmd-c", menu_test::Other{}}});
  std::vector<kiln::ActionPtr> actions;
  struct Row {
    std::optional<kiln::OsAction> os;
    const char* selector;
  };
  // Cut, copy, paste and select all use AppKit's standard selectors, which native text fields also
  // answer. Undo and redo go to Kiln's own handler like any other action.
  for (auto row :
       {Row{kiln::OsAction::Cut, "cut:"}, Row{kiln::OsAction::Copy, "copy:"},
        Row{kiln::OsAction::Paste, "paste:"}, Row{kiln::OsAction::SelectAll, "selectAll:"},
        Row{kiln::OsAction::Undo, "handleKilnMenuItem:"},
        Row{kiln::OsAction::Redo, "handleKilnMenuItem:"}}) {
    SCOPED_TRACE(row.selector);
    auto item = build_menu_item(MenuItem::action_item<menu_test::Other>("x", {}, row.os),
                                delegate.get(), actions, keymap);
    EXPECT_STREQ(item->action().name(), row.selector);
  }

  // AppKit has the localization property from macOS 12 on. On 11.7 the setter must not be called,
  // so the property keeps its default of true while the key equivalent is still set.
  control::set_os_version({11, 7, 0});
  auto old = build_menu_item(MenuItem::action_item<menu_test::Other>("Copy"), delegate.get(),
                             actions, keymap);
  EXPECT_TRUE(old->allowsAutomaticKeyEquivalentLocalization()) << "not sent before macOS 12";
  EXPECT_EQ(old->keyEquivalent(), "c");
}

TEST_F(MenuBuild, ServicesMenuGoesToTheApplication) {
  Keymap keymap;
  std::vector<kiln::ActionPtr> actions;
  auto item = build_menu_item(MenuItem::services("Services"), delegate.get(), actions, keymap);
  EXPECT_EQ(item->title(), "Services");
  ASSERT_TRUE(item->submenu());
  // AppKit fills the services menu itself, so it is handed over empty, and it adds nothing to the
  // action list.
  EXPECT_EQ(item->submenu()->numberOfItems(), 0);
  EXPECT_EQ(item->submenu()->delegate(), delegate.get());
  EXPECT_TRUE(actions.empty());
  auto calls = control::appkit_selectors(NSApp());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "setServicesMenu:"), calls.end());
}

}  // namespace
}  // namespace kiln_macos::platform
