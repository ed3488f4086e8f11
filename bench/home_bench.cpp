// Home window costs over 200 past calls with the newest one's page open: 300 transcript lines
// and 40 events. A frame (render, layout, paint) should stay under 16 ms and building the
// elements alone under 2 ms.
#include <benchmark/benchmark.h>

#include <any>
#include <memory>
#include <string>

#include "fenla_desktop/home/home.h"
#include "fenla_desktop/home/pages.h"
#include "fenla_desktop/kit/assets.h"
#include "kiln/test/test_app.h"
#include "kiln/text.h"

namespace {

using namespace fenla_desktop;

// Only the front item gets a transcript, events and a recording; the other 199 are bare rows for
// the list.
store::Store big_store() {
  store::Store st;
  for (int r = 0; r < 10; ++r) {
    store::SavedRoom room;
    room.id = "room-" + std::to_string(r);
    room.name = "Room " + std::to_string(r);
    room.owner = "me";
    st.rooms.push_back(room);
  }
  for (int i = 0; i < 200; ++i) {
    store::HistoryItem h;
    h.room_id = "room-" + std::to_string(i % 10);
    h.room_name = "Room";
    // Starts step back an hour per item, so the front is the newest. This is in seconds while
    // ended_ms is in milliseconds: 600'000 there matches the 600 of duration_secs.
    h.started = 1'750'000'000 - static_cast<std::uint64_t>(i) * 3600;
    h.ended_ms = h.started * 1000 + 600'000;
    h.duration_secs = 600;
    h.people = {"Ada Lovelace", "Bob"};
    st.history.push_back(h);
  }
  // Taken once the loop is done, since a later push_back could reallocate the vector and leave the
  // reference dangling.
  auto& first = st.history.front();
  for (int n = 0; n < 300; ++n)
    first.transcript.push_back({n * 2000, n % 3 ? "Ada Lovelace" : "Bob", n % 5 == 0,
                                "A sentence that somebody said during the call, of ordinary length."});
  for (int n = 0; n < 40; ++n)
    first.events.push_back({static_cast<std::uint64_t>(n * 15), "Bob", store::CallEventKind::joined});
  store::RecordingFile rec;
  rec.path = "/tmp/no-such-recording.m4a";
  rec.duration_secs = 600;
  first.recordings.push_back(rec);
  return st;
}

struct Fixture {
  Fixture() : t("home_bench", std::make_shared<kiln::PangoTextSystem>()) {
    t.set_assets(std::make_shared<Assets>());
    auto handle = t.app().new_entity(Shell(big_store(), auth::Session{}));
    t.app().set_global(GlobalShell{handle});
    handle.update(t.app(), [](Shell& s, kiln::Context<Shell>& cx) { s.open_home(cx); });
    t.run_until_parked();
    window.emplace(t, *handle.read(t.app()).home_window);
    // The cast throws std::bad_any_cast unless the window's root view is a home::Home.
    view = std::any_cast<kiln::Entity<home::Home>>(window->window().root().handle);
    // Item 0 went to room-0 (0 % 10), so this is the room whose call carries the 300 lines.
    view.update(t.app(), [](home::Home& h, kiln::Context<home::Home>& cx) {
      h.open_page("room-0", home::PageKind::call, 0, cx);
    });
    // Drains the work of opening the page here, so that the first timed iteration does not pay for
    // it.
    t.run_until_parked();
  }
  // Declared first so that it is destroyed last, after the window and view that depend on it.
  kiln::test::TestApp t;
  std::optional<kiln::test::TestWindow> window;
  kiln::Entity<home::Home> view;
};

void BM_HomeFrame(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // Nothing else changes between iterations, so this notify is what gives the run below a frame
    // to draw.
    f.view.update(f.t.app(), [](home::Home&, kiln::Context<home::Home>& cx) { cx.notify(); });
    f.t.run_until_parked();
  }
}
BENCHMARK(BM_HomeFrame)->Unit(benchmark::kMillisecond);

void BM_HomeElementsOnly(benchmark::State& state) {
  Fixture f;
  kiln::Window& w = f.window->window();
  for (auto _ : state) {
    f.view.update(f.t.app(), [&](home::Home& h, kiln::Context<home::Home>& cx) {
      auto element = h.render(w, cx);
      // The element is also destroyed inside the timed lambda, so the figure includes freeing the
      // tree.
      benchmark::DoNotOptimize(element);
    });
  }
}
// In microseconds, the 2 ms target reads as 2000.
BENCHMARK(BM_HomeElementsOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
