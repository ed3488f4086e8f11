// Cold start to the first window on the headless platform: a fresh app, launch with an empty
// data folder (the sign-in window opens), until everything is parked. Aim: under 150 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "apple/control.h"
#include "fenla_desktop/shell/launch.h"
#include "kiln/test/test_app.h"

namespace {

void BM_ColdStartToFirstWindow(benchmark::State& state) {
  char pattern[] = "/tmp/fenla-shell-bench-XXXXXX";
  const std::filesystem::path root = mkdtemp(pattern);
  setenv("HOME", root.c_str(), 1);
  setenv("FENLA_DATA_DIR", (root / "data").c_str(), 1);
  fenla_desktop::auth::Session session;
  session.server = "http://127.0.0.1:1";
  session.web = session.server;
  session.name = "Bench";
  for (auto _ : state) {
    apple::control::reset_all();
    kiln::test::TestApp t("shell-bench");
    auto urls = fenla_desktop::register_platform_callbacks(t.app());
    fenla_desktop::launch(session, std::move(urls), t.app());
    t.run_until_parked();
    if (t.platform().windows().empty()) state.SkipWithError("no first window");
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ColdStartToFirstWindow)->Unit(benchmark::kMillisecond);

}  // namespace
