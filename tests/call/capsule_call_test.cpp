// The capsule in a real call: hold to talk on its microphone button as the other engine hears
// it, and a whole call in the lobby, from the capsule to the call window and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "call/app_fixture.h"
#include "fenla_core/internal/state.h"
#include "fenla_desktop/call/engine_port.h"
#include "fenla_desktop/capsule/capsule.h"
#include "livekit/platform_audio.h"
#include "livekit/track.h"
#include "speech/test_voice.h"

namespace fenla_desktop {
namespace {

using namespace std::chrono_literals;
using capsule::Capsule;
using fenla_core::event::MicMuted;

// The left mouse button as the system reports it, let go when the test ends however it ends.
struct LeftButton {
  LeftButton() { apple::control::set_pressed_mouse_buttons(0); }
  ~LeftButton() { apple::control::set_pressed_mouse_buttons(0); }
  void down() { apple::control::set_pressed_mouse_buttons(1); }
  void up() { apple::control::set_pressed_mouse_buttons(0); }
};

// The app in a call with Ann, whose engine hears this Mac's microphone open and close.
class CapsuleHold : public scenario::AppInRoom {
 protected:
  CapsuleHold()
      : AppInRoom({.folder = "fenla-hold", .guest_email = "ann@example.com",
                   .guest_name = "Ann Lee"}) {}
  void SetUp() override {
    AppInRoom::SetUp();
    if (HasFatalFailure()) return;
    // The app's own engine, kept in sight to read its microphone.
    call::set_engine_factory(t_->app(), [this]() -> base::Result<call::EngineAndEvents> {
      auto made = fenla_core::Engine::create();
      if (!made.ok()) return made.error();
      auto [engine, events] = std::move(made).value();
      mine_ = engine.get();
      return call::wrap_engine(std::move(engine), std::move(events));
    });
    connected();
    ASSERT_TRUE(mine_);
    ann_ = join_engine(guest_, room_);
    ASSERT_TRUE(ann_);
    ASSERT_TRUE(pump_until([&] { return call().members.size() == 1; }, "Ann in the call"));
    // The microphone is published after the join, on the engine's own time: a click before
    // that only notes the wish, and nothing would open.
    ASSERT_TRUE(pump_until([&] { return mic_published(); }, "this Mac's microphone published"));
    me_identity_ = call().me.read(t_->app()).identity;
    ASSERT_FALSE(call().mic_on);
  }
  void TearDown() override {
    ann_.reset();
    AppInRoom::TearDown();
  }

  bool mic_published() {
    auto lock = mine_->state()->lock();
    return mine_->state()->get(lock).microphone != nullptr;
  }
  // Whether this Mac's microphone track is live in its engine.
  bool mic_open() {
    auto lock = mine_->state()->lock();
    const auto& s = mine_->state()->get(lock);
    return s.microphone && !s.microphone->is_muted();
  }
  // Ann's engine reports this Mac's microphone muted or not (earlier reports are passed over).
  void ann_hears(bool muted) {
    auto got = ann_->expect<MicMuted>(
        [&](const MicMuted& e) { return e.identity == me_identity_ && e.muted == muted; });
    EXPECT_EQ(got.identity, me_identity_) << "Ann never heard the microphone "
                                          << (muted ? "close" : "open");
  }

  template <class F>
  void on_capsule(F fn) {
    const auto id = call().windows.capsule_window;
    ASSERT_TRUE(id) << "the call has no capsule";
    auto done = kiln::WindowHandle<Capsule>(*id).update(
        t_->app(), [&](Capsule& cap, kiln::Window&, kiln::Context<Capsule>& cx) { fn(cap, cx); });
    ASSERT_TRUE(done.ok());
    t_->run_until_parked();
  }
  void press_mic() {
    button_.down();
    on_capsule([](Capsule& cap, auto& cx) { cap.press_mic(cx); });
  }
  void click_mic() {
    on_capsule([](Capsule& cap, auto& cx) { cap.click_mic(cx); });
  }
  void hold_setting(bool on) {
    shell_.update(t_->app(), [on](Shell& s, kiln::Context<Shell>& cx) {
      s.store.call.hold_to_talk = on;
      cx.notify();
    });
    t_->run_until_parked();
  }

  fenla_core::Engine* mine_ = nullptr;  // owned by the call
  std::unique_ptr<Member> ann_;
  std::string me_identity_;
  LeftButton button_;
};

TEST_F(CapsuleHold, AShortPressIsAClickAndALongOneTalksUntilTheRelease) {
  // 250 ms: no hold; the click that ends the press unmutes.
  press_mic();
  t_->advance(250ms);
  button_.up();
  t_->advance(40ms);
  EXPECT_FALSE(call().mic_held);
  EXPECT_FALSE(mic_open());
  click_mic();
  EXPECT_TRUE(call().mic_on);
  EXPECT_TRUE(mic_open());
  ann_hears(false);
  click_mic();
  EXPECT_FALSE(call().mic_on);
  ann_hears(true);

  // 300 ms: the microphone opens at the seventh look, 280 ms, and closes at the release.
  press_mic();
  t_->advance(279ms);
  EXPECT_FALSE(call().mic_held);
  EXPECT_FALSE(mic_open()) << "open before 280 ms";
  t_->advance(1ms);
  EXPECT_TRUE(call().mic_held);
  EXPECT_TRUE(mic_open()) << "not open at 280 ms";
  ann_hears(false);
  t_->advance(20ms);
  button_.up();
  t_->advance(40ms);
  EXPECT_FALSE(call().mic_held) << "still held 40 ms after the release";
  EXPECT_FALSE(mic_open());
  ann_hears(true);
  click_mic();
  EXPECT_FALSE(call().mic_on) << "the click that ends a hold changed the microphone";
  EXPECT_FALSE(mic_open());
  t_->advance(150ms);
  on_capsule([](Capsule& cap, auto&) { EXPECT_FALSE(cap.hold_consumed); });
}

TEST_F(CapsuleHold, AHoldEndsWithItsGround) {
  // Another hold (the keyboard's) already holds the microphone: the capsule opens nothing.
  with([](call::Call& c, auto&) { c.mic_held = true; });
  press_mic();
  t_->advance(300ms);
  EXPECT_FALSE(mic_open());
  on_capsule([](Capsule& cap, auto&) { EXPECT_FALSE(cap.hold_open); });
  button_.up();
  t_->advance(200ms);
  with([](call::Call& c, auto&) { c.mic_held = false; });

  // The setting switched off mid-hold: closed at the next look, the button still down.
  press_mic();
  t_->advance(280ms);
  ASSERT_TRUE(mic_open());
  ann_hears(false);
  hold_setting(false);
  t_->advance(40ms);
  EXPECT_FALSE(call().mic_held);
  EXPECT_FALSE(mic_open());
  ann_hears(true);
  button_.up();
  t_->advance(200ms);
  hold_setting(true);

  // The capsule goes mid-hold (the call window takes over): the hold closes with it.
  press_mic();
  t_->advance(280ms);
  ASSERT_TRUE(mic_open());
  ann_hears(false);
  with([](call::Call& c, auto& cx) { c.set_regular(true, cx); });
  t_->run_until_parked();
  EXPECT_FALSE(call().windows.capsule_window);
  EXPECT_FALSE(call().mic_held);
  EXPECT_FALSE(mic_open());
  ann_hears(true);
}

bool has_text(const kiln::test::TestWindow& w, std::string_view text) {
  const auto texts = w.texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// 16-bit mono PCM at 48 kHz, as a microphone source reads it.
void write_pcm_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::vector<int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), [](float s) {
    return static_cast<int16_t>(std::clamp(s * 32768.0f, -32768.0f, 32767.0f));
  });
  std::ofstream f(path, std::ios::binary);
  const auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  f.write("RIFF", 4);
  le(36 + data, 4);
  f.write("WAVEfmt ", 8);
  le(16, 4);
  le(1, 2);          // PCM
  le(1, 2);          // mono
  le(48000, 4);
  le(48000 * 2, 4);  // bytes a second
  le(2, 2);          // bytes a frame
  le(16, 2);
  f.write("data", 4);
  le(data, 4);
  f.write(reinterpret_cast<const char*>(pcm.data()), data);
}

// The servers as scripts/run starts them (the product server with its lobby); the app joins the
// lobby, and Bob joins on an engine with the synthetic camera and screen and a spoken sentence as
// his microphone.
class EndToEnd : public scenario::AppInRoom {
 protected:
  EndToEnd()
      : AppInRoom({.folder = "fenla-e2e", .guest_email = "bob@example.com",
                   .guest_name = "Bob Stone", .pictures = true, .lobby = true}) {}
  void before_app() override {
    ::setenv("FENLA_FAKE_CAMERA", "1", 1);
    ::setenv("FENLA_FAKE_SCREEN", "640x360", 1);
  }
  void TearDown() override {
    bob_.reset();
    AppInRoom::TearDown();
    ::unsetenv("FENLA_FAKE_CAMERA");
    ::unsetenv("FENLA_FAKE_SCREEN");
  }

  kiln::Entity<Capsule> capsule() {
    auto root = kiln::WindowHandle<Capsule>(*call().windows.capsule_window).root(t_->app());
    EXPECT_TRUE(root.ok());
    return *root;
  }
  // The headless platform moves no native window: the test gives the capsule room instead.
  kiln::test::TestWindow capsule_window() {
    kiln::test::TestWindow w(*t_, *call().windows.capsule_window);
    w.resize({480, 420});
    t_->run_until_parked();
    return w;
  }
  const call::Member* bob() {
    for (const auto& m : call().members)
      if (m.read(t_->app()).identity == bob_->identity) return &m.read(t_->app());
    return nullptr;
  }
  std::shared_ptr<::livekit::PlatformAudio> bobs_mic() {
    auto lock = bob_->engine->state()->lock();
    return bob_->engine->state()->get(lock).platform_audio;
  }
  // Bob's microphone captures 100 ms at a time while the app runs, until `done` holds.
  bool bob_talks_until(const std::function<bool()>& done, std::string_view what) {
    auto mic = bobs_mic();
    return pump_until(
        [&] {
          mic->capture_blocks(10);
          return done();
        },
        what);
  }

  std::unique_ptr<Member> bob_;
};

TEST_F(EndToEnd, BobInTheLobbyFromTheCapsuleToTheCallWindowAndBack) {
  // Every account lists the lobby.
  auto rooms = request(me_.token, "GET", "/rooms", std::nullopt);
  ASSERT_TRUE(rooms.ok()) << rooms.error().to_string();
  EXPECT_NE(rooms->dump().find("\"lobby\""), std::string::npos) << rooms->dump();
  connected(JoinTarget{"lobby", "Lobby", false});

  const auto wav = dir_ / "bob.wav";
  auto voice = speech::test_voice::speak_48k("good morning everyone, can you all hear me");
  write_pcm_wav(wav, voice);
  bob_ = join_engine(guest_, "lobby");
  ASSERT_TRUE(bob_);
  auto source = ::livekit::CaptureSource::wav_file(wav.string());
  ASSERT_TRUE(source.ok()) << source.error().to_string();
  bobs_mic()->set_capture_source(std::move(source).value());
  bob_->engine->start_camera(nullptr);

  // His face in the bar, and his camera in a bubble of its own (the synthetic camera and screen
  // pace their frames on the app's paused clock).
  const auto key = capsule::BubbleKey::member(bob_->identity);
  ASSERT_TRUE(pump_advancing(
      [&] {
        const auto* b = bob();
        if (!b || !b->camera || !b->camera->sink || b->camera->sink->frames() == 0) return false;
        const auto& bubbles = capsule().read(t_->app()).bubbles;
        auto it = bubbles.find(key);
        return it != bubbles.end() && it->second.has_value();
      },
      "Bob's camera in a bubble"))
      << "Bob's engine saw " << ::testing::PrintToString(bob_->history());
  auto w = capsule_window();
  const auto layout = capsule().read(t_->app()).layout(t_->app());
  ASSERT_EQ(layout.seated.size(), 2u);
  EXPECT_EQ(layout.seated[0].read(t_->app()).name, "Bob Stone");
  EXPECT_EQ(layout.seated[1].read(t_->app()).identity, call().me.read(t_->app()).identity);
  EXPECT_FALSE(w.find("seat")) << "the invite seat beside Bob";
  kiln::test::TestWindow bubble(*t_, capsule().read(t_->app()).bubbles.at(key)->id);
  t_->run_until_parked();
  EXPECT_TRUE(has_text(bubble, "Bob"));
  EXPECT_FALSE(has_text(bubble, "BS")) << "the initials in place of the camera picture";
  bubble.snapshot("e2e-bubble");

  // The green ring while he speaks, gone when he is quiet.
  const auto ring = [&] {
    const auto face = w.get(kiln::ElementId("face", 0)).bounds();
    const auto p = w.pixel(face.origin.x + 1, face.origin.y + face.size.height / 2);
    const auto near = [](float a, int b) { return std::abs(a - float(b) / 255) < 0.08f; };
    return near(p.r, 0x3F) && near(p.g, 0xD0) && near(p.b, 0x7A);
  };
  EXPECT_FALSE(ring());
  ASSERT_TRUE(bob_talks_until([&] { return bob() && bob()->speaking; }, "Bob speaking"));
  t_->run_until_parked();
  EXPECT_TRUE(ring()) << "no green ring round the speaker's face";
  w.snapshot("e2e-capsule");
  bobs_mic()->set_capture_source(::livekit::CaptureSource::silence());
  ASSERT_TRUE(bob_talks_until([&] { return bob() && !bob()->speaking; }, "Bob quiet"));
  t_->run_until_parked();
  EXPECT_FALSE(ring());

  // The menu's "window" row opens the call window; Bob's share fills its stage.
  w.click("more");
  ASSERT_TRUE(w.find("window"));
  w.click("window");
  ASSERT_TRUE(pump_until([&] { return call().windows.call_window.has_value(); }, "the call window"));
  EXPECT_FALSE(call().windows.capsule_window);
  bob_->engine->start_screen_share(fenla_core::screen::SourceId::Display(1), 15, false, nullptr);
  ASSERT_TRUE(pump_advancing(
      [&] {
        if (call().screens.empty()) return false;
        const auto& s = call().screens.front().read(t_->app());
        return s.video.sink && s.video.sink->frames() > 0;
      },
      "Bob's screen"))
      << "Bob's engine saw " << ::testing::PrintToString(bob_->history());
  kiln::test::TestWindow regular(*t_, *call().windows.call_window);
  regular.resize({1000, 640});
  t_->run_until_parked();
  EXPECT_TRUE(has_text(regular, "Bob's screen")) << ::testing::PrintToString(regular.texts());
  // The stage shows the picture (bands of colour), not the empty black tile.
  const auto stage = regular.get("main-share").bounds();
  float brightest = 0;
  for (int i = 1; i < 10; ++i) {
    const auto p = regular.pixel(stage.origin.x + stage.size.width / 2,
                                 stage.origin.y + stage.size.height * float(i) / 10);
    brightest = std::max({brightest, p.r, p.g, p.b});
  }
  EXPECT_GT(brightest, 0.3f) << "no picture of Bob's screen on the stage";
  EXPECT_FALSE(has_text(regular, "BS")) << "Bob's tile shows his initials, not his camera";
  regular.snapshot("e2e-regular-screens");

  // Back to the capsule; Bob leaves and the invite seat returns.
  regular.click("minimal");
  ASSERT_TRUE(pump_until([&] { return call().windows.capsule_window.has_value(); }, "the capsule"));
  const auto bob_identity = bob_->identity;
  bob_.reset();
  ASSERT_TRUE(pump_until([&] { return call().members.empty(); }, "Bob gone"));
  auto back = capsule_window();
  EXPECT_TRUE(back.find("seat"));
  EXPECT_FALSE(capsule().read(t_->app()).bubbles.count(capsule::BubbleKey::member(bob_identity)));
}

}  // namespace
}  // namespace fenla_desktop
