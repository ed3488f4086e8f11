// Prompts as alert sheets, the window's restorable state as bytes, and file drags out of the
// window.
#include "kiln_macos/archiving.h"

#include <gtest/gtest.h>

#include "apple/foundation.h"
#include "apple/keyed_archiver.h"
#include "base/async.h"
#include "base/log.h"
#include "window_fixture.h"

namespace kiln_macos::window::test {
namespace {

using apple::NSMakeRect;

class ArchivingTest : public WindowFixture {
 protected:
  // The answer once the main queue has settled: a value, or none when none will come.
  template <class T>
  std::optional<std::optional<T>> settle(kiln::Answer<T>& rx) {
    apple::control::run_until_idle();
    // The two optional layers keep three outcomes apart. An empty outer layer means still pending,
    // a full outer layer with an empty inner one means the answer will never come, and both full
    // is a real answer, such as index 1 for a pressed button.
    auto polled = base::async::poll_once(rx);
    if (!polled) return std::nullopt;  // still pending
    return std::optional<std::optional<T>>(std::move(*polled));
  }

  // Captures from the start of each test and keeps accumulating, so a test that expects a second
  // warning clears it in between.
  base::log::Capture logs{"kiln_macos::window=debug"};
};

TEST_F(ArchivingTest, PromptButtonsGetIndexTagsEscapeAndThePreferredButton) {
  MacWindow& w = open();
  // Scripted before the prompt is made, because the alert is shown and answered while settle
  // drains the queue.
  apple::control::script_alert_answer(apple::NSAlertSecondButtonReturn);
  auto rx = w.prompt(kiln::PromptLevel::Critical, "Delete?", std::string("For good."),
                     {kiln::PromptButton::cancel("Cancel"), kiln::PromptButton::other("Keep"),
                      kiln::PromptButton::ok("Delete")});
  EXPECT_TRUE(apple::control::alerts_shown().empty()) << "shown on a later turn";
  auto answer = settle(rx);

  auto alerts = apple::control::alerts_shown();
  ASSERT_EQ(alerts.size(), 1u);
  apple::NSAlert* alert = alerts[0].get();
  EXPECT_EQ(alert->alertStyle(), apple::NSAlertStyleCritical);
  EXPECT_EQ(alert->informativeText().str(), "For good.");
  auto& buttons = alert->buttons();
  ASSERT_EQ(buttons.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buttons[i]->tag(), apple::NSInteger(i));
    // Only the cancel button gets a key, Escape ("\x1b"). The others have an empty key equivalent,
    // including the ok button at index 2.
    EXPECT_EQ(buttons[i]->keyEquivalent().str(), i == 0 ? "\x1b" : "");
  }
  // Of the two buttons that are not cancel, Keep at 1 and Delete at 2, the focus starts on Delete.
  EXPECT_EQ(alert->window()->initialFirstResponder(), buttons[2].get());
  ASSERT_TRUE(answer.has_value());
  // The second button comes back as 1, the zero-based position in the list given to prompt.
  EXPECT_EQ(*answer, std::optional<size_t>(1));
}

TEST_F(ArchivingTest, NoPreferredButtonAtIndexZeroOrAmongCancelButtonsOnly) {
  MacWindow& w = open();
  // The first list has its only candidate at index 0. The second has a button past index 0, but it
  // is a cancel button, so position alone does not make a button preferred.
  for (auto buttons : {std::vector<kiln::PromptButton>{kiln::PromptButton::ok("OK")},
                       std::vector<kiln::PromptButton>{kiln::PromptButton::cancel("A"),
                                                       kiln::PromptButton::cancel("B")}}) {
    auto rx = w.prompt(kiln::PromptLevel::Info, "Hi", std::nullopt, buttons);
    settle(rx);
    // Alerts pile up over the loop, so the last one belongs to this round. It exists only because
    // settle has drained the queue.
    EXPECT_EQ(apple::control::alerts_shown().back()->window()->initialFirstResponder(), nullptr);
  }
}

TEST_F(ArchivingTest, PromptForAClosedWindowOrEndedWithoutAButtonAnswersNothing) {
  MacWindow& w = open();
  auto rx = w.prompt(kiln::PromptLevel::Info, "Hi", std::nullopt, {kiln::PromptButton::ok("OK")});
  // Closes the window between the request and the later turn that would show the alert, so the
  // alert must be dropped and the receiver still told.
  native(w)->close();
  auto closed = settle(rx);
  EXPECT_TRUE(apple::control::alerts_shown().empty());
  ASSERT_TRUE(closed.has_value()) << "the receiver must learn that no answer comes";
  EXPECT_FALSE(closed->has_value());

  MacWindow& other = open();
  // The sheet is shown this time but ends without any button, which must read the same as a window
  // that closed: finished, with no index.
  apple::control::script_alert_answer(apple::NSModalResponseAbort);
  auto rx2 =
      other.prompt(kiln::PromptLevel::Info, "Hi", std::nullopt, {kiln::PromptButton::ok("OK")});
  auto ended = settle(rx2);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value());
}

TEST_F(ArchivingTest, StateRoundTripsTheFrameAndIsNoneInFullScreen) {
  MacWindow& w = open();
  apple::NSRect saved_frame = NSMakeRect(200, 150, 500, 400);
  native(w)->setFrame_display(saved_frame, true);
  auto bytes = w.native_window_state();
  ASSERT_TRUE(bytes.has_value());
  ASSERT_FALSE(bytes->empty());

  // Moves the window away first, so that the equality below can only come from the restore.
  native(w)->setFrame_display(NSMakeRect(10, 10, 300, 300), true);
  w.restore_native_window_state(*bytes);
  EXPECT_EQ(native(w)->frame(), saved_frame);

  native(w)->toggleFullScreen(nullptr);
  // The full-screen change completes on the queue; before this drain the window may not count as
  // full screen yet.
  apple::control::run_until_idle();
  EXPECT_FALSE(w.native_window_state().has_value());
}

TEST_F(ArchivingTest, BytesThatAreNoArchiveLeaveTheWindowAndLogWhy) {
  MacWindow& w = open();
  apple::NSRect before = native(w)->frame();
  w.restore_native_window_state({'n', 'o', 'p', 'e'});
  EXPECT_EQ(native(w)->frame(), before);
  bool logged = false;
  for (auto& line : logs.lines()) {
    // Only the prefix is compared, because the rest is the error text of the unarchiver.
    logged |= line.level == base::log::Level::warn &&
              line.message.starts_with("failed to unarchive the native window state: ");
  }
  EXPECT_TRUE(logged);

  // A failure that comes without an error object, for which the log falls back to "unknown error".
  // It stays armed while the state is archived, since only unarchiving uses it up.
  apple::control::fail_next_unarchiver(std::nullopt);
  auto bytes = w.native_window_state();
  ASSERT_TRUE(bytes.has_value());
  // Drops the warning of the first half so that it cannot satisfy the check below.
  logs.clear();
  w.restore_native_window_state(*bytes);
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "kiln_macos::window",
                            "failed to unarchive the native window state: unknown error"));
}

TEST_F(ArchivingTest, ArchiverDelegateLeavesViewsAndWindowsOut) {
  // Registers the runtime classes, which the lookup by name below depends on.
  build_classes();
  apple::Class cls = apple::objc_getClass("KilnWindowStateArchiverDelegate");
  ASSERT_NE(cls, nullptr);
  // class_createInstance returns an object that the caller owns, so the Ref adopts it without
  // another retain.
  auto delegate = apple::Ref<apple::NSObject>::adopt(apple::class_createInstance(cls));
  // Asks the delegate as the archiver would, with nil in the archiver's place. A nil reply leaves
  // the object out of the archive; the same object back means it is encoded unchanged.
  auto ask = [&](apple::id object) {
    auto answer =
        apple::objc_msgSendv(delegate.get(), apple::sel_registerName("archiver:willEncodeObject:"),
                             {std::any(apple::id(nullptr)), std::any(object)});
    return answer ? std::any_cast<apple::id>(*answer) : apple::id(nullptr);
  };
  auto view = apple::make<apple::NSView>();
  // NSPanel is a subclass of NSWindow, so this also shows that the test for windows covers derived
  // classes.
  auto panel = apple::make<apple::NSPanel>();
  auto other = apple::make<apple::NSAppearance>(apple::NSAppearanceNameAqua);
  EXPECT_EQ(ask(view.get()), nullptr);
  EXPECT_EQ(ask(panel.get()), nullptr);
  EXPECT_EQ(ask(other.get()), other.get());
}

TEST_F(ArchivingTest, DragOfOnlyAPathWithANulByteIsDeclinedWithBothWarnings) {
  MacWindow& w = open();
  // A pressed button and a mouse down meet the other conditions for a drag, which leaves the path
  // as the only reason to decline.
  apple::control::set_pressed_mouse_buttons(1);
  apple::control::send_event(
      apple::control::mouse_event(apple::NSEventTypeLeftMouseDown, native(w), {50, 50}).get());
  // The NUL is appended as a character because a C string literal would end at it. The path is
  // eight bytes long, with the NUL after "/tmp/a".
  std::string bad = std::string("/tmp/a") + '\0' + "b";
  EXPECT_FALSE(w.start_external_drag({{std::filesystem::path(bad), false}}));
  // The path is skipped with a warning of its own; that leaves no items, which declines the whole
  // drag with a second one.
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "kiln_macos::window",
                            "start_external_drag skipped path containing an interior nul byte"));
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "kiln_macos::window",
                            "start_external_drag declined: no dragging items"));
  EXPECT_TRUE(apple::control::drag_sessions().empty());
  apple::control::set_pressed_mouse_buttons(0);
}

TEST_F(ArchivingTest, DragFromTheLastMouseDownWith32PointItems) {
  MacWindow& w = open();
  EXPECT_FALSE(w.start_external_drag({{"/tmp/report.pdf", false}})) << "no mouse down yet";
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "kiln_macos::window",
                            "start_external_drag declined: no retained left mouse down event"));

  apple::control::send_event(
      apple::control::mouse_event(apple::NSEventTypeLeftMouseDown, native(w), {50, 60}).get());
  ASSERT_TRUE(w.start_external_drag({{"/tmp/report.pdf", false}, {"/tmp/folder", true}}));
  auto sessions = apple::control::drag_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0]->items.size(), 2u);
  // The 32-point frame is centred on the mouse down at (50, 60): 50 - 16 = 34 and 60 - 16 = 44.
  EXPECT_EQ(sessions[0]->items[0].draggingFrame, NSMakeRect(34, 44, 32, 32));
  auto icons = sessions[0]->items[1].imageComponents();
  ASSERT_EQ(icons.size(), 1u);
  // Image components are placed relative to their item's frame, hence the zero origin.
  EXPECT_EQ(icons[0]->frame(), NSMakeRect(0, 0, 32, 32));

  // The drag's end stops a running synthetic drag and forgets the mouse down.
  apple::control::end_drag_session(sessions[0].get(), {0, 0}, apple::NSDragOperationCopy);
  EXPECT_FALSE(w.state()->last_mouse_down);
  EXPECT_FALSE(inputs_of<kiln::FileDropEvent>().empty());
  EXPECT_EQ(inputs_of<kiln::FileDropEvent>().back().kind,
            kiln::FileDropEvent::Kind::SourceDragEnded);
}

TEST_F(ArchivingTest, FilesDraggedInArriveWithTheirPathsAndAnswerCopy) {
  MacWindow& w = open();
  auto info = apple::control::drag_enter(native(w), {"/tmp/a.txt", "/tmp/b.txt"}, {10, 20});
  auto entered = inputs_of<kiln::FileDropEvent>();
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(entered[0].kind, kiln::FileDropEvent::Kind::Entered);
  EXPECT_EQ(entered[0].paths.size(), 2u);
  // AppKit measures y from the bottom and the event from the top, so 20 becomes 280 in content 300
  // points high.
  EXPECT_EQ(entered[0].position, (kiln::Point{10, 280}));
  EXPECT_EQ(apple::control::drag_update(native(w), info.get(), {12, 20}),
            apple::NSDragOperationCopy);
  EXPECT_TRUE(w.state()->external_files_dragged);
  EXPECT_TRUE(apple::control::drag_drop(native(w), info.get()));
  auto all = inputs_of<kiln::FileDropEvent>();
  // A drop also ends with Exited, so the event stream closes the same way whether or not the files
  // were released here.
  EXPECT_EQ(all.back().kind, kiln::FileDropEvent::Kind::Exited);
  EXPECT_FALSE(w.state()->external_files_dragged);
}

}  // namespace
}  // namespace kiln_macos::window::test
