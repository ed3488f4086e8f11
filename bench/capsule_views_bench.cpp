// The capsule's views. Aims: seats over a call of 50 under 20 µs a round; a capsule frame (10
// members, three bubbles, the menu card) and a regular window frame (10 members, side panel),
// each rendered, laid out, placed and painted into the Scene under 2 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/capsule/caption.h"
#include "fenla_desktop/capsule/seats.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/regular/regular.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/test/test_app.h"

namespace {

using namespace std::chrono_literals;
using namespace fenla_desktop;
using fenla_desktop::capsule::SeatFacts;

std::vector<SeatFacts> big_call(base::async::Instant now) {
  std::vector<SeatFacts> out;
  for (size_t i = 0; i < 50; ++i) {
    SeatFacts m;
    m.id = i + 1;
    m.identity = "member-" + std::to_string(i);
    m.speaking = i % 7 == 0;
    m.muted = i % 5 == 0;
    m.camera = i % 2 == 0;
    m.shares = i == 31;
    if (i % 3 != 0) m.last_active = now - std::chrono::seconds(i * 3);
    out.push_back(std::move(m));
  }
  return out;
}

void BM_NextSeats50(benchmark::State& state) {
  const auto now = base::async::Instant{} + 10000s;
  const auto others = big_call(now);
  std::vector<kiln::EntityId> seats{4, 9, 14};
  for (auto _ : state) {
    auto next = fenla_desktop::capsule::next_seats(seats, others, now);
    auto followed = fenla_desktop::capsule::next_followed({}, others, {}, now);
    benchmark::DoNotOptimize(next);
    benchmark::DoNotOptimize(followed);
  }
}
BENCHMARK(BM_NextSeats50)->Unit(benchmark::kMicrosecond);

void BM_CaptionWords(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
  for (auto _ : state) {
    auto words = fenla_desktop::capsule::caption_words("You", text, 420);
    benchmark::DoNotOptimize(words);
  }
}
BENCHMARK(BM_CaptionWords)->Unit(benchmark::kMicrosecond);

// A signed-in Shell and a connected call of ten: two of the others speak with their cameras on,
// and so do I, so the capsule shows three bubbles. The call has no engine: only the
// interface is measured.
struct TenPeople {
  kiln::test::TestApp t{"capsule-views-bench"};
  kiln::Entity<call::Call> call;

  TenPeople() {
    t.set_assets(std::make_shared<Assets>());
    auth::Session session;
    session.name = "Me Myself";
    session.token = "token-1";
    store::Store st;
    st.call.bubble_each = true;  // a bubble per seated camera
    auto shell = t.app().new_entity(Shell(std::move(st), std::move(session)));
    t.app().set_global(GlobalShell{shell});
    auto& app = t.app();
    const auto now = base::async::clock::now();
    call::Member me;
    me.identity = "me:1";
    me.name = "Me Myself";
    me.is_me = true;
    me.camera = video_mac::VideoSlot{"self-camera", nullptr, "c"};
    auto me_entity = app.new_entity(std::move(me));
    auto transcript = app.new_entity(transcript::Transcript("Me"));
    call = app.new_entity_with<call::Call>([&](kiln::Context<call::Call>&) {
      call::Call c;
      c.room_id = "r1";
      c.room_name = "Bench";
      c.transcript = transcript;
      c.me = me_entity;
      c.phase = call::Phase::connected;
      c.connected_at = {std::chrono::system_clock::now(), now};
      for (size_t i = 0; i < 9; ++i) {
        call::Member m;
        m.identity = "p" + std::to_string(i) + ":1";
        m.name = "Person " + std::to_string(i);
        m.muted = i % 4 == 3;
        m.speaking = i < 2;
        m.last_active = now - std::chrono::seconds(i * 5);
        if (i < 2) m.camera = video_mac::VideoSlot{m.identity + "/camera", nullptr, "TR_" + std::to_string(i)};
        c.members.push_back(app.new_entity(std::move(m)));
      }
      return c;
    });
  }

  // Draws the window `id` each round: render, layout, placement and paint into its Scene.
  void frames(benchmark::State& state, kiln::WindowId id) {
    kiln::test::TestWindow w(t, id);
    t.run_until_parked();
    auto& window = w.window();
    for (auto _ : state) {
      window.refresh();
      window.draw();
    }
  }
};

void BM_CapsuleFrame10(benchmark::State& state) {
  TenPeople p;
  auto id = capsule::Capsule::open(p.call, p.t.app());
  if (!id.ok()) {
    state.SkipWithError("no capsule window");
    return;
  }
  auto cap = *kiln::WindowHandle<capsule::Capsule>(*id).root(p.t.app());
  cap.update(p.t.app(), [](capsule::Capsule& c, kiln::Context<capsule::Capsule>& cx) {
    c.open_card(capsule::CardKey::of(capsule::CardKey::Kind::Menu), cx);
  });
  p.t.run_until_parked();
  const auto bubbles = cap.read(p.t.app()).layout(p.t.app()).bubbles.size();
  state.counters["bubbles"] = double(bubbles);
  if (bubbles != 3) state.SkipWithError("the capsule does not show three bubbles");
  p.frames(state, *id);
}
BENCHMARK(BM_CapsuleFrame10)->Unit(benchmark::kMicrosecond);

void BM_RegularFrame10Panel(benchmark::State& state) {
  TenPeople p;
  p.call.update(p.t.app(), [](call::Call& c, kiln::Context<call::Call>&) { c.panel_open = true; });
  auto id = regular::Regular::open(p.call, p.t.app());
  if (!id.ok()) {
    state.SkipWithError("no call window");
    return;
  }
  p.frames(state, *id);
}
BENCHMARK(BM_RegularFrame10Panel)->Unit(benchmark::kMicrosecond);

}  // namespace
