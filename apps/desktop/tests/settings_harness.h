// The settings window's tests: the app with its Shell over a store of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/settings/settings.h"
#include "kiln/test/test_app.h"
#include "kiln/text.h"

namespace fenla_desktop::settings {

namespace fs = std::filesystem;

// The colour of a warning line in the settings tabs.
inline constexpr auto kWarning = kiln::rgb(0xFF8A80);

// The app with its Shell over a store in a folder of its own, and HOME pointed at a scratch
// folder, so the labels do not depend on the machine.
class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fenla-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    if (const char* h = getenv("HOME")) home_ = h;
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("FENLA_DATA_DIR");
    unsetenv("LARKMOOT_DATA_DIR");
    t_.emplace("settings", std::make_shared<kiln::PangoTextSystem>());
    t_->set_assets(std::make_shared<Assets>());
    shell_ = (*t_)->new_entity(Shell(store::Store{}, auth::Session{}));
    (*t_)->set_global(GlobalShell{*shell_});
  }
  void TearDown() override {
    shell_.reset();
    t_.reset();
    if (home_) setenv("HOME", home_->c_str(), 1);
    unsetenv("FENLA_DATA_DIR");
    fs::remove_all(dir_);
  }

  // Opens (or brings forward) the settings window; answers the one there is.
  kiln::test::TestWindow open(std::optional<SettingsTab> tab) {
    Settings::open(tab, t_->app());
    t_->run_until_parked();
    std::vector<kiln::WindowId> found;
    for (auto id : (*t_)->windows()) {
      if (std::any_cast<kiln::Entity<Settings>>(&(*t_)->window(id)->root().handle))
        found.push_back(id);
    }
    EXPECT_EQ(found.size(), 1u) << "one settings window";
    return kiln::test::TestWindow(*t_, found.at(0));
  }
  SettingsTab tab_of(kiln::test::TestWindow& w) {
    auto root = std::any_cast<kiln::Entity<Settings>>(w.window().root().handle);
    return root.read(t_->app()).tab();
  }
  const store::Store& store() { return shell_->read(t_->app()).store; }
  bool selected(kiln::test::TestWindow& w, const char* id) {
    return w.get(id).background() == ui::palette::kText;
  }

  fs::path dir_;
  std::optional<std::string> home_;
  std::optional<kiln::test::TestApp> t_;
  std::optional<kiln::Entity<Shell>> shell_;
};

}  // namespace fenla_desktop::settings
