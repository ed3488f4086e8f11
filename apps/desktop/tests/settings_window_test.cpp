/*
 * Opens the settings window in a test app and checks the window itself, the key that opens it, and
 * the Call, Recording and Summaries tabs. A click in the window changes the Shell's store, and the
 * tests read that store, the saved file and the redrawn elements to see that all three agree.
 * Folder panels, opened folders and failed window openings come from the test platform, which
 * holds a panel until the test answers it. An answer reaches the store only after the app has run
 * its pending work, hence the runs between an answer and its checks.
 */
#include "fenla_desktop/settings/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/actions.h"
#include "kiln/test/test_app.h"
#include "kiln/text.h"
#include "settings_harness.h"

namespace fenla_desktop::settings {
namespace {

// Some other window, holding the focus when a key is pressed.
struct Plain {
  // Draws an empty area and handles no keys, so a key pressed here can only be answered by what is
  // registered on the app.
  kiln::AnyElement render(kiln::Window&, kiln::Context<Plain>&) {
    return kiln::AnyElement(kiln::div().size_full());
  }
};

TEST_F(SettingsWindowTest, ThereIsOnlyEverOneWindowAndAnOpenerMaySwitchItsTab) {
  auto w = open(std::nullopt);
  const auto& options = w.platform().options();
  EXPECT_EQ(options.window_bounds->bounds.size, (kiln::Size{560, 600}));
  EXPECT_EQ(options.window_min_size, (kiln::Size{480, 420}));
  EXPECT_EQ(options.titlebar->title, "Settings");
  EXPECT_EQ(tab_of(w), SettingsTab::Transcription);

  // Moves off the default tab first, so that a second opening that fell back to it would be
  // noticed.
  w.click("tab-call");
  EXPECT_EQ(tab_of(w), SettingsTab::Call);
  auto again = open(std::nullopt);
  EXPECT_EQ(again.id(), w.id());
  EXPECT_EQ(tab_of(w), SettingsTab::Call) << "no tab asked: the shown one stays";
  // The returned window is not needed: `w` must show the new tab, which proves that the same
  // window was reused.
  open(SettingsTab::Summaries);
  EXPECT_EQ(tab_of(w), SettingsTab::Summaries);

  // This is the smallest size the window allows, where a tab bar that could shrink would do so
  // first.
  w.resize({480, 420});
  EXPECT_EQ(w.get("tab-call").bounds().size.height, 26);
  EXPECT_EQ(w.get("settings-body").bounds().origin.y, 52) << "the tab bar keeps its height";
  w.snapshot("480x420");
}

TEST_F(SettingsWindowTest, CmdCommaTwiceOpensOneWindowAndAFailedOpenIsLogged) {
  // The first call ties cmd-comma to an action and the second answers that action, so the key
  // needs both.
  actions::bind_settings_keys(t_->app());
  actions::register_settings_handler(t_->app());
  auto plain = t_->open_window<Plain>(
      [](kiln::Window&, kiln::App& app) { return app.new_entity(Plain{}); });
  ASSERT_TRUE(plain.ok());
  const auto settings_windows = [&] {
    // Counts by the type of the root view. The pointer form of the cast gives null for the Plain
    // window, where the other form would throw.
    size_t n = 0;
    for (auto id : (*t_)->windows())
      if (std::any_cast<kiln::Entity<Settings>>(&(*t_)->window(id)->root().handle)) ++n;
    return n;
  };

  base::log::Capture log("fenla_desktop=debug");
  // Fails one opening only. The first press uses it up, the second opens the window and the third
  // has to find that window again.
  t_->platform().fail_next_open_window(base::Error("no screen"));
  plain->press("cmd-,");
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::settings",
                           "open settings: open window: no screen"))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(settings_windows(), 0u);

  plain->press("cmd-,");
  plain->press("cmd-,");
  EXPECT_EQ(settings_windows(), 1u);
}

TEST_F(SettingsWindowTest, TheCallTabFlipsWhatItShowsAndSavesEachTime) {
  auto w = open(SettingsTab::Call);
  EXPECT_TRUE(selected(w, "video-follow"));
  EXPECT_FALSE(selected(w, "video-each"));
  w.snapshot("call");
  // Pairs each element id with a pointer to its field, so one loop can check that a switch flips
  // its own setting.
  const struct {
    const char* id;
    bool store::CallSettings::*field;
  } rows[] = {{"hold-to-talk", &store::CallSettings::hold_to_talk},
              {"muted-beep", &store::CallSettings::muted_beep},
              {"caption-line", &store::CallSettings::caption_line}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const bool before = store().call.*row.field;
    w.click(row.id);
    EXPECT_EQ(store().call.*row.field, !before);
    EXPECT_TRUE(fs::exists(*store::Store::path())) << "saved at once";
    fs::remove(*store::Store::path());
    w.click(row.id);
    EXPECT_EQ(store().call.*row.field, before) << "a second click brings it back";
  }
  // The two pills set a value instead of flipping it, so the second click below must leave
  // bubble_each on.
  w.click("video-each");
  EXPECT_TRUE(store().call.bubble_each);
  EXPECT_TRUE(selected(w, "video-each"));
  // Removed so that the file found below can only come from the click on the pill that is already
  // selected.
  fs::remove(*store::Store::path());
  w.click("video-each");
  EXPECT_TRUE(store().call.bubble_each);
  EXPECT_TRUE(fs::exists(*store::Store::path())) << "a selected pill still saves";
}

TEST_F(SettingsWindowTest, TheRecordingFolderIsChosenShownAndOpened) {
  auto w = open(SettingsTab::Recording);
  EXPECT_TRUE(selected(w, "first-audio"));
  EXPECT_EQ(w.get("folder-label").text, "~/Movies/Fenla");
  EXPECT_FALSE(w.find("folder-default")) << "no folder chosen: nothing to go back to";
  w.snapshot("recording");

  // Chosen in the folder panel, outside HOME.
  w.click("folder-change");
  // The click leaves a panel waiting in the test platform; its options show that it takes one
  // folder and no files.
  auto prompts = t_->platform().pending_path_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_FALSE(prompts[0].options.files);
  EXPECT_TRUE(prompts[0].options.directories);
  EXPECT_FALSE(prompts[0].options.multiple);
  EXPECT_EQ(prompts[0].options.prompt, "Record here");
  // Not created here, so the later check that it exists shows that "folder-show" made it.
  const fs::path outside = dir_ / "elsewhere";
  ASSERT_TRUE(t_->platform().answer_path_prompt(std::vector<fs::path>{outside}));
  t_->run_until_parked();
  EXPECT_EQ(store().recording.folder, outside.string());
  // The path lies outside HOME, so it is shown in full, unlike the default folder with its "~".
  EXPECT_EQ(w.get("folder-label").text, outside.string());
  ASSERT_TRUE(w.find("folder-default"));
  w.snapshot("recording-folder");

  w.click("folder-show");
  EXPECT_TRUE(fs::is_directory(outside)) << "made before it is opened";
  ASSERT_FALSE(t_->platform().opened_with_system().empty());
  EXPECT_EQ(t_->platform().opened_with_system().back(), outside);

  w.click("folder-default");
  EXPECT_FALSE(store().recording.folder);
  EXPECT_FALSE(w.find("folder-default"));

  // A data folder of its own wins whatever is chosen.
  setenv("FENLA_DATA_DIR", (dir_ / "data").c_str(), 1);
  // The choice is stored again while the data folder is in force. The label then shows the
  // Recordings folder inside the data folder, yet "folder-default" is offered because a chosen
  // folder is still stored.
  w.click("folder-change");
  ASSERT_TRUE(t_->platform().answer_path_prompt(std::vector<fs::path>{outside}));
  t_->run_until_parked();
  w.click("each-voice");
  EXPECT_TRUE(store().recording.each_voice);
  EXPECT_EQ(w.get("folder-label").text, (dir_ / "data" / "Recordings").string());
  EXPECT_TRUE(w.find("folder-default"));

  // A cancelled panel changes nothing.
  w.click("folder-change");
  // An empty answer means the panel was cancelled, and the folder chosen before it must survive.
  ASSERT_TRUE(t_->platform().answer_path_prompt(std::nullopt));
  t_->run_until_parked();
  EXPECT_EQ(store().recording.folder, outside.string());
}

TEST_F(SettingsWindowTest, TheSummariesTabOffersEveryProviderNotYetConnected) {
  auto w = open(SettingsTab::Summaries);
  auto texts = w.texts();
  // Fetches the texts again on each call, so the same check works before and after the click that
  // connects a provider.
  auto has = [&](const std::string& s) {
    auto all = w.texts();
    return std::find(all.begin(), all.end(), s) != all.end();
  };
  EXPECT_TRUE(has("Connect a provider below, then pick its models."));
  EXPECT_FALSE(has("The model marked ● writes the summaries."));
  ASSERT_TRUE(w.find("connect-openai"));
  w.snapshot("summaries-empty");
  w.click("connect-openai");
  // A connected provider leaves the list of offers, so the same one cannot be connected twice from
  // here.
  EXPECT_FALSE(w.find("connect-openai"));
  EXPECT_TRUE(has("The model marked ● writes the summaries."));
  ASSERT_EQ(store().summaries.providers.size(), 1u);
  EXPECT_EQ(store().summaries.providers[0].id, "openai");
}

}  // namespace
}  // namespace fenla_desktop::settings
