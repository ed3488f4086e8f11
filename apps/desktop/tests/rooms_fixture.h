// The room windows against the product-server stand-in: a real Shell and store in a temporary
// data folder, signed in as Ann (the owner of what she creates), on kiln's headless platform.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/rooms/room_access.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/test/test_app.h"
#include "kiln/text.h"
#include "rooms_support.h"
#include "shell_harness.h"
#include "sim_product/server.h"

namespace fenla_desktop::testing {

class RoomsFixture : public ::testing::Test {
 protected:
  RoomsFixture() : t("rooms", std::make_shared<kiln::PangoTextSystem>()) {
    apple::control::reset_all();
    sim::product::ProductServer::Options options;
    options.data_dir = (home.data() / "product").string();
    options.media_url = "ws://127.0.0.1:1";
    options.media_secret = "rooms-test-secret";
    options.web_url = "https://fenla.test";
    options.threads = 2;
    auto started = sim::product::ProductServer::start(options);
    if (!started.ok()) ADD_FAILURE() << started.error().to_string();
    server = std::move(*started);
    auto account = server->add_account("ann@example.com", "Ann Example");
    if (!account.ok()) ADD_FAILURE() << account.error().to_string();
    ann = *account;
    handled = server->watch();
    t.set_assets(std::make_shared<Assets>());
    auth::Session session = session_for(server->origin());
    session.web = "https://fenla.test";
    session.token = ann.token;
    store::Store st;
    st.rooms_principal = ann.id;
    auto handle = t.app().new_entity(Shell(std::move(st), std::move(session)));
    t.app().set_global(GlobalShell{handle});
    shell(t.app()).update(t.app(), [&](Shell& s, kiln::Context<Shell>&) {
      s.account = Principal{ann.id, "Ann Example", "user", "ann@example.com"};
    });
  }
  ~RoomsFixture() override { apple::control::reset_all(); }

  const Shell& read_shell() { return shell(t.app()).read(t.app()); }
  template <class F>
  auto with_shell(F fn) {
    return shell(t.app()).update(t.app(), fn);
  }

  bool pump_until(const std::function<bool()>& done) { return testing::pump_until(t, done); }

  // The requests the server handled since the last call, as "METHOD target".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    while (auto h = handled.try_recv()) {
      out.push_back(h->method + " " + h->target);
      all_requests.push_back(out.back());
    }
    return out;
  }
  // Whether the server has handled `request` ("GET /api/rooms") since the fixture began.
  bool saw(const std::string& request) {
    (void)requests();
    return std::find(all_requests.begin(), all_requests.end(), request) != all_requests.end();
  }

  // The open room access windows, oldest first.
  std::vector<kiln::WindowId> access_windows() {
    std::vector<kiln::WindowId> out;
    for (kiln::WindowId id : t.app().windows()) {
      kiln::Window* w = t.app().window(id);
      if (w && std::any_cast<kiln::Entity<rooms::RoomAccess>>(&w->root().handle)) out.push_back(id);
    }
    return out;
  }
  kiln::Entity<rooms::RoomAccess> access_of(kiln::WindowId id) {
    return *std::any_cast<kiln::Entity<rooms::RoomAccess>>(&t.app().window(id)->root().handle);
  }

  // Opens the window for `room` (none: "New room") and waits until no request is pending.
  kiln::test::TestWindow open(std::optional<std::string> room) {
    rooms::open_room_access(t.app(), room);
    t.run_until_parked();
    auto ids = access_windows();
    EXPECT_FALSE(ids.empty());
    kiln::test::TestWindow w(t, ids.back());
    // Tall enough that every row is on screen without scrolling.
    w.resize({540, 1100});
    settle(w);
    return w;
  }
  const rooms::RoomAccess& view(const kiln::test::TestWindow& w) {
    return access_of(w.id()).read(t.app());
  }
  // Waits until the window's action has come back.
  void settle(const kiln::test::TestWindow& w) {
    EXPECT_TRUE(pump_until([&] { return !view(w).pending; })) << "the action never came back";
    t.run_until_parked();
  }
  void click(kiln::test::TestWindow& w, const kiln::ElementId& id) {
    w.click(id);
    settle(w);
  }
  std::string status(const kiln::test::TestWindow& w) {
    auto s = w.find("room-access-status");
    return s ? s->text : "";
  }
  bool shows(const kiln::test::TestWindow& w, const std::string& text) {
    for (const auto& s : w.texts())
      if (s == text) return true;
    return false;
  }

  // A room Ann owns, made on the server directly.
  std::string make_room(const std::string& name, const std::string& kind) {
    auto w = open(std::nullopt);
    text_input::set_input_text(view(w).name_input, t.app(), name);
    if (kind == "public") w.click("public");
    click(w, "create");
    EXPECT_EQ(status(w), "Room created.");
    std::string id = view(w).room.value_or("");
    w.window().remove_window();
    t.run_until_parked();
    return id;
  }

  TempHome home;
  kiln::test::TestApp t;
  std::unique_ptr<sim::product::ProductServer> server;
  sim::product::TestAccount ann;
  base::async::mpsc::Receiver<sim::product::Handled> handled;
  std::vector<std::string> all_requests;
};

}  // namespace fenla_desktop::testing
