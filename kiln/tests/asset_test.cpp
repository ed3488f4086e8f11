/*
 * Checks that the directory and memory asset sources load by relative path and list by prefix in
 * sorted order. A missing asset is a success without a value, while a path leading outside the
 * root is an error, so the tests look at ok() and has_value() separately.
 */
#include "kiln/asset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kiln {
namespace {

namespace fs = std::filesystem;

class DirectoryAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kiln_assets_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "icons");
    write(root_ / "icons" / "x.svg", "<svg/>");
    write(root_ / "icons" / "mic.svg", "<svg>mic</svg>");
    write(root_ / "sounds.txt", "not an icon");
    // This file lies beside the root, not in it, and the link inside icons points to it.
    write(root_.parent_path() / ("kiln_secret_" + std::to_string(::getpid())), "secret");
    fs::create_symlink(root_.parent_path() / ("kiln_secret_" + std::to_string(::getpid())),
                       root_ / "icons" / "link.svg");
  }
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove(root_.parent_path() / ("kiln_secret_" + std::to_string(::getpid())));
  }
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p) << bytes; }

  fs::path root_;
};

TEST_F(DirectoryAssets, LoadsListsAndRefusesPathsOutside) {
  DirectoryAssetSource assets(root_.string());
  auto x = assets.load("icons/x.svg");
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->value_or(""), "<svg/>");
  auto missing = assets.load("icons/none.svg");
  ASSERT_TRUE(missing.ok()) << "a missing asset is no error";
  EXPECT_FALSE(missing->has_value());

  for (const char* bad :
       {"../kiln_secret_", "/etc/passwd", "icons/../../kiln_secret_", "", "icons/link.svg"}) {
    SCOPED_TRACE(bad);
    std::string path = bad;
    // The process id completes the name, so these paths lead to a file that exists and their
    // refusal cannot be mistaken for a missing asset.
    if (path.ends_with("_")) path += std::to_string(::getpid());
    EXPECT_FALSE(assets.load(path).ok());
  }

  auto icons = assets.list("icons/");
  ASSERT_TRUE(icons.ok());
  EXPECT_EQ(*icons, (std::vector<std::string>{"icons/mic.svg", "icons/x.svg"})) << "links left out";
  EXPECT_FALSE(DirectoryAssetSource((root_ / "gone").string()).list("").ok());
}

TEST(MemoryAssets, LoadsAndListsByPrefix) {
  // The key iconsx shares its first letters with the prefix but lacks the slash, so it must not be
  // listed.
  MemoryAssetSource assets({{"icons/b.svg", "b"}, {"icons/a.svg", "a"}, {"iconsx", "x"}});
  EXPECT_EQ(assets.load("icons/a.svg")->value_or(""), "a");
  EXPECT_FALSE(assets.load("icons/c.svg")->has_value());
  EXPECT_EQ(*assets.list("icons/"), (std::vector<std::string>{"icons/a.svg", "icons/b.svg"}));
}

}  // namespace
}  // namespace kiln
