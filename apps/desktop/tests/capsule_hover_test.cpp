// Resting the pointer on a face of the capsule's bar opens that member's card; leaving the face,
// or the card watch, closes it. Driven through the capsule's window like a user's pointer.
#include <gtest/gtest.h>

#include "apple/app_kit.h"
#include "capsule_controls_fixture.h"
#include "fenla_desktop/capsule/capsule.h"

namespace fenla_desktop::testing {
namespace {

using namespace std::chrono_literals;
using capsule::Capsule;
using capsule::CardKey;

class CapsuleHover : public CapsuleFixture {
 protected:
  ~CapsuleHover() override { apple::control::reset_app_kit(); }
  void SetUp() override {
    call = connected();
    send(fenla_core::event::ParticipantJoined{"u2:dev", "Ann Lee"});
    send(fenla_core::event::ParticipantJoined{"u3:dev", "Bob Stone"});
    w.emplace(t, *read(call).windows.capsule_window);
    // The headless platform moves no native window: the test gives the capsule room instead.
    w->resize({480, 420});
    t.run_until_parked();
  }
  kiln::Entity<Capsule> capsule() {
    return *kiln::WindowHandle<Capsule>(*read(call).windows.capsule_window).root(t.app());
  }
  std::optional<CardKey> card() { return capsule().read(t.app()).card; }
  kiln::ElementId face_of(const std::string& identity) {
    const auto seated = capsule().read(t.app()).layout(t.app()).seated;
    for (size_t i = 0; i < seated.size(); ++i)
      if (seated[i].read(t.app()).identity == identity) return kiln::ElementId("face", i);
    ADD_FAILURE() << identity << " has no face\n" << w->dump();
    return kiln::ElementId("face", 99);
  }
  void rest_on(const std::string& identity) { w->hover(face_of(identity)); }
  // The screen pointer in the middle of the native window, which the card may have moved.
  static void pointer_inside(apple::NSWindow& native) {
    const auto f = native.frame();
    apple::control::set_mouse_location(
        {f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2});
  }
  // A spot of the window away from every face.
  void move_off() { w->mouse_move({2, 2}); }

  kiln::Entity<call::Call> call;
  std::optional<kiln::test::TestWindow> w;
};

TEST_F(CapsuleHover, RestingOnAFaceFor250MsOpensItsCardAndLeavingClosesIt) {
  rest_on("u2:dev");
  t.advance(249ms);
  EXPECT_FALSE(card());
  EXPECT_FALSE(w->find("card"));
  t.advance(1ms);
  EXPECT_EQ(card(), CardKey::member("u2:dev"));
  EXPECT_TRUE(w->find("card")) << w->dump();
  t.advance(1s);
  EXPECT_EQ(card(), CardKey::member("u2:dev")) << "the card's redraw keeps the face hovered";

  move_off();
  EXPECT_FALSE(card());
  EXPECT_FALSE(w->find("card"));

  // Leaving the window ends the hover too.
  rest_on("u2:dev");
  t.advance(250ms);
  ASSERT_EQ(card(), CardKey::member("u2:dev"));
  w->mouse_exit();
  EXPECT_FALSE(card());
}

TEST_F(CapsuleHover, LeavingBefore250MsCancelsAndTheNextFaceStartsAfresh) {
  rest_on("u2:dev");
  t.advance(200ms);
  move_off();
  t.advance(300ms);
  EXPECT_FALSE(card()) << "left before the card was due";

  // Straight from one face onto the next: the first face's leave must not cancel the second's
  // wait.
  rest_on("u2:dev");
  t.advance(200ms);
  rest_on("u3:dev");
  t.advance(249ms);
  EXPECT_FALSE(card());
  t.advance(1ms);
  EXPECT_EQ(card(), CardKey::member("u3:dev"));

  // And from an open card onto another face: that member's card follows.
  rest_on("u2:dev");
  EXPECT_FALSE(card()) << "leaving u3's face closed its card";
  t.advance(250ms);
  EXPECT_EQ(card(), CardKey::member("u2:dev"));
}

TEST_F(CapsuleHover, AFixedSectionStaysWhileFacesAreHovered) {
  w->click("more");
  ASSERT_EQ(card(), CardKey::of(CardKey::Kind::Menu));
  rest_on("u2:dev");
  t.advance(300ms);
  EXPECT_EQ(card(), CardKey::of(CardKey::Kind::Menu));
  move_off();
  EXPECT_EQ(card(), CardKey::of(CardKey::Kind::Menu));
}

TEST_F(CapsuleHover, TheCardWatchStillClosesAHoveredCardOnceThePointerIsOutside) {
  // The native window the watch compares the pointer with: the bar alone, near the top of the
  // screen, so that the card opens below it and the bar stays under the resting pointer.
  auto native = stand_in_window({{600, 980}, {333, 52}});
  capsule().update(t.app(), [&](Capsule& cap, kiln::Context<Capsule>& cx) {
    cap.window = native;
    cap.window_size = cap.bar_corner = cap.placed_corner = {333, 52};
    cx.notify();
  });
  t.run_until_parked();

  rest_on("u2:dev");
  t.advance(250ms);
  ASSERT_EQ(card(), CardKey::member("u2:dev"));
  pointer_inside(*native);
  t.advance(2s);
  EXPECT_EQ(card(), CardKey::member("u2:dev")) << "inside, the watch keeps it";

  // The pointer is gone before the window heard of it.
  apple::control::set_mouse_location({100, 100});
  t.advance(240ms);
  EXPECT_TRUE(card());
  t.advance(60ms);
  EXPECT_FALSE(card()) << "the fifth look outside closes it";

  // The late leave changes nothing; coming back opens the card again.
  w->mouse_exit();
  EXPECT_FALSE(card());
  rest_on("u2:dev");
  t.advance(250ms);
  pointer_inside(*native);
  EXPECT_EQ(card(), CardKey::member("u2:dev"));
}

}  // namespace
}  // namespace fenla_desktop::testing
