// The pointer drawn into pictures of a real X screen: an Xvfb of the test's own, and a client that
// gives the root window cursor images of known pixels and moves the pointer, as a user would.
#include "apple/x_cursor.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apple/pictures.h"
#include "support/xvfb.h"
// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace apple::xscreen {
namespace {

constexpr std::uint32_t kGround = 0x404040;

// A cursor image of four equal quarters (premultiplied 0xAARRGGBB: top left, top right, bottom
// left, bottom right) and its hotspot.
struct Shape {
  int size = 16;
  std::array<std::uint32_t, 4> quarters{};
  int hot_x = 0, hot_y = 0;
};
// Opaque red, opaque white, blue covering half, clear.
const Shape kArrow{16, {0xFFFF0000, 0xFFFFFFFF, 0x80000080, 0x00000000}, 3, 2};
// Another image of another size and hotspot: opaque green, clear, half-covering white, yellow.
const Shape kHand{24, {0xFF00FF00, 0x00000000, 0x80808080, 0xFFFFFF00}, 10, 7};

// What a quarter of `shape` over the ground looks like (0xRRGGBB).
std::uint32_t over_ground(std::uint32_t premultiplied) {
  const std::uint32_t a = premultiplied >> 24;
  std::uint32_t out = 0;
  for (int shift : {0, 8, 16}) {
    const std::uint32_t c = (premultiplied >> shift) & 0xFF, g = (kGround >> shift) & 0xFF;
    out |= (c + (g * (255 - a) + 127) / 255) << shift;
  }
  return out;
}

pictures::Argb ground(int w, int h) {
  pictures::Argb f = pictures::Argb::blank(w, h);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = f.pixels[i + 1] = f.pixels[i + 2] = 0x40;
  }
  return f;
}

class XCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_.emplace();
    const std::string display = xvfb_->start("320x240x24");
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    capture_ = XOpenDisplay(display.c_str());
    client_ = XOpenDisplay(display.c_str());
    ASSERT_TRUE(capture_ && client_);
    cursor_ = Cursor::watch(capture_);
    ASSERT_TRUE(cursor_) << "the server has XFixes; the pointer must be watched";
  }
  void TearDown() override {
    cursor_.reset();
    for (::Cursor c : defined_) XFreeCursor(client_, c);
    if (client_) XCloseDisplay(client_);
    if (capture_) XCloseDisplay(capture_);
  }

  // The root window shows `shape` from now on (as a program's XDefineCursor does).
  void show(const Shape& shape) {
    XcursorImage* image = XcursorImageCreate(shape.size, shape.size);
    image->xhot = unsigned(shape.hot_x);
    image->yhot = unsigned(shape.hot_y);
    const int half = shape.size / 2;
    for (int y = 0; y < shape.size; ++y) {
      for (int x = 0; x < shape.size; ++x) {
        image->pixels[y * shape.size + x] = shape.quarters[(y >= half ? 2 : 0) + (x >= half)];
      }
    }
    ::Cursor c = XcursorImageLoadCursor(client_, image);
    XcursorImageDestroy(image);
    defined_.push_back(c);
    XDefineCursor(client_, DefaultRootWindow(client_), c);
    XSync(client_, False);
  }
  void warp(int x, int y) {
    XWarpPointer(client_, 0, DefaultRootWindow(client_), 0, 0, 0, 0, x, y);
    XSync(client_, False);
  }
  // Reads the capture connection's events into the cursor until it tells `what`; false after
  // 10 s (against a hang).
  bool wait_for(Cursor::Told what) {
    for (;;) {
      while (XPending(capture_)) {
        XEvent e;
        XNextEvent(capture_, &e);
        if (cursor_->handle_event(&e) == what) return true;
      }
      pollfd p{ConnectionNumber(capture_), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
    }
  }
  bool wait_for_change() { return wait_for(Cursor::Told::kImage); }
  // The events the capture connection holds now, after a round trip: what the server sent.
  std::vector<Cursor::Told> told_now() {
    XSync(capture_, False);
    std::vector<Cursor::Told> out;
    while (XPending(capture_)) {
      XEvent e;
      XNextEvent(capture_, &e);
      out.push_back(cursor_->handle_event(&e));
    }
    return out;
  }

  // Each quarter of `shape`, drawn at `scale` with its corner at `corner` (frame pixels), shows
  // in `frame` where it lies inside; the pixels just outside the image show the ground.
  static void expect_drawn(const pictures::Argb& frame, const Shape& shape, int corner_x,
                           int corner_y, double scale) {
    const int side = int(shape.size * scale), half = side / 2;
    for (int q = 0; q < 4; ++q) {
      // The middle of the quarter, away from the edges a filter mixes.
      const int x = corner_x + (q % 2) * half + half / 2, y = corner_y + (q / 2) * half + half / 2;
      if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) continue;
      SCOPED_TRACE("quarter " + std::to_string(q) + " at " + std::to_string(x) + "," +
                   std::to_string(y));
      EXPECT_TRUE(support::near(frame.rgb_at(x, y), over_ground(shape.quarters[q]), 3));
    }
    for (auto [x, y] : {std::pair{corner_x - 1, corner_y + 1},
                        {corner_x + side, corner_y + 1},
                        {corner_x + 1, corner_y - 1},
                        {corner_x + 1, corner_y + side}}) {
      if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) continue;
      SCOPED_TRACE("outside the image at " + std::to_string(x) + "," + std::to_string(y));
      EXPECT_TRUE(support::near(frame.rgb_at(x, y), kGround, 0));
    }
  }

  std::optional<support::Xvfb> xvfb_;
  ::_XDisplay* capture_ = nullptr;
  ::_XDisplay* client_ = nullptr;
  std::unique_ptr<Cursor> cursor_;
  std::vector<::Cursor> defined_;
};

TEST_F(XCursorTest, ThePointerIsReadWhereTheUserMovedIt) {
  warp(123, 45);
  EXPECT_EQ(cursor_->position(), (CGPoint{123, 45}));
  warp(0, 239);
  EXPECT_EQ(cursor_->position(), (CGPoint{0, 239}));
}

// A user's motion of the pointer (a device's, here XTest's) comes as an event, wherever the
// pointer is and whatever window lies under it; a resting pointer sends none.
TEST_F(XCursorTest, ThePointersMotionIsToldAndItsRestIsQuiet) {
  ASSERT_TRUE(cursor_->follows_motion()) << "Xvfb has XInput 2";
  // A window under the pointer that takes the motion itself.
  const ::Window w = XCreateSimpleWindow(client_, DefaultRootWindow(client_), 0, 0, 160, 240, 0,
                                         0, 0);
  XSelectInput(client_, w, PointerMotionMask);
  XMapWindow(client_, w);
  XSync(client_, False);
  told_now();
  for (auto [x, y] : {std::pair{50, 60}, {250, 200}, {10, 10}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    XTestFakeMotionEvent(client_, DefaultScreen(client_), x, y, CurrentTime);
    XSync(client_, False);
    ASSERT_TRUE(wait_for(Cursor::Told::kMotion));
    EXPECT_EQ(cursor_->position(), (CGPoint{double(x), double(y)}));
  }
  told_now();
  // The pointer rests; the screen changes beneath it: no motion is told.
  XMoveWindow(client_, w, 100, 0);
  XSync(client_, False);
  for (Cursor::Told t : told_now()) EXPECT_NE(t, Cursor::Told::kMotion);
  XDestroyWindow(client_, w);
}

TEST_F(XCursorTest, TheCursorIsBlendedAtItsHotspotInFramesOfAnyScale) {
  show(kArrow);
  ASSERT_TRUE(wait_for_change());
  struct Case {
    const char* name;
    CGRect area;
    int frame_w, frame_h;
    CGPoint pointer;
    int corner_x, corner_y;  // where the image's corner lands in the frame
    double scale;
  };
  const Case cases[] = {
      {"the whole screen at its own size",
       CGRectMake(0, 0, 320, 240),
       320,
       240,
       {103, 82},
       100,
       80,
       1},
      {"the whole screen at half size",
       CGRectMake(0, 0, 320, 240),
       160,
       120,
       {103, 82},
       50,
       40,
       0.5},
      {"a part of the screen at twice its size",
       CGRectMake(40, 30, 160, 120),
       320,
       240,
       {103, 82},
       120,
       100,
       2},
      {"cut by the frame's top left corner",
       CGRectMake(0, 0, 320, 240),
       320,
       240,
       {1, 1},
       -2,
       -1,
       1},
      {"cut by the frame's bottom right corner",
       CGRectMake(0, 0, 320, 240),
       320,
       240,
       {315, 235},
       312,
       233,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pictures::Argb frame = ground(c.frame_w, c.frame_h);
    cursor_->draw(frame, c.area, c.pointer);
    expect_drawn(frame, kArrow, c.corner_x, c.corner_y, c.scale);
  }
}

TEST_F(XCursorTest, APointerOutsideTheAreaDrawsNothing) {
  show(kArrow);
  ASSERT_TRUE(wait_for_change());
  const pictures::Argb untouched = ground(100, 100);
  // Its image would reach into the area from there; the pointer itself is outside.
  for (CGPoint outside : {CGPoint{150, 150}, CGPoint{100, 50}, CGPoint{50, 100}, CGPoint{39, 50}}) {
    SCOPED_TRACE(std::to_string(outside.x) + "," + std::to_string(outside.y));
    pictures::Argb frame = ground(100, 100);
    cursor_->draw(frame, CGRectMake(40, 0, 60, 100), outside);
    EXPECT_TRUE(frame.pixels == untouched.pixels);
  }
}

TEST_F(XCursorTest, EachChangeOfTheCursorShowsInTheNextFrame) {
  show(kArrow);
  ASSERT_TRUE(wait_for_change());
  const CGRect screen = CGRectMake(0, 0, 320, 240);
  const CGPoint pointer{160, 120};
  pictures::Argb frame = ground(320, 240);
  cursor_->draw(frame, screen, pointer);
  expect_drawn(frame, kArrow, 157, 118, 1);
  // A cursor that changes from one frame to the next (a busy cursor's animation, a pointer
  // crossing windows) shows as it is in every frame.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("change " + std::to_string(round));
    const Shape& now = round % 2 ? kArrow : kHand;
    show(now);
    ASSERT_TRUE(wait_for_change());
    frame = ground(320, 240);
    cursor_->draw(frame, screen, pointer);
    expect_drawn(frame, now, 160 - now.hot_x, 120 - now.hot_y, 1);
  }
}

TEST_F(XCursorTest, TheImageIsReadOnlyAfterTheServerReportsAChange) {
  show(kArrow);
  ASSERT_TRUE(wait_for_change());
  pictures::Argb frame = ground(320, 240);
  cursor_->draw(frame, CGRectMake(0, 0, 320, 240), {100, 100});
  // The cursor changes, but its event is not read yet: frames keep the image they had, without
  // asking the server each time.
  show(kHand);
  frame = ground(320, 240);
  cursor_->draw(frame, CGRectMake(0, 0, 320, 240), {100, 100});
  expect_drawn(frame, kArrow, 97, 98, 1);

  XEvent other{};
  other.type = ClientMessage;
  EXPECT_EQ(cursor_->handle_event(&other), Cursor::Told::kNothing)
      << "only a cursor change counts as one";
  ASSERT_TRUE(wait_for_change());
  frame = ground(320, 240);
  cursor_->draw(frame, CGRectMake(0, 0, 320, 240), {100, 100});
  expect_drawn(frame, kHand, 90, 93, 1);
}

}  // namespace
}  // namespace apple::xscreen
