// What the call scenarios share: the product-server stand-in on the test's media server, this
// Mac's account and a guest's invited to a private room "Design", and the app signed in on kiln's
// test platform. Everything but the app runs on threads of its own, so every wait is a bounded
// pump of the app.
//
// Threads: the test's thread drives the app; the servers and the engines run their own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "engine/fixture.h"
#include "fenla_core/http.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/test/test_app.h"
#include "kiln/test/test_platform.h"
#include "kiln/text.h"
#include "sim_product/server.h"

namespace fenla_desktop::scenario {

using Json = base::json::Value;

struct AppSetup {
  std::string folder;  // under the test's temporary folder, the process id appended
  std::string guest_email;
  std::string guest_name;
  // Real fonts and the app's pictures, for snapshots.
  bool pictures = false;
  // The public room "lobby" every account lists, as scripts/run starts the server.
  bool lobby = false;
  // How long a pump may wait in real time before the test fails: a guard against a hang only. A
  // process's first video call loads its codec libraries, which on two busy cores takes seconds.
  std::chrono::seconds patience{60};
};

class AppInRoom : public fenla_core::testing_support::RoomTest {
 protected:
  using Member = fenla_core::testing_support::Member;

  explicit AppInRoom(AppSetup setup) : setup_(std::move(setup)) {}

  void SetUp() override {
    RoomTest::SetUp();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           (setup_.folder + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ::setenv("FENLA_DATA_DIR", (dir_ / "data").c_str(), 1);
    before_app();
    if (HasFatalFailure()) return;
    auto s = ::sim::product::ProductServer::start({.data_dir = (dir_ / "product").string(),
                                                   .media_url = server_->url(),
                                                   .media_secret = kSecret,
                                                   .lobby = setup_.lobby});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    product_ = std::move(*s);
    me_ = *product_->add_account("me@example.com", "Me Myself");
    guest_ = *product_->add_account(setup_.guest_email, setup_.guest_name);
    auto made = request(me_.token, "POST", "/rooms", Json{{"name", "Design"}, {"kind", "private"}});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    room_ = (*made)["id"];
    auto link = request(me_.token, "POST", "/rooms/" + room_ + "/invites",
                        Json{{"kind", "guest"}, {"email", ""}, {"send", false}});
    ASSERT_TRUE(link.ok()) << link.error().to_string();
    ASSERT_TRUE(product_->accept_invitation((*link)["url"].get<std::string>(), guest_.id).ok());

    t_ = setup_.pictures ? std::make_unique<kiln::test::TestApp>(
                               "desktop", std::make_shared<kiln::PangoTextSystem>())
                         : std::make_unique<kiln::test::TestApp>("desktop");
    if (setup_.pictures) t_->set_assets(std::make_shared<Assets>());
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
  // Subclasses drop their engines first.
  void TearDown() override {
    shell_ = {};
    t_.reset();
    product_.reset();
    ::unsetenv("FENLA_DATA_DIR");
    std::filesystem::remove_all(dir_);
    RoomTest::TearDown();
  }
  // Runs before the product server and the app start, with FENLA_DATA_DIR set.
  virtual void before_app() {}

  base::Result<Json> request(const std::string& token, const std::string& method,
                             const std::string& path, std::optional<Json> body) {
    return fenla_core::async::block_on(fenla_core::http::request(
        fenla_core::http::Address{product_->origin()}, token, path, std::move(body), method));
  }

  // Runs the app until `done` holds, for at most the setup's patience in real time.
  bool pump_until(const std::function<bool()>& done, std::string_view what) {
    const auto until = std::chrono::steady_clock::now() + setup_.patience;
    while (std::chrono::steady_clock::now() < until) {
      t_->run_until_parked();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "not within " << setup_.patience.count() << " s: " << what;
    return false;
  }
  // The same, moving the paused clock on by 100 ms a turn (the engine's own retries wait on it).
  bool pump_advancing(const std::function<bool()>& done, std::string_view what) {
    const auto until = std::chrono::steady_clock::now() + setup_.patience;
    while (std::chrono::steady_clock::now() < until) {
      t_->run_until_parked();
      if (done()) return true;
      t_->advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "not within " << setup_.patience.count() << " s: " << what;
    return false;
  }

  // The app joins `target` (the room "Design" when none).
  void start(std::optional<JoinTarget> target = std::nullopt) {
    const auto to = target.value_or(JoinTarget{room_, "Design", false});
    shell_.update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) { s.start_call(to, cx); });
    // The answer may come back within this turn already (an expired session ends the call).
    t_->run_until_parked();
  }
  void connected(std::optional<JoinTarget> target = std::nullopt) {
    start(std::move(target));
    ASSERT_TRUE(current());
    ASSERT_TRUE(pump_until([&] { return call().phase == call::Phase::connected; }, "connected"));
  }

  // Starts an audio recording of the call and waits for the engine's answer. The clock stays:
  // the announcement to the others has a time limit on it, while the server answers in real time.
  void record_audio() {
    with([](call::Call& c, kiln::Context<call::Call>& cx) { c.start_recording({}, cx); });
    ASSERT_TRUE(pump_until([&] { return !call().recording_starting; }, "the recording's start"));
    ASSERT_TRUE(call().recording.has_value()) << "the recording failed to start";
  }

  std::optional<kiln::Entity<call::Call>> current() { return shell_.read(t_->app()).call; }
  const call::Call& call() { return current()->read(t_->app()); }
  template <class F>
  void with(F fn) {
    current()->update(t_->app(), [&](call::Call& c, kiln::Context<call::Call>& cx) { fn(c, cx); });
  }

  // `account` joins `room` on an engine of its own; `prepare` sees the engine before it connects.
  std::unique_ptr<Member> join_engine(const ::sim::product::TestAccount& account,
                                      const std::string& room,
                                      const std::function<void(fenla_core::Engine&)>& prepare = {}) {
    auto made = fenla_core::Engine::create();
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return nullptr;
    auto [engine, rx] = std::move(made).value();
    auto peer = std::make_unique<Member>(Member{std::move(engine), std::move(rx), "", {}});
    if (prepare) prepare(*peer->engine);
    auto answer = fenla_core::async::block_on(fenla_core::http::join_at(
        fenla_core::http::Address{product_->origin()}, room, account.token));
    EXPECT_TRUE(answer.ok()) << answer.error().to_string();
    if (!answer.ok()) return nullptr;
    auto info = fenla_core::http::read_join_info(*answer);
    EXPECT_TRUE(info.ok());
    if (!info.ok()) return nullptr;
    peer->identity = info->identity;
    peer->engine->connect(fenla_core::JoinInfo{
        info->url, info->token, info->room_name.value_or(""), info->identity, info->poke_key});
    peer->expect<fenla_core::event::Connected>();
    return peer;
  }

  AppSetup setup_;
  std::filesystem::path dir_;
  std::unique_ptr<::sim::product::ProductServer> product_;
  ::sim::product::TestAccount me_, guest_;
  std::string room_;
  std::unique_ptr<kiln::test::TestApp> t_;
  kiln::Entity<Shell> shell_;
};

}  // namespace fenla_desktop::scenario
