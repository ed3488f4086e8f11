// A Shell on kiln's headless platform with its data folder in a fresh temporary directory, and
// the AppKit stand-in reset around each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "apple/control.h"
#include "base/http_settled.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/div.h"
#include "kiln/test/test_app.h"
#include "temp_home.h"

namespace fenla_desktop::testing {

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A window's content that draws nothing, for tests that need any window.
struct BlankView {
  kiln::AnyElement render(kiln::Window&, kiln::Context<BlankView>&) {
    return kiln::div().size_full();
  }
};

// A server nobody answers on: requests fail at once, on loopback.
inline constexpr const char* kNoServer = "http://127.0.0.1:1";

inline auth::Session session_for(std::string server = kNoServer) {
  auth::Session s;
  s.server = server;
  s.web = server;
  s.name = "Ann";
  return s;
}

struct ShellFixture : ::testing::Test {
  ShellFixture() : ShellFixture("shell", nullptr) {}
  // Snapshots named "<name>-…", drawn with `fonts` (the fixed-advance text system when null).
  ShellFixture(std::string name, std::shared_ptr<kiln::TextSystem> fonts)
      : t(std::move(name), std::move(fonts)) {
    apple::control::reset_all();
  }
  ~ShellFixture() override { apple::control::reset_all(); }

  // A Shell set as the app's global.
  kiln::Entity<Shell> make_shell(auth::Session session = session_for(), store::Store store = {}) {
    auto handle = t.app().new_entity(Shell(std::move(store), std::move(session)));
    t.app().set_global(GlobalShell{handle});
    return handle;
  }
  template <class F>
  auto update(F fn) {
    return shell(t.app()).update(t.app(), fn);
  }
  const Shell& read() { return shell(t.app()).read(t.app()); }

  // Lets every request to `origin` (empty: to any) that is on its way land, but `held` ones held
  // at a server, and what it wakes run to the end: an answer that lands later (even a refused
  // connection) would change the window under the test's next click. A settling request wakes
  // its task before it stops counting and the app's run waits for woken tasks, so a run that no
  // settling overlapped has taken in every answer.
  void settle_requests(std::string_view origin = "", size_t held = 0) {
    for (;;) {
      ASSERT_TRUE(base::http::wait_transfers_settled(origin, kRequestGuard, held))
          << "a request never settled";
      const uint64_t settled = base::http::settled_transfers();
      t.run_until_parked();
      if (base::http::settled_transfers() == settled &&
          base::http::unsettled_transfers(origin) <= held)
        return;
    }
  }
  // Against a hang only: no timing.
  static constexpr std::chrono::seconds kRequestGuard{120};

  TempHome home;
  kiln::test::TestApp t;
};

}  // namespace fenla_desktop::testing
