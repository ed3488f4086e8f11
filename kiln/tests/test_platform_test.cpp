/*
 * Pins down how the headless test platform behaves, since tests of the layers above rely on it in
 * place of a real desktop. Nothing happens behind a test's back: focus changes, resizes and
 * quitting wait on a main queue that the test runs itself, and prompts or panels wait until they
 * are scripted or answered. The TestPlatformTest fixture holds the platform and the window
 * handles; dropping a handle is how the framework removes a window. Smaller tests cover ranges,
 * the dispatcher and the key mapper on their own.
 */
#include "kiln/test/test_platform.h"

#include <gtest/gtest.h>

#include <thread>

#include "kiln/action.h"
#include "kiln/keymap.h"
#include "kiln/scene.h"

// Declared outside kiln::test, so the tests refer to the types as platform_test::Open and
// platform_test::Close, which is also the form of the name an action reports.
KILN_ACTION(platform_test, Open)
KILN_ACTION(platform_test, Close)

namespace kiln::test {
namespace {

// Polls a one-shot answer once: outer none while it is still coming; inner none when it will
// never come.
template <class T>
std::optional<std::optional<T>> poll_answer(Answer<T>& rx) {
  // The waker is connected to nothing: the poll only looks at the present state, and the test
  // polls again when it expects a change.
  base::async::Waker waker;
  base::async::Context cx{waker};
  return rx.poll(cx);
}

// For answers that must already be there. The two expectations tell an answer still on its way
// from one whose sender has gone.
template <class T>
T answer_now(Answer<T>& rx) {
  auto r = poll_answer(rx);
  EXPECT_TRUE(r.has_value()) << "no answer yet";
  EXPECT_TRUE(r && r->has_value()) << "the answer will never come";
  return **r;
}

// Records what an element's text handler is asked to do.
class RecordingInputHandler final : public InputHandler {
 public:
  // The log is borrowed and must outlive the handler, which the window owns once it is set.
  explicit RecordingInputHandler(std::vector<std::string>* log) : log_(log) {}
  std::optional<Utf16Selection> selected_text_range(bool) override { return std::nullopt; }
  std::optional<Utf16Range> marked_text_range() override { return std::nullopt; }
  std::optional<std::string> text_for_range(Utf16Range, std::optional<Utf16Range>&) override {
    return std::nullopt;
  }
  // The only call that is recorded; the queries answer that there is no selection, marked text or
  // position.
  void replace_text_in_range(std::optional<Utf16Range>, std::string_view text) override {
    log_->emplace_back(text);
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view,
                                      std::optional<Utf16Range>) override {}
  void unmark_text() override {}
  std::optional<Bounds> bounds_for_range(Utf16Range) override { return std::nullopt; }
  std::optional<size_t> character_index_for_point(Point) override { return std::nullopt; }

 private:
  std::vector<std::string>* log_;
};

class TestPlatformTest : public ::testing::Test {
 protected:
  // Keeps the owning handle in owned_ and returns the platform's own view of the window, which has
  // the simulate functions. The pointer is good only while the handle stays in owned_.
  TestPlatformWindow* open(uint64_t id, WindowOptions options = {}) {
    auto w = platform_.open_window(WindowId{id}, std::move(options));
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().to_string());
    if (!w.ok()) return nullptr;
    owned_.push_back(std::move(w).value());
    return platform_.window(WindowId{id});
  }
  void run_main_queue() { platform_.test_dispatcher()->run_until_empty(); }

  TestPlatform platform_;
  // Declared after the platform so that the windows are destroyed before it.
  std::vector<std::unique_ptr<PlatformWindow>> owned_;
};

// ---------------------------------------------------------------------------------------------
// Displays and window placement

TEST_F(TestPlatformTest, DefaultDisplayAndWindowPlacement) {
  auto primary = platform_.primary_display();
  EXPECT_EQ(primary->bounds(), (Bounds{{0, 0}, {1920, 1080}}));
  ASSERT_EQ(platform_.displays().size(), 1u);
  EXPECT_EQ(platform_.displays()[0]->id(), primary->id());
  EXPECT_EQ(primary->refresh_interval(), std::chrono::nanoseconds(16'666'666));

  auto* w = open(1);
  EXPECT_EQ(w->scale_factor(), 2.0f);
  // The default is capped at 1536 by 1095 and centred: (1920 - 1536) / 2 = 192 across, while the
  // display's height of 1080 is below the cap and is used whole.
  EXPECT_EQ(w->bounds(), (Bounds{{192, 0}, {1536, 1080}})) << "centred, at most 1536 x 1095";
  EXPECT_EQ(w->display()->id(), primary->id());

  struct Row {
    const char* name;
    Size display;
    Bounds expected;
  } rows[] = {
      {"small display: all of it", {1280, 800}, {{0, 0}, {1280, 800}}},
      {"large display: centred", {2560, 1440}, {{512, 172.5f}, {1536, 1095}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TestDisplay(7, row.display).default_bounds(), row.expected);
  }
}

TEST_F(TestPlatformTest, WindowsOpenOnTheChosenDisplayWithTheirOptions) {
  platform_.set_displays({std::make_shared<TestDisplay>(1, Size{1920, 1080}, 2.0f),
                          std::make_shared<TestDisplay>(2, Size{1280, 800}, 1.0f)});
  WindowOptions options;
  options.display_id = 2;
  options.window_bounds = WindowBounds::windowed({{10, 20}, {400, 300}});
  options.titlebar = TitlebarOptions{.title = "Home", .traffic_light_position = Point{9, 9}};
  // The window takes its scale from the display it opens on, 1 here and not the 2 of the first
  // display.
  auto* w = open(5, options);
  EXPECT_EQ(w->display()->id(), 2u);
  EXPECT_EQ(w->scale_factor(), 1.0f);
  // The asked bounds are the content's; the frame has the title bar above it.
  EXPECT_EQ(w->bounds(), (Bounds{{10, 20}, {400, 328}}));
  // The title bar accounts for the 28 points between the frame's height of 328 and the content's
  // 300.
  EXPECT_EQ(w->content_size(), (Size{400, 300}));
  EXPECT_EQ(w->get_title(), "Home");
  EXPECT_EQ(w->traffic_light_position(), (Point{9, 9}));
  EXPECT_EQ(w->window_bounds(), WindowBounds::windowed({{10, 20}, {400, 328}}));
}

// ---------------------------------------------------------------------------------------------
// Opening, failures, scenes, closing

TEST_F(TestPlatformTest, InjectedOpenFailuresComeBackOnceEachInOrder) {
  // Failures queue up and each open_window call uses one, oldest first. Once both are spent,
  // opening works again.
  platform_.fail_next_open_window(base::Error("no window server"));
  platform_.fail_next_open_window(base::Error("out of windows"));
  auto first = platform_.open_window(WindowId{1}, {});
  auto second = platform_.open_window(WindowId{2}, {});
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(first.error().to_string(), "no window server");
  EXPECT_EQ(second.error().to_string(), "out of windows");
  EXPECT_TRUE(platform_.windows().empty()) << "a failed open leaves no window behind";
  EXPECT_NE(open(3), nullptr);

  // A popup is refused for its kind, with no failure injected, and the error has its own type so
  // that a caller can recognise it.
  WindowOptions popup;
  popup.kind = WindowKind::AnchoredPopup;
  auto refused = platform_.open_window(WindowId{4}, popup);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<PopupNotSupportedError>());
  EXPECT_EQ(refused.error().to_string(), "popups are not supported on this platform");
}

TEST_F(TestPlatformTest, WindowKeepsItsLastScene) {
  auto* w = open(1);
  EXPECT_EQ(w->last_scene(), nullptr);
  auto first = std::make_shared<Scene>();
  // One quad makes this scene differ from the empty second one, so the last check can tell which
  // of them the window kept.
  first->insert(Quad{});
  auto second = std::make_shared<Scene>();
  w->draw(first);
  w->draw(second);
  EXPECT_EQ(w->last_scene(), second);
  EXPECT_EQ(w->draw_count(), 2u);
  first.reset();
  EXPECT_TRUE(w->last_scene()->empty());
}

TEST_F(TestPlatformTest, FramesAreRequestedByScheduleOrWakerAndDeliveredByTheDriver) {
  auto* w = open(1);
  std::vector<RequestFrameOptions> frames;
  w->on_request_frame([&](RequestFrameOptions o) { frames.push_back(o); });
  // The waker only marks a frame as wanted. The callback runs when the test delivers the frame,
  // which also clears the mark.
  auto wake = w->frame_waker();
  EXPECT_FALSE(w->frame_scheduled());
  wake();
  EXPECT_TRUE(w->frame_scheduled());
  w->simulate_request_frame({.force_render = true});
  EXPECT_FALSE(w->frame_scheduled());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].force_render);
  // Destroys the window while its waker is still held, so the waker has to notice that and must
  // not reach into freed memory.
  owned_.clear();
  wake();  // the window is gone: nothing happens
}

TEST_F(TestPlatformTest, CloseRequestAsksShouldCloseThenClosesOnce) {
  auto* w = open(1);
  auto* other = open(2);
  int closes = 0;
  bool allow = false;
  w->on_should_close([&] { return allow; });
  w->on_close([&] { ++closes; });
  // Left unanswered on purpose, so that closing the window has a waiting prompt to give up.
  auto answer = w->prompt(PromptLevel::Warning, "Leave?", std::nullopt,
                          {PromptButton::ok("Leave"), PromptButton::cancel("Stay")});

  // The should-close callback says no, so the close callback stays silent and both windows remain
  // listed.
  EXPECT_FALSE(w->simulate_close_request());
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(platform_.windows().size(), 2u);

  allow = true;
  EXPECT_TRUE(w->simulate_close_request());
  EXPECT_EQ(closes, 1);
  // The pointer still works after closing because owned_ holds the handle; only the platform's
  // window list has dropped it.
  EXPECT_TRUE(w->is_closed());
  EXPECT_FALSE(w->simulate_close_request()) << "closed once only";
  EXPECT_EQ(closes, 1);
  ASSERT_EQ(platform_.windows().size(), 1u);
  EXPECT_EQ(platform_.windows()[0], other);
  auto r = poll_answer(answer);
  // The outer value is present and the inner one empty: the wait is over, but without an answer.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value()) << "the prompt of a closed window is never answered";

  // The framework drops its handle: the window leaves the platform's list for good.
  owned_.erase(owned_.begin());
  EXPECT_EQ(platform_.window(WindowId{1}), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Callbacks, input and deferred commands

TEST_F(TestPlatformTest, CallbackRegisteredWhileItRunsIsDropped) {
  auto* w = open(1);
  std::vector<std::string> calls;
  w->on_moved([&] {
    calls.push_back("first");
    // Registering from inside the running callback does not stick: the first one is still in place
    // for the second move, so code that wants to replace a callback has to do it from outside.
    w->on_moved([&] { calls.push_back("second"); });
  });
  w->simulate_moved({1, 1});
  w->simulate_moved({2, 2});
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "first"}));
  EXPECT_EQ(w->bounds().origin, (Point{2, 2}));
}

TEST_F(TestPlatformTest, CallbackMayDropItsWindow) {
  auto* w = open(1);
  w->on_input([&](const PlatformInput&) {
    owned_.clear();  // the framework removes the window while handling the event
    return DispatchEventResult{.propagate = false};
  });
  // The window is destroyed inside this call, which must still hand back the callback's result
  // without touching the window again. From here on w dangles, so only the result and the platform
  // are checked.
  auto r = w->simulate_input(MouseDownEvent{});
  EXPECT_FALSE(r.propagate);
  EXPECT_TRUE(platform_.windows().empty());
}

TEST_F(TestPlatformTest, UnhandledTextKeysReachTheFocusedInputHandler) {
  auto* w = open(1);
  std::vector<std::string> typed;
  std::vector<std::string> keys;
  bool handle_keys = false;
  // Each keystroke comes here first. Only if it is left to propagate does its text go on to the
  // input handler.
  w->on_input([&](const PlatformInput& input) {
    if (auto* k = std::get_if<KeyDownEvent>(&input)) keys.push_back(k->keystroke.unparse());
    return DispatchEventResult{.propagate = !handle_keys};
  });

  Keystroke a{{}, "a", "a"};
  Keystroke shift_a{{.shift = true}, "a", "A"};
  // With no character attached there is nothing to type. Enter does have one, but it is a control
  // character and is held back as well.
  Keystroke cmd_a{{.platform = true}, "a", std::nullopt};
  Keystroke enter{{}, "enter", "\n"};
  EXPECT_FALSE(w->simulate_keystroke(a)) << "no handler: nothing takes it";
  w->set_input_handler(std::make_unique<RecordingInputHandler>(&typed));
  EXPECT_TRUE(w->simulate_keystroke(a));
  EXPECT_TRUE(w->simulate_keystroke(shift_a));
  EXPECT_FALSE(w->simulate_keystroke(cmd_a)) << "a shortcut types nothing";
  EXPECT_FALSE(w->simulate_keystroke(enter)) << "a control character types nothing";
  // From now on the callback takes the key, so simulate_keystroke still returns true while nothing
  // more is typed for it.
  handle_keys = true;
  EXPECT_TRUE(w->simulate_keystroke(a)) << "handled by a binding";
  // Goes straight to the input handler, so it types even though keys are being handled, and it
  // leaves no entry in keys.
  EXPECT_TRUE(w->simulate_text_input("é"));

  EXPECT_EQ(typed, (std::vector<std::string>{"a", "A", "é"}));
  // The key is logged six times, including the first press that nobody took. The names come from
  // the key and its modifiers, so the capital A appears as shift-a.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a", "shift-a", "cmd-a", "enter", "a"}));
  // Taking the handler leaves the window without one, and text is refused again.
  EXPECT_TRUE(w->take_input_handler() != nullptr);
  EXPECT_FALSE(w->simulate_text_input("x"));
}

TEST_F(TestPlatformTest, MouseEventsUpdatePositionAndModifiers) {
  auto* w = open(1);
  w->simulate_input(MouseMoveEvent{.position = {30, 40}, .modifiers = {.shift = true}});
  EXPECT_EQ(w->mouse_position(), (Point{30, 40}));
  EXPECT_TRUE(w->modifiers().shift);
  platform_.hide_cursor_until_mouse_moves();
  EXPECT_FALSE(platform_.is_cursor_visible());
  // Any mouse move sent through a window brings the cursor back, though the hiding was asked of
  // the platform.
  w->simulate_input(MouseMoveEvent{.position = {31, 40}});
  EXPECT_TRUE(platform_.is_cursor_visible());
}

TEST_F(TestPlatformTest, FocusMovesOnTheMainQueue) {
  auto* a = open(1);
  std::vector<std::string> log;
  a->on_active_status_change([&](bool on) { log.push_back(on ? "a on" : "a off"); });
  // Opening has queued the activation, so a callback registered after open but before the queue
  // runs still hears it.
  run_main_queue();
  EXPECT_EQ(log, (std::vector<std::string>{"a on"}));
  EXPECT_TRUE(a->is_active());

  auto* b = open(2);
  b->on_active_status_change([&](bool on) { log.push_back(on ? "b on" : "b off"); });
  // The platform names the new key window immediately, while the windows themselves are told only
  // when the queue runs, the old one losing focus before the new one gains it.
  EXPECT_EQ(platform_.active_window(), WindowId{2}) << "key at once";
  run_main_queue();
  EXPECT_EQ(log, (std::vector<std::string>{"a on", "a off", "b on"}));
  // The stack is listed from front to back.
  EXPECT_EQ(platform_.window_stack(), (std::vector<WindowId>{WindowId{2}, WindowId{1}}));

  a->activate();
  EXPECT_FALSE(a->is_active()) << "activation is deferred";
  run_main_queue();
  EXPECT_TRUE(a->is_active());
  EXPECT_EQ(log.back(), "a on");
  EXPECT_EQ(platform_.window_stack().front(), WindowId{1});

  WindowOptions unfocused;
  // A window opened without focus leaves the active one as it was.
  unfocused.focus = false;
  open(3, unfocused);
  EXPECT_EQ(platform_.active_window(), WindowId{1});
}

TEST_F(TestPlatformTest, MinimizingHidesTheWindowAndActivatingShowsIt) {
  auto* w = open(1);
  std::vector<WindowVisibility> seen;
  w->on_visibility_change([&](WindowVisibility v) { seen.push_back(v); });
  w->minimize();
  // The second call changes nothing and must not be reported, so seen holds a single Hidden.
  w->minimize();
  EXPECT_EQ(w->visibility(), WindowVisibility::Hidden);
  run_main_queue();
  // Activating a minimized window also restores it, once the queue has run.
  w->activate();
  run_main_queue();
  EXPECT_EQ(w->visibility(), WindowVisibility::Visible);
  EXPECT_FALSE(w->is_minimized());
  EXPECT_EQ(seen, (std::vector<WindowVisibility>{WindowVisibility::Hidden,
                                                 WindowVisibility::Visible}));
}

TEST_F(TestPlatformTest, DeferredCommandsSkipClosedWindows) {
  auto* w = open(1);
  std::vector<Size> sizes;
  w->on_resize([&](Size s, float scale) {
    sizes.push_back(s);
    EXPECT_EQ(scale, 2.0f);
  });
  w->resize({500, 400});
  // A resize waits on the main queue like activation does, so neither the callback nor the new
  // size shows up before it runs.
  EXPECT_TRUE(sizes.empty());
  run_main_queue();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(w->content_size(), (Size{500, 400}));

  w->toggle_fullscreen();
  run_main_queue();
  EXPECT_TRUE(w->is_fullscreen());
  EXPECT_EQ(w->content_size(), (Size{1920, 1080}));
  EXPECT_EQ(w->window_bounds().kind, WindowBounds::Kind::Fullscreen);
  // While fullscreen, the bounds to return to are kept as a frame: 400 of content plus the 28
  // point title bar.
  EXPECT_EQ(w->window_bounds().bounds.size, (Size{500, 428})) << "restore bounds, title bar included";
  w->toggle_fullscreen();
  run_main_queue();
  EXPECT_EQ(w->content_size(), (Size{500, 400}));

  w->resize({10, 10});
  w->activate();
  // Both commands are still queued when the window goes, so running them must find it gone. The
  // three sizes heard are the first resize, entering fullscreen and leaving it.
  owned_.clear();
  run_main_queue();
  EXPECT_EQ(sizes.size(), 3u) << "the resize queued before the window went did nothing";
}

TEST(TestPlatformLifetimeTest, WorkLeftOnTheMainQueueDoesNotKeepThePlatformAlive) {
  // Held weakly so that watching the queue does not keep it alive.
  std::weak_ptr<TestDispatcher> queue;
  {
    TestPlatform platform;
    auto window = platform.open_window(WindowId{1}, {});
    ASSERT_TRUE(window.ok());
    (*window)->activate();
    (*window)->resize({10, 10});
    // Three commands are now queued. If one of them owned the platform that owns the queue, the
    // two would keep each other alive and the pointer would not expire.
    platform.quit();
    queue = platform.test_dispatcher();
    EXPECT_TRUE(queue.lock()->has_pending());
  }
  EXPECT_TRUE(queue.expired());
}

// ---------------------------------------------------------------------------------------------
// Prompts and path panels

TEST_F(TestPlatformTest, PromptsAreAnsweredAheadOfTimeOrWhenShown) {
  auto* w = open(1);
  std::vector<PromptButton> buttons = {PromptButton::ok("End call"), PromptButton::cancel("Stay")};
  // Scripted before the prompt exists: the next prompt uses it up, is answered at once and does
  // not appear among the pending ones.
  platform_.script_prompt_answer(1);
  auto scripted = w->prompt(PromptLevel::Critical, "End the call?", "Others stay.", buttons);
  EXPECT_EQ(answer_now(scripted), 1u);
  EXPECT_TRUE(w->pending_prompts().empty());

  auto shown = w->prompt(PromptLevel::Info, "Recording saved", std::nullopt, buttons);
  EXPECT_FALSE(poll_answer(shown).has_value());
  ASSERT_EQ(w->pending_prompts().size(), 1u);
  EXPECT_EQ(w->pending_prompts()[0].message, "Recording saved");
  EXPECT_EQ(w->pending_prompts()[0].buttons, buttons);
  // With two buttons the valid indexes are 0 and 1. A refused index leaves the prompt waiting, so
  // the next call can still answer it.
  EXPECT_FALSE(w->answer_prompt(2)) << "no third button";
  EXPECT_TRUE(w->answer_prompt(0));
  EXPECT_EQ(answer_now(shown), 0u);
  EXPECT_FALSE(w->answer_prompt(0)) << "nothing waits";
}

TEST_F(TestPlatformTest, PathPanels) {
  using Paths = std::vector<std::filesystem::path>;
  // As with prompts, an answer set in advance goes to the next panel, which then does not count as
  // pending.
  platform_.script_path_answer(Paths{"/tmp/a.wav", "/tmp/b.wav"});
  auto scripted = platform_.prompt_for_paths({.files = true, .multiple = true});
  auto got = answer_now(scripted);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (Paths{"/tmp/a.wav", "/tmp/b.wav"}));

  // Two panels wait at once, and the list shows them in the order they were asked for.
  auto open_panel = platform_.prompt_for_paths({.files = false, .directories = true});
  auto save_panel = platform_.prompt_for_new_path("/home/me", "notes.md");
  auto pending = platform_.pending_path_prompts();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_TRUE(pending[0].options.directories);
  EXPECT_EQ(pending[1].kind, PendingPathPrompt::Kind::Save);
  EXPECT_EQ(pending[1].suggested_name, "notes.md");

  // Answers the oldest waiting panel. No paths means the user cancelled, which is a success
  // holding nothing and not an error.
  EXPECT_TRUE(platform_.answer_path_prompt(std::nullopt));
  auto cancelled = answer_now(open_panel);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());
  // A save panel yields one path, so it takes the first and drops the rest.
  EXPECT_TRUE(platform_.answer_path_prompt(Paths{"/home/me/notes.md", "/ignored"}));
  auto saved = answer_now(save_panel);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, std::filesystem::path("/home/me/notes.md"));
  EXPECT_FALSE(platform_.answer_path_prompt(std::nullopt));
}

// ---------------------------------------------------------------------------------------------
// Clipboard, credentials and other recorded services

TEST_F(TestPlatformTest, ClipboardAndFindPasteboardAreSeparate) {
  EXPECT_FALSE(platform_.read_from_clipboard().has_value());
  platform_.write_to_clipboard(ClipboardItem::text("hello", "meta"));
  platform_.write_to_find_pasteboard(ClipboardItem::text("needle"));
  EXPECT_EQ(platform_.read_from_clipboard()->text(), "hello");
  EXPECT_EQ(platform_.read_from_clipboard()->metadata(), "meta");
  EXPECT_EQ(platform_.read_from_find_pasteboard()->text(), "needle");

  auto image = Image::from_bytes(ImageFormat::Png, {1, 2, 3});
  // Replaces the earlier text, so the clipboard has no text left to offer.
  platform_.write_to_clipboard(ClipboardItem::image(image));
  auto read = platform_.read_from_clipboard();
  EXPECT_FALSE(read->text().has_value());
  EXPECT_EQ(std::get<Image>(read->entries[0]), image);
  // The id follows from the bytes: equal content gives an equal id, and one changed byte gives
  // another.
  EXPECT_EQ(Image::from_bytes(ImageFormat::Png, {1, 2, 3}).id, image.id);
  EXPECT_NE(Image::from_bytes(ImageFormat::Png, {1, 2, 4}).id, image.id);
}

TEST(ClipboardItemTest, JoinsTextsAndTakesTheFirstMetadata) {
  // The paths entry sits between the texts and is skipped when they are joined. The first string
  // has no metadata, so the answer comes from the second.
  ClipboardItem item{{ClipboardString{"a", std::nullopt}, ExternalPaths{{"/x"}},
                      ClipboardString{"b", "m2"}, ClipboardString{"c", "m3"}}};
  EXPECT_EQ(item.text(), "abc");
  EXPECT_EQ(item.metadata(), "m2");
  // An item without strings gives no text at all, which differs from an empty string.
  EXPECT_FALSE(ClipboardItem{}.text().has_value());
  EXPECT_FALSE(ClipboardItem::text("x").metadata().has_value());
}

TEST_F(TestPlatformTest, CredentialsByUrl) {
  const std::string url = "https://fenla.example";
  auto missing = platform_.read_credentials(url);
  // A missing item is a successful read with nothing in it, so the result is checked for an empty
  // value and not for an error.
  EXPECT_FALSE(answer_now(missing)->has_value());

  auto added = platform_.write_credentials_if_not_exists(url, "ana", {'p', '1'});
  EXPECT_TRUE(*answer_now(added));
  // Being refused is also a success, one that holds false, and the read below shows that the first
  // item was left untouched.
  auto again = platform_.write_credentials_if_not_exists(url, "bo", {'p', '2'});
  EXPECT_FALSE(*answer_now(again)) << "an item for the URL exists";
  auto read = platform_.read_credentials(url);
  EXPECT_EQ(**answer_now(read), (Credentials{"ana", {'p', '1'}}));

  // The unconditional write replaces the user name along with the password.
  auto replaced = platform_.write_credentials(url, "bo", {'p', '3'});
  EXPECT_TRUE(answer_now(replaced).ok());
  EXPECT_EQ(platform_.credentials().at(url), (Credentials{"bo", {'p', '3'}}));
  auto deleted = platform_.delete_credentials(url);
  EXPECT_TRUE(answer_now(deleted).ok());
  EXPECT_TRUE(platform_.credentials().empty());
}

TEST_F(TestPlatformTest, RecordsDesktopCallsMenusCursorAndNotifications) {
  platform_.open_url("https://fenla.example/r/abc");
  platform_.reveal_path("/tmp/rec.wav");
  platform_.open_with_system("/tmp/notes.md");
  platform_.add_recent_document("/tmp/notes.md");
  platform_.set_cursor_style(CursorStyle::PointingHand);
  EXPECT_EQ(platform_.opened_urls(), std::vector<std::string>{"https://fenla.example/r/abc"});
  EXPECT_EQ(platform_.revealed_paths().size(), 1u);
  EXPECT_EQ(platform_.opened_with_system().size(), 1u);
  EXPECT_EQ(platform_.recent_documents().size(), 1u);
  EXPECT_EQ(platform_.cursor_style(), CursorStyle::PointingHand);

  EXPECT_FALSE(platform_.get_menus().has_value());
  Keymap keymap;
  platform_.set_menus(
      {Menu{"Fenla",
            {MenuItem::action_item<platform_test::Open>("Open"), MenuItem::separator(),
             MenuItem::action_item<platform_test::Close>("Close").with_disabled(true)}}},
      keymap);
  platform_.set_dock_menu({MenuItem::action_item<platform_test::Open>("Open")}, keymap);
  auto menus = platform_.get_menus();
  ASSERT_EQ(menus->size(), 1u);
  ASSERT_EQ((*menus)[0].items.size(), 3u);
  EXPECT_EQ((*menus)[0].items[1].kind, MenuItem::Kind::Separator);
  EXPECT_TRUE((*menus)[0].items[2].disabled);
  EXPECT_EQ(platform_.dock_menu().size(), 1u);

  std::vector<std::string> chosen;
  platform_.on_app_menu_action([&](const Action& a) { chosen.emplace_back(a.name()); });
  // This callback only decides whether a command is enabled; choosing one goes to the action
  // callback above.
  platform_.on_validate_app_menu_command(
      [](const Action& a) { return !a.is<platform_test::Close>(); });
  platform_.simulate_menu_action(platform_test::Open{});
  EXPECT_EQ(chosen, std::vector<std::string>{"platform_test::Open"});
  EXPECT_TRUE(platform_.validate_menu_command(platform_test::Open{}));
  EXPECT_FALSE(platform_.validate_menu_command(platform_test::Close{}));

  platform_.show_system_notification({"call-1", "Call", "Ana joined", {{"join", "Join"}}});
  platform_.show_system_notification({"call-2", "Call", "Bo joined", {}});
  // The replacement moves to the end of the list, which is why call-2 now comes first.
  platform_.show_system_notification({"call-1", "Call", "Ana left", {}});
  auto shown = platform_.notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].identifier, "call-2");
  EXPECT_EQ(shown[1].body, "Ana left") << "the same identifier replaces the banner";
  platform_.dismiss_system_notification("call-2");
  EXPECT_EQ(platform_.notifications().size(), 1u);
  std::optional<SystemNotificationResponse> response;
  platform_.on_system_notification_response([&](SystemNotificationResponse r) { response = r; });
  platform_.simulate_notification_response({"call-1", "join"});
  EXPECT_EQ(response, (SystemNotificationResponse{"call-1", "join"}));
}

TEST_F(TestPlatformTest, QuitRunsTheQuitCallbackOnTheMainQueueOnce) {
  int quits = 0;
  platform_.on_quit([&] { ++quits; });
  platform_.quit();
  // A second request before the queue has run must not lead to a second callback.
  platform_.quit();
  EXPECT_EQ(quits, 0);
  run_main_queue();
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(platform_.quit_requested());

  {
    auto guard = platform_.prevent_idle_sleep("recording");
    // Moving hands the guard over: the count stays at 1, and leaving the scope releases it once,
    // not twice.
    auto moved = std::move(guard);
    EXPECT_EQ(platform_.idle_sleep_guards(), 1u);
  }
  EXPECT_EQ(platform_.idle_sleep_guards(), 0u);
  // Only the headless mode can be had here, and only once; asking again is an error of its own.
  EXPECT_FALSE(platform_.request_windowing(WindowingMode::Windowed).ok());
  EXPECT_TRUE(platform_.request_windowing(WindowingMode::Headless).ok());
  auto again = platform_.request_windowing(WindowingMode::Headless);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "already headless");
}

TEST(Utf16RangeTest, ClampedRangesAreOrderedAndInsideTheText) {
  // Clamping puts the ends in order and limits both to the length: {9, 2} in a text of 5 becomes
  // {2, 5}, and {7, 9} collapses to the empty {5, 5}.
  struct Row {
    const char* name;
    Utf16Range in;
    size_t len;
    Utf16Range out;
  } rows[] = {
      {"inside", {1, 3}, 5, {1, 3}},
      {"reversed", {4, 1}, 5, {1, 4}},
      {"end past the text", {2, 99}, 5, {2, 5}},
      {"wholly past the text", {7, 9}, 5, {5, 5}},
      {"reversed and past", {9, 2}, 5, {2, 5}},
      {"empty text", {0, 3}, 0, {0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.in.clamped(row.len), row.out);
  }
  // A reversed range counts as empty, where plain unsigned subtraction of 4 from 1 would wrap to a
  // huge number.
  EXPECT_EQ((Utf16Range{4, 1}).length(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Main queue

TEST(TestDispatcherTest, RunsPostsFromAnyThreadOnTheMainThreadInOrder) {
  // The thread that creates the dispatcher is its main thread here.
  TestDispatcher d;
  EXPECT_TRUE(d.is_main_thread());
  // Atomic because the hook fires for posts made on the other thread.
  std::atomic<int> wakes{0};
  d.set_on_post([&] { ++wakes; });
  std::vector<int> order;
  std::thread other([&] {
    EXPECT_FALSE(d.is_main_thread());
    for (int i = 0; i < 3; ++i)
      d.post([&order, &d, i] {
        EXPECT_TRUE(d.is_main_thread());
        // Needs no lock: the posted closures run on the main thread, where the test also reads the
        // list.
        order.push_back(i);
      });
  });
  // Joining before the queue runs settles the order of the posts. The hook has fired three times
  // by then, although no closure has run yet.
  other.join();
  EXPECT_EQ(wakes, 3);
  EXPECT_TRUE(d.has_pending());
  d.post([&] { d.post([&] { order.push_back(4); }); });
  // Three closures from the thread, the outer one posted here and the inner one it posts make
  // five.
  EXPECT_EQ(d.run_until_empty(), 5u) << "a closure posted while running runs too";
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4}));
  EXPECT_FALSE(d.run_one());
}

// ---------------------------------------------------------------------------------------------
// Keyboard mapper

TEST(KeyEquivalentMapperTest, MapsOnlySingleCharacterKeysWithAnEntry) {
  // The table swaps two keys in both directions, so the lookup must be applied once only; mapping
  // the result again would bring the first key back.
  const KeyEquivalentMapper german({{{U'z', U'y'}, {U'ß', U'-'}, {U'-', U'ß'}}});
  const KeyEquivalentMapper no_table;
  struct Row {
    const char* name;
    const KeyEquivalentMapper* mapper;
    Keystroke in;
    bool use;
    std::string key;
  } rows[] = {
      {"ASCII key with an entry", &german, {{.platform = true}, "z", {}}, true, "y"},
      {"two-byte key with an entry", &german, {{.platform = true}, "ß", {}}, true, "-"},
      {"maps to a two-byte key", &german, {{.platform = true}, "-", {}}, true, "ß"},
      {"flag off", &german, {{.platform = true}, "z", {}}, false, "z"},
      {"no entry", &german, {{.platform = true, .function = true}, "q", "q"}, true, "q"},
      {"named key", &german, {{}, "escape", {}}, true, "escape"},
      {"no table", &no_table, {{.platform = true}, "z", {}}, true, "z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Keystroke out = row.mapper->map_key_equivalent(row.in, row.use);
    EXPECT_EQ(out.key, row.key);
    // Only the key is mapped; the modifiers and the typed character must come through as they
    // were.
    EXPECT_EQ(out.modifiers, row.in.modifiers);
    EXPECT_EQ(out.key_char, row.in.key_char);
  }
  EXPECT_NE(german.key_equivalents(), nullptr);
  EXPECT_EQ(no_table.key_equivalents(), nullptr);
}

}  // namespace
}  // namespace kiln::test
