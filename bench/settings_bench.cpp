// Settings and transcript views on the headless platform. Aims: a frame of the Summaries tab
// with three providers and 40 offered models under 2 ms; a frame of the transcript list with
// 10,000 lines under 2 ms; an ordered insert of a new or slightly late line with its list splice
// under 20 µs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/transcript/transcript_list.h"
#include "kiln/test/test_app.h"

namespace {

using namespace fenla_desktop;

transcript::Line said(size_t i) {
  transcript::SaidLine l;
  l.key = "s/" + std::to_string(i);
  l.speaker = i % 3 == 0 ? "me" : "p" + std::to_string(i % 5);
  l.name = "Person " + std::to_string(i % 5);
  l.text = "Line " + std::to_string(i) + " of what was said, long enough to wrap now and then";
  l.at_ms = static_cast<int64_t>(i) * 1500;
  l.done = true;
  l.mine = i % 3 == 0;
  return transcript::Line{std::move(l)};
}

kiln::Entity<transcript::Transcript> long_transcript(kiln::App& app, size_t n) {
  auto t = app.new_entity(transcript::Transcript("Me"));
  t.update(app, [&](transcript::Transcript& tr, kiln::Context<transcript::Transcript>& cx) {
    for (size_t i = 0; i < n; ++i) tr.insert(said(i), cx);
  });
  return t;
}

struct ListView {
  kiln::Entity<transcript::Transcript> transcript;
  transcript::Following following;
  kiln::AnyElement render(kiln::Window&, kiln::Context<ListView>&) {
    return kiln::AnyElement(
        kiln::div().size_full().child(transcript::list(following.state, transcript).size_full()));
  }
};

void BM_TranscriptFrame10000(benchmark::State& state) {
  kiln::test::TestApp t("settings-bench");
  t.set_assets(std::make_shared<Assets>());
  auto tr = long_transcript(t.app(), 10000);
  auto w = t.open_window<ListView>(
      [&](kiln::Window&, kiln::App& app) {
        return app.new_entity(ListView{tr, transcript::follow_list(tr, app)});
      },
      kiln::test::TestApp::default_options({340, 440}));
  if (!w.ok()) {
    state.SkipWithError("no window");
    return;
  }
  auto& window = w->window();
  for (auto _ : state) {
    window.refresh();
    window.draw();
  }
}
BENCHMARK(BM_TranscriptFrame10000)->Unit(benchmark::kMicrosecond);

// `back`: how many lines before the newest the inserted one lands (a final version that a slow
// transcriber sends late lands a few lines back; a line in the middle shifts all after it).
void BM_InsertAndSplice(benchmark::State& state) {
  kiln::test::TestApp t("settings-bench");
  auto tr = long_transcript(t.app(), 10000);
  auto following = transcript::follow_list(tr, t.app());
  const auto back = static_cast<size_t>(state.range(0));
  size_t newest = 10000;
  for (auto _ : state) {
    auto line = said(newest++ - back);
    tr.update(t.app(), [&](transcript::Transcript& x, kiln::Context<transcript::Transcript>& cx) {
      x.insert(std::move(line), cx);
    });
  }
  benchmark::DoNotOptimize(following.state.item_count());
}
BENCHMARK(BM_InsertAndSplice)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_SummariesTabFrame(benchmark::State& state) {
  kiln::test::TestApp t("settings-bench");
  t.set_assets(std::make_shared<Assets>());
  store::Store st;
  for (const char* id : {"openai", "anthropic", "custom"}) {
    store::ConnectedProvider p{id, std::string(id) == "custom" ? "http://127.0.0.1:9/v1" : "", {}};
    for (uint64_t m = 0; m < 3; ++m)
      p.models.push_back({static_cast<uint64_t>(st.summaries.providers.size() * 10 + m),
                          "model-" + std::to_string(m), std::nullopt});
    st.summaries.providers.push_back(std::move(p));
  }
  auto shell = t->new_entity(Shell(std::move(st), auth::Session{}));
  t->set_global(GlobalShell{shell});
  settings::Settings::open(settings::SettingsTab::Summaries, t.app());
  t.run_until_parked();
  kiln::Window* window = nullptr;
  for (auto id : t->windows()) window = t->window(id);
  if (!window) {
    state.SkipWithError("no window");
    return;
  }
  // 45 offers for the custom provider, 40 of them drawn.
  auto root = std::any_cast<kiln::Entity<settings::Settings>>(window->root().handle);
  root.update(t.app(), [](settings::Settings& s, kiln::Context<settings::Settings>& cx) {
    s.set_requests({[](fenla_core::summarize::Connection) -> base::async::Task<
                        base::Result<std::vector<fenla_core::summarize::Listed>>> {
                      std::vector<fenla_core::summarize::Listed> listed;
                      for (int i = 0; i < 45; ++i)
                        listed.push_back({"offer-" + std::to_string(i), {}, {}});
                      co_return listed;
                    },
                    nullptr});
    s.list_models(*fenla_core::summarize::provider("custom"), false, cx);
  });
  t.run_until_parked();
  root.update(t.app(), [](settings::Settings& s, kiln::Context<settings::Settings>& cx) {
    s.list_models(*fenla_core::summarize::provider("custom"), true, cx);
    s.start_adding("custom", cx);
  });
  t.run_until_parked();
  for (auto _ : state) {
    window->refresh();
    window->draw();
  }
}
BENCHMARK(BM_SummariesTabFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
