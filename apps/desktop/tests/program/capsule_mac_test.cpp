// The capsule on the macOS back end over headless AppKit stand-ins, on virtual time: the pointer
// drags its native window to a screen edge under the drop outline, its bubbles ride as child
// windows, its controls answer native events and the native menu, and the regular window opens
// from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mac_call_fixture.h"

namespace fenla_desktop::testing {
namespace {

// The fixture of every scenario here.
class CapsuleOnMac : public MacCall {};

// One drag is followed through its stages: resting by the edge, moving closer, moving back and
// letting go. Screen points are AppKit's, with y growing upwards from the bottom, so a smaller y
// is nearer the bottom edge.
TEST_F(CapsuleOnMac, APointerDragShowsTheOutlineAfterTheRestAndDocksTheWindow) {
  join(0);
  MacPointer p = capsule_pointer();
  apple::NSWindow* capsule = capsule_window();
  ASSERT_EQ(p.get("bar").bounds().size.width, 287) << "alone: the bar's length";

  // Carried off the bottom edge first: a drop away from every edge leaves the window where the
  // system moved it.
  carry(p, {720, 500});
  // The grip lies 3 points from the window's left end and half its height up, so a pointer at
  // (720, 500) puts the origin at 720 - 3 = 717 and 500 - 26 = 474.
  EXPECT_EQ(capsule->frame(), (apple::NSRect{{717, 474}, {287, 52}}));
  EXPECT_EQ(p.get("bar").bounds().size.width, 287);

  p.mouse_down(bar_grip(p));
  p.move_on_screen({700, 70});
  tick();
  // The tick above takes in the move itself; the still ticks are counted from here. The outline is
  // looked up on each pass because its window need not exist yet.
  for (int still = 1; still <= 5; ++still) {
    tick();
    auto outline = outline_window();
    EXPECT_TRUE(!outline || !outline->isVisible()) << "still tick " << still;
  }
  tick();
  auto outline = outline_window();
  ASSERT_TRUE(outline) << "the sixth still tick opens the outline";
  ASSERT_TRUE(outline->isVisible()) << "and orders it front";
  // The docked pill is placed by its right end, so its left end is that x less the bar's length of
  // 287.
  const double ax = right_of(capsule->frame());
  EXPECT_EQ(outline->frame(), (apple::NSRect{{ax - 287, 12}, {287, 52}}))
      << "the pill docked 12 points above the visible bottom, the bar's right end kept";
  // Half the height of 52, which makes the ends full half circles.
  EXPECT_EQ(outline->contentView()->layer()->cornerRadius(), 26);
  EXPECT_EQ(outline->level(), capsule->level());
  // AppKit moves a child window along with its parent. The outline marks a fixed place on the
  // screen while the capsule is dragged, so it must not be a child as the bubbles are.
  EXPECT_EQ(outline->parentWindow(), nullptr);
  auto ordered = apple::NSApp()->orderedWindows();
  EXPECT_NE(std::find(ordered.begin(), ordered.end(), outline), ordered.end());
  snapshot(outline.get(), "mac-outline");

  // Resting on, nothing more is placed.
  const auto placed = apple::control::appkit_selectors(outline.get()).size();
  for (int still = 0; still < 5; ++still) tick();
  EXPECT_EQ(apple::control::appkit_selectors(outline.get()).size(), placed);

  // At 70 points up the drop would dock the pill; at 30 it would tuck the capsule into a tab 18
  // points high, flush with the bottom. The move starts the count of still ticks again.
  p.move_on_screen({700, 30});  // closer to the edge: the tab
  tick();
  EXPECT_FALSE(outline->isVisible()) << "a move hides the outline";
  for (int still = 0; still < 6; ++still) tick();
  ASSERT_TRUE(outline->isVisible());
  EXPECT_EQ(outline->frame().size.height, 18);
  EXPECT_EQ(outline->frame().origin.y, 0);
  EXPECT_EQ(outline->contentView()->layer()->cornerRadius(), 8);

  // Back in docking range, but released without the rest that shows the outline: the drop is
  // decided by where the pointer is, not by what was last outlined.
  p.move_on_screen({700, 70});
  tick();
  // Taken before the release, because docking then changes the frame it is compared with.
  const double dropped_ax = right_of(capsule->frame());
  p.release_on_screen({700, 70});
  tick();
  EXPECT_FALSE(outline->isVisible()) << "the drop hides the outline";
  advance(100ms);
  const auto f = capsule->frame();
  EXPECT_EQ(right_of(f), dropped_ax) << "docked where it was let go";
  EXPECT_EQ(f.origin.y, 12);
  EXPECT_EQ(f.size.height, 52);
  // The bar stays where the geometry puts it: at the window's bottom right.
  const auto bar = p.get("bar").bounds();
  EXPECT_EQ(bar.size.width, 287);
  EXPECT_EQ(bar.origin.x + bar.size.width, f.size.width);
  EXPECT_EQ(bar.origin.y + bar.size.height, f.size.height);
  snapshot(capsule, "mac-capsule-docked");
}

// Each row drops the same capsule at one point and checks its layout, its tucked edge and its
// frame. The first two rows share a drop point and differ in the screens alone, which shows that
// an edge shared with another screen does not catch the capsule.
TEST_F(CapsuleOnMac, ADropDocksStandsUpOrTucksByTheEdgeAndOnlyAtOuterEdges) {
  struct Row {
    const char* name;
    apple::NSPoint drop;
    bool screen_on_the_left;
    bool column;
    std::optional<capsule::Edge> tucked;
    // For the row that sets it, the drop at (100, 400) leaves the window at 100 - 3 = 97 and 400 -
    // 26 = 374, untouched by docking.
    std::optional<apple::NSPoint> origin;  // where the system's move left the window
  } rows[] = {
      {"left edge", {100, 400}, false, true, std::nullopt, std::nullopt},
      {"a screen beyond the left edge",
       {100, 400},
       true,
       false,
       std::nullopt,
       apple::NSPoint{97, 374}},
      {"close to the bottom", {700, 20}, false, false, capsule::Edge::Bottom, std::nullopt},
      {"close to the right", {1436, 400}, false, true, capsule::Edge::Right, std::nullopt},
  };
  join(2);
  MacPointer p = capsule_pointer();
  apple::NSWindow* capsule = capsule_window();
  const auto start = capsule->frame();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The second screen spans x from -1440 to 0, so it meets the main screen's left edge and that
    // edge is no longer an outer one.
    apple::control::set_screens(
        row.screen_on_the_left ? std::vector{main_screen(), screen({{-1440, 0}, {1440, 900}},
                                                                   {{-1440, 0}, {1440, 900}}, 2)}
                               : std::vector{main_screen()});
    // Undoes what the previous row's drop left behind. The layout fields are reset before the
    // frame, so that the app settles on a plain bar at the starting place.
    on_capsule([&](Capsule& cap, kiln::Context<Capsule>& cx) {
      cap.tucked.reset();
      cap.column = false;
      cap.pinned_anchor.reset();
      cx.notify();
      return 0;
    });
    capsule->setFrame_display(start, true);
    settle();
    // Every row first carries the capsule to the open middle of the screen, so the drop under test
    // starts from the same undocked bar.
    carry(p, {720, 500});
    carry(p, row.drop);
    const auto state = on_capsule([](Capsule& cap, auto&) {
      return std::pair{cap.column, cap.tucked};
    });
    EXPECT_EQ(state.first, row.column);
    EXPECT_EQ(state.second, row.tucked);
    const auto f = capsule->frame();
    if (row.origin) {
      EXPECT_EQ(f.origin.x, row.origin->x);
      EXPECT_EQ(f.origin.y, row.origin->y);
      EXPECT_EQ(f.size.height, 52);
    }
    if (row.column && !row.tucked) {
      EXPECT_EQ(f.origin.x, 8) << "8 points in from the visible left";
      // The column is centred on the height of the drop, 400, and the half height is rounded to a
      // whole point.
      EXPECT_EQ(f.origin.y, std::round(400 - f.size.height / 2)) << "centred on the pointer";
      const auto bar = p.get("bar").bounds();
      EXPECT_EQ(bar.size.width, 52);
      EXPECT_EQ(bar.origin.x, 0) << "the bar stands at the window's left";
    }
    if (row.tucked == capsule::Edge::Bottom) {
      EXPECT_EQ(f.origin.y, 0);
      EXPECT_EQ(f.size.height, 18);
      // Two others and oneself make three faces: 15 * 3 + 14 = 59 points.
      EXPECT_EQ(f.size.width, 15 * 3 + 14) << "a dot per seated face";
    }
    if (row.tucked == capsule::Edge::Right) {
      EXPECT_EQ(right_of(f), 1440);
      EXPECT_EQ(f.size.width, 18);
    }
    // The tab takes the bar's place while tucked, so exactly one of the two is in the window.
    EXPECT_EQ(p.find("tab").has_value(), row.tucked.has_value());
    EXPECT_EQ(p.find("bar").has_value(), !row.tucked.has_value());
  }
}

// The first recorded message of `selector` to `object`; -1 when there is none.
long first_call(const void* object, std::string_view selector) {
  // The result is a place in the whole recording, so two results can be compared as an order in
  // time as long as the recording is not cleared between the calls.
  auto calls = apple::control::appkit_calls();
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].object == object && calls[i].selector == selector) return long(i);
  return -1;
}

// Follows one camera bubble from opening as a child window, through being dropped out of reach and
// back, to closing with the call. The steps build on each other: the bubble must be riding again
// before its size is changed.
TEST_F(CapsuleOnMac, BubbleWindowsRideAsChildWindowsNearTheBarAndGoBeforeTheOutline) {
  join(2);
  MacPointer p = capsule_pointer();
  apple::NSWindow* capsule = capsule_window();
  carry(p, {720, 500});
  // Puts a camera slot on the member directly, so the bubble opens without a camera or an engine
  // running.
  call().me.update(app(), [](call::Member& m, kiln::Context<call::Member>& cx) {
    m.camera = video_mac::VideoSlot{"self-view", nullptr, {}};
    cx.notify();
  });
  settle();
  const auto key = capsule::BubbleKey::self_camera();
  // Copies the bubble out, so that its native window can still be asked about after the capsule
  // has closed it.
  const auto bubble = on_capsule([&](Capsule& cap, auto&) {
    EXPECT_TRUE(cap.bubbles.count(key) && cap.bubbles.at(key)) << "the camera's bubble opened";
    return *cap.bubbles.at(key);
  });
  ASSERT_TRUE(bubble.native);
  auto children = capsule->childWindows();
  EXPECT_NE(std::find(children.begin(), children.end(), bubble.native), children.end())
      << "a new bubble rides with the capsule";
  EXPECT_TRUE(bubble.native->isVisible());
  EXPECT_EQ(bubble.native->frame().size.width, 84);

  // The bar on the screen, and a drag of the bubble by its middle to a frame at `to`.
  const auto bar = p.get("bar").bounds();
  // Window points grow downwards and screen points upwards, so the bar's bottom left corner, at
  // origin.y plus the height, becomes the origin of its screen rectangle.
  const auto bar_low = p.to_screen({bar.origin.x, bar.origin.y + bar.size.height});
  const apple::NSRect bar_on_screen{bar_low, {bar.size.width, bar.size.height}};
  MacPointer b(app(), bubble.id);
  auto drag_bubble_to = [&](apple::NSPoint to) {
    // The bubble is 84 points wide, so (42, 42) is its middle; adding 42 to both coordinates of
    // the target brings the frame's origin to `to`.
    b.mouse_down({42, 42});
    b.move_on_screen({to.x + 42, to.y + 42});
    tick();
    b.release_on_screen({to.x + 42, to.y + 42});
    tick();
    advance(100ms);
  };
  // The distances lie on either side of the riding limit, 31 out of reach and 29 within it. In
  // this order the riding bubble is first let go and then taken up again.
  struct Row {
    const char* name;
    apple::NSPoint to;
    bool rides;
  } rows[] = {
      {"31 points right of the bar", {right_of(bar_on_screen) + 31, bar_on_screen.origin.y}, false},
      {"29 points above the bar",
       {bar_on_screen.origin.x + 40, bar_on_screen.origin.y + bar_on_screen.size.height + 29},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    drag_bubble_to(row.to);
    children = capsule->childWindows();
    // The link is checked from both ends, in the capsule's list of children and in the bubble's
    // parent, as well as in the remembered docked flag.
    const bool child = std::find(children.begin(), children.end(), bubble.native) != children.end();
    EXPECT_EQ(child, row.rides);
    EXPECT_EQ(bubble.native->parentWindow() == capsule, row.rides);
    EXPECT_TRUE(bubble.native->isVisible());
    // The exact place is checked for the bubble dropped out of reach, since it must stay where the
    // pointer left it.
    if (!row.rides) {
      EXPECT_EQ(bubble.native->frame().origin.x, row.to.x) << "left where it was dropped";
      EXPECT_EQ(bubble.native->frame().origin.y, row.to.y);
    }
    EXPECT_EQ(on_capsule([&](Capsule& cap, auto&) { return cap.bubble_sizes.at(key).docked; }),
              row.rides);
  }

  // A double click sizes the riding bubble's window up, another back down.
  struct Size {
    double w, h;
  } sizes[] = {{285, 230}, {96, 96}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.h);
    // Read again for each double click, because the previous one changed the size and with it the
    // middle that is clicked.
    const auto f = bubble.native->frame();
    b.click_at({float(f.size.width / 2), float(f.size.height / 2)}, 2);
    tick();
    advance(100ms);
    EXPECT_EQ(bubble.native->frame().size.width, size.w);
    EXPECT_EQ(bubble.native->frame().size.height, size.h);
    EXPECT_EQ(bubble.native->parentWindow(), capsule) << "it still rides";
  }

  // The outline, opened by a drag that rested by the bottom edge.
  p.mouse_down(bar_grip(p));
  p.move_on_screen({700, 70});
  // One tick takes in the move and six more are the rest that opens the outline. The release then
  // happens far from the edges, so the capsule is not docked.
  for (int still = 0; still < 7; ++still) tick();
  auto outline = outline_window();
  ASSERT_TRUE(outline && outline->isVisible());
  p.release_on_screen({720, 500});
  tick();

  // Leaving releases the capsule: its bubbles close, then the outline.
  apple::control::clear_appkit_calls();
  with([](call::Call& c, kiln::Context<call::Call>& cx) { c.leave_now(cx); });
  advance(100ms);
  const long bubble_closed = first_call(bubble.native.get(), "close");
  const long outline_closed = first_call(outline.get(), "close");
  // Both must be found before they are compared: a missing close is -1 and would pass for the
  // earliest one.
  ASSERT_GE(bubble_closed, 0) << "the bubble's window closed";
  ASSERT_GE(outline_closed, 0) << "the outline's window closed";
  EXPECT_LT(bubble_closed, outline_closed);
  EXPECT_FALSE(bubble.native->isVisible());
}

// The menu popped up last (kept until the next one), as AppKit was asked to show it.
apple::NSMenu* last_popup() {
  const auto calls = apple::control::appkit_calls();
  // Searches from the newest call backwards, so an earlier popup is not taken for the last one.
  // The message's receiver is the menu itself, which is why the recorded object is cast back to a
  // menu.
  for (auto c = calls.rbegin(); c != calls.rend(); ++c)
    if (c->selector == "popUpMenuPositioningItem:atLocation:inView:")
      return dynamic_cast<apple::NSMenu*>(
          const_cast<apple::NSObject*>(static_cast<const apple::NSObject*>(c->object)));
  return nullptr;
}

TEST_F(CapsuleOnMac, TheNativeMenuAndTheHeldMicAnswerNativeEvents) {
  join(9);
  MacPointer p = capsule_pointer();
  const auto grip = bar_grip(p);

  // A dismissed menu: its nine items, and the wait for a pick ends at once.
  ASSERT_FALSE(call().mic_on);
  // A camera that is still starting must already show as checked, so the state is set by hand
  // rather than waiting for an engine.
  with([](call::Call& c, kiln::Context<call::Call>&) { c.camera = call::CameraState::starting; });
  // The pick is scripted before the click, because the popup is answered while the click is being
  // handled. Here -1 stands for closing the menu without a choice.
  apple::control::script_menu_pick(-1);
  p.click_at(grip, 1, kiln::MouseButton::Right);
  apple::NSMenu* menu = last_popup();
  ASSERT_NE(menu, nullptr) << "a right click pops up the native menu";
  struct Item {
    const char* title;  // null: a separator
    bool checked;
  } want[] = {{"Unmute", false},           {"Camera", true},
              {"Share Screen", false},     {nullptr, false},
              {"Copy Invite Link", false}, {"Open Call Window", false},
              {"Open Home", false},        {nullptr, false},
              {"Leave Call", false}};
  ASSERT_EQ(menu->numberOfItems(), 9);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    apple::NSMenuItem* item = menu->itemAtIndex(i);
    if (!want[i].title) {
      EXPECT_TRUE(item->isSeparatorItem());
      continue;
    }
    EXPECT_EQ(item->title(), want[i].title);
    EXPECT_EQ(item->state(), want[i].checked ? 1 : 0);
    // Separators count as places too, so "Leave Call" has tag 8 and a scripted pick of 0 means the
    // first item.
    EXPECT_EQ(item->tag(), i) << "the tag is the item's place";
  }
  EXPECT_TRUE(on_capsule([](Capsule& cap, auto&) {
    return cap.menu_task && cap.menu_task->is_finished();
  })) << "a dismissed menu ends its task";
  with([](call::Call& c, kiln::Context<call::Call>&) { c.camera = call::CameraState::off; });

  // A pick runs its operation: "Unmute", then "Mute".
  const size_t opened = script_->count("mic true"), closed = script_->count("mic false");
  for (bool on : {true, false}) {
    apple::control::script_menu_pick(0);
    p.click_at(grip, 1, kiln::MouseButton::Right);
    EXPECT_EQ(last_popup()->itemAtIndex(0)->title(), on ? "Unmute" : "Mute");
    EXPECT_EQ(script_->calls.back(), on ? "mic true" : "mic false");
    // The menu sends the operation, but the call learns its result from this event; without it the
    // second round would still offer "Unmute".
    send(ev::MicrophoneChanged{on});  // the engine's answer
  }
  EXPECT_EQ(script_->count("mic true"), opened + 1);
  EXPECT_EQ(script_->count("mic false"), closed + 1);

  // The mic held down: it opens at the seventh 40 ms look and closes with the release, and the
  // click that ends the hold toggles nothing.
  p.press("mic");
  // Six looks of 40 ms make 240 ms, one short of the hold; the next 40 ms bring the seventh, at
  // 280 ms.
  advance(240ms);
  EXPECT_EQ(script_->count("mic true"), opened + 1) << "not yet held at 240 ms";
  advance(40ms);
  EXPECT_EQ(script_->count("mic true"), opened + 2) << "held at 280 ms";
  // Holding opens the microphone without switching it on: mic_held is set while mic_on stays
  // false, so the release can close it again.
  EXPECT_TRUE(call().mic_held);
  EXPECT_FALSE(call().mic_on);
  advance(200ms);
  p.mouse_up(p.get("mic").bounds().center());
  advance(40ms);
  EXPECT_EQ(script_->count("mic false"), closed + 2) << "the release closes it";
  EXPECT_FALSE(call().mic_held);
  EXPECT_FALSE(call().mic_on) << "the click that ended the hold did not unmute";
  EXPECT_EQ(script_->count("mic true"), opened + 2);

  // Let go before the hold: a plain click, which unmutes.
  advance(200ms);
  p.press("mic");
  advance(240ms);
  p.mouse_up(p.get("mic").bounds().center());
  EXPECT_EQ(script_->count("mic true"), opened + 3) << "the click unmutes";
  // Goes on to 440 ms after the press, well past the 280 ms at which a hold would have begun, so a
  // look that outlived the release would show up here.
  advance(200ms);
  EXPECT_FALSE(call().mic_held) << "no hold after the release";
  EXPECT_EQ(script_->count("mic false"), closed + 2);
}

// The capsule's window goes when the call window opens, so from here on everything is done through
// a second pointer on the new window.
TEST_F(CapsuleOnMac, ADoubleClickOpensTheRegularWindowWhoseControlsAnswerClicksById) {
  join(2);
  MacPointer p = capsule_pointer();
  p.click_at(bar_grip(p), 2);
  ASSERT_TRUE(call().windows.call_window) << "a double click opens the call window";
  EXPECT_FALSE(call().windows.capsule_window) << "and the capsule goes";
  MacPointer r(app(), *call().windows.call_window);
  apple::NSWindow* regular = r.native();
  EXPECT_EQ(regular->title(), "Design — Fenla");
  EXPECT_TRUE(regular->isVisible());
  EXPECT_TRUE(regular->isKeyWindow());
  // Either layout will do; the list of elements is printed when neither is there.
  ASSERT_TRUE(r.find("stage") || r.find(kiln::ElementId("cell", 1)))
      << kiln::test::dump_elements(r.window());

  EXPECT_FALSE(r.find("record-popup"));
  r.click("record");
  EXPECT_TRUE(r.find("record-popup")) << "the record button opens its popup";
  r.click("record");
  EXPECT_FALSE(r.find("record-popup")) << "and closes it";

  // The call's clock: one frame a second, none between.
  auto* layer = kiln_macos::window::get_state(regular)->metal_layer();
  ASSERT_NE(layer, nullptr);
  const int before = layer->presents();
  // Each second is checked in two halves. For second 2 the count must still be before + 1 at the
  // half and before + 2 at the end, so both a missed frame and an extra one in between fail.
  for (int second = 1; second <= 3; ++second) {
    advance(500ms);
    EXPECT_EQ(layer->presents(), before + second - 1) << "half a second on";
    advance(500ms);
    EXPECT_EQ(layer->presents(), before + second) << second << " s on";
  }
  snapshot(regular, "mac-regular");
}

}  // namespace
}  // namespace fenla_desktop::testing
