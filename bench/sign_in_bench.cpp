// Sign-in costs. Aims: a frame of either window under 2 ms (real fonts); an account load of 200
// rooms plus a live answer for all of them applied under 1 ms (the store's write left out: it
// is the disk's time, not ours).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "apple/control.h"
#include "fenla_desktop/auth/account.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/onboarding/onboarding.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/sign_in/sign_in_window.h"
#include "kiln/test/test_app.h"
#include "kiln/text.h"

namespace {

using fenla_desktop::Shell;

// Gives a benchmark its own empty home and data folder. Declare it before the TestApp: locals are
// destroyed in reverse order, so the folder is removed only after the app has gone.
struct Home {
  Home() {
    // A writable array, because mkdtemp fills in the X characters in place.
    char pattern[] = "/tmp/fenla-sign-in-bench-XXXXXX";
    root = mkdtemp(pattern);
    // These variables apply to the whole process and the destructor does not restore them, so a
    // later benchmark that wants no data folder must clear them itself.
    setenv("HOME", root.c_str(), 1);
    setenv("FENLA_DATA_DIR", (root / "data").c_str(), 1);
  }
  ~Home() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

fenla_desktop::auth::Session session() {
  fenla_desktop::auth::Session s;
  s.server = "http://127.0.0.1:1";
  s.web = s.server;
  s.name = "Ada Lovelace";
  return s;
}

// Makes the shell and registers it as the app's global. The benchmarks call this before they open
// a window or apply account data.
kiln::Entity<Shell> install_shell(kiln::test::TestApp& t) {
  auto handle = t.app().new_entity(Shell(fenla_desktop::store::Store{}, session()));
  t.app().set_global(fenla_desktop::GlobalShell{handle});
  return handle;
}

// One frame of the only window after its view is told to draw again.
template <class V>
void frame_loop(benchmark::State& state, kiln::test::TestApp& t) {
  // Exactly one window must be open, so callers let the app settle first; with none or several the
  // run is reported as an error.
  auto ids = t.app().windows();
  if (ids.size() != 1) {
    state.SkipWithError("no window");
    return;
  }
  auto* w = t.app().window(ids[0]);
  // refresh() asks for a new drawing and run_until_parked() carries out the pending work, so both
  // belong to the timed frame.
  for (auto _ : state) {
    w->refresh();
    t.run_until_parked();
  }
}

void BM_SignInFrame(benchmark::State& state) {
  Home home;
  apple::control::reset_all();
  // The Pango text system is passed in so that the frame includes the cost of shaping and
  // measuring real fonts.
  kiln::test::TestApp t("sign-in-bench", std::make_shared<kiln::PangoTextSystem>());
  t.set_assets(std::make_shared<fenla_desktop::Assets>());
  fenla_desktop::text_input::bind_keys(t.app());
  auto shell = install_shell(t);
  shell.update(t.app(), [](Shell& s, kiln::Context<Shell>& cx) { s.request_sign_in(cx); });
  // Lets the work started by the request finish before timing, so opening the window is not
  // counted in the frames.
  t.run_until_parked();
  frame_loop<fenla_desktop::sign_in::SignInWindow>(state, t);
}
BENCHMARK(BM_SignInFrame)->Unit(benchmark::kMicrosecond);

void BM_NameFrame(benchmark::State& state) {
  Home home;
  apple::control::reset_all();
  kiln::test::TestApp t("sign-in-bench", std::make_shared<kiln::PangoTextSystem>());
  t.set_assets(std::make_shared<fenla_desktop::Assets>());
  install_shell(t);
  fenla_desktop::onboarding::Onboarding::open(true, t.app());
  t.run_until_parked();
  frame_loop<fenla_desktop::onboarding::Onboarding>(state, t);
}
BENCHMARK(BM_NameFrame)->Unit(benchmark::kMicrosecond);

void BM_ApplyAccountAndLive(benchmark::State& state) {
  // No data folder: the store has nowhere to write.
  for (const char* name : {"HOME", "FENLA_DATA_DIR", "LARKMOOT_DATA_DIR"}) unsetenv(name);
  kiln::test::TestApp t("sign-in-bench");
  auto shell = install_shell(t);
  std::vector<fenla_desktop::store::SavedRoom> rooms(200);
  std::map<std::string, fenla_desktop::store::Live> live;
  // Rooms and live answers share the same ids, so each of the 200 rooms has a matching answer. The
  // 2 agrees with the two names listed.
  for (size_t i = 0; i < rooms.size(); ++i) {
    rooms[i].id = "room-" + std::to_string(i);
    rooms[i].name = "Room " + std::to_string(i);
    rooms[i].owner = "u-ada";
    live[rooms[i].id] = {2, std::vector<std::string>{"Ada", "Bob"}, 1700000000};
  }
  uint64_t number = 0;
  for (auto _ : state) {
    // Raised before each update and passed to both calls, so each pass carries a higher number
    // than the one before.
    ++number;
    // The store starts with no rooms, so the account's rooms are applied before the live answers
    // that refer to them. The change counts are read from the shell inside the same update, so
    // they are current for that pass.
    shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      fenla_desktop::auth::apply_account(s, {"u-ada", "Ada", "user", std::nullopt}, rooms,
                                         {s.store.rooms_changes, number, s.name_changes}, cx);
      fenla_desktop::auth::apply_live(s, live, number, 1700000000);
    });
  }
  // Every pass applies the same 200 ids, so a figure of 200 shows that repeated loads replace
  // rooms and do not pile up.
  state.counters["rooms"] = double(shell.read(t.app()).store.rooms.size());
}
BENCHMARK(BM_ApplyAccountAndLive)->Unit(benchmark::kMicrosecond);

}  // namespace
