// Pictures of the capsule and the regular window in their main states, drawn with real fonts.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "fenla_desktop/assets.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/regular/regular.h"
#include "kiln/text.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using capsule::Capsule;
using capsule::CardKey;

class ViewSnapshots : public CallFixture {
 protected:
  ViewSnapshots() : CallFixture(std::make_shared<kiln::PangoTextSystem>()) {
    t.set_assets(std::make_shared<Assets>());
  }
  kiln::Entity<call::Call> with_others(size_t n) {
    auto c = connected();
    for (size_t i = 0; i < n; ++i)
      send(ev::ParticipantJoined{"p" + std::to_string(i) + ":1", "Person" + std::to_string(i) + " Doe"});
    return c;
  }
  kiln::test::TestWindow capsule_window(const kiln::Entity<call::Call>& c) {
    kiln::test::TestWindow w(t, *read(c).windows.capsule_window);
    w.resize({480, 320});
    t.run_until_parked();
    return w;
  }
  template <class F>
  void on_capsule(const kiln::Entity<call::Call>& c, F fn) {
    auto cap = *kiln::WindowHandle<Capsule>(*read(c).windows.capsule_window).root(t.app());
    cap.update(t.app(), [&](Capsule& cc, kiln::Context<Capsule>& cx) { fn(cc, cx); });
    t.run_until_parked();
  }
  void expect_png(const kiln::test::TestWindow& w, const std::string& name) {
    auto path = w.snapshot(name);
    EXPECT_FALSE(path.empty()) << name;
  }
};

TEST_F(ViewSnapshots, Capsule) {
  auto c = with_others(0);
  auto w = capsule_window(c);
  expect_png(w, "capsule-alone");
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.open_card(CardKey::of(CardKey::Kind::Menu), cx); });
  expect_png(w, "capsule-menu");
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.open_card(std::nullopt, cx); });
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    call.poke_invite = call::PokeInvite{"r2", "Standup", "Ann Lee", 1, false};
    cx.notify();
  });
  t.run_until_parked();
  expect_png(w, "capsule-poke");
  on_capsule(c, [](Capsule& cap, auto& cx) {
    cap.tucked = capsule::Edge::Bottom;
    cx.notify();
  });
  expect_png(w, "capsule-tucked");
}

TEST_F(ViewSnapshots, CapsuleQuietNine) {
  auto c = with_others(9);
  auto w = capsule_window(c);
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.open_card(CardKey::of(CardKey::Kind::Quiet), cx); });
  expect_png(w, "capsule-quiet-9");
}

TEST_F(ViewSnapshots, Regular) {
  auto c = with_others(0);
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) { call.set_regular(true, cx); });
  t.run_until_parked();
  kiln::test::TestWindow w(t, *read(c).windows.call_window);
  w.resize({1000, 640});
  t.run_until_parked();
  expect_png(w, "regular-alone");
  for (size_t i = 0; i < 2; ++i)
    send(ev::ParticipantJoined{"p" + std::to_string(i) + ":1", "Person" + std::to_string(i) + " Doe"});
  expect_png(w, "regular-grid-3");
  w.click("record");
  t.run_until_parked();
  expect_png(w, "regular-record-popup");
  w.click("panel");
  t.run_until_parked();
  w.click("tab-people");
  t.run_until_parked();
  expect_png(w, "regular-panel-people");
}

}  // namespace
}  // namespace fenla_desktop::testing
