// A video bubble drawn alone: a member's camera, the own screen share and a bubble whose member
// is gone.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "fenla_desktop/bubble/bubble.h"
#include "fenla_desktop/capsule/capsule.h"
#include "livekit/track.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using capsule::BubbleKey;

// Opens a bubble in a test window of its own while the call and its capsule come from the fixture.
// What a bubble does to the capsule or the call can therefore be checked on the real objects.
class BubbleView : public CallFixture {
 protected:
  // The call must already have its capsule window, as it does after connected(): both the stored
  // window and the lookup of its root are unwrapped without a check.
  kiln::Entity<capsule::Capsule> capsule_of(const kiln::Entity<call::Call>& c) {
    return *kiln::WindowHandle<capsule::Capsule>(*read(c).windows.capsule_window).root(t.app());
  }
  kiln::test::TestWindow open(const kiln::Entity<call::Call>& c, BubbleKey key, float size) {
    auto cap = capsule_of(c);
    auto w = t.open_window<bubble::Bubble>(
        [&](kiln::Window&, kiln::App& app) {
          // The bubble gets weak handles, so an open bubble window does not keep the capsule or
          // the call alive.
          return app.new_entity(bubble::Bubble(key, cap.downgrade(), c.downgrade()));
        },
        kiln::test::TestApp::default_options({size, size}));
    EXPECT_TRUE(w.ok());
    t.run_until_parked();
    return *w;
  }
  std::vector<std::string> texts(const kiln::test::TestWindow& w) { return w.texts(); }
  static bool shows(const kiln::test::TestWindow& w, const std::string& text) {
    const auto all = w.texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // The light grey of the test picture's middle (not its black edges, not a name gradient).
  static bool picture_at(const kiln::test::TestWindow& w, float x, float y) {
    const auto p = w.pixel(x, y);
    // The brightness limit rules out the black edges and the dark box; the near-equal channels
    // rule out a coloured gradient, however bright it is.
    return p.r > 0.7f && std::abs(p.r - p.g) < 0.03f && std::abs(p.g - p.b) < 0.03f;
  }
};

TEST_F(BubbleView, AMemberBubbleShowsItsNameAndTheDismissOnHover) {
  auto c = connected();
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  auto w = open(c, BubbleKey::member("ann:1"), 112);
  auto shown = texts(w);
  // The pill shows the first name, "Ann", and not the full "Ann Lee".
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Ann"), shown.end()) << w.dump();
  EXPECT_FALSE(w.find("dismiss"));
  w.mouse_move({56, 56});
  t.run_until_parked();
  ASSERT_TRUE(w.find("dismiss"));
  EXPECT_NEAR(w.get("dismiss").bounds().origin.y, 16.42f, 0.01f);
  // Measured from the right edge: 112 - 40.42 puts the button's left side at 71.58.
  EXPECT_NEAR(w.get("dismiss").bounds().origin.x, 112 - 40.42f, 0.01f);
  w.click("dismiss");
  t.run_until_parked();
  // The dismissal is recorded in the capsule under the member's id, so it does not depend on this
  // bubble's window.
  EXPECT_TRUE(capsule_of(c).read(t.app()).dismissed.count("ann:1"));
}

TEST_F(BubbleView, TheHoverControlsGoWhenThePointerLeaves) {
  auto c = connected();
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  auto w = open(c, BubbleKey::member("ann:1"), 112);
  // Looks the view up again at each call and reads its own flag, so the state can be compared with
  // what is drawn.
  auto hovered = [&] {
    auto root = kiln::WindowHandle<bubble::Bubble>(w.id()).root(t.app());
    return root.ok() && root->read(t.app()).hovered;
  };
  w.mouse_move({30, 80});
  ASSERT_TRUE(w.find("dismiss"));
  // Moving onto a child of the bubble must not count as leaving it, or the button would vanish
  // just as the pointer reached it.
  w.hover("dismiss");
  EXPECT_TRUE(hovered()) << "the button lies inside the bubble";
  EXPECT_TRUE(w.find("dismiss"));
  w.mouse_exit();
  EXPECT_FALSE(hovered());
  EXPECT_FALSE(w.find("dismiss"));
  w.mouse_move({56, 56});
  EXPECT_TRUE(w.find("dismiss")) << "and come back with it";
}

TEST_F(BubbleView, BelowSeventySixNoNamePill) {
  auto c = connected();
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  // The same member shows the name at 112, so the size of 70 is the only difference.
  auto w = open(c, BubbleKey::member("ann:1"), 70);
  auto shown = texts(w);
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "Ann"), shown.end());
}

TEST_F(BubbleView, AGoneMemberLeavesTheDarkBox) {
  auto c = connected();
  // Nobody else has joined, so the speaker key finds no member to show.
  auto w = open(c, BubbleKey::speaker(), 112);
  EXPECT_EQ(w.get("bubble").background(), kiln::rgb(0x0B0C0F));
  w.mouse_move({56, 56});
  t.run_until_parked();
  // There is nobody to dismiss, so hovering brings up no button either.
  EXPECT_FALSE(w.find("dismiss"));
}

TEST_F(BubbleView, TheOwnScreenSaysWhatItShares) {
  auto c = connected();
  auto w = open(c, BubbleKey::own_screen(), 200);
  auto shown = texts(w);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Starting to share…"), shown.end());
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    // The label is made from the preset: 15 gives "15 fps" and false gives "text".
    call.sharing = share_picker::SharePreset{15, false};
    cx.notify();
  });
  // The preview follows the own member, so that member is notified as well for the new label to be
  // drawn.
  c.read(t.app()).me.update(t.app(), [](call::Member&, kiln::Context<call::Member>& cx) { cx.notify(); });
  t.run_until_parked();
  shown = texts(w);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Sharing · 15 fps · text"), shown.end());
  w.mouse_move({100, 100});
  t.run_until_parked();
  EXPECT_FALSE(w.find("dismiss"));
  w.click("stop-share");
  t.run_until_parked();
  // The click goes on through the call to the scripted backend, and exactly one stop must arrive
  // there.
  EXPECT_EQ(script->count("stop share"), 1u);
}

// A 64 × 36 picture in a 112-point bubble: covering it crops the picture's black edge columns
// and leaves no band above or below; the corners outside the bubble's shape stay unpainted.
TEST_F(BubbleView, TheNewestPictureCoversTheBubbleInsideItsShape) {
  auto c = connected();
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  send(ev::VideoTrackSubscribed{"ann:1", "TR_cam",
                                std::make_shared<livekit::RemoteVideoTrack>("camera", "TR_cam"), false});
  const auto& me = read(c).me;
  me.update(t.app(), [&](call::Member& m, kiln::Context<call::Member>& cx) {
    // No screen share is running, so the slot is made by hand. It gets the member's weak handle,
    // through which its frames reach that member.
    m.screen = video_mac::VideoSlot::make("self-screen", nullptr, {}, false, cx.weak_entity(), t.app());
    cx.notify();
  });
  t.run_until_parked();
  const struct {
    const char* name;
    BubbleKey key;
    std::shared_ptr<video_mac::VideoSink> sink;
    // For a circle 112 across, the point (10, 10) is about 65 from the centre and so beyond the
    // radius of 56, while (4, 56) is 52 away and inside. The own screen has much smaller corners,
    // so its point is just 2 in.
    float corner;  // a point this far in from the top-left corner lies outside the shape
  } rows[] = {
      {"camera", BubbleKey::member("ann:1"), read(c).members.at(0).read(t.app()).camera->sink, 10},
      {"own screen", BubbleKey::own_screen(), me.read(t.app()).screen->sink, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.sink);
    auto w = open(c, row.key, 112);
    EXPECT_FALSE(picture_at(w, 56, 56)) << "no picture before the first frame";
    if (row.key.kind == BubbleKey::Kind::Member) {
      EXPECT_TRUE(shows(w, "AL")) << "the face stands in";
    }
    // Covering scales by 112 / 36, about 3.11, so the picture is about 199 wide and loses 14 of
    // its 64 columns on each side. Fitting the width instead would make it 63 high and leave a
    // band of 24.5 above, where the check at y = 5 would find no picture.
    row.sink->on_frame(edged_frame(64, 36, 6));
    t.run_until_parked();
    EXPECT_TRUE(picture_at(w, 56, 56));
    EXPECT_TRUE(picture_at(w, 56, 5)) << "no band above: the picture covers";
    EXPECT_TRUE(picture_at(w, 4, 56)) << "the black edge columns are cropped away";
    EXPECT_FALSE(picture_at(w, row.corner, row.corner)) << "cut to the bubble's shape";
    if (row.key.kind == BubbleKey::Kind::Member) {
      EXPECT_FALSE(shows(w, "AL")) << "the picture replaces the face";
      EXPECT_TRUE(shows(w, "Ann")) << "the name pill stays over the picture";
    }
  }
}

// The own camera and the own screen are two feeds of one member, which is notified with each
// frame of either: a bubble draws again for its own feed's frames and for what it shows of the
// member, never for the other feed's frames (a still shared screen's preview drew at the
// camera's 30 frames a second).
TEST_F(BubbleView, EachBubbleDrawsAtItsOwnFeedsRate) {
  auto c = connected();
  const auto& me = read(c).me;
  me.update(t.app(), [&](call::Member& m, kiln::Context<call::Member>& cx) {
    m.camera =
        video_mac::VideoSlot::make("self-view", nullptr, {}, false, cx.weak_entity(), t.app());
    m.screen =
        video_mac::VideoSlot::make("self-screen", nullptr, {}, false, cx.weak_entity(), t.app());
    cx.notify();
  });
  with(c, [](call::Call& call, kiln::Context<call::Call>&) {
    // The preset is set before the bubbles open, so the label is already settled and cannot cause
    // a draw during the counting.
    call.sharing = share_picker::SharePreset{15, false};
  });
  t.run_until_parked();
  auto camera = open(c, BubbleKey::self_camera(), 84);
  auto screen = open(c, BubbleKey::own_screen(), 200);
  const auto camera_sink = me.read(t.app()).camera->sink;
  const auto screen_sink = me.read(t.app()).screen->sink;
  // Counted once the frames asked for are drawn.
  auto draws = [&] {
    // The clock moves on by one frame so that a draw already asked for is finished and counted.
    // The pair holds the camera's bubble first and the screen's second.
    t.advance(std::chrono::milliseconds(33));
    t.run_until_parked();
    return std::pair{camera.window().frame_count(), screen.window().frame_count()};
  };
  // One second of a 30-frame camera over a still screen.
  auto before = draws();
  for (int i = 0; i < 30; ++i) {
    camera_sink->on_frame(edged_frame(64, 36, 6));
    t.advance(std::chrono::milliseconds(33));
    t.run_until_parked();
  }
  auto after = draws();
  // The lower limit allows a few of the 30 frames to share a draw, but the other bubble's count
  // must not move at all.
  EXPECT_GE(after.first - before.first, 25u) << "the camera's bubble follows its frames";
  EXPECT_EQ(after.second, before.second) << "the still screen's preview is not drawn again";

  before = after;
  screen_sink->on_frame(edged_frame(64, 36, 6));
  t.run_until_parked();
  after = draws();
  EXPECT_EQ(after.first, before.first) << "a screen frame leaves the camera's bubble as it is";
  // Exactly one more, so a single frame must not cause a second draw.
  EXPECT_EQ(after.second, before.second + 1) << "and draws the preview once";

  before = after;
  me.update(t.app(), [](call::Member& m, kiln::Context<call::Member>& cx) {
    m.muted = !m.muted;
    cx.notify();
  });
  with(c, [](call::Call& call, kiln::Context<call::Call>&) {
    // The call itself is not notified here. The notification of the own member below has to be
    // enough for the preview to pick up the new rate.
    call.sharing = share_picker::SharePreset{5, false};
  });
  me.update(t.app(), [](call::Member&, kiln::Context<call::Member>& cx) { cx.notify(); });
  t.run_until_parked();
  after = draws();
  // Two notifications may end in one draw or in two, so these checks ask just for more draws than
  // before.
  EXPECT_GT(after.first, before.first) << "the camera's bubble shows the muted mark";
  EXPECT_GT(after.second, before.second);
  EXPECT_TRUE(shows(screen, "Sharing · 5 fps · text")) << "the preview's label follows the share";
}

}  // namespace
}  // namespace fenla_desktop::testing
