/*
 * Checks the icon files built into the application: which paths load, which are listed for a
 * prefix, and a few details of the drawings that the interface depends on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/kit/ui.h"

namespace fenla_desktop {
namespace {

TEST(UiAssetsTest, ServesExactlyTheCompiledPaths) {
  Assets assets;
  auto x = assets.load("icons/x.svg");
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(x->has_value());
  EXPECT_EQ((*x)->size(), 333u);
  EXPECT_TRUE((*x)->starts_with("<!-- @license lucide-static v0.469.0 - ISC -->"));
  // An unknown path is a successful load without a value, not an error. Matching is exact, so
  // another letter case, a missing folder or a trailing slash all miss.
  for (const char* missing : {"icons/X.svg", "x.svg", "icons/x.svg/", "", "icons/"}) {
    SCOPED_TRACE(missing);
    auto r = assets.load(missing);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  auto down = Assets::find("icons/phone-down.svg");
  ASSERT_TRUE(down.has_value());
  EXPECT_NE(down->find("viewBox=\"-4 -4.75 32 32\""), std::string_view::npos);
  EXPECT_NE(down->find("rotate(135 12 12)"), std::string_view::npos);
  EXPECT_NE(down->find("stroke-width=\"2.6\""), std::string_view::npos);
  auto logo = assets.load(kLogoPath);
  ASSERT_TRUE(logo.ok() && logo->has_value());
  EXPECT_NE((*logo)->find("viewBox=\"207 207 840 840\""), std::string::npos);
}

TEST(UiAssetsTest, ListsIconPathsInTableOrderWithoutTheLogo) {
  Assets assets;
  std::vector<std::string> all;
  for (size_t i = 0; i < ui::kIconCount; ++i)
    all.push_back(ui::icon_path(static_cast<ui::Icon>(i)));
  // The order has to be that of the Icon enum, since the expected list is built by counting
  // through it.
  EXPECT_EQ(*assets.list("icons/"), all);
  EXPECT_EQ(*assets.list(""), all);
  // The prefix is compared as plain text and need not end at a folder, so "icons/mic" finds both
  // microphone icons.
  EXPECT_EQ(*assets.list("icons/mic"),
            (std::vector<std::string>{"icons/mic.svg", "icons/mic-off.svg"}));
  EXPECT_TRUE(assets.list("icons/mic.svg/")->empty());
  EXPECT_TRUE(assets.list("fenla")->empty());
  for (const auto& path : all) {
    SCOPED_TRACE(path);
    auto bytes = Assets::find(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NE(bytes->find("stroke=\"currentColor\""), std::string_view::npos);
  }
}

}  // namespace
}  // namespace fenla_desktop
