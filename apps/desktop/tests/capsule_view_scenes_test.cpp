// The capsule drawn for a live call on the headless platform: the bar, the card's sections, the
// tucked tab, redraws and the bubbles' dismiss and stop actions.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "fenla_desktop/bubble/bubble.h"
#include "fenla_desktop/capsule/capsule.h"
#include "livekit/track.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using capsule::Capsule;
using capsule::CardKey;

// Drives a scripted call on the headless platform and checks what the capsule draws, what it
// stores and what it asks of the engine. Engine events or direct edits of the call and its members
// change the state. A drain with run_until_parked lets the views catch up, then elements are
// looked up by id or the entities read back. Requests to the engine are counted in the fixture's
// script, so a test can also prove that none was made. An assertion placed before the drain would
// see the old picture.
class CapsuleScenes : public CallFixture {
 protected:
  // Identities follow the join order, "p0:1", "p1:1" and so on, and the tests below name members
  // by them. With n at 0 the call holds nobody else.
  kiln::Entity<call::Call> with_others(size_t n) {
    auto c = connected();
    for (size_t i = 0; i < n; ++i)
      send(ev::ParticipantJoined{"p" + std::to_string(i) + ":1", "Person " + std::to_string(i)});
    return c;
  }
  // The expectation records a failure but does not stop the test, and the optional is dereferenced
  // right after it. Ask only while the call has its capsule window.
  kiln::WindowId capsule_window(const kiln::Entity<call::Call>& c) {
    auto id = read(c).windows.capsule_window;
    EXPECT_TRUE(id.has_value());
    return *id;
  }
  kiln::Entity<Capsule> capsule_of(const kiln::Entity<call::Call>& c) {
    auto root = kiln::WindowHandle<Capsule>(capsule_window(c)).root(t.app());
    EXPECT_TRUE(root.ok());
    return *root;
  }
  // The headless platform moves no native window: the test gives the capsule room instead.
  kiln::test::TestWindow window(const kiln::Entity<call::Call>& c) {
    kiln::test::TestWindow w(t, capsule_window(c));
    w.resize({480, 420});
    t.run_until_parked();
    return w;
  }
  // Runs fn inside an update of the capsule, which gives it the context it needs to notify, then
  // drains. Callers can therefore assert on the next line without parking again.
  template <class F>
  void on_capsule(const kiln::Entity<call::Call>& c, F fn) {
    capsule_of(c).update(t.app(), [&](Capsule& cap, kiln::Context<Capsule>& cx) { fn(cap, cx); });
    t.run_until_parked();
  }
};

TEST_F(CapsuleScenes, TheBarIsAsLongAsItsItems) {
  // No others gives the alone layout; four and nine both lie beyond the three places at which the
  // stack stops growing.
  for (size_t others : {0u, 2u, 4u, 9u}) {
    SCOPED_TRACE(others);
    auto c = with_others(others);
    auto w = window(c);
    const auto layout = capsule_of(c).read(t.app()).layout(t.app());
    EXPECT_EQ(layout.alone, others == 0);
    EXPECT_FLOAT_EQ(w.get("bar").bounds().size.width, capsule::bar_length(layout, false));
    EXPECT_FLOAT_EQ(w.get("bar").bounds().size.height, 52);
    EXPECT_EQ(w.find("seat").has_value(), others == 0);
    // The stack is checked against the layout, not the loop's count, because the layout decides
    // who is seated and who goes to the stack.
    EXPECT_EQ(w.find("stack").has_value(), !layout.others.empty());
    // Ends this pass's call before the next pass connects another.
    with(c, [](call::Call& call, kiln::Context<call::Call>& cx) { call.leave_now(cx); });
    t.run_until_parked();
  }
}

TEST_F(CapsuleScenes, MoreTwiceOpensAndClosesTheMenu) {
  auto c = with_others(2);
  auto w = window(c);
  EXPECT_FALSE(w.find("card"));
  w.click("more");
  t.run_until_parked();
  ASSERT_TRUE(w.find("card"));
  EXPECT_TRUE(w.find("camera"));
  EXPECT_TRUE(w.find("record"));
  EXPECT_EQ(capsule_of(c).read(t.app()).card, CardKey::of(CardKey::Kind::Menu));
  // "record" replaces the menu with the choice, never stacks.
  w.click("record");
  t.run_until_parked();
  EXPECT_TRUE(w.find("record-audio"));
  EXPECT_FALSE(w.find("camera"));
  // With the recording choice open, More goes back to the menu. It closes the card only when the
  // menu itself is showing, as the next click proves.
  w.click("more");
  t.run_until_parked();
  EXPECT_TRUE(w.find("camera"));
  w.click("more");
  t.run_until_parked();
  EXPECT_FALSE(w.find("card"));
  EXPECT_FALSE(capsule_of(c).read(t.app()).card);
}

TEST_F(CapsuleScenes, CallSectionsShowInTheirOrderAndTuckingHidesAll) {
  auto c = with_others(1);
  auto w = window(c);
  // Both requests are set in one update, so which one shows is decided by the order of the
  // sections and not by which came first.
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    call.poke_invite = call::PokeInvite{"r2", "Standup", "Ann Lee", 1, false};
    call.pending_ask = call::PendingAsk{std::nullopt, "p0:1", "Bob Stone", 0};
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_TRUE(w.find("poke-yes"));
  auto texts = w.texts();
  // The card uses only the first name: "Ann Lee" becomes "Ann".
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Ann wants you in Standup"), texts.end());
  w.click("poke-no");
  t.run_until_parked();
  // Refusing clears the invitation on the call itself, which is what lets the waiting ask take the
  // card.
  EXPECT_FALSE(read(c).poke_invite);
  EXPECT_TRUE(w.find("prompt-yes"));

  // A section the user opens wins; the call's comes back when it closes.
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.open_card(CardKey::of(CardKey::Kind::Menu), cx); });
  EXPECT_FALSE(w.find("prompt-yes"));
  EXPECT_TRUE(w.find("camera"));

  // Tucked: only the tab, one dot per seated member.
  on_capsule(c, [](Capsule& cap, auto& cx) {
    // The field is written directly here, so the notify after it is needed for the tab to be
    // drawn.
    cap.tucked = capsule::Edge::Bottom;
    cx.notify();
  });
  EXPECT_TRUE(w.find("tab"));
  EXPECT_FALSE(w.find("card"));
  EXPECT_FALSE(w.find("bar"));
  // The effective card is empty while tucked, yet the user's choice is kept: after untuck the menu
  // is back without being opened again.
  EXPECT_FALSE(capsule_of(c).read(t.app()).effective_card(t.app()));
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.untuck(cx); });
  EXPECT_TRUE(w.find("camera"));
  // An empty key closes the user's section. The ask is still pending on the call, so its prompt
  // returns.
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.open_card(std::nullopt, cx); });
  EXPECT_TRUE(w.find("prompt-yes"));
}

TEST_F(CapsuleScenes, OnlyASnapshotChangeRedraws) {
  auto c = with_others(1);
  auto cap = capsule_of(c);
  size_t notified = 0;
  auto sub = t.app().observe(cap, [&](kiln::Entity<Capsule>, kiln::App&) { ++notified; });
  auto member = read(c).members.at(0);
  // The member does notify, but a newer activity time alone changes nothing the capsule shows with
  // one other person, who is seated anyway. The capsule must stay silent.
  member.update(t.app(), [](call::Member& m, kiln::Context<call::Member>& cx) {
    m.last_active = base::async::clock::now();
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_EQ(notified, 0u);
  member.update(t.app(), [](call::Member& m, kiln::Context<call::Member>& cx) {
    m.speaking = true;
    cx.notify();
  });
  t.run_until_parked();
  // Speaking does change the picture. The count is a lower bound, as one change may notify more
  // than once.
  EXPECT_GE(notified, 1u);
}

TEST_F(CapsuleScenes, SeatClicksAndCardSameKey) {
  auto c = with_others(0);
  auto cap = capsule_of(c);
  size_t notified = 0;
  auto sub = t.app().observe(cap, [&](kiln::Entity<Capsule>, kiln::App&) { ++notified; });
  on_capsule(c, [](Capsule& cc, auto& cx) { cc.open_card(CardKey::member("u1:dev"), cx); });
  // The count after the first open is the baseline, so the test does not depend on how many
  // notifications an opening causes.
  const size_t after_open = notified;
  EXPECT_GE(after_open, 1u);
  // The same key again: no redraw.
  on_capsule(c, [](Capsule& cc, auto& cx) { cc.open_card(CardKey::member("u1:dev"), cx); });
  EXPECT_EQ(notified, after_open);
}

TEST_F(CapsuleScenes, DismissingTheOwnCameraNeverTurnsItOn) {
  auto c = with_others(1);
  // A dismissal that simply toggled the camera would start it from this state, so the off case is
  // checked before the on case.
  ASSERT_EQ(read(c).camera, call::CameraState::off);
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.bubble_dismissed(capsule::BubbleKey::self_camera(), cx); });
  EXPECT_EQ(script->count("start camera"), 0u);
  EXPECT_EQ(read(c).camera, call::CameraState::off);

  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) { call.toggle_camera(cx); });
  // The toggle only makes the request; this event plays the engine's answer that brings the state
  // to on.
  send(ev::CameraChanged{true});
  ASSERT_EQ(read(c).camera, call::CameraState::on);
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.bubble_dismissed(capsule::BubbleKey::self_camera(), cx); });
  EXPECT_EQ(script->count("stop camera"), 1u);
}

TEST_F(CapsuleScenes, StopShareStopsEvenWhileStarting) {
  auto c = with_others(1);
  auto cap = capsule_of(c);
  bubble::Bubble b(capsule::BubbleKey::own_screen(), cap.downgrade(), c.downgrade());
  ASSERT_FALSE(read(c).sharing);
  // No share is recorded on the call yet, but the stop must still reach the engine, exactly once,
  // instead of being taken for a request to start.
  bubble::stop_share(b, t.app());
  t.run_until_parked();
  EXPECT_EQ(script->count("stop share"), 1u);
  EXPECT_FALSE(read(c).share_picker) << "a Stop never opens the picker";
}

TEST_F(CapsuleScenes, DismissedMembersLoseTheirBubbleAndAClickBringsItBack) {
  auto c = with_others(2);
  auto member = read(c).members.at(0);
  member.update(t.app(), [](call::Member& m, kiln::Context<call::Member>& cx) {
    // The slot's presence is enough for the member to get a bubble; no frame has to arrive. The
    // second member has no camera and so adds none.
    m.camera = video_mac::VideoSlot{"p0:1/camera", nullptr, "cam"};
    cx.notify();
  });
  t.run_until_parked();
  // Computes the layout anew at each call, so every check sees the state after the latest action.
  auto wanted = [&] { return capsule_of(c).read(t.app()).layout(t.app()).bubbles; };
  const auto key = capsule::BubbleKey::member("p0:1");
  ASSERT_EQ(wanted(), std::vector{key});
  on_capsule(c, [&](Capsule& cap, auto& cx) { cap.bubble_dismissed(key, cx); });
  EXPECT_TRUE(wanted().empty());
  on_capsule(c, [&](Capsule& cap, auto& cx) { cap.toggle_member_video("p0:1", cx); });
  EXPECT_EQ(wanted(), std::vector{key});
  // The size entry outlives the bubble and rides again.
  auto sizes = capsule_of(c).read(t.app()).bubble_sizes;
  ASSERT_TRUE(sizes.count(key));
  // Nobody resized the bubble, so 112 is the size it started with.
  EXPECT_FLOAT_EQ(sizes.at(key).size, 112);
  EXPECT_TRUE(sizes.at(key).docked);
}

TEST_F(CapsuleScenes, CardActionsReachTheCallAndTheShell) {
  auto c = with_others(1);
  auto w = window(c);
  // (Invite, which opens room access from a served room, has its own tests.)
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.open_card(CardKey::of(CardKey::Kind::Menu), cx); });
  w.click("camera");
  t.run_until_parked();
  EXPECT_EQ(script->count("start camera"), 1u);
  // Choosing an action from the menu also closes it.
  EXPECT_FALSE(w.find("card"));

  // Joining a poke holds this call; the other room's menu can leave the held one.
  const auto next = join_poke(c, w);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->read(t.app()).windows.capsule_window.has_value());
  kiln::test::TestWindow other(t, *next->read(t.app()).windows.capsule_window);
  other.resize({480, 420});
  capsule_of(*next).update(t.app(), [](Capsule& cap, kiln::Context<Capsule>& cx) {
    cap.open_card(CardKey::of(CardKey::Kind::Menu), cx);
  });
  t.run_until_parked();
  ASSERT_TRUE(other.find("leave-waiting")) << other.dump();
  other.click("leave-waiting");
  t.run_until_parked();
  EXPECT_FALSE(shell.read(t.app()).second_call.has_value());
}

TEST_F(CapsuleScenes, BubbleSizesAskTheEngineForTheirTier) {
  auto c = with_others(1);
  // The subscription gives the member a camera and so a bubble. The script records each quality
  // request as identity, track and tier, here "p0:1/TR_cam 0".
  send(ev::VideoTrackSubscribed{"p0:1", "TR_cam", std::make_shared<livekit::RemoteVideoTrack>("camera", "TR_cam"),
                                false});
  auto w = window(c);
  const auto key = capsule::BubbleKey::member("p0:1");
  ASSERT_EQ(capsule_of(c).read(t.app()).layout(t.app()).bubbles, std::vector{key});
  // 112 points at a scale of 2 is under 270 device pixels.
  ASSERT_EQ(script->qualities, (std::vector<std::string>{"p0:1/TR_cam 0"}));
  on_capsule(c, [&](Capsule& cap, auto& cx) {
    // At a scale of 2, 300 points are 600 device pixels, which moves the request from tier 0 to
    // tier 2.
    cap.bubble_sizes[key].size = 300;
    cx.notify();
  });
  // A redraw with nothing changed must not ask again: the list still holds two entries.
  on_capsule(c, [](Capsule&, auto& cx) { cx.notify(); });
  EXPECT_EQ(script->qualities, (std::vector<std::string>{"p0:1/TR_cam 0", "p0:1/TR_cam 2"}));
  // A camera whose bubble goes away is asked down to the lowest quality, once.
  on_capsule(c, [&](Capsule& cap, auto& cx) { cap.bubble_dismissed(key, cx); });
  ASSERT_TRUE(capsule_of(c).read(t.app()).layout(t.app()).bubbles.empty());
  EXPECT_EQ(script->qualities,
            (std::vector<std::string>{"p0:1/TR_cam 0", "p0:1/TR_cam 2", "p0:1/TR_cam 0"}));
  on_capsule(c, [](Capsule&, auto& cx) { cx.notify(); });
  EXPECT_EQ(script->qualities.size(), 3u);
}

}  // namespace
}  // namespace fenla_desktop::testing
