// A fresh data folder for the running test, named after it, with the clock's zone at UTC so
// the texts of times do not depend on the machine.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace fenla_desktop::testing {

inline std::filesystem::path fresh_data_dir(std::string_view prefix) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       (std::string(prefix) + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("FENLA_DATA_DIR", dir.c_str(), 1);
  setenv("TZ", "UTC", 1);
  tzset();
  return dir;
}

}  // namespace fenla_desktop::testing
