// A call on kiln's headless platform with a scripted engine: the test answers its joins, sends
// its events and reads what the call asked of it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/call/views.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/fullscreen/fullscreen.h"
#include "fenla_desktop/regular/regular.h"
#include "fenla_desktop/screen_window/screen_window.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/transcript/transcript_window.h"
#include "kiln/test/test_app.h"
#include "kiln/test/test_platform.h"
#include "livekit/types.h"
#include "support/temp_dir.h"

namespace fenla_desktop::testing {

// What the scripted engine was asked, and what it answers.
struct EngineScript {
  std::vector<std::string> calls;  // "connect", "disconnect", "mic true", ...
  std::vector<std::string> join_rooms;
  std::vector<std::optional<std::string>> join_origins;
  std::deque<base::async::oneshot::Sender<base::Result<fenla_core::http::JoinInfo>>> pending_joins;
  std::vector<fenla_core::traffic::Connection> traffic;
  // The next traffic_flushed() hands this out (once); none: nothing to wait for.
  std::optional<base::async::oneshot::Receiver<base::async::Unit>> flush;
  std::vector<std::string> recordings;  // paths handed to start_recording
  std::vector<fenla_core::transcribe::Request> transcribing;
  std::vector<std::pair<std::string, fenla_protocol::TranscriptMessage>> messages;
  std::vector<std::pair<std::string, bool>> asks;
  std::vector<std::optional<std::string>> can_transcribe;
  std::vector<std::string> mine;  // identities was_me answers true for
  // Pictures: quality asks "identity/track tier", shares "kind number fps motion", the sinks
  // handed over (camera preview, screen preview, remote tracks).
  std::vector<std::string> qualities;
  std::vector<std::string> shares;
  std::vector<std::shared_ptr<fenla_core::video::FrameSink>> sinks;
  bool reconnecting = false;
  // Listings of what can be shared: the widths asked for and the senders the test answers with.
  std::vector<uint32_t> listing_widths;
  std::vector<base::async::mpsc::Sender<base::Result<fenla_core::screen_mac::ShareSourceUpdate>>>
      listings;

  size_t count(const std::string& call) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

class ScriptedEngine final : public call::CallEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}

  base::async::Task<base::Result<fenla_core::http::JoinInfo>> join(
      std::optional<std::string> origin, std::string room, std::optional<std::string>) override {
    s_->join_rooms.push_back(room);
    s_->join_origins.push_back(origin);
    auto [tx, rx] = base::async::oneshot::channel<base::Result<fenla_core::http::JoinInfo>>();
    s_->pending_joins.push_back(std::move(tx));
    return [](auto rx) -> base::async::Task<base::Result<fenla_core::http::JoinInfo>> {
      auto answer = co_await std::move(rx);
      if (!answer) co_return base::Error("join abandoned");
      co_return std::move(*answer);
    }(std::move(rx));
  }
  void connect(const fenla_core::http::JoinInfo& info) override {
    s_->calls.push_back("connect " + info.identity);
  }
  void disconnect() override { s_->calls.push_back("disconnect"); }
  bool was_me(const std::string& identity) const override {
    return std::find(s_->mine.begin(), s_->mine.end(), identity) != s_->mine.end();
  }
  base::async::Task<void> closed() override { co_return; }
  void set_mic_enabled(bool on) override { s_->calls.push_back(on ? "mic true" : "mic false"); }
  void start_camera() override { s_->calls.push_back("start camera"); }
  void stop_camera() override { s_->calls.push_back("stop camera"); }
  void stop_screen_share() override { s_->calls.push_back("stop share"); }
  void set_away(bool away) override { s_->calls.push_back(away ? "away" : "back"); }
  void start_recording(std::string path, call::RecordRequest, bool) override {
    s_->recordings.push_back(std::move(path));
  }
  void stop_recording() override { s_->calls.push_back("stop recording"); }
  void start_transcribing(fenla_core::transcribe::Request r) override {
    s_->transcribing.push_back(std::move(r));
  }
  void stop_transcribing() override { s_->calls.push_back("stop transcribing"); }
  void ask_to_transcribe(std::string identity, bool handover) override {
    s_->asks.emplace_back(std::move(identity), handover);
  }
  void set_can_transcribe(std::optional<std::string> model) override {
    s_->can_transcribe.push_back(std::move(model));
  }
  void send_transcript_message(std::string identity, fenla_protocol::TranscriptMessage m) override {
    s_->messages.emplace_back(std::move(identity), std::move(m));
  }
  void start_camera_with(std::shared_ptr<fenla_core::video::FrameSink> preview) override {
    s_->sinks.push_back(std::move(preview));
    start_camera();
  }
  void start_screen_share(uint8_t kind, uint32_t number, uint32_t fps, bool motion,
                          std::shared_ptr<fenla_core::video::FrameSink> preview) override {
    s_->shares.push_back(fmt::format("{} {} {} {}", kind, number, fps, motion));
    s_->sinks.push_back(std::move(preview));
  }
  std::optional<base::async::JoinHandle<base::async::Unit>> attach_video(
      std::shared_ptr<livekit::RemoteVideoTrack>,
      std::shared_ptr<fenla_core::video::FrameSink> sink) override {
    s_->sinks.push_back(std::move(sink));
    return std::nullopt;
  }
  void set_video_quality(const std::string& identity, const std::string& track_id,
                         uint8_t tier) override {
    s_->qualities.push_back(fmt::format("{}/{} {}", identity, track_id, tier));
  }
  bool reconnecting() const override { return s_->reconnecting; }
  std::optional<base::async::mpsc::Receiver<base::Result<fenla_core::screen_mac::ShareSourceUpdate>>>
  screen_sources(uint32_t width) override {
    auto [tx, rx] =
        base::async::mpsc::unbounded<base::Result<fenla_core::screen_mac::ShareSourceUpdate>>();
    s_->listing_widths.push_back(width);
    s_->listings.push_back(std::move(tx));
    return std::move(rx);
  }
  void enable_call_traffic() override { s_->calls.push_back("traffic on"); }
  std::vector<fenla_core::traffic::Connection> call_traffic() const override { return s_->traffic; }
  std::optional<base::async::Task<void>> traffic_flushed() override {
    if (!s_->flush) return std::nullopt;
    auto rx = std::move(*s_->flush);
    s_->flush.reset();
    return [](auto rx) -> base::async::Task<void> { (void)co_await std::move(rx); }(std::move(rx));
  }

 private:
  std::shared_ptr<EngineScript> s_;
};

inline fenla_core::http::JoinInfo join_info(std::string identity,
                                            std::optional<std::string> room_name = {}) {
  return {"wss://media.test", "media-token", std::move(room_name), std::move(identity), "poke"};
}

// A picture of one colour in every sample, as a remote track would deliver it.
inline std::shared_ptr<livekit::I420Buffer> solid_buffer(uint32_t w, uint32_t h, uint8_t y,
                                                         uint8_t u, uint8_t v) {
  auto b = std::make_shared<livekit::I420Buffer>();
  b->width = w;
  b->height = h;
  b->y.assign(size_t(w) * h, y);
  b->u.assign(size_t(b->chroma_width()) * b->chroma_height(), u);
  b->v.assign(size_t(b->chroma_width()) * b->chroma_height(), v);
  return b;
}
inline livekit::VideoFrame solid_frame(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
  livekit::VideoFrame f;
  f.buffer = solid_buffer(w, h, y, u, v);
  return f;
}
// A light grey picture whose `edge` outer columns on either side are black: what a cover fit
// crops away and a fill would show.
inline livekit::VideoFrame edged_frame(uint32_t w, uint32_t h, uint32_t edge) {
  auto b = solid_buffer(w, h, 200, 128, 128);
  for (uint32_t row = 0; row < h; ++row)
    for (uint32_t x = 0; x < w; ++x)
      if (x < edge || x + edge >= w) b->y[size_t(row) * w + x] = 16;
  livekit::VideoFrame f;
  f.buffer = b;
  return f;
}

// A Shell signed in as "Me Myself" with one primary display whose visible bounds are
// (0, 25, 1440, 875), and a scripted engine for every call.
class CallFixture : public ::testing::Test {
 protected:
  explicit CallFixture(std::shared_ptr<kiln::TextSystem> text = nullptr)
      : t("desktop", std::move(text)) {
    if (const char* old = std::getenv("FENLA_DATA_DIR")) saved_data_dir = old;
    ::setenv("FENLA_DATA_DIR", data_dir.c_str(), 1);
    auto display = std::make_shared<kiln::test::TestDisplay>(1, kiln::Size{1440, 900}, 2.0f,
                                                             kiln::Bounds{{0, 25}, {1440, 875}});
    t.platform().set_displays({display});
    auth::Session session;
    session.server = "https://api.test";
    session.web = "https://x.test";
    session.name = "Me Myself";
    session.token = "token-1";
    store::Store st;
    shell = t.app().new_entity(Shell(std::move(st), std::move(session)));
    t.app().set_global(GlobalShell{shell});
    // Downloads wait for ever: no test of the call reaches the model hub.
    models::Models::global(t.app()).update(t.app(), [this](models::Models& m, auto&) {
      m.set_downloader([this](const fenla_stt::catalog::Model&, std::filesystem::path) {
        auto [tx, rx] = base::async::mpsc::unbounded<fenla_core::models::Progress>();
        held_downloads.push_back(std::move(tx));
        return fenla_core::models::Download{std::move(rx),
                                            std::make_shared<std::atomic<bool>>(false)};
      });
    });
    call::set_engine_factory(t.app(), [this]() -> base::Result<call::EngineAndEvents> {
      auto [tx, rx] = base::async::mpsc::unbounded<fenla_core::Event>();
      senders.push_back(tx);
      return call::EngineAndEvents{std::make_unique<ScriptedEngine>(script), std::move(rx)};
    });
  }

  // Starts a call in `room` and lets it plan its windows.
  kiln::Entity<call::Call> start(std::string room = "r1", std::string name = "Design",
                                 bool one_time = false) {
    shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      s.start_call(JoinTarget{room, name, one_time}, cx);
    });
    t.run_until_parked();
    auto c = shell.read(t.app()).call;
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  void answer_join(base::Result<fenla_core::http::JoinInfo> answer) {
    ASSERT_FALSE(script->pending_joins.empty()) << "no join is waiting";
    auto tx = std::move(script->pending_joins.front());
    script->pending_joins.pop_front();
    tx.send(std::move(answer));
    t.run_until_parked();
  }

  void send(fenla_core::Event e) {
    senders.back().send(std::move(e));
    t.run_until_parked();
  }

  // Joined as "u1:dev" and connected with `present` already in the room.
  kiln::Entity<call::Call> connected(std::vector<std::string> present = {}) {
    auto c = start();
    answer_join(join_info("u1:dev"));
    send(fenla_core::event::Connected{"room-r1", "u1:dev", present});
    return c;
  }

  // Runs the app until `done` holds, for at most 10 s of real time (for work on other threads:
  // a loopback server, the background executor).
  bool pump_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      t.run_until_parked();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  template <class F>
  auto with(const kiln::Entity<call::Call>& c, F fn) {
    return c.update(t.app(),
                    [&](call::Call& call, kiln::Context<call::Call>& cx) { return fn(call, cx); });
  }
  const call::Call& read(const kiln::Entity<call::Call>& c) { return c.read(t.app()); }
  // The call held in its regular window, 1000 × 700.
  kiln::test::TestWindow open_regular(const kiln::Entity<call::Call>& c) {
    with(c, [](call::Call& call, kiln::Context<call::Call>& cx) { call.set_regular(true, cx); });
    t.run_until_parked();
    auto id = read(c).windows.call_window;
    EXPECT_TRUE(id.has_value());
    kiln::test::TestWindow w(t, *id);
    w.resize({1000, 700});
    t.run_until_parked();
    return w;
  }

  const call::Member& member(const kiln::Entity<call::Call>& c, size_t i) {
    return read(c).members.at(i).read(t.app());
  }
  std::vector<store::CallEventKind> event_kinds(const kiln::Entity<call::Call>& c) {
    std::vector<store::CallEventKind> out;
    for (const auto& e : read(c).events) out.push_back(e.what);
    return out;
  }
  std::optional<std::string> status(const kiln::Entity<call::Call>& c) {
    auto line = call::status_line(read(c), t.app());
    if (!line) return std::nullopt;
    return line->text;
  }
  // The titles of the open windows' root views, by the options they were opened with.
  std::vector<kiln::test::TestPlatformWindow*> windows() { return t.platform().windows(); }

  ~CallFixture() override {
    if (saved_data_dir)
      ::setenv("FENLA_DATA_DIR", saved_data_dir->c_str(), 1);
    else
      ::unsetenv("FENLA_DATA_DIR");
  }
  // A poke to "Standup" (room "r2") taken with `w`'s "poke-yes": this call is held as the
  // second call and the new one is current. Empty when that did not happen.
  std::optional<kiln::Entity<call::Call>> join_poke(const kiln::Entity<call::Call>& c,
                                                    kiln::test::TestWindow& w) {
    with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
      call.poke_invite = call::PokeInvite{"r2", "Standup", "Ann Lee", 1, false};
      cx.notify();
    });
    t.run_until_parked();
    w.click("poke-yes");
    t.run_until_parked();
    EXPECT_FALSE(read(c).poke_invite.has_value());
    const auto& sh = shell.read(t.app());
    EXPECT_TRUE(sh.call && sh.call->read(t.app()).room_id == "r2") << "the poked room is current";
    EXPECT_TRUE(sh.second_call && sh.second_call->entity_id() == c.entity_id()) << "this call is held";
    if (!sh.call || !sh.second_call) return std::nullopt;
    return *sh.call;
  }

  support::TempDir data_dir{"fenla-call"};
  std::optional<std::string> saved_data_dir;
  kiln::test::TestApp t;
  std::vector<base::async::mpsc::Sender<fenla_core::models::Progress>> held_downloads;
  kiln::Entity<Shell> shell;
  std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
  std::vector<base::async::mpsc::Sender<fenla_core::Event>> senders;
};

}  // namespace fenla_desktop::testing
