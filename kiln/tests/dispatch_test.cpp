/*
 * Drives key presses and menu commands through a window of the test app and checks which action
 * handlers ran. The fixture binds the keys, registers some handlers on the app and others on
 * focusable areas, then opens the window; the handlers append a word to one shared log. A test
 * moves focus by clicking an area, sends keys or a menu command and compares the log, which keeps
 * the order of calls and has to be cleared between cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiln/div.h"
#include "kiln/test/test_app.h"
#include "view_fixture.h"

// Two of these actions are named Cancel and differ only by namespace, so a binding or handler for
// one must not answer for the other.
KILN_ACTION(dispatch_test_text_input, Cancel)
KILN_ACTION(dispatch_test_share_picker, Cancel)
KILN_ACTION(dispatch_test_fullscreen, Exit)
KILN_ACTION(dispatch_test_settings, OpenSettings)
KILN_ACTION(dispatch_test, Chord)
KILN_ACTION(dispatch_test, Single)

namespace kiln {
namespace {

using namespace std::chrono_literals;
using kiln::testing::FnView;
using kiln::testing::open;
using Log = std::vector<std::string>;

// A window with three focusable areas, each in its own key context and handling the action its
// bindings give it; the root handles nothing.
class KeyDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Escape is bound three times, told apart by the context given last; a binding without a
    // context holds wherever focus is. The stroke cmd-k is both a whole binding and the start of
    // "cmd-k cmd-t", which is why the dispatcher has to wait after it.
    t_->bind_keys({
        KeyBinding("escape", dispatch_test_share_picker::Cancel{}, "SharePicker"),
        KeyBinding("cmd-,", dispatch_test_settings::OpenSettings{}),
        KeyBinding("escape", dispatch_test_fullscreen::Exit{}, "ScreenFullscreen"),
        KeyBinding("escape", dispatch_test_text_input::Cancel{}, "TextInput"),
        KeyBinding("cmd-k cmd-t", dispatch_test::Chord{}),
        KeyBinding("cmd-k", dispatch_test::Single{}),
    });
    t_->on_action<dispatch_test_settings::OpenSettings>(
        [this](const auto&, App&) { log_.push_back("settings"); });
    t_->on_action<dispatch_test::Chord>([this](const auto&, App&) { log_.push_back("chord"); });
    t_->on_action<dispatch_test::Single>([this](const auto&, App&) { log_.push_back("single"); });
    w_.emplace(open(t_, [this](Window&, Context<FnView>&) {
      auto area = [this](const char* id, const char* context, const FocusHandle& focus) {
        return div().id(id).key_context(context).track_focus(focus).h(px(40));
      };
      return div()
          .id("root")
          .size_full()
          .flex_col()
          .child(area("input", "TextInput", input_)
                     .on_action<dispatch_test_text_input::Cancel>(
                         [this](const auto&, Window&, App&) { log_.push_back("input cancel"); }))
          .child(area("picker", "SharePicker", picker_)
                     .on_action<dispatch_test_share_picker::Cancel>(
                         [this](const auto&, Window&, App&) { log_.push_back("picker cancel"); }))
          .child(area("fullscreen", "ScreenFullscreen", fullscreen_)
                     .on_action<dispatch_test_fullscreen::Exit>(
                         [this](const auto&, Window&, App&) { log_.push_back("exit"); }))
          .child(div().id("plain").h(px(40)).track_focus(plain_));
    }));
  }

  test::TestApp t_;
  // Made once for the fixture: created in the render function, they would be new handles at every
  // redraw.
  FocusHandle input_ = FocusHandle::create(), picker_ = FocusHandle::create(),
              fullscreen_ = FocusHandle::create(), plain_ = FocusHandle::create();
  Log log_;
  // Empty until SetUp opens the window; declared after the app, so it is destroyed before it.
  std::optional<test::TestWindow> w_;
};

TEST_F(KeyDispatchTest, EscapeFollowsTheFocusedContextAndCmdCommaWorksEverywhere) {
  struct Row {
    const char* focus;  // element to click first, or none
    const char* keys;
    Log expected;
  };
  const Row rows[] = {
      {"input", "escape", {"input cancel"}},
      {"picker", "escape", {"picker cancel"}},
      {"fullscreen", "escape", {"exit"}},
      {"plain", "escape", {}},
      {nullptr, "escape", {}},
      {"input", "cmd-,", {"settings"}},
      {"fullscreen", "cmd-,", {"settings"}},
      {nullptr, "cmd-,", {"settings"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.focus ? row.focus : "nothing focused") + " / " + row.keys);
    log_.clear();
    if (row.focus) {
      w_->click(row.focus);
    } else {
      // The rows share one window, so focus left by the row before has to be taken away
      // explicitly.
      w_->window().blur();
    }
    w_->press(row.keys);
    EXPECT_EQ(log_, row.expected);
  }
}

TEST_F(KeyDispatchTest, ATwoStrokeBindingWaitsAndAPauseOverASecondStartsAfresh) {
  w_->press("cmd-k");
  EXPECT_EQ(log_, Log{});  // waiting for a second stroke
  t_.advance(500ms);
  w_->press("cmd-t");
  EXPECT_EQ(log_, Log{"chord"});

  log_.clear();
  w_->press("cmd-k");
  t_.advance(1100ms);
  // The pause ended the sequence: what "cmd-k" binds alone ran, and "cmd-t" starts afresh.
  EXPECT_EQ(log_, Log{"single"});
  // Alone, cmd-t has no binding, so the log stays as it was; were the sequence still open, "chord"
  // would follow.
  w_->press("cmd-t");
  EXPECT_EQ(log_, Log{"single"});
}

TEST_F(KeyDispatchTest, ABoundKeyIsTakenAndAnUnboundOneGoesBackToThePlatform) {
  w_->click("input");
  EXPECT_TRUE(w_->press("escape"));
  EXPECT_FALSE(w_->press("f5"));
}

TEST_F(KeyDispatchTest, MenuCommandsGoThroughTheActiveWindowAndAreEnabledWhereAHandlerIs) {
  w_->set_active(true);
  dispatch_test_text_input::Cancel cancel;
  dispatch_test::Chord chord;
  w_->click("picker");
  // Focus is in the picker, whose own Cancel is another action, and the input's handler does not
  // lie between the picker and the root.
  EXPECT_FALSE(t_.platform().validate_menu_command(cancel));
  EXPECT_TRUE(t_.platform().validate_menu_command(chord));  // app-wide
  w_->click("input");
  EXPECT_TRUE(t_.platform().validate_menu_command(cancel));
  t_.platform().simulate_menu_action(cancel);
  t_.platform().simulate_menu_action(chord);
  t_.run_until_parked();
  EXPECT_EQ(log_, (Log{"input cancel", "chord"}));
}

}  // namespace
}  // namespace kiln
