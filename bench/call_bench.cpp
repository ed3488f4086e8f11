// The call on the headless platform. Aims: the reaction to active speakers with 50 members
// under 10 µs; a window plan that finds nothing to change with 4 shares under 20 µs; 50 member
// rows rendered, laid out and painted under 2 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/div.h"
#include "kiln/test/test_app.h"

namespace {

using namespace fenla_desktop;

// An engine that does nothing: the benchmarks measure the interface side only.
class IdleEngine final : public call::CallEngine {
 public:
  base::async::Task<base::Result<fenla_core::http::JoinInfo>> join(
      std::optional<std::string>, std::string, std::optional<std::string>) override {
    // Joining fails at once. The benchmarks don't need it, since make_call sets the connected
    // phase by hand.
    co_return base::Error("idle");
  }
  void connect(const fenla_core::http::JoinInfo&) override {}
  void disconnect() override {}
  bool was_me(const std::string&) const override { return false; }
  // Finishes as soon as it runs, so a task awaiting it is not held up.
  base::async::Task<void> closed() override { co_return; }
  void set_mic_enabled(bool) override {}
  void start_camera() override {}
  void stop_camera() override {}
  void stop_screen_share() override {}
  void set_away(bool) override {}
  void start_recording(std::string, call::RecordRequest, bool) override {}
  void stop_recording() override {}
  void start_transcribing(fenla_core::transcribe::Request) override {}
  void stop_transcribing() override {}
  void ask_to_transcribe(std::string, bool) override {}
  void set_can_transcribe(std::optional<std::string>) override {}
  void send_transcript_message(std::string, fenla_protocol::TranscriptMessage) override {}
  void enable_call_traffic() override {}
  std::vector<fenla_core::traffic::Connection> call_traffic() const override { return {}; }
  std::optional<base::async::Task<void>> traffic_flushed() override { return std::nullopt; }
};

// Builds a connected call without any network. The own member is separate and comes on top of
// `members`, so 49 gives 50 people.
kiln::Entity<call::Call> make_call(kiln::App& app, size_t members, size_t screens) {
  auto transcript = app.new_entity(transcript::Transcript("Me"));
  call::Member me;
  me.identity = "me:1";
  me.name = "Me Myself";
  me.is_me = true;
  auto me_entity = app.new_entity(std::move(me));
  return app.new_entity_with<call::Call>([&](kiln::Context<call::Call>&) {
    call::Call c;
    c.room_id = "r1";
    c.room_name = "Bench";
    c.engine = std::make_unique<IdleEngine>();
    c.transcript = transcript;
    c.me = me_entity;
    c.phase = call::Phase::connected;
    for (size_t i = 0; i < members; ++i) {
      call::Member m;
      m.identity = "p" + std::to_string(i) + ":1";
      m.name = "Person " + std::to_string(i);
      // The three remainders mix the states: member 12 has a model and is muted but not away,
      // while member 0 has all three. Below 84 members no other one does.
      m.model = i % 3 == 0 ? fenla_stt::catalog::model("parakeet-tdt-0.6b-v3") : nullptr;
      m.muted = i % 4 == 0;
      m.away = i % 7 == 0;
      c.members.push_back(app.new_entity(std::move(m)));
    }
    for (size_t i = 0; i < screens; ++i) {
      call::Screen s;
      // The same identity as member i, so each share belongs to someone in the call as long as
      // `screens` does not exceed `members`.
      s.identity = "p" + std::to_string(i) + ":1";
      s.track_id = "TR_" + std::to_string(i);
      s.name = "Person " + std::to_string(i);
      c.screens.push_back(app.new_entity(std::move(s)));
    }
    return c;
  });
}

void BM_ReactActiveSpeakers50(benchmark::State& state) {
  kiln::test::TestApp t("call-bench");
  auto c = make_call(t.app(), 50, 0);
  // Three of the identities p0:1 to p49:1 that make_call hands out. The list stays the same, so
  // from the second pass on the event names the speakers of the pass before.
  std::vector<std::string> speaking = {"p3:1", "p17:1", "p41:1"};
  for (auto _ : state) {
    c.update(t.app(), [&](call::Call& call, kiln::Context<call::Call>& cx) {
      call.react(fenla_core::event::ActiveSpeakers{speaking}, cx);
    });
  }
}
BENCHMARK(BM_ReactActiveSpeakers50)->Unit(benchmark::kMicrosecond);

// The app's Shell, as the program has one: the call's windows read their settings from it. Its
// data folder is a fresh one, gone afterwards.
struct ShellFor {
  explicit ShellFor(kiln::App& app) {
    // `dir` is declared last but has its initializer, which runs before this body. The folder and
    // the variable are both in place before the Shell is created.
    std::filesystem::create_directories(dir);
    ::setenv("FENLA_DATA_DIR", dir.c_str(), 1);
    auth::Session session;
    session.server = "https://api.test";
    session.name = "Me Myself";
    auto shell = app.new_entity(Shell(store::Store{}, std::move(session)));
    app.set_global(GlobalShell{shell});
  }
  ~ShellFor() {
    ::unsetenv("FENLA_DATA_DIR");
    // With an error code remove_all reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The process id keeps the folders of two runs at the same time apart.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("fenla-call-bench-" + std::to_string(::getpid()));
};

void BM_PlanWithNothingToDo4Shares(benchmark::State& state) {
  kiln::test::TestApp t("call-bench");
  ShellFor shell(t.app());
  auto c = make_call(t.app(), 4, 4);
  // The first sync opens the windows and the run lets the queued work finish; only then does a
  // further sync have nothing to change.
  call::Call::sync_windows(c, t.app());
  t.run_until_parked();
  // Without four open windows the loop would time something else. After SkipWithError the loop
  // below makes no passes, so no return is needed.
  if (c.read(t.app()).windows.screen_windows.size() != 4)
    state.SkipWithError("windows did not open");
  for (auto _ : state) call::Call::sync_windows(c, t.app());
}
BENCHMARK(BM_PlanWithNothingToDo4Shares)->Unit(benchmark::kMicrosecond);

// A root view that holds just the member rows, so that the rest of the call's interface stays out
// of the measurement.
struct Rows {
  kiln::Entity<call::Call> call;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Rows>& cx) {
    auto& app = cx.app();
    std::vector<kiln::AnyElement> rows;
    size_t row = 0;
    // member_menu delivers its elements by adding them to `rows`; they go into the column only
    // after all members are done.
    for (const auto& m : call.read(app).all_members())
      call::member_menu(m, true, false, call, row, rows, app);
    auto column = kiln::div().size_full().flex().flex_col().gap(kiln::px(6));
    // child() consumes the column and returns it, hence the move out and the assignment back for
    // each row.
    for (auto& r : rows) column = std::move(column).child(std::move(r));
    return kiln::AnyElement(std::move(column));
  }
};

void BM_MemberRows50(benchmark::State& state) {
  kiln::test::TestApp t("call-bench");
  t.set_assets(std::make_shared<Assets>());
  // 49 others and the own member make the 50 of the name.
  auto c = make_call(t.app(), 49, 0);
  // A height of 2400 leaves 48 for each of 50 rows, the gap of 6 included.
  auto w =
      t.open_window<Rows>([&](kiln::Window&, kiln::App& app) { return app.new_entity(Rows{c}); },
                          kiln::test::TestApp::default_options({420, 2400}));
  // Returns before `w` is dereferenced, as a failed result holds no window.
  if (!w.ok()) {
    state.SkipWithError("no window");
    return;
  }
  auto& window = w->window();
  for (auto _ : state) {
    // Each pass times a refresh and a draw together; opening the window and creating the members
    // are left out.
    window.refresh();
    window.draw();
  }
}
BENCHMARK(BM_MemberRows50)->Unit(benchmark::kMicrosecond);

}  // namespace
