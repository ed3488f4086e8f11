// The capsule as a person meets it: real X windows, the mouse moved and pressed through the X
// server. Drags to each edge, tucking and coming out again, dragging on; the member card at each
// edge; the card with video bubbles. After every step the X server must show each window where
// and as large as the app believes it is. Runs on each desktop the fixture offers.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <utility>
#include <vector>

#include "fenla_desktop/capsule/timers.h"
#include "fenla_desktop/settings/settings.h"
#include "on_x.h"

namespace fenla_desktop::testing {
namespace {

class CapsuleOnX : public MacCallOnX {
 protected:
  // The capsule's element `id` on the X screen.
  XGeometry element(const kiln::ElementId& id) {
    MacPointer p = capsule_pointer();
    return on_x(p, p.get(id).bounds());
  }
  // The bar's grip (its left padding) in X points.
  std::pair<int, int> grip() {
    const auto bar = element("bar");
    return {bar.x + 3, bar.y + bar.h / 2};
  }
  // A press on the grip, a person's sweep through `path`, a release; the drag's ticks between.
  void drag(std::vector<std::pair<int, int>> path) {
    auto [gx, gy] = grip();
    ASSERT_TRUE(x_.move(gx, gy)) << "the pointer never reached the grip";
    ASSERT_TRUE(x_.press());
    // From the grip to the first point in small steps, as a hand starts off.
    std::vector<std::pair<int, int>> sweep;
    auto [tx, ty] = path.front();
    for (int i = 1; i <= 8; ++i) sweep.push_back({gx + (tx - gx) * i / 8, gy + (ty - gy) * i / 8});
    sweep.insert(sweep.end(), path.begin() + 1, path.end());
    const bool heard = x_.sweep(sweep);
    auto [ax, ay] = XScreen::app_pointer();
    EXPECT_TRUE(heard) << "the app believes the pointer is at " << ax << ", " << ay
                       << " while the X server has it at " << sweep.back().first << ", "
                       << sweep.back().second;
    tick();
    tick();
    ASSERT_TRUE(x_.release());
    tick();
    advance(100ms);
  }
  // A call whose capsule has the user's camera bubble riding beside the bar. The capsule grows
  // for the bubble: a press lands where the X server has the bar, so this waits for the server
  // to show both windows where the app put them. Null when they never showed.
  apple::Ref<apple::NSWindow> with_riding_bubble() {
    join(2);
    if (::testing::Test::HasFatalFailure()) return {};
    apple::NSWindow* capsule = capsule_window();
    if (!x_.until([&] { return x_.shows(capsule); })) return {};
    call().me.update(app(), [](call::Member& m, kiln::Context<call::Member>& cx) {
      m.camera = video_mac::VideoSlot{"self-view", nullptr, {}};
      cx.notify();
    });
    settle();
    const auto key = capsule::BubbleKey::self_camera();
    const auto bubble = on_capsule([&](Capsule& cap, auto&) { return *cap.bubbles.at(key); });
    if (!bubble.native ||
        !x_.until([&] { return x_.shows(capsule) && x_.shows(bubble.native.get()); }))
      return {};
    return bubble.native;
  }
  // A person's click in the middle of `box`, through the X server.
  void click_on(const XGeometry& box) {
    ASSERT_TRUE(x_.move(box.x + box.w / 2, box.y + box.h / 2));
    ASSERT_TRUE(x_.press());
    ASSERT_TRUE(x_.release());
  }
  // The open card and the bubble `w` share no point of the screen.
  void expect_card_clear_of(const apple::NSWindow* w, const char* what) {
    const auto card = element("card");
    const auto b = XScreen::believed(w);
    const bool apart = card.x + card.w <= b.x || b.x + b.w <= card.x || card.y + card.h <= b.y ||
                       b.y + b.h <= card.y;
    EXPECT_TRUE(apart) << "the bubble " << b << " covers " << what << " " << card;
  }
  std::pair<bool, std::optional<capsule::Edge>> placement() {
    return on_capsule([](Capsule& cap, auto&) { return std::pair{cap.column, cap.tucked}; });
  }
  // The first face's card open, as resting on the face opens it, with the pointer on the bar's
  // grip (a move from the face would close it); once the X server shows the window grown for it.
  void open_member_card_at_the_grip() {
    auto [gx, gy] = grip();
    ASSERT_TRUE(x_.move(gx, gy));
    on_capsule([](Capsule& cap, kiln::Context<Capsule>& cx) {
      cap.open_card(capsule::CardKey::member(cap.seats.at(0).read(cx.app()).identity), cx);
      return 0;
    });
    ASSERT_TRUE(capsule_pointer().find("card")) << "the member card opened";
    apple::NSWindow* capsule = capsule_window();
    ASSERT_TRUE(x_.until([&] { return x_.shows(capsule); }));
  }
  // The capsule's window (the bar, or the tab) lies wholly on the X screen and the server has it
  // there.
  void expect_wholly_on_screen(const std::string& step) {
    apple::NSWindow* capsule = capsule_window();
    const auto f = XScreen::believed(capsule);
    EXPECT_TRUE(f.x >= 0 && f.y >= 0 && f.x + f.w <= kXWidth && f.y + f.h <= kXHeight)
        << step << ": the capsule is at " << f << ", out of the " << kXWidth << "x" << kXHeight
        << " screen";
    EXPECT_TRUE(x_.until([&] { return x_.shows(capsule); }))
        << step << ": the X server has no window at " << f;
  }
};

// Docked at the top with the member card open below the bar, pressed on the bar's left end and
// dragged to the bottom edge: the card closes under the press and the window shrinks around the
// bar while the drag goes on. The tab it tucks into lies at the screen's bottom, where a person
// can reach it, and a click there brings the bar back.
TEST_F(CapsuleOnX, ACapsuleDraggedWithItsCardOpenTucksWhereItCanBeReached) {
  join(2);
  apple::NSWindow* capsule = capsule_window();
  ASSERT_TRUE(x_.until([&] { return x_.shows(capsule); })) << "the capsule never showed";
  drag({{700, 700}, {700, 400}, {700, 100}, {700, 60}});
  ASSERT_EQ(XScreen::believed(capsule).y, 4) << "docked at the top";
  ASSERT_NO_FATAL_FAILURE(open_member_card_at_the_grip());
  ASSERT_FALSE(on_capsule([](Capsule& cap, auto&) { return cap.card_above; }))
      << "the card opens below the bar";
  drag({{700, 300}, {700, 700}, {700, 880}, {700, kXHeight - 1}});
  EXPECT_EQ(placement().second, capsule::Edge::Bottom) << "tucked at the bottom";
  const auto tab = XScreen::believed(capsule);
  EXPECT_EQ(tab.y + tab.h, kXHeight) << "the tab " << tab << " lies on the screen's bottom edge";
  expect_wholly_on_screen("tucked");
  x_.shot("x-capsule-tucked-after-the-card");
  click_on(element("tab"));
  advance(100ms);
  EXPECT_FALSE(placement().second) << "out of the tab";
  expect_wholly_on_screen("out of the tab");
}

// With the member card open (below a bar docked at the top, above one docked at the bottom),
// drags that end on each edge of the screen, or in the band along it, tuck or dock the capsule
// there, wholly on the screen.
TEST_F(CapsuleOnX, DragsWithTheCardOpenEndWhollyOnScreenAtEachEdge) {
  join(2);
  apple::NSWindow* capsule = capsule_window();
  ASSERT_TRUE(x_.until([&] { return x_.shows(capsule); })) << "the capsule never showed";
  const std::vector<std::pair<int, int>> to_top{{700, 700}, {700, 400}, {700, 100}, {700, 60}};
  const std::vector<std::pair<int, int>> to_bottom{{700, 300}, {700, 600}, {700, 760}, {700, 830}};
  struct Row {
    const char* name;
    bool from_top;                           // docked at the top first, else at the bottom
    std::vector<std::pair<int, int>> path;   // from the grip; the last point is the release
    std::optional<capsule::Edge> tucked;
    std::optional<int> bar_y;                // a docked bar's top
    std::optional<int> tab_x, tab_y;         // a tab's left or top
  } rows[] = {
      {"top to the bottom edge", true, {{700, 300}, {700, 700}, {700, kXHeight - 1}},
       capsule::Edge::Bottom, std::nullopt, std::nullopt, kXHeight - 18},
      {"top to the bottom band", true, {{700, 300}, {700, 700}, {700, 830}}, std::nullopt,
       kXHeight - 12 - 52, std::nullopt, std::nullopt},
      {"top to the left edge", true, {{600, 300}, {300, 400}, {0, 400}}, capsule::Edge::Left,
       std::nullopt, 0, std::nullopt},
      {"top to the right edge", true, {{800, 300}, {1200, 400}, {kXWidth - 1, 400}},
       capsule::Edge::Right, std::nullopt, kXWidth - 18, std::nullopt},
      {"bottom to the top edge", false, {{700, 600}, {700, 200}, {700, 0}}, capsule::Edge::Top,
       std::nullopt, std::nullopt, 0},
      {"bottom to the top band", false, {{700, 600}, {700, 200}, {700, 60}}, std::nullopt, 4,
       std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A row lying in the middle of the screen to begin with (as the last row may have left it
    // standing at a side, where the grip is no free spot on the bar).
    on_capsule([](Capsule& cap, kiln::Context<Capsule>& cx) {
      cap.tucked.reset();
      cap.docked.reset();
      cap.column = false;
      cap.pending_corner = capsule::Pt{1000, 450};
      cx.notify();
      return 0;
    });
    ASSERT_TRUE(x_.until([&] { return x_.shows(capsule); }));
    drag(row.from_top ? to_top : to_bottom);
    ASSERT_NO_FATAL_FAILURE(open_member_card_at_the_grip());
    ASSERT_EQ(on_capsule([](Capsule& cap, auto&) { return cap.card_above; }), !row.from_top);
    drag(row.path);
    EXPECT_EQ(placement().second, row.tucked);
    const auto f = XScreen::believed(capsule);
    if (row.bar_y) {
      EXPECT_EQ(f.y, *row.bar_y);
      EXPECT_EQ(f.h, 52) << "the bar alone: the drop closed the card";
    }
    if (row.tab_x) {
      EXPECT_EQ(f.x, *row.tab_x);
    }
    if (row.tab_y) {
      EXPECT_EQ(f.y, *row.tab_y);
    }
    expect_wholly_on_screen(row.name);
  }
}

TEST_F(CapsuleOnX, DragsDockTuckComeOutAndDragAgainWithTheWindowUnderThePointer) {
  join(2);
  apple::NSWindow* capsule = capsule_window();
  ASSERT_TRUE(x_.until([&] { return x_.shows(capsule); })) << "the capsule never showed";
  struct Row {
    const char* name;
    std::vector<std::pair<int, int>> path;  // X points, the last one where the button comes up
    bool column;
    std::optional<capsule::Edge> tucked;
    std::optional<XGeometry> docked;  // the frame a dock gives (width -1: any)
  } rows[] = {
      {"into the middle", {{700, 500}, {720, 450}, {720, 400}}, false, std::nullopt, std::nullopt},
      {"to the bottom", {{700, 600}, {700, 760}, {700, 830}}, false, std::nullopt,
       XGeometry{-1, kXHeight - 12 - 52, -1, 52}},
      {"to the top", {{700, 700}, {700, 400}, {700, 100}, {700, 60}}, false, std::nullopt,
       XGeometry{-1, 4, -1, 52}},
      {"tucked into the right", {{900, 300}, {1200, 400}, {1400, 400}, {1436, 400}}, true,
       capsule::Edge::Right, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    drag(row.path);
    const auto [column, tucked] = placement();
    EXPECT_EQ(column, row.column);
    EXPECT_EQ(tucked, row.tucked);
    const auto f = XScreen::believed(capsule);
    if (row.docked) {
      EXPECT_EQ(f.y, row.docked->y);
      EXPECT_EQ(f.h, row.docked->h);
    }
    if (!row.docked && !row.tucked) {
      auto [gx, gy] = grip();
      EXPECT_EQ(gx, row.path.back().first) << "a free drop leaves the grip under the pointer";
      EXPECT_NEAR(gy, row.path.back().second, 1);
    }
    if (row.tucked == capsule::Edge::Right) {
      EXPECT_EQ(f.x + f.w, kXWidth);
      EXPECT_EQ(f.w, 18);
    }
    EXPECT_FALSE(outline_window() && outline_window()->isVisible()) << "the outline went";
    expect_x_agrees(row.name);
  }

  // A click on the tab brings the bar back; it drags and drops as before.
  auto tab = element("tab");
  ASSERT_TRUE(x_.move(tab.x + tab.w / 2, tab.y + tab.h / 2));
  ASSERT_TRUE(x_.press());
  ASSERT_TRUE(x_.release());
  advance(100ms);
  EXPECT_FALSE(placement().second) << "out of the tab";
  expect_x_agrees("out of the tab");
  drag({{900, 500}, {760, 450}, {720, 420}});
  EXPECT_EQ(grip().first, 720) << "after coming out, a drop still leaves the bar under the pointer";
  drag({{700, 600}, {700, 760}, {700, 830}});
  EXPECT_EQ(XScreen::believed(capsule).y, kXHeight - 12 - 52) << "and docks at the bottom";
  EXPECT_FALSE(placement().second);
  expect_x_agrees("docked again");
  x_.shot("x-capsule-docked-again");
}

TEST_F(CapsuleOnX, RestingOnAFaceOpensTheMemberCardAtTheBottomAndTheTop) {
  join(2);
  apple::NSWindow* capsule = capsule_window();
  ASSERT_TRUE(x_.until([&] { return x_.shows(capsule); }));
  struct Row {
    const char* name;
    std::vector<std::pair<int, int>> path;
    bool card_above;
  } rows[] = {
      {"docked at the bottom", {{700, 600}, {700, 760}, {700, 830}}, true},
      {"docked at the top", {{700, 700}, {700, 400}, {700, 100}, {700, 60}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    drag({{720, 500}, {720, 450}, {720, 400}});
    drag(row.path);
    const auto bar_before = element("bar");
    auto face = element(kiln::ElementId("face", 0));
    ASSERT_TRUE(x_.move(face.x + face.w / 2, face.y + face.h / 2));
    advance(capsule::kHoverDelay + 50ms);
    MacPointer p = capsule_pointer();
    ASSERT_TRUE(p.find("card")) << "resting on a face opens the member card";
    EXPECT_EQ(on_capsule([](Capsule& cap, auto&) { return cap.card_above; }), row.card_above);
    expect_x_agrees(row.name);
    const auto bar = element("bar");
    EXPECT_EQ(bar.y, bar_before.y) << "the bar stays where it was docked";
    EXPECT_EQ(bar.h, 52) << "the bar keeps its height";
    const auto card = element("card");
    EXPECT_EQ(card.y < bar.y, row.card_above);
    auto screen = x_.shot(std::string("x-capsule-member-card-") + (row.card_above ? "bottom" : "top"));
    ASSERT_TRUE(screen);
    // The card's own colour shows on the X screen in the card's middle.
    EXPECT_TRUE(support::near(screen->pixel(card.x + 4, card.y + card.h / 2), 0xFF1B1C22, 12))
        << "the card is not on the screen";
    ASSERT_TRUE(x_.move(720, 300));  // away: the card closes
    advance(500ms);
  }
}

// The capsule grows for the card under the still pointer; what the X server makes of that (the
// window's new size and outline, the pointer's crossings) must not pass for the pointer leaving
// the face. Each rest, five in a row, keeps the card open while the pointer stays.
TEST_F(CapsuleOnX, TheMemberCardStaysOpenWhileThePointerRestsOnTheFace) {
  const apple::Ref<apple::NSWindow> bubble = with_riding_bubble();
  ASSERT_TRUE(bubble) << "the camera's bubble never showed beside the capsule";
  apple::NSWindow* capsule = capsule_window();
  drag({{720, 500}, {720, 450}, {720, 400}});
  drag({{700, 600}, {700, 760}, {700, 830}});  // docked at the bottom: it grows upward
  for (int rest = 1; rest <= 5; ++rest) {
    SCOPED_TRACE("rest " + std::to_string(rest));
    const auto face = element(kiln::ElementId("face", 0));
    ASSERT_TRUE(x_.move(face.x + face.w / 2, face.y + face.h / 2));
    advance(capsule::kHoverDelay + 50ms);
    ASSERT_TRUE(capsule_pointer().find("card")) << "resting on a face opens the member card";
    // The grown window reaches the server, draws and is cut to its picture; the server's
    // crossings come back to the app. The card watch looks on meanwhile, tick by tick.
    for (int tick = 0; tick < 10; ++tick) {
      ASSERT_TRUE(x_.until([&] { return x_.shows(capsule); }));
      advance(60ms);
    }
    EXPECT_TRUE(capsule_pointer().find("card")) << "the card closed under the resting pointer";
    EXPECT_TRUE(XScreen::pointer_is(face.x + face.w / 2, face.y + face.h / 2));
    ASSERT_TRUE(x_.move(720, 300));  // away: the card closes
    advance(500ms);
    ASSERT_FALSE(capsule_pointer().find("card")) << "leaving the capsule closes the card";
  }
}

// On every desktop the round windows show what lies beneath at their corners: cut to their shape
// on a bare server or under a window manager, and also blended by their alpha under a compositing
// manager (whose picture of the screen is read here), never black squares around them.
TEST_F(CapsuleOnX, TheCapsuleItsBubbleAndItsCardShowWhatLiesBeneathAtTheirCorners) {
  // A green backdrop, so that what is cut away or transparent shows as green on the screen.
  constexpr std::uint32_t kGreen = 0xFF00FF00;
  x_.backdrop(kGreen & 0xFFFFFF);
  const apple::Ref<apple::NSWindow> bubble = with_riding_bubble();
  ASSERT_TRUE(bubble) << "the camera's bubble never showed beside the capsule";
  struct Box {
    const char* name;
    XGeometry box;
  };
  auto corners = [](const XGeometry& b) {
    return std::vector<std::pair<int, int>>{
        {b.x + 1, b.y + 1}, {b.x + b.w - 2, b.y + 1}, {b.x + 1, b.y + b.h - 2},
        {b.x + b.w - 2, b.y + b.h - 2}};
  };
  // The backdrop, or the backdrop under a compositor's shadow of the window (a shade of green):
  // never black, never the window's own colours.
  auto beneath = [](std::uint32_t argb) {
    const int r = int(argb >> 16 & 0xFF), g = int(argb >> 8 & 0xFF), b = int(argb & 0xFF);
    return r < 0x30 && b < 0x30 && g >= 0x60;
  };
  auto round_on = [&](const apple::snapshots::Image& screen, const std::vector<Box>& boxes) {
    for (const auto& [name, b] : boxes) {
      for (auto [x, y] : corners(b))
        if (!beneath(screen.pixel(x, y))) return false;
      if (beneath(screen.pixel(b.x + b.w / 2, b.y + b.h / 2))) return false;
    }
    return true;
  };
  auto expect_round = [&](const std::string& shot, const std::vector<Box>& boxes) {
    // A compositing manager paints what the server made a moment later.
    auto screen = x_.screen_until([&](const auto& s) { return round_on(s, boxes); });
    ASSERT_TRUE(screen);
    x_.shot(shot);
    for (const auto& [name, b] : boxes) {
      SCOPED_TRACE(name);
      for (auto [x, y] : corners(b))
        EXPECT_TRUE(beneath(screen->pixel(x, y)))
            << "a corner at " << x << ", " << y << ": " << std::hex << screen->pixel(x, y);
      EXPECT_FALSE(beneath(screen->pixel(b.x + b.w / 2, b.y + b.h / 2)))
          << "the middle is the window's own";
    }
  };
  expect_round("x-capsule-shaped", {{"the bar", element("bar")},
                                    {"the bubble", XScreen::believed(bubble.get())}});

  // The member card, open below the bar docked at the top.
  drag({{700, 700}, {700, 400}, {700, 100}, {700, 60}});
  const auto face = element(kiln::ElementId("face", 0));
  ASSERT_TRUE(x_.move(face.x + face.w / 2, face.y + face.h / 2));
  advance(capsule::kHoverDelay + 50ms);
  ASSERT_TRUE(capsule_pointer().find("card")) << "resting on a face opens the member card";
  ASSERT_TRUE(x_.until([&] { return x_.shows(capsule_window()); }));
  expect_round("x-capsule-card-shaped", {{"the bar", element("bar")}, {"the card", element("card")}});
}

TEST_F(CapsuleOnX, AnOpenCardStaysClearOfTheRidingBubbles) {
  const apple::Ref<apple::NSWindow> bubble = with_riding_bubble();
  ASSERT_TRUE(bubble) << "the camera's bubble never showed beside the capsule";
  struct Row {
    const char* name;
    std::vector<std::pair<int, int>> path;
  } rows[] = {
      {"docked at the bottom", {{700, 600}, {700, 760}, {700, 830}}},
      {"standing at the left", {{600, 450}, {300, 450}, {100, 450}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    drag({{720, 500}, {720, 450}, {720, 400}});
    drag(row.path);
    auto face = element(kiln::ElementId("face", 0));
    ASSERT_TRUE(x_.move(face.x + face.w / 2, face.y + face.h / 2));
    advance(capsule::kHoverDelay + 50ms);
    ASSERT_TRUE(capsule_pointer().find("card")) << "resting on a face opens the member card";
    ASSERT_TRUE(bubble->isVisible());
    expect_x_agrees(row.name);
    expect_card_clear_of(bubble.get(), "the card");
    x_.shot(std::string("x-capsule-card-and-bubble-") + (row.path.back().second > 800 ? "bottom" : "left"));
    ASSERT_TRUE(x_.move(720, 300));  // away: the card closes
    advance(500ms);
  }
}

// The notice with its Settings button, and the menu card with the call time and data usage,
// beside a riding camera bubble: the bubble gives way, and a person's click reaches the button.
TEST_F(CapsuleOnX, NoticesAndTheMenuStayReachableBesideTheRidingBubbles) {
  const apple::Ref<apple::NSWindow> bubble = with_riding_bubble();
  ASSERT_TRUE(bubble) << "the camera's bubble never showed beside the capsule";
  apple::NSWindow* capsule = capsule_window();
  auto settings_open = [&] {
    for (auto id : app().windows()) {
      kiln::Window* w = app().window(id);
      if (w && std::any_cast<kiln::Entity<settings::Settings>>(&w->root().handle)) return id;
    }
    return kiln::WindowId{};
  };
  struct Row {
    const char* name;
    const char* shot;
    std::vector<std::pair<int, int>> path;
  } rows[] = {
      {"docked at the bottom", "bottom", {{700, 600}, {700, 760}, {700, 830}}},
      {"standing at the left", "left", {{600, 450}, {300, 450}, {100, 450}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    drag({{720, 500}, {720, 450}, {720, 400}});
    drag(row.path);
    // The transcription model is missing: the notice shows by itself, with its way to Settings.
    with([](call::Call& c, auto& cx) {
      c.notice = "transcript: no model";
      c.notice_detail = call::ModelProblem{};
      cx.notify();
    });
    ASSERT_TRUE(capsule_pointer().find("notice-settings")) << "the notice shows its button";
    ASSERT_TRUE(bubble->isVisible());
    ASSERT_TRUE(x_.until([&] { return x_.shows(capsule) && x_.shows(bubble.get()); }));
    expect_x_agrees(row.name);
    expect_card_clear_of(bubble.get(), "the notice");
    x_.shot(std::string("x-capsule-notice-and-bubble-") + row.shot);
    // A person's click on the button, through the X server: what is on top there takes it.
    ASSERT_NO_FATAL_FAILURE(click_on(element("notice-settings")));
    ASSERT_TRUE(x_.until([&] { return settings_open() != kiln::WindowId{}; }))
        << "the notice's Settings button opened no Settings window";
    EXPECT_TRUE(kiln::WindowHandle<settings::Settings>(settings_open()).remove(app()).ok());
    with([](call::Call& c, auto& cx) {
      c.notice.reset();
      c.notice_detail = {};
      cx.notify();
    });
    advance(500ms);

    // The menu, opened by a person's click on "more": the call time and the data usage.
    ASSERT_NO_FATAL_FAILURE(click_on(element("more")));
    ASSERT_TRUE(x_.until([&] { return capsule_pointer().find("card").has_value(); }))
        << "the menu did not open";
    ASSERT_TRUE(x_.until([&] { return x_.shows(capsule) && x_.shows(bubble.get()); }));
    expect_x_agrees(row.name);
    expect_card_clear_of(bubble.get(), "the menu");
    x_.shot(std::string("x-capsule-menu-and-bubble-") + row.shot);
    ASSERT_NO_FATAL_FAILURE(click_on(element("more")));
    ASSERT_TRUE(x_.until([&] { return !capsule_pointer().find("card"); })) << "the menu stayed";
  }
}

}  // namespace
}  // namespace fenla_desktop::testing
