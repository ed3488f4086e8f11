/*
 * Checks the platform's desktop services: stored credentials, URL schemes, open and save panels,
 * opening files and URLs, cursor, idle sleep, scroll bars and the clipboard. Where the reply of
 * the system matters, a test scripts it first, makes the call, keeps the returned receiver in a
 * variable and then waits for its answer. What the platform asked of the system is read back from
 * records of keychain items, shown panels, workspace requests and AppKit calls. Those records
 * accumulate within a test, so some checks clear them or look only at the last entry.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apple/security.h"
#include "base/log.h"
#include "kiln_macos/platform.h"
#include "platform_fixture.h"

namespace kiln_macos::platform {
namespace {

using test::PlatformFixture;
namespace fs = std::filesystem;

// Passwords travel as raw bytes. Going through string_view leaves the literal's terminating NUL
// out.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------------------------------------
// Credentials

TEST_F(PlatformFixture, WriteIfAbsentTwiceKeepsTheFirstPassword) {
  const std::string url = "https://fenla.example";
  auto first = platform->write_credentials_if_not_exists(url, "ada", bytes("one"));
  auto stored = answer_of(first);
  ASSERT_TRUE(stored.ok());
  // The value tells whether this call wrote the item: true here, false for the second call below.
  // Finding an existing item is a normal outcome, so both results are ok.
  EXPECT_TRUE(*stored);
  // Uses another user name on purpose: the refusal shows that an existing item is found by its
  // URL, whoever it belongs to.
  auto second = platform->write_credentials_if_not_exists(url, "bob", bytes("two"));
  stored = answer_of(second);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(*stored);

  auto read = platform->read_credentials(url);
  auto got = answer_of(read);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->username, "ada");
  EXPECT_EQ((*got)->password, bytes("one"));
}

TEST_F(PlatformFixture, WriteCreatesThenReplacesAndDeleteRemoves) {
  const std::string url = "https://fenla.example/a";
  auto w1 = platform->write_credentials(url, "ada", bytes("one"));
  ASSERT_TRUE(answer_of(w1).ok());
  auto w2 = platform->write_credentials(url, "bob", bytes("two"));
  ASSERT_TRUE(answer_of(w2).ok());
  auto items = apple::control::keychain_items();
  // Still one item after writing under two user names, so the second write replaced the first
  // instead of adding an account beside it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<std::string>(items[0].at(apple::kSecClass)), "inet");
  // The server attribute holds the whole URL, scheme and path included, not just the host name.
  EXPECT_EQ(std::get<std::string>(items[0].at(apple::kSecAttrServer)), url);
  EXPECT_EQ(std::get<std::string>(items[0].at(apple::kSecAttrAccount)), "bob");

  auto del = platform->delete_credentials(url);
  ASSERT_TRUE(answer_of(del).ok());
  auto read = platform->read_credentials(url);
  auto got = answer_of(read);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);  // a missing item is nothing, not an error
}

TEST_F(PlatformFixture, KeychainFailuresCarryTheStepAndStatus) {
  using apple::control::SecCall;
  // One failing operation. A status of 0 means that nothing is injected and the keychain's own
  // reply is used. The operation is a function so that it runs only after the row's status is in
  // place.
  struct Row {
    const char* name;
    SecCall call;
    apple::OSStatus status;
    std::function<kiln::Answer<base::Result<void>>()> op;
    const char* want;
  };
  auto& p = *platform;
  const std::string url = "https://fenla.example/b";
  // A write tries an update first and creates only when there is nothing to update. With an empty
  // keychain, the third row therefore passes the update step and fails at Create with -25308,
  // while the second already fails at Update with -25293 and goes no further. The first row needs
  // no injection, since deleting from an empty keychain gives -25300 by itself. Cancelling by the
  // user has its own message, without step or number.
  Row rows[] = {
      {"delete of a missing item", SecCall::delete_item, 0,
       [&] { return p.delete_credentials(url); }, "keychain Delete failed with OSStatus -25300"},
      {"update refused", SecCall::update, apple::errSecAuthFailed,
       [&] { return p.write_credentials(url, "a", bytes("b")); },
       "keychain Update failed with OSStatus -25293"},
      {"create refused", SecCall::add, apple::errSecInteractionNotAllowed,
       [&] { return p.write_credentials(url, "a", bytes("b")); },
       "keychain Create failed with OSStatus -25308"},
      {"the user cancels", SecCall::delete_item, apple::errSecUserCanceled,
       [&] { return p.delete_credentials(url); }, "Keychain access was cancelled."},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Empties the keychain before every row, so an item left by one row cannot turn the next row's
    // create into an update.
    apple::control::reset_keychain();
    if (row.status) apple::control::inject_status(row.call, row.status);
    auto rx = row.op();
    auto answer = answer_of(rx);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string(), row.want);
  }

  // Reading treats a missing item as no value, but a cancelled access must still surface as an
  // error.
  apple::control::inject_status(SecCall::copy_matching, apple::errSecUserCanceled);
  auto read = platform->read_credentials(url);
  auto r = answer_of(read);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Keychain access was cancelled.");

  // The conditional write adds straight away with no update before it, so its failure names the
  // Create step.
  apple::control::inject_status(SecCall::add, apple::errSecAuthFailed);
  auto absent = platform->write_credentials_if_not_exists(url, "a", bytes("b"));
  auto a = answer_of(absent);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(), "keychain Create failed with OSStatus -25293");
}

// ---------------------------------------------------------------------------------------------
// URL schemes

TEST_F(PlatformFixture, RegisteringAUrlSchemeNeedsAnInstalledBundle) {
  // Each row breaks one requirement and keeps the other two, so the message shows which check
  // refused.
  struct Row {
    const char* name;
    apple::NSOperatingSystemVersion os;
    std::optional<std::string> bundle;
    bool installed;
    const char* want;
  } rows[] = {
      {"before macOS 12",
       {11, 7, 0},
       "com.fenla.desktop",
       true,
       "macOS 12.0 or later is required to register URL schemes"},
      {"outside a bundle",
       {15, 3, 0},
       std::nullopt,
       true,
       "Can only register URL scheme in bundled apps"},
      {"not installed",
       {15, 3, 0},
       "com.fenla.desktop",
       false,
       "Cannot register URL scheme until app is installed"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The call record is cleared so that the index_of checks see only what this row caused.
    apple::control::clear_appkit_calls();
    apple::control::set_os_version(row.os);
    apple::control::set_main_bundle({row.bundle, "/Applications/Fenla.app", {}, {}});
    apple::control::set_application_installed(row.installed);
    auto rx = platform->register_url_scheme("fenla");
    auto answer = answer_of(rx);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string(), row.want);
    // An index of -1 means the call was never made: the refusal comes before the system is asked
    // to change anything.
    EXPECT_EQ(index_of("setDefaultApplicationAtURL:toOpenURLsWithScheme:completionHandler:"), -1);
    // Without a bundle identifier there is nothing to look up, so the search for the installed
    // application must be skipped as well.
    if (!row.bundle) {
      EXPECT_EQ(index_of("URLForApplicationWithBundleIdentifier:"), -1);
    }
  }
}

TEST_F(PlatformFixture, RegistrationAnswersTheSystemsOutcomeOrCancellation) {
  // A bundle identifier and an installed application get the call past the checks, so the answers
  // below come from the system's side.
  apple::control::set_main_bundle({"com.fenla.desktop", "/Applications/Fenla.app", {}, {}});
  apple::control::set_application_installed(true);

  auto ok = platform->register_url_scheme("fenla");
  EXPECT_TRUE(answer_of(ok).ok());
  EXPECT_EQ(apple::control::workspace_requests().back(), "register fenla");

  apple::control::script_url_scheme_registration(
      apple::NSError::errorWithDomain_code(apple::NSCocoaErrorDomain, 1, "The app is damaged."));
  auto failed = platform->register_url_scheme("fenla");
  auto answer = answer_of(failed);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().to_string(), "Failed to register: The app is damaged.");

  // The system lets go of the completion block without calling it. The receiver must then end
  // empty instead of waiting for ever, so settle is used here, which can report that no result
  // came.
  apple::control::script_url_scheme_registration(std::nullopt, /*never_answers=*/true);
  auto never = platform->register_url_scheme("fenla");
  EXPECT_FALSE(settle(never));  // the block went uncalled: cancelled
}

TEST(UrlSchemeRegistered, AnErrorCarriesTheSystemsDescription) {
  // No error object means success; an error becomes a failure that carries its description after
  // the fixed prefix.
  EXPECT_TRUE(url_scheme_registered(std::nullopt).ok());
  auto r = url_scheme_registered(apple::NSError::errorWithDomain_code("d", 5, "nope"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Failed to register: nope");
}

// ---------------------------------------------------------------------------------------------
// Panels

TEST_F(PlatformFixture, OpenPanelIsConfiguredAndAnswersPathsEmptyOrNothing) {
  auto file = apple::NSURL::fileURLWithPath("/tmp/a.txt");
  auto web = *apple::NSURL::URLWithString("https://fenla.example/x");
  // The path is 1101 bytes long, more than the 1024 of PATH_MAX on macOS.
  auto too_long = apple::NSURL::fileURLWithPath("/" + std::string(1100, 'x'));

  // The usable file stands between a web URL and the path that is too long, so skipping an entry
  // must neither stop the walk nor lose what follows.
  apple::control::script_panel_answer(apple::NSModalResponseOK, {web, file, too_long});
  auto rx = platform->prompt_for_paths(
      {.files = true, .directories = true, .multiple = true, .prompt = "Choose"});
  auto answer = answer_of(rx);
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(*answer);
  // The two dereferences go through the result and then the optional, and arrive at the list of
  // paths.
  EXPECT_EQ(**answer, std::vector<fs::path>{"/tmp/a.txt"});
  auto panels = apple::control::panels_shown();
  ASSERT_EQ(panels.size(), 1u);
  auto* open = static_cast<apple::NSOpenPanel*>(panels[0].get());
  EXPECT_TRUE(open->canChooseDirectories());
  EXPECT_TRUE(open->canChooseFiles());
  EXPECT_TRUE(open->allowsMultipleSelection());
  EXPECT_TRUE(open->canCreateDirectories());
  // With aliases unresolved, choosing an alias gives the path of the alias itself and not that of
  // its target.
  EXPECT_FALSE(open->resolvesAliases());
  EXPECT_EQ(open->prompt(), "Choose");

  // Confirming with nothing usable gives a list that is present but empty. That differs from
  // cancelling below, which gives no list, and from a panel that could not be created, which is an
  // error.
  apple::control::script_panel_answer(apple::NSModalResponseOK, {web});
  auto only_web = platform->prompt_for_paths({});
  answer = answer_of(only_web);
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(*answer);  // present, and empty
  EXPECT_TRUE((*answer)->empty());

  apple::control::script_panel_answer(apple::NSModalResponseCancel);
  auto cancelled = platform->prompt_for_paths({});
  answer = answer_of(cancelled);
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(*answer);

  apple::control::fail_next_panel_creation();
  auto failed = platform->prompt_for_paths({});
  answer = answer_of(failed);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().to_string(), "macOS could not create the open dialog");
}

TEST_F(PlatformFixture, SavePanelTakesOffOnlyADoubledExtensionOnMacOS15) {
  // The process id in the name keeps test programs that run at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("kiln-save-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Makes taken.md exist, so that shortening taken.md.md would land on a file the user was never
  // asked about.
  std::ofstream(dir / "taken.md") << "x";
  struct Row {
    const char* chosen;
    apple::NSOperatingSystemVersion os;
    const char* want;
  } rows[] = {
      {"notes.md.md", {15, 0, 0}, "notes.md"},
      {"report.pdf.pdf", {15, 3, 0}, "report.pdf"},
      {"notes.md.md", {14, 7, 0}, "notes.md.md"},
      {"data.json.js", {15, 3, 0}, "data.json.js"},
      {"archive.tar.gz", {15, 3, 0}, "archive.tar.gz"},
      {"a.b.c", {15, 3, 0}, "a.b.c"},
      {"one.md", {15, 3, 0}, "one.md"},
      {"a.b.b.b", {15, 3, 0}, "a.b.b.b"},
      // Never onto a file the panel did not ask to overwrite.
      {"taken.md.md", {15, 3, 0}, "taken.md.md"},
  };
  // Only a name whose last two extensions are equal is shortened, and only on macOS 15:
  // notes.md.md becomes notes.md there and stays whole on 14. In data.json.js one extension merely
  // begins like the other, and in archive.tar.gz they differ, so both stay. A threefold ending as
  // in a.b.b.b is left alone too.
  for (auto& row : rows) {
    SCOPED_TRACE(std::string(row.chosen) + " on " + std::to_string(row.os.majorVersion));
    apple::control::set_os_version(row.os);
    apple::control::script_panel_answer(
        apple::NSModalResponseOK, {apple::NSURL::fileURLWithPath((dir / row.chosen).string())});
    auto rx = platform->prompt_for_new_path(dir, std::string("suggested.txt"));
    auto answer = answer_of(rx);
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(*answer);
    EXPECT_EQ(**answer, dir / row.want);
  }
  auto panels = apple::control::panels_shown();
  ASSERT_FALSE(panels.empty());
  // The suggestion shows up only in the panel's name field; the rows above got the chosen name
  // back, not this one.
  EXPECT_EQ(panels.back()->nameFieldStringValue(), "suggested.txt");
  EXPECT_EQ(panels.back()->directoryURL(),
            apple::NSURL::fileURLWithPath_isDirectory(dir.string(), true));

  apple::control::script_panel_answer(apple::NSModalResponseCancel);
  // Without a suggested name the panel must still work. Cancelling it gives a result that is ok
  // but holds no path.
  auto cancelled = platform->prompt_for_new_path(dir, std::nullopt);
  auto answer = answer_of(cancelled);
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(*answer);

  apple::control::fail_next_panel_creation();
  auto failed = platform->prompt_for_new_path(dir, std::nullopt);
  answer = answer_of(failed);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().to_string(), "macOS could not create the save dialog");
  fs::remove_all(dir);
}

TEST(PromptAnswered, ANegativeResponseIsNoAnswer) {
  // The message is logged at debug level, so the capture has to be opened that far down.
  base::log::Capture capture("kiln_macos=debug");
  EXPECT_EQ(prompt_answered(0), 0u);
  EXPECT_EQ(prompt_answered(2), 2u);
  // Button tags count up from 0, so a negative response cannot stand for a button. It becomes no
  // answer instead of wrapping round to a huge index.
  EXPECT_EQ(prompt_answered(-1000), std::nullopt);
  EXPECT_TRUE(capture.contains(base::log::Level::debug, "kiln_macos::platform",
                               "prompt ended by the system (response -1000): no answer"));
}

// ---------------------------------------------------------------------------------------------
// URLs, files, cursor, idle sleep, scroll bars, clipboard

TEST_F(PlatformFixture, OpenUrlLogsWhatNSURLRefusesAndOpensTheRest) {
  base::log::Capture capture;
  platform->open_url("not a url");
  // A string that does not parse must stop before the workspace is asked to open anything; the
  // error log is its only trace.
  EXPECT_TRUE(apple::control::workspace_requests().empty());
  EXPECT_TRUE(capture.contains(base::log::Level::error, "kiln_macos::platform",
                               "Failed to create NSURL from string: not a url"));
  platform->open_url("https://fenla.example/x");
  EXPECT_EQ(apple::control::workspace_requests(),
            std::vector<std::string>{"open https://fenla.example/x"});
}

TEST_F(PlatformFixture, RevealSendsAnEmptyPathForBytesThatAreNotText) {
  platform->reveal_path("/tmp/a b.txt");
  // The bytes 0xff 0xfe are not valid UTF-8, so the path has no text form. The request is still
  // sent, with an empty path in its place.
  platform->reveal_path(fs::path(std::string("/tmp/\xff\xfe")));
  apple::control::run_until_idle();
  EXPECT_EQ(apple::control::workspace_requests(),
            (std::vector<std::string>{"reveal /tmp/a b.txt ", "reveal  "}));
}

TEST_F(PlatformFixture, OpenWithSystemRunsOpenWithTheSeparatorAndLogsWhenItCannot) {
  fs::path dir = fs::temp_directory_path() / ("kiln-open-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "open") << "#!/bin/bash\nprintf '%s\\n' \"$@\" > \""
                              << (dir / "record").string() << "\"\n";
  // Without the execute permission the search along PATH would pass over the script.
  fs::permissions(dir / "open", fs::perms::owner_all);
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The script's directory goes first so that it wins over the real command; the system
  // directories stay for printf's shell and the like.
  setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  // The name begins with a dash on purpose. Without the "--" in front, open would read -rf as
  // options, and the whole name must also arrive as one argument despite its space.
  platform->open_with_system("-rf file.txt");
  apple::control::run_until_idle();
  std::ifstream in(dir / "record");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "--\n-rf file.txt\n");

  base::log::Capture capture;
  // No such directory exists, so the command cannot be found and starting it fails with the error
  // text checked below.
  setenv("PATH", (dir / "empty").c_str(), 1);
  platform->open_with_system("x");
  apple::control::run_until_idle();
  // The environment belongs to the whole process, so PATH is put back as soon as the call has run.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(capture.contains(base::log::Level::error, "kiln_macos::platform",
                               "invoking open command: No such file or directory"));
  fs::remove_all(dir);
}

TEST_F(PlatformFixture, RecentDocumentsTakeTextPathsOnly) {
  platform->add_recent_document("/tmp/a.txt");
  // A path that is not valid UTF-8 is left out of the recent documents, unlike revealing, which
  // sends an empty path.
  platform->add_recent_document(fs::path(std::string("/tmp/\xff")));
  auto recent = apple::NSDocumentController::sharedDocumentController()->recentDocumentURLs();
  EXPECT_EQ(recent, std::vector<apple::NSURL>{apple::NSURL::fileURLWithPath("/tmp/a.txt")});
}

TEST_F(PlatformFixture, CursorStyleChangesInvalidateTheKeyWindowsRectsOnce) {
  // Without a window of ours nothing is sent.
  platform->set_cursor_style(kiln::CursorStyle::IBeam);
  EXPECT_TRUE(calls_of("invalidateCursorRectsForView:").empty());

  auto window = platform->open_window(kiln::WindowId{1}, kiln::WindowOptions{});
  ASSERT_TRUE(window.ok()) << window.error().to_string();
  // Lets the opening of the window finish before cursor calls are counted.
  apple::control::run_until_idle();
  platform->set_cursor_style(kiln::CursorStyle::PointingHand);
  platform->set_cursor_style(kiln::CursorStyle::PointingHand);
  // Setting the same style twice sends one call, because only a change invalidates the rectangles.
  // The record is not cleared, so the change to Arrow brings the total to 2.
  EXPECT_EQ(calls_of("invalidateCursorRectsForView:").size(), 1u);
  platform->set_cursor_style(kiln::CursorStyle::Arrow);
  EXPECT_EQ(calls_of("invalidateCursorRectsForView:").size(), 2u);
}

TEST_F(PlatformFixture, HidingTheCursorHappensOnceUntilItShowsAgain) {
  EXPECT_TRUE(platform->is_cursor_visible());
  platform->hide_cursor_until_mouse_moves();
  platform->hide_cursor_until_mouse_moves();
  EXPECT_FALSE(platform->is_cursor_visible());
  auto hides = calls_of("NSCursor setHiddenUntilMouseMoves:");
  // The second request finds the cursor already hidden and sends nothing.
  ASSERT_EQ(hides.size(), 1u);
  EXPECT_EQ(hides[0].args, "YES");
}

TEST_F(PlatformFixture, IdleSleepIsPreventedWhileTheGuardLives) {
  {
    // The activity lasts as long as this object, so the result has to be kept in a variable; the
    // inner block ends its life before the last check.
    auto guard = platform->prevent_idle_sleep("a call is running");
    auto activities = apple::control::activities();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].options, 0xFFFFFFu);
    EXPECT_EQ(activities[0].reason, "a call is running");
  }
  EXPECT_TRUE(apple::control::activities().empty());
}

TEST_F(PlatformFixture, ScrollBarsAutoHideOnlyWithOverlayScrollers) {
  // Scroller style 1 is AppKit's overlay style and 0 the legacy style, whose bars take up space
  // and stay visible.
  apple::control::set_scroller_style(1);
  EXPECT_TRUE(platform->should_auto_hide_scrollbars());
  apple::control::set_scroller_style(0);
  EXPECT_FALSE(platform->should_auto_hide_scrollbars());
}

TEST_F(PlatformFixture, ClipboardAndFindPasteboardAreSeparate) {
  // Both boards are written before either is read. If they shared storage, "needle" would have
  // replaced "copied" together with its metadata.
  platform->write_to_clipboard(kiln::ClipboardItem::text("copied", "{\"m\":1}"));
  platform->write_to_find_pasteboard(kiln::ClipboardItem::text("needle"));
  auto clip = platform->read_from_clipboard();
  auto find = platform->read_from_find_pasteboard();
  ASSERT_TRUE(clip && find);
  EXPECT_EQ(*clip, kiln::ClipboardItem::text("copied", "{\"m\":1}"));
  EXPECT_EQ(*find, kiln::ClipboardItem::text("needle"));
}

}  // namespace
}  // namespace kiln_macos::platform
