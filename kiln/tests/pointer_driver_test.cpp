// The pointer driver a back end implements: elements found by id and clicked where they were
// drawn, with the events in the order a person's hand makes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "view_fixture.h"

namespace kiln::testing {
namespace {

// Hands the events to the headless platform and keeps a line per event.
class RecordingDriver final : public test::PointerDriver {
 public:
  RecordingDriver(test::TestApp& app, WindowId id) : app_(&app), id_(id) {}
  Window& window() const override { return *app_->app().window(id_); }
  std::vector<std::string> log;

 protected:
  void move_to(Point p) override {
    log.push_back(fmt::format("move {} {}", p.x, p.y));
    send(MouseMoveEvent{p, std::nullopt, {}});
  }
  void down_at(Point p, int count, MouseButton b) override {
    log.push_back(fmt::format("down {} {} {}", p.x, p.y, count));
    send(MouseDownEvent{b, p, {}, count, false});
  }
  void up_at(Point p, int count, MouseButton b) override {
    log.push_back(fmt::format("up {} {} {}", p.x, p.y, count));
    send(MouseUpEvent{b, p, {}, count});
  }

 private:
  // Running the app until it parks after each event lets the work that event started finish before
  // the next one is sent, so the second press of a double click meets the state the first click
  // left.
  void send(PlatformInput e) {
    app_->platform().window(id_)->simulate_input(std::move(e));
    app_->run_until_parked();
  }
  test::TestApp* app_;
  WindowId id_;
};

// The box spans x 100 to 160 and y 40 to 60, so its centre is (130, 50). One move precedes two
// presses, whose count rises from 1 to 2 and reaches the click handler through the event.
TEST(PointerDriver, ClicksAnElementByIdAtItsCentreWithRisingCounts) {
  test::TestApp t("pointer");
  std::vector<std::string> heard;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    return AnyElement(div().size_full().child(
        div()
            .id("target")
            .absolute()
            .left(px(100))
            .top(px(40))
            .w(px(60))
            .h(px(20))
            .on_click([&](const ClickEvent& e, Window&, App&) {
              heard.push_back(fmt::format("click {}", e.click_count()));
            })
            .on_mouse_down(MouseButton::Right, [&](const MouseDownEvent&, Window&, App&) {
              heard.push_back("right");
            })));
  });
  RecordingDriver d(t, w.id());
  ASSERT_TRUE(d.find("target"));
  EXPECT_FALSE(d.find("missing"));
  EXPECT_EQ(d.get("target").bounds(), (Bounds{{100, 40}, {60, 20}}));

  d.click("target", 2);
  EXPECT_EQ(d.log, (std::vector<std::string>{"move 130 50", "down 130 50 1", "up 130 50 1",
                                             "down 130 50 2", "up 130 50 2"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"click 1", "click 2"}));

  d.log.clear();
  d.press("target");
  EXPECT_EQ(d.log, (std::vector<std::string>{"move 130 50", "down 130 50 1"}))
      << "a press leaves the button down";
  // The button is still down from press, so this release at the same point completes a third
  // click. It is heard as click 1 because press started a new count.
  d.mouse_up({130, 50});
  // This point lies outside the box and adds nothing to heard. The next one, (110, 45), is inside
  // but uses the right button, which reaches the mouse down handler and not on_click.
  d.click_at({10, 10});
  d.click_at({110, 45}, 1, MouseButton::Right);
  EXPECT_EQ(heard, (std::vector<std::string>{"click 1", "click 2", "click 1", "right"}));
}

}  // namespace
}  // namespace kiln::testing
