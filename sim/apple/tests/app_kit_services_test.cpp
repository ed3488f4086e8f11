/*
 * Checks the simulated AppKit services around the event system: pasteboards, file panels, alerts,
 * application settings, appearance and the workspace. User choices are queued in advance through
 * control functions; panels begun with a handler and alert sheets deliver them when the run loop
 * is turned, whereas a modal run returns its answer directly. Other control functions read back
 * what was shown or requested, so nothing has to appear on a screen.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app_kit_test_support.h"
#include "apple/app_kit.h"

namespace apple::testing {
namespace {

using Pasteboards = AppKitTest;

// Takes its length from the text it is given, so a literal with a zero byte inside would be cut
// off there.
NSData bytes(std::string_view s) { return NSData(std::vector<std::uint8_t>(s.begin(), s.end())); }

TEST_F(Pasteboards, ContentsTypesAndChangeCountAndTheFindPasteboardIsSeparate) {
  NSPasteboard* general = NSPasteboard::generalPasteboard();
  NSPasteboard* find = NSPasteboard::pasteboardWithName(NSPasteboardNameFind);
  ASSERT_NE(general, find);
  EXPECT_EQ(NSPasteboard::pasteboardWithName(NSPasteboardNameGeneral), general);

  // The count is compared with its earlier value, so the test does not depend on where it starts.
  NSInteger before = general->changeCount();
  // Clearing returns the new change count, which lets a writer recognise its own change later.
  EXPECT_EQ(general->clearContents(), before + 1);
  general->setString_forType("hello", NSPasteboardTypeString);
  general->setData_forType(bytes("\x01\x02"), "pim-text-hash");
  general->setData_forType(bytes("\x03"), "pim-text-hash");  // replaces, keeps the order
  EXPECT_EQ(general->types(),
            (std::vector<NSPasteboardType>{NSPasteboardTypeString, "pim-text-hash"}));
  EXPECT_EQ(general->stringForType(NSPasteboardTypeString), NSString("hello"));
  EXPECT_EQ(general->dataForType("pim-text-hash"), bytes("\x03"));
  // The caller's list sets the preference. There is no PNG on the pasteboard, so the second type
  // is chosen.
  EXPECT_EQ(general->availableTypeFromArray({NSPasteboardTypePNG, "pim-text-hash"}),
            NSPasteboardType("pim-text-hash"));
  // Text put on the general pasteboard does not show up on the one used for searching.
  EXPECT_FALSE(find->stringForType(NSPasteboardTypeString));

  // Bytes that are not UTF-8 come back as they were put, and read as no UTF-8 string.
  general->setData_forType(bytes("\xff\xfe"), NSPasteboardTypeString);
  auto s = general->stringForType(NSPasteboardTypeString);
  // The string object exists although the bytes are not valid UTF-8, so callers must check the
  // result of UTF8String as well.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UTF8String(), nullptr);

  general->clearContents();
  EXPECT_TRUE(general->types().empty());
  EXPECT_FALSE(general->dataForType("pim-text-hash"));

  // Another thread may write (as another application would).
  std::thread other([&] { general->setString_forType("from elsewhere", NSPasteboardTypeString); });
  // Joining before the read orders the two threads, so the new text is sure to be there.
  other.join();
  EXPECT_EQ(general->stringForType(NSPasteboardTypeString), NSString("from elsewhere"));
}

TEST_F(Pasteboards, FileURLsAreWrittenAsAFileURLAndAFilenameList) {
  auto pb = NSPasteboard::pasteboardWithUniqueName();
  pb->writeObjects({NSURL::fileURLWithPath("/tmp/a b.txt"), NSURL::fileURLWithPath("/tmp/c")});
  // The single-URL type carries just the first file, with its space escaped as %20. The filename
  // list below carries both, as plain paths.
  EXPECT_EQ(pb->stringForType(NSPasteboardTypeFileURL), NSString("file:///tmp/a%20b.txt"));
  EXPECT_EQ(pb->propertyListForType(NSFilenamesPboardType),
            (std::vector<NSString>{"/tmp/a b.txt", "/tmp/c"}));
}

using Panels = AppKitTest;

TEST_F(Panels, ScriptedAnswersArriveOnALaterTurnAndCreationCanFail) {
  auto open_panel = NSOpenPanel::openPanel();
  ASSERT_TRUE(open_panel);
  open_panel->setCanChooseDirectories(true);
  open_panel->setResolvesAliases(false);
  // Answers are scripted before the panel is shown and are used up by the next one.
  control::script_panel_answer(NSModalResponseOK, {NSURL::fileURLWithPath("/home/u/a"),
                                                   NSURL::fileURLWithPath("/home/u/b")});
  std::optional<NSModalResponse> got;
  open_panel->beginWithCompletionHandler([&](NSModalResponse r) { got = r; });
  // Beginning the panel returns before the handler has run; the answer arrives only once the loop
  // is turned.
  EXPECT_FALSE(got);
  control::run_until_idle();
  EXPECT_EQ(got, NSModalResponseOK);
  ASSERT_EQ(open_panel->URLs().size(), 2u);
  EXPECT_EQ(open_panel->URLs()[1].path(), NSString("/home/u/b"));
  EXPECT_EQ(control::panels_shown().size(), 1u);

  // Without a script the user cancels.
  auto save = NSSavePanel::savePanel();
  save->setDirectoryURL(NSURL::fileURLWithPath("/home/u"));
  save->setNameFieldStringValue("notes.md");
  // A modal run gives its answer at once, with no loop turn by the test. Cancelling leaves no URL
  // even though a folder and a name were set.
  EXPECT_EQ(save->runModal(), NSModalResponseCancel);
  EXPECT_FALSE(save->URL());

  // An OK without URLs takes the folder and the typed name.
  control::script_panel_answer(NSModalResponseOK);
  EXPECT_EQ(save->runModal(), NSModalResponseOK);
  ASSERT_TRUE(save->URL());
  // The folder /home/u and the typed notes.md are joined into the resulting path.
  EXPECT_EQ(save->URL()->path(), NSString("/home/u/notes.md"));

  control::fail_next_panel_creation();
  // The failure applies to one creation only, and the next panel is made normally.
  EXPECT_FALSE(NSSavePanel::savePanel());
  EXPECT_TRUE(NSSavePanel::savePanel());
}

TEST_F(Panels, AlertsAnswerTheScriptedButtonOrANegativeResponse) {
  auto w = open(NSMakeRect(0, 0, 300, 200));
  auto alert = make<NSAlert>();
  alert->setMessageText("Leave the call?");
  alert->addButtonWithTitle("Leave");
  alert->addButtonWithTitle("Cancel");
  std::vector<NSModalResponse> answers;
  // Scripted answers are used in the order they were queued. Three sheets follow two scripts, so
  // the third falls back to the first button.
  control::script_alert_answer(NSAlertSecondButtonReturn);
  control::script_alert_answer(NSModalResponseStop);
  for (int i = 0; i < 3; ++i) {
    // The handlers write to a local list by reference, so the loop must be drained before the test
    // returns.
    alert->beginSheetModalForWindow_completionHandler(
        w.get(), [&](NSModalResponse r) { answers.push_back(r); });
  }
  control::run_until_idle();
  EXPECT_EQ(answers, (std::vector<NSModalResponse>{NSAlertSecondButtonReturn, NSModalResponseStop,
                                                   NSAlertFirstButtonReturn}));
  // The same alert shown three times counts as three entries.
  EXPECT_EQ(control::alerts_shown().size(), 3u);
  EXPECT_EQ(control::alerts_shown()[0]->button_titles(),
            (std::vector<NSString>{"Leave", "Cancel"}));
}

using Application = AppKitTest;

TEST_F(Application, SharedApplicationIsTheRegisteredSubclassAndKeepsItsSettings) {
  // Allocation yields null when the name is already taken, as when the test runs twice in one
  // process. Looking the class up by name afterwards works in both cases.
  Class cls = objc_allocateClassPair(NSApplication::class_object(), "TestSharedApp");
  if (cls) objc_registerClassPair(cls);
  cls = objc_getClass("TestSharedApp");
  // The class passed here decides what the shared object is; later calls without one return that
  // same object.
  NSApplication* app = NSApplication::sharedApplication(cls);
  EXPECT_EQ(app->className(), "TestSharedApp");
  EXPECT_EQ(NSApplication::sharedApplication(), app);
  EXPECT_EQ(NSApp(), app);

  EXPECT_EQ(app->activationPolicy(), NSApplicationActivationPolicyProhibited);
  app->setActivationPolicy(NSApplicationActivationPolicyAccessory);
  app->setPresentationOptions(24);
  app->activateIgnoringOtherApps(true);
  EXPECT_EQ(app->activationPolicy(), NSApplicationActivationPolicyAccessory);
  EXPECT_EQ(app->presentationOptions(), 24u);
  EXPECT_TRUE(app->isActive());
  // Request numbers count up from 1, so each request for attention can be told from the others.
  EXPECT_EQ(app->requestUserAttention(NSInformationalRequest), 1);
  EXPECT_EQ(app->requestUserAttention(NSCriticalRequest), 2);
  // The log lists the calls that change something, in order and with repeats; the reads made above
  // are absent.
  EXPECT_EQ(control::appkit_selectors(app),
            (std::vector<std::string>{
                "setActivationPolicy:", "setPresentationOptions:", "activateIgnoringOtherApps:",
                "requestUserAttention:", "requestUserAttention:"}));
}

TEST_F(Application, AppearanceFlowsFromSystemToApplicationToWindowToView) {
  auto w = open(NSMakeRect(0, 0, 100, 100));
  auto* view = view_of(w.get());
  EXPECT_EQ(view->effectiveAppearance()->name(), NSAppearanceNameAqua);
  // Empties the log, so that only the notice caused by the system change is compared.
  view->take();
  // Neither the application nor the window has an appearance of its own yet, so the system's
  // choice reaches the view.
  control::set_system_appearance(NSAppearanceNameDarkAqua);
  EXPECT_EQ(view->effectiveAppearance()->name(), NSAppearanceNameDarkAqua);
  EXPECT_EQ(view->take(), std::vector<std::string>{"viewDidChangeEffectiveAppearance"});
  // An appearance set on the window takes precedence over the dark one still set for the system.
  w->setAppearance(NSAppearance::appearanceNamed(NSAppearanceNameVibrantLight));
  EXPECT_EQ(view->effectiveAppearance()->name(), NSAppearanceNameVibrantLight);
  EXPECT_EQ(NSAppearance::appearanceNamed("NoSuchAppearance"), nullptr);
}

TEST_F(Application, WorkspaceRecordsWhatItOpensAndHasItsOwnCentre) {
  NSWorkspace* ws = NSWorkspace::sharedWorkspace();
  // Workspace notifications go through a separate centre, so an observer on the default one does
  // not receive them.
  EXPECT_NE(ws->notificationCenter(), NSNotificationCenter::defaultCenter());
  ws->openURL(*NSURL::URLWithString("https://example.com/x"));
  ws->selectFile_inFileViewerRootedAtPath("/tmp/a", "");
  EXPECT_EQ(control::workspace_requests(),
            (std::vector<std::string>{"open https://example.com/x", "reveal /tmp/a "}));
  // The lookup ignores case: PNG gives the same type as png.
  EXPECT_EQ(UTType::typeWithFilenameExtension("PNG")->identifier(), NSString("public.png"));
  EXPECT_FALSE(UTType::typeWithFilenameExtension(""));
}

}  // namespace
}  // namespace apple::testing
