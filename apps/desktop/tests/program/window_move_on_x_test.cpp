// Titled windows moved by a person's drag on their top strip, as real X windows: on a bare X
// server the window follows the drags itself; where a window manager runs, the move is handed to
// it (_NET_WM_MOVERESIZE) and the window's frame follows the manager's notices. A manager that
// restarts, or starts, mid-drag leaves no window stuck and no pointer held.
#include <X11/Xatom.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/window_frame.h"
#include "fenla_desktop/home/home.h"
#include "fenla_desktop/regular/regular.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/shell/views.h"
#include "fenla_desktop/sign_in/sign_in_window.h"
#include "on_x.h"

namespace fenla_desktop::testing {
namespace {

class WindowMoveOnX : public MacCallOnX {
 protected:
  void SetUp() override {
    MacCallOnX::SetUp();
    if (HasFatalFailure()) return;
    // The test's connection hears what clients ask of the window manager through the root.
    XSelectInput(x_.x(), DefaultRootWindow(x_.x()), SubstructureNotifyMask);
    XSync(x_.x(), False);
  }

  bool managed() { return x_.desktop().kind() != support::XDesktopKind::bare; }

  // The X window SDL made for the native window (named by its title), searched down to the
  // grandchildren of the root (a manager's frame holds it).
  ::Window x_window_of(apple::NSWindow* w) const {
    const std::string title = w->title().str();
    std::function<::Window(::Window, int)> find = [&](::Window at, int depth) -> ::Window {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(x_.x(), at, &root, &parent, &children, &n)) return 0;
      ::Window found = 0;
      for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(x_.x(), children[i], &name) && name) {
          if (title == name) found = children[i];
          XFree(name);
        }
        if (!found && depth > 0) found = find(children[i], depth - 1);
      }
      if (children) XFree(children);
      return found;
    };
    return find(DefaultRootWindow(x_.x()), 2);
  }
  // Where the server has `xid`'s top left on the screen.
  std::pair<int, int> on_screen(::Window xid) const {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(x_.x(), xid, DefaultRootWindow(x_.x()), 0, 0, &x, &y, &child);
    return {x, y};
  }
  // The child of the root that holds `xid`: a manager's frame, or the window itself.
  ::Window top_level(::Window xid) const {
    for (;;) {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(x_.x(), xid, &root, &parent, &children, &n)) return xid;
      if (children) XFree(children);
      if (parent == root) return xid;
      xid = parent;
    }
  }
  // Reads the moves asked of the manager that the test's connection heard.
  void hear() {
    XSync(x_.x(), False);
    const Atom moveresize = XInternAtom(x_.x(), "_NET_WM_MOVERESIZE", False);
    while (XPending(x_.x())) {
      XEvent e;
      XNextEvent(x_.x(), &e);
      if (e.type == ClientMessage && e.xclient.message_type == moveresize)
        asked_.push_back({e.xclient.window, e.xclient.data.l[2]});
    }
  }
  // The moves asked of the manager for `xid` since the last call.
  std::vector<long> move_requests(::Window xid) {
    hear();
    std::vector<long> out;
    for (auto [window, direction] : asked_)
      if (window == xid) out.push_back(direction);
    asked_.clear();
    return out;
  }
  // Whether someone holds the pointer: the test cannot take it then.
  bool pointer_held() const {
    const int got = XGrabPointer(x_.x(), DefaultRootWindow(x_.x()), False, ButtonPressMask,
                                 GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
    if (got == GrabSuccess) XUngrabPointer(x_.x(), CurrentTime);
    XSync(x_.x(), False);
    return got != GrabSuccess;
  }

  // The native window of the open window whose root view is `V`, once the server shows it.
  template <class V>
  apple::Ref<apple::NSWindow> shown() {
    settle();
    for (auto id : app().windows()) {
      if (!kiln::WindowHandle<V>(id).update(app(), [](V&, kiln::Window&, auto&) { return 0; }).ok())
        continue;
      auto native = native_of(id);
      EXPECT_TRUE(native && x_.until([&] { return x_.shows(native.get()); }));
      return native;
    }
    ADD_FAILURE() << "no such window";
    return {};
  }

  // A press on the window's top strip (a point `from_left` in, 10 down), held, on a desktop where
  // a window manager runs or not: the point, and where the server had the window (`xid`) as its
  // move began.
  struct Press {
    std::pair<int, int> at, window;
  };
  Press press_strip(apple::NSWindow* w, ::Window xid, int from_left, bool manager_runs) {
    const auto g = XScreen::believed(w);
    const std::pair<int, int> at{g.x + from_left, g.y + 10};
    EXPECT_TRUE(x_.move(at.first, at.second));
    const auto was = on_screen(xid);
    EXPECT_TRUE(x_.press());
    if (manager_runs) {
      // A person's hand is slower than a manager taking the pointer; a loaded test machine's
      // manager is not always as quick. Until the manager has the pointer, motions reach the
      // program, which leaves the move to the manager: the hand trembles one pixel aside until
      // the window follows it (a manager that has just started may still be placing the window:
      // any other change is not this).
      int aside = 1;
      EXPECT_TRUE(x_.until([&] {
        XTestFakeMotionEvent(x_.x(), DefaultScreen(x_.x()), at.first + aside, at.second,
                             CurrentTime);
        XSync(x_.x(), False);
        aside = -aside;
        const auto now = on_screen(xid);
        return now.second == was.second && std::abs(now.first - was.first) == 1;
      })) << "the window manager never took the move";
    }
    return {at, was};
  }
  void drag_by(std::pair<int, int> from, int dx, int dy) {
    std::vector<std::pair<int, int>> path;
    for (int i = 1; i <= 4; ++i)
      path.push_back({from.first + dx * i / 4, from.second + dy * i / 4});
    x_.sweep(path);
  }
  // Whether the server has `xid` at `want` and the app believes its window is there too.
  bool settled_at(apple::NSWindow* w, ::Window xid, std::pair<int, int> want) {
    return x_.until([&] {
      const auto g = XScreen::believed(w);
      return on_screen(xid) == want && g.x == want.first && g.y == want.second;
    });
  }

  // The window the running manager names on the root as its own (EWMH), while it lives; 0 if none.
  ::Window wm_check() const {
    const ::Window root = DefaultRootWindow(x_.x());
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window named = 0;
    if (XGetWindowProperty(x_.x(), root, XInternAtom(x_.x(), "_NET_SUPPORTING_WM_CHECK", False), 0,
                           1, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data && n == 1)
      named = *reinterpret_cast<::Window*>(data);
    if (data) XFree(data);
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!named || !XQueryTree(x_.x(), root, &r, &parent, &children, &count)) return 0;
    const bool live = std::find(children, children + count, named) != children + count;
    if (children) XFree(children);
    return live ? named : 0;
  }
  // Waits, the app running, until a manager other than the one whose window was `before` is up
  // and has framed `xid`; the machine may be loaded, so up to 60 s.
  bool new_wm_since(::Window before, ::Window xid) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard) {
      settle();
      const ::Window now = wm_check();
      if (now != 0 && now != before && top_level(xid) != xid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<std::pair<::Window, long>> asked_;  // moves asked of the manager: window, direction
};

// Each titled window the program opens moves by a drag on its top strip, on every desktop: the
// transparent title bars of the sign-in window, Home and the call window as much as the Settings
// window's drawn one.
TEST_F(WindowMoveOnX, TitledWindowsMoveByTheirTopStrip) {
  struct Row {
    const char* name;
    std::function<apple::Ref<apple::NSWindow>()> open;
  } rows[] = {
      {"sign-in",
       [&] {
         shell_->update(app(), [](Shell& s, kiln::Context<Shell>& cx) { s.request_sign_in(cx); });
         return shown<sign_in::SignInWindow>();
       }},
      {"settings",
       [&] {
         settings::Settings::open(std::nullopt, app());
         return shown<settings::Settings>();
       }},
      {"home",
       [&] {
         home::Home::open(app());
         return shown<home::Home>();
       }},
      {"call",
       [&] {
         join(0);
         with([](call::Call& c, kiln::Context<call::Call>& cx) { c.set_regular(true, cx); });
         return shown<regular::Regular>();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = row.open();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->isKeyWindow());
    const ::Window xid = x_window_of(w.get());
    ASSERT_NE(xid, 0u);
    const auto frame_start = on_screen(top_level(xid));
    (void)move_requests(xid);
    ASSERT_TRUE(x_.shot(std::string("x-move-") + row.name + "-before"));
    const auto [at, start] = press_strip(w.get(), xid, int(w->frame().size.width / 2), managed());
    drag_by(at, 60, 40);
    ASSERT_TRUE(x_.release());
    EXPECT_TRUE(settled_at(w.get(), xid, {start.first + 60, start.second + 40}))
        << "the server has the window at " << ::testing::PrintToString(on_screen(xid))
        << ", the app believes " << XScreen::believed(w.get());
    ASSERT_TRUE(x_.shot(std::string("x-move-") + row.name + "-after"));
    const auto asked = move_requests(xid);
    if (managed()) {
      EXPECT_EQ(asked, std::vector<long>{8}) << "the move is handed to the window manager once";
      EXPECT_EQ(on_screen(top_level(xid)),
                (std::pair<int, int>{frame_start.first + 60, frame_start.second + 40}))
          << "the manager's frame moved with it";
    } else {
      EXPECT_TRUE(asked.empty()) << "no window manager to ask";
    }
    EXPECT_FALSE(pointer_held());
    EXPECT_EQ(apple::NSEvent::pressedMouseButtons(), 0u);
    w->close();
    settle();
  }
}

// A control in the strip still takes a click (the press and release of a still hand), on every
// desktop: the call window's Home button opens Home, whether or not a manager took the press.
TEST_F(WindowMoveOnX, AControlInTheTopStripStillTakesAClick) {
  join(0);
  with([](call::Call& c, kiln::Context<call::Call>& cx) { c.set_regular(true, cx); });
  auto w = shown<regular::Regular>();
  ASSERT_TRUE(w);
  auto id = call().windows.call_window;
  ASSERT_TRUE(id);
  MacPointer p(app(), *id);
  const auto home = on_x(p, p.get("home").bounds());
  const int strip_bottom = XScreen::believed(w.get()).y + int(base::window_frame::kTitleBarHeight);
  ASSERT_LT(home.y + 2, strip_bottom) << "the Home button lies below the strip";
  const int x = home.x + home.w / 2, y = std::min(home.y + home.h / 2, strip_bottom - 2);
  ASSERT_TRUE(x_.move(x, y));
  ASSERT_TRUE(x_.press());
  ASSERT_TRUE(x_.release());
  EXPECT_TRUE(x_.until([&] {
    for (auto window : app().windows())
      if (kiln::WindowHandle<home::Home>(window)
              .update(app(), [](home::Home&, kiln::Window&, auto&) { return 0; })
              .ok())
        return true;
    return false;
  })) << "the click on Home opened nothing";
  EXPECT_FALSE(pointer_held());
}

// The window manager goes and comes back in the middle of a drag (restarted), or comes where
// there was none: the drag ends with no pointer held, the app knows the button is up, and the
// next drag on the strip moves the window again, through the manager now.
TEST_F(WindowMoveOnX, AWindowManagerStartingMidDragLeavesTheWindowUsable) {
  shell_->update(app(), [](Shell& s, kiln::Context<Shell>& cx) { s.request_sign_in(cx); });
  auto w = shown<sign_in::SignInWindow>();
  ASSERT_TRUE(w);
  const ::Window xid = x_window_of(w.get());
  ASSERT_NE(xid, 0u);
  const ::Window before = wm_check();
  auto at = press_strip(w.get(), xid, 200, managed()).at;
  drag_by(at, 30, 20);
  // A new manager takes over from the running one, if any (as a restart does).
  x_.desktop().replace_window_manager();
  ASSERT_TRUE(new_wm_since(before, xid)) << "no window manager came up";
  drag_by({at.first + 30, at.second + 20}, 20, 20);
  ASSERT_TRUE(x_.release());
  EXPECT_TRUE(x_.until([&] { return !pointer_held(); })) << "the pointer is still held";
  EXPECT_EQ(apple::NSEvent::pressedMouseButtons(), 0u);
  // Wherever the window stands now, the app agrees with the server, and a new drag moves it.
  ASSERT_TRUE(x_.until([&] {
    const auto g = XScreen::believed(w.get());
    return on_screen(xid) == std::pair<int, int>{g.x, g.y};
  })) << "the server has the window at "
      << ::testing::PrintToString(on_screen(xid)) << ", the app believes "
      << XScreen::believed(w.get());
  (void)move_requests(xid);
  const auto press = press_strip(w.get(), xid, 200, true);
  at = press.at;
  const auto start = press.window;
  drag_by(at, -50, 30);
  ASSERT_TRUE(x_.release());
  EXPECT_TRUE(settled_at(w.get(), xid, {start.first - 50, start.second + 30}))
      << "the server has the window at " << ::testing::PrintToString(on_screen(xid))
      << ", the app believes " << XScreen::believed(w.get());
  EXPECT_EQ(move_requests(xid), std::vector<long>{8}) << "the new manager moves it";
  EXPECT_FALSE(pointer_held());
}

}  // namespace
}  // namespace fenla_desktop::testing
