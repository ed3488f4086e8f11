#include "fenla_desktop/settings/transcript_labels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace fenla_desktop {
namespace {

// The clock labels are local time: pinned to UTC here.
class LabelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    saved_ ? setenv("TZ", saved_->c_str(), 1) : unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LabelsTest, TimeLabels) {
  struct Row {
    std::uint64_t start;
    std::int64_t at_ms;
    const char* label;
  };
  const Row rows[] = {
      {0, 0, "0:00"},          {0, 65000, "1:05"},     {0, 3599999, "59:59"},
      {0, 3600000, "1:00:00"}, {0, -5, "0:00"},        {0, 7384000, "2:03:04"},
      // 22:25:00 UTC; a line 1 ms before the start falls in the minute before.
      {1700000700, 0, "22:25"}, {1700000700, 61000, "22:26"}, {1700000700, -1, "22:24"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(transcript::time_label(row.start, row.at_ms), row.label)
        << row.start << " " << row.at_ms;
  }
}

TEST_F(LabelsTest, ElapsedLabelsAndFirstWords) {
  EXPECT_EQ(capsule::elapsed_label(0), "0:00");
  EXPECT_EQ(capsule::elapsed_label(3599), "59:59");
  EXPECT_EQ(capsule::elapsed_label(3600), "1:00:00");
  EXPECT_EQ(capsule::elapsed_label(3725), "1:02:05");
  const std::pair<const char*, const char*> words[] = {
      {"Ann Lee", "Ann"},
      {"  Bob\tStone", "Bob"},
      {"Zoë\u2003Ångström", "Zoë"},  // an em space
      {"   ", "   "},                 // no word: the whole name
      {"", ""},
  };
  for (const auto& [name, word] : words) EXPECT_EQ(transcript::first_word(name), word) << name;
}

}  // namespace
}  // namespace fenla_desktop
