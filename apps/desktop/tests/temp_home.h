// HOME and the data folder of a test in a fresh temporary directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace fenla_desktop::testing {

namespace fs = std::filesystem;

// HOME and the data folder in a temporary directory; the old values come back afterwards.
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/fenla-shell-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const char* name : {"HOME", "FENLA_DATA_DIR", "LARKMOOT_DATA_DIR"}) {
      if (const char* v = getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
    fs::create_directories(home());
    setenv("HOME", home().c_str(), 1);
    setenv("FENLA_DATA_DIR", data().c_str(), 1);
  }
  ~TempHome() {
    for (const char* name : {"HOME", "FENLA_DATA_DIR", "LARKMOOT_DATA_DIR"}) {
      unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end()) setenv(name, it->second.c_str(), 1);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path home() const { return root_ / "home"; }
  fs::path data() const { return root_ / "data"; }
  fs::path store_file() const { return data() / "local.json"; }

 private:
  fs::path root_;
  std::map<std::string, std::string> saved_;
};

}  // namespace fenla_desktop::testing
