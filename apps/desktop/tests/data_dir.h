// A fresh data folder for the running test, made the program's (FENLA_DATA_DIR) and removed with
// the object, with the clock's zone at UTC so the texts of times do not depend on the machine.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fenla_desktop::testing {

class DataDir {
 public:
  explicit DataDir(std::string_view prefix) : dir_(prefix), env_("FENLA_DATA_DIR", dir_.c_str()) {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  support::TempDir dir_;
  test_support::ScopedEnv env_;
};

}  // namespace fenla_desktop::testing
