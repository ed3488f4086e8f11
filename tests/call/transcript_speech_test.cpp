// The transcript window of a call the app transcribes: Bob, on an engine of his own, speaks a
// Flite sentence; this Mac hears it with the speech stand-in's Parakeet and the window shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "engine/fixture.h"
#include "fenla_core/http.h"
#include "fenla_core/internal/state.h"
#include "fenla_desktop/assets.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/shell.h"
#include "fenla_desktop/transcript/transcript_window.h"
#include "kiln/test/test_app.h"
#include "kiln/text.h"
#include "sim_product/server.h"
#include "speech/control.h"
#include "speech/test_voice.h"

namespace fenla_desktop {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Value;
using namespace fenla_core::testing_support;
using namespace std::chrono_literals;

class TranscriptSpeech : public RoomTest {
 protected:
  void SetUp() override {
    RoomTest::SetUp();
    speech::control::reset();
    dir_ = fs::path(::testing::TempDir()) / ("fenla-transcript-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    ::setenv("FENLA_DATA_DIR", (dir_ / "data").c_str(), 1);
    // The catalogue's files, grown to their sizes so the app counts them as installed.
    const auto models = dir_ / "models";
    fs::create_directories(models);
    ::setenv("FENLA_MODELS_DIR", models.c_str(), 1);
    const auto& parakeet = fenla_stt::catalog::for_language("en");
    const auto& vad = fenla_stt::catalog::vad();
    ASSERT_TRUE(speech::control::write_model_file((models / std::string(parakeet.file)).string(),
                                                  "parakeet", {"en"})
                    .ok());
    ASSERT_TRUE(
        speech::control::write_model_file((models / std::string(vad.file)).string(), "silero-vad")
            .ok());
    fs::resize_file(models / std::string(parakeet.file), parakeet.size);
    fs::resize_file(models / std::string(vad.file), vad.size);

    auto s = ::sim::product::ProductServer::start({.data_dir = (dir_ / "product").string(),
                                                   .media_url = server_->url(),
                                                   .media_secret = kSecret});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    product_ = std::move(*s);
    me_ = *product_->add_account("me@example.com", "Me Myself");
    bob_ = *product_->add_account("bob@example.com", "Bob Stone");
    auto made = request(me_.token, "POST", "/rooms", Json{{"name", "Design"}, {"kind", "private"}});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    room_ = (*made)["id"];
    auto link = request(me_.token, "POST", "/rooms/" + room_ + "/invites",
                        Json{{"kind", "guest"}, {"email", ""}, {"send", false}});
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(product_->accept_invitation((*link)["url"].get<std::string>(), bob_.id).ok());

    t_ = std::make_unique<kiln::test::TestApp>("desktop", std::make_shared<kiln::PangoTextSystem>());
    t_->set_assets(std::make_shared<Assets>());
    t_->platform().set_displays({std::make_shared<kiln::test::TestDisplay>(
        1, kiln::Size{1440, 900}, 2.0f, kiln::Bounds{{0, 25}, {1440, 875}})});
    auth::Session session;
    session.server = product_->origin();
    session.web = "https://x.test";
    session.name = "Me Myself";
    session.token = me_.token;
    shell_ = t_->app().new_entity(Shell(store::Store{}, std::move(session)));
    t_->app().set_global(GlobalShell{shell_});
  }
  void TearDown() override {
    bob_engine_.reset();
    shell_ = {};
    t_.reset();
    product_.reset();
    ::unsetenv("FENLA_DATA_DIR");
    ::unsetenv("FENLA_MODELS_DIR");
    fs::remove_all(dir_);
    speech::control::reset();
    RoomTest::TearDown();
  }

  base::Result<Json> request(const std::string& token, const std::string& method,
                             const std::string& path, std::optional<Json> body) {
    return fenla_core::async::block_on(fenla_core::http::request(
        fenla_core::http::Address{product_->origin()}, token, path, std::move(body), method));
  }
  // Runs the app until `done` holds, for at most `limit` of real time.
  bool pump_until(const std::function<bool()>& done, std::string_view what,
                  std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      t_->run_until_parked();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "not within the limit: " << what;
    return false;
  }
  kiln::Entity<call::Call> call() { return *shell_.read(t_->app()).call; }

  // Bob joins on an engine of his own, his microphone fed by the test.
  void bob_joins() {
    auto made = fenla_core::Engine::create();
    ASSERT_TRUE(made.ok());
    auto [engine, rx] = std::move(made).value();
    bob_engine_ = std::make_unique<Member>(Member{std::move(engine), std::move(rx), "", {}});
    auto answer = fenla_core::async::block_on(fenla_core::http::join_at(
        fenla_core::http::Address{product_->origin()}, room_, bob_.token));
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    auto info = fenla_core::http::read_join_info(*answer);
    ASSERT_TRUE(info.ok());
    bob_engine_->identity = info->identity;
    bob_engine_->engine->connect(fenla_core::JoinInfo{
        info->url, info->token, info->room_name.value_or(""), info->identity, info->poke_key});
    bob_engine_->expect<fenla_core::event::Connected>();
    EXPECT_TRUE(bob_engine_->expect<fenla_core::event::MicrophoneChanged>().on);
    auto lock = bob_engine_->engine->state()->lock();
    bob_engine_->engine->state()->get(lock).platform_audio->set_capture_source(
        ::livekit::CaptureSource::pushed());
  }
  // Bob says `sentence`, then keeps quiet for 1.2 s, while the app runs.
  void bob_says(const std::string& sentence) {
    // The capture tap is one per process: the microphone that went live last feeds it.
    bob_engine_->engine->set_mic_enabled(true);
    std::shared_ptr<::livekit::PlatformAudio> mic;
    {
      auto lock = bob_engine_->engine->state()->lock();
      mic = bob_engine_->engine->state()->get(lock).platform_audio;
    }
    auto voice = speech::test_voice::speak_48k(sentence);
    voice.resize(voice.size() + 57600, 0.0f);
    voice.resize((voice.size() + 479) / 480 * 480, 0.0f);
    std::vector<int16_t> pcm(voice.size());
    for (size_t i = 0; i < voice.size(); ++i)
      pcm[i] = static_cast<int16_t>(std::clamp(voice[i] * 32768.0f, -32768.0f, 32767.0f));
    const size_t blocks = pcm.size() / 480;
    mic->push_capture(std::move(pcm));
    for (size_t done = 0; done < blocks; done += 10) {
      mic->capture_blocks(std::min<size_t>(10, blocks - done));
      t_->run_until_parked();
      std::this_thread::sleep_for(4ms);
    }
  }

  fs::path dir_;
  std::unique_ptr<::sim::product::ProductServer> product_;
  ::sim::product::TestAccount me_, bob_;
  std::string room_;
  std::unique_ptr<kiln::test::TestApp> t_;
  kiln::Entity<Shell> shell_;
  std::unique_ptr<Member> bob_engine_;
};

TEST_F(TranscriptSpeech, BobsWordsShowUnderHisNameInTheWindow) {
  shell_.update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) {
    s.start_call(JoinTarget{room_, "Design", false}, cx);
  });
  ASSERT_TRUE(pump_until(
      [&] { return shell_.read(t_->app()).call && call().read(t_->app()).phase == call::Phase::connected; },
      "connected"));
  bob_joins();
  ASSERT_TRUE(pump_until([&] { return call().read(t_->app()).members.size() >= 1; }, "Bob joined"));
  call().update(t_->app(), [](call::Call& c, kiln::Context<call::Call>& cx) {
    c.begin_transcription(cx);
  });
  ASSERT_TRUE(pump_until(
      [&] {
        const auto& c = call().read(t_->app());
        return c.transcriber && c.transcriber->mine;
      },
      "this Mac transcribing"));
  auto opened = transcript::TranscriptWindow::open(call(), t_->app());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  kiln::test::TestWindow w(*t_, *opened);
  t_->run_until_parked();

  const std::string said = "please send me the report";
  bob_says(said);
  auto heard = [&] {
    std::string words;
    for (const auto& line : call().read(t_->app()).transcript.read(t_->app()).lines())
      if (const auto* s = std::get_if<transcript::SaidLine>(&line.body); s && s->done)
        words += s->text + " ";
    return words;
  };
  ASSERT_TRUE(pump_until([&] { return !heard().empty(); }, "Bob's line"));
  EXPECT_LE(speech::test_voice::word_error_rate(speech::test_voice::words(said),
                                                speech::test_voice::words(heard())),
            0.2)
      << heard();

  const auto texts = w.texts();
  const auto has = [&](std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  const auto& tr = call().read(t_->app()).transcript.read(t_->app());
  const transcript::SaidLine* first = nullptr;
  for (const auto& line : tr.lines())
    if (!first) first = std::get_if<transcript::SaidLine>(&line.body);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(has("Bob · " + transcript::time_label(tr.started().value_or(0), first->at_ms)))
      << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("On your Mac · Parakeet v3")) << ::testing::PrintToString(texts);
  w.snapshot("transcript-speech");
}

}  // namespace
}  // namespace fenla_desktop
