// A call on the macOS back end over the AppKit stand-ins: a signed-in Shell on MacPlatform, the
// clock paused, a scripted engine, and the capsule's window reached through the native pointer.
//
// Threads: main thread (the AppKit stand-ins and the app live there).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../call_fixture.h"
#include "apple/presenter.h"
#include "apple/snapshots.h"
#include "fenla_desktop/capsule/drag.h"
#include "fenla_desktop/capsule/outline.h"
#include "fenla_desktop/kit/assets.h"
#include "kiln_macos/platform.h"
#include "kiln_macos/window.h"
#include "mac_pointer.h"
#include "support/temp_dir.h"

namespace fenla_desktop::testing {

namespace fs = std::filesystem;
namespace ev = fenla_core::event;
using namespace std::chrono_literals;
using capsule::Capsule;

inline apple::NSScreen::Spec screen(apple::NSRect frame, apple::NSRect visible, std::uint32_t number) {
  apple::NSScreen::Spec s;
  s.frame = frame;
  s.visibleFrame = visible;
  s.backingScaleFactor = 2;
  s.number = number;
  return s;
}

// The main screen: 1440 × 900 with a 25-point menu bar.
inline apple::NSScreen::Spec main_screen() {
  return screen({{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}, 1);
}

inline double right_of(const apple::NSRect& r) { return r.origin.x + r.size.width; }

// A signed-in Shell on MacPlatform over the AppKit stand-ins, the clock paused, and a call whose
// engine the test scripts. Headless unless a subclass starts real windows in `start_windows`.
class MacCall : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stand_ins();
    start_windows();
    if (HasFatalFailure() || IsSkipped()) return;
    data_dir_.emplace("fenla-capsule-mac");
    setenv("FENLA_DATA_DIR", data_dir_->c_str(), 1);

    platform_ = kiln_macos::platform::MacPlatform::create(false);
    platform_->set_asset_source(std::make_shared<Assets>());
    app_ = kiln::App::create(platform_);
    auth::Session session;
    session.server = "https://api.test";
    session.web = "https://x.test";
    session.name = "Me Myself";
    session.token = "token-1";
    shell_ = app().new_entity(Shell(store::Store{}, std::move(session)));
    app().set_global(GlobalShell{*shell_});
    models::Models::global(app()).update(app(), [this](models::Models& m, auto&) {
      m.set_downloader([this](const fenla_stt::catalog::Model&, std::filesystem::path) {
        auto [tx, rx] = base::async::mpsc::unbounded<fenla_core::models::Progress>();
        held_downloads_.push_back(std::move(tx));
        return fenla_core::models::Download{std::move(rx),
                                            std::make_shared<std::atomic<bool>>(false)};
      });
    });
    call::set_engine_factory(app(), [this]() -> base::Result<call::EngineAndEvents> {
      auto [tx, rx] = base::async::mpsc::unbounded<fenla_core::Event>();
      events_.push_back(tx);
      return call::EngineAndEvents{std::make_unique<ScriptedEngine>(script_), std::move(rx)};
    });
    settle();
  }

  // Headless windows on the main screen; a subclass may start real ones instead.
  virtual void start_windows() {
    setenv("SIM_APPLE_HEADLESS", "1", 1);
    apple::control::set_screens({main_screen()});
  }
  // Ends what start_windows began, after the app is gone.
  virtual void stop_windows() {}

  void TearDown() override {
    if (!app_) {
      stop_windows();
      return;
    }
    apple::control::set_pressed_mouse_buttons(0);
    if (call_)
      call_->update(app(), [](call::Call& c, kiln::Context<call::Call>& cx) {
        if (c.phase != call::Phase::ended) c.leave_now(cx);
      });
    settle();
    for (auto id : app().windows())
      if (auto* w = app().window(id)) w->remove_window();
    settle();
    call_.reset();
    shell_.reset();
    app_.reset();
    platform_.reset();
    apple::control::run_until_idle();
    stop_windows();
    reset_stand_ins();
    unsetenv("FENLA_DATA_DIR");
    data_dir_.reset();
  }

  static void reset_stand_ins() {
    apple::control::reset_app_kit();
    apple::control::reset_all();
    apple::control::clear_appkit_calls();
  }

  kiln::App& app() { return *app_; }

  // Joins "r1" as "u1:dev" with `others` people in the room; the call opens its capsule.
  void join(size_t others) {
    shell_->update(app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      s.start_call(JoinTarget{"r1", "Design", false}, cx);
    });
    settle();
    call_ = shell_->read(app()).call;
    ASSERT_TRUE(call_) << "no call started";
    ASSERT_FALSE(script_->pending_joins.empty()) << "the call asked for no join";
    script_->pending_joins.front().send(join_info("u1:dev"));
    script_->pending_joins.pop_front();
    settle();
    send(ev::Connected{"room-r1", "u1:dev", {}});
    for (size_t i = 0; i < others; ++i)
      send(ev::ParticipantJoined{"p" + std::to_string(i) + ":1", "Person " + std::to_string(i)});
    ASSERT_TRUE(call().windows.capsule_window) << "the call opened no capsule";
  }
  void send(fenla_core::Event e) {
    events_.back().send(std::move(e));
    settle();
  }
  const call::Call& call() { return call_->read(app()); }
  template <class F>
  void with(F fn) {
    call_->update(app(), [&](call::Call& c, kiln::Context<call::Call>& cx) { fn(c, cx); });
    settle();
  }
  // `fn(Capsule&, Context&)` in the call's capsule; its answer once the app settled.
  template <class F>
  auto on_capsule(F fn) {
    auto id = call().windows.capsule_window;
    EXPECT_TRUE(id);
    auto r = kiln::WindowHandle<Capsule>(*id).update(
        app(),
        [&](Capsule& cap, kiln::Window&, kiln::Context<Capsule>& cx) { return fn(cap, cx); });
    if (!r.ok()) throw std::runtime_error("no capsule: " + r.error().to_string());
    settle();
    return *r;
  }
  MacPointer capsule_pointer() { return MacPointer(app(), *call().windows.capsule_window); }
  apple::NSWindow* capsule_window() { return capsule_pointer().native(); }
  // The drop outline's window, once the capsule opened it.
  apple::Ref<apple::NSWindow> outline_window() {
    return on_capsule([](Capsule& cap, auto&) { return cap.preview.native; });
  }
  // A point on the bar that no control takes: its left padding.
  kiln::Point bar_grip(MacPointer& p) {
    auto bar = p.get("bar").bounds();
    return {bar.origin.x + 3, bar.origin.y + bar.size.height / 2};
  }
  void tick() { advance(capsule::kDragTick); }
  // Presses the bar, carries it to a screen point and lets go there; the drop's frames land.
  void carry(MacPointer& p, apple::NSPoint to) {
    p.mouse_down(bar_grip(p));
    p.move_on_screen(to);
    tick();
    p.release_on_screen(to);
    tick();
    advance(100ms);
  }

  // Writes what the window shows now as "<name>.png" in the snapshot folder.
  static void snapshot(apple::NSWindow* window, const std::string& name) {
    auto shown = apple::presenter::shown(window);
    ASSERT_TRUE(shown) << name << ": the window presented no frame";
    fs::create_directories(KILN_SNAPSHOT_DIR);
    EXPECT_TRUE(
        apple::snapshots::write_png(*shown, std::string(KILN_SNAPSHOT_DIR) + "/" + name + ".png"));
  }

  base::async::clock::PauseGuard paused_;
  std::optional<support::TempDir> data_dir_;
  std::shared_ptr<kiln_macos::platform::MacPlatform> platform_;
  std::shared_ptr<kiln::App> app_;
  std::optional<kiln::Entity<Shell>> shell_;
  std::optional<kiln::Entity<call::Call>> call_;
  std::shared_ptr<EngineScript> script_ = std::make_shared<EngineScript>();
  std::vector<base::async::mpsc::Sender<fenla_core::Event>> events_;
  std::vector<base::async::mpsc::Sender<fenla_core::models::Progress>> held_downloads_;
};

}  // namespace fenla_desktop::testing
