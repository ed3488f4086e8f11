// Real windows: the presenter under an X server of the test's own (Xvfb), checked by
// screenshots (ImageMagick's import) and input sent by xdotool; and the snapshots written
// without a display.
#include "apple/presenter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app_kit_test_support.h"
#include "apple/popup_menu.h"
#include "apple/snapshots.h"
#include "support/xvfb.h"
#include "apple/text_input_sources.h"
#include "base/log.h"

// Last: Xlib's macros (None, Status, ...) would rename names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// The X server's client libraries, loaded and unloaded by SDL, keep allocations the leak checker
// can neither name nor skip once their library is gone; the AppKit programs check our leaks.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace apple::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kMagenta = 0xFFFF00FF;
constexpr std::uint32_t kBlue = 0xFF0000FF;

// A drawable of `w` × `h` pixels: magenta with a blue 20 × 20 square 10 pixels in from the
// top left (scaled by `scale`).
snapshots::Image pattern(int w, int h, int scale = 1) {
  snapshots::Image img{w, h, snapshots::Image::Pixels(std::size_t(w) * h, kMagenta)};
  for (int y = 10 * scale; y < 30 * scale; ++y) {
    for (int x = 10 * scale; x < 30 * scale; ++x) img.argb[std::size_t(y) * w + x] = kBlue;
  }
  return img;
}

using support::near;

fs::path temp_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A window to compose: its style, its content layer's corner, the scale to compose at.
struct ComposeRow {
  const char* name;
  NSWindowStyleMask style;
  double corner, scale;
};

class Snapshots : public AppKitTest {
 protected:
  // A window of 101 x 73 points whose content layer is cut to the row's corner.
  Ref<NSWindow> open_composed(const ComposeRow& row);
  Snapshots() : dir_(temp_dir("sim-apple-snapshots")) {
    ::setenv("SIM_APPLE_HEADLESS", "1", 1);
    ::setenv("SIM_APPLE_SNAPSHOTS", dir_.c_str(), 1);
  }
  ~Snapshots() override {
    ::unsetenv("SIM_APPLE_SNAPSHOTS");
    ::unsetenv("SIM_APPLE_HEADLESS");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// A written picture reads back as it was, translucent and clear pixels too (the file holds
// straight alpha, the picture premultiplied); a folder that cannot take the file leaves none.
TEST_F(Snapshots, AWrittenPictureReadsBackPixelForPixel) {
  const std::uint32_t pixels[] = {
      kMagenta,    kBlue,      0xFF000000u,  0xFFFFFFFFu,  // opaque
      0x80400020u, 0x01010000u, 0x7F7F7F7Fu, 0xC0102030u,  // translucent, premultiplied
      0x00000000u,                                       // clear
  };
  snapshots::Image img = pattern(64, 48);
  for (std::size_t i = 0; i < std::size(pixels); ++i) img.argb[i * 7] = pixels[i];
  const fs::path file = dir_ / "round.png";
  ASSERT_TRUE(snapshots::write_png(img, file.string()));
  EXPECT_FALSE(fs::exists(dir_ / "round.png.part"));
  auto back = snapshots::read_png(file.string());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width, 64);
  ASSERT_EQ(back->height, 48);
  EXPECT_EQ(back->argb, img.argb);

  EXPECT_FALSE(snapshots::write_png(img, (dir_ / "no-such-folder" / "x.png").string()));
  EXPECT_FALSE(snapshots::write_png(snapshots::Image{}, (dir_ / "empty.png").string()));
  EXPECT_FALSE(fs::exists(dir_ / "empty.png"));
}

TEST_F(Snapshots, EachPresentedFrameIsWrittenAsShownWithTheButtonsWherePlaced) {
  EXPECT_FALSE(presenter::wanted());
  EXPECT_FALSE(presenter::start());
  auto w = open(NSMakeRect(100, 100, 200, 150));
  w->makeKeyAndOrderFront(nullptr);
  presenter::present(w.get(), pattern(400, 300, 2));  // the default screen is at scale 2
  fs::path file = snapshots::path_for(dir_.string(), w.get());
  ASSERT_TRUE(fs::exists(file)) << file;
  auto img = snapshots::read_png(file.string());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 400);
  EXPECT_EQ(img->height, 356);
  // Content below the 28-point title bar, pixels at scale 2.
  EXPECT_TRUE(near(img->pixel(200, 56 + 150), kMagenta));
  EXPECT_TRUE(near(img->pixel(2 * 20, 56 + 2 * 20), kBlue));
  EXPECT_TRUE(near(img->pixel(2 * 14, 2 * 14), 0xFFFF5F57));   // close button at x 7
  EXPECT_TRUE(near(img->pixel(2 * 150, 2 * 14), 0xFFDBDBDB));  // the title bar

  // Buttons moved as the program places them: the next snapshot shows them there.
  NSView* container = w->titlebar_container();
  container->setFrame(NSMakeRect(0, 178 - 46, 200, 46));
  w->standardWindowButton(NSWindowCloseButton)->setFrameOrigin(NSMakePoint(20, 16));
  control::run_until_idle();
  img = snapshots::read_png(file.string());
  ASSERT_TRUE(img);
  EXPECT_TRUE(near(img->pixel(2 * 27, 2 * 23), 0xFFFF5F57));
  EXPECT_FALSE(near(img->pixel(2 * 14, 2 * 14), 0xFFFF5F57));
  EXPECT_TRUE(presenter::shown(w.get()));

  // A folder that cannot be written loses nothing and leaves no part file.
  ::setenv("SIM_APPLE_SNAPSHOTS", (dir_ / "missing").c_str(), 1);
  presenter::present(w.get(), pattern(400, 300, 2));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

Ref<NSWindow> Snapshots::open_composed(const ComposeRow& row) {
  auto w = open(NSMakeRect(0, 0, 101, 73), row.style);
  NSView* view = w->contentView();
  view->setWantsLayer(true);
  view->layer()->setMasksToBounds(row.corner > 0);
  view->layer()->setCornerRadius(row.corner);
  return w;
}

// Opaque content is composed over what the window held before without a background beneath it:
// whatever a reused picture held, it never shows, around the content, in its rounded corners or
// along edges that fall between pixels.
TEST_F(Snapshots, OpaqueContentComposedOverAnOldPictureShowsNothingOfIt) {
  const ComposeRow rows[] = {
      {"titled, content below the bar", 15, 0, 2},
      {"borderless, rounded corners", NSWindowStyleMaskBorderless, 12, 1},
      {"borderless, edges between pixels", NSWindowStyleMaskBorderless, 5, 1.5},
      {"corners too large to leave a middle", NSWindowStyleMaskBorderless, 60, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = open_composed(row);
    const auto [pw, ph] = snapshots::pixel_size(w.get(), row.scale);
    snapshots::Image content = pattern(int(std::lround(101 * row.scale)),
                                       int(std::lround(73 * row.scale)));
    const snapshots::PixelsView view_of{content.argb.data(), content.width, content.height, true};

    snapshots::Image fresh;
    snapshots::compose_into(w.get(), &view_of, row.scale, fresh);
    snapshots::Image reused{pw, ph, snapshots::Image::Pixels(std::size_t(pw) * ph, 0xFF00FF00)};
    snapshots::compose_into(w.get(), &view_of, row.scale, reused);
    ASSERT_EQ(fresh.width, reused.width);
    ASSERT_EQ(fresh.height, reused.height);
    for (int y = 0; y < fresh.height; ++y)
      for (int x = 0; x < fresh.width; ++x)
        ASSERT_EQ(reused.pixel(x, y), fresh.pixel(x, y)) << x << "," << y;
    // The content is there, and a cut corner shows the background, not the old picture.
    EXPECT_TRUE(near(fresh.pixel(pw / 2, ph - 2), kMagenta));
    if (row.corner > 0) {
      EXPECT_FALSE(near(fresh.pixel(0, ph - 1), kMagenta));
    }
  }
}

// Content that says which of its parts changed is composed there alone, over the window as
// it was, and comes out as the whole window composed afresh; the parts composed are reported in
// the window's pixels. Parts away from rounded corners, unscaled, are copied rather than
// composited, to the same pixels.
TEST_F(Snapshots, ChangedPartsOfTheContentAreComposedAloneToTheSamePicture) {
  struct Row {
    ComposeRow window;
    int move_x;  // where the second square goes: into the corner (0) or the middle
  };
  const Row rows[] = {
      {{"titled, content below the bar", 15, 0, 2}, 0},
      {{"borderless, rounded corners", NSWindowStyleMaskBorderless, 12, 1}, 0},
      {{"borderless, rounded corners, changes in the middle", NSWindowStyleMaskBorderless, 12, 1},
       40},
      {{"borderless, square, changes in the middle", NSWindowStyleMaskBorderless, 0, 1}, 40},
  };
  for (const auto& [row, move_x] : rows) {
    SCOPED_TRACE(row.name);
    auto w = open_composed(row);
    const int cw = int(std::lround(101 * row.scale)), ch = int(std::lround(73 * row.scale));
    snapshots::Image before = pattern(cw, ch), after = pattern(cw, ch);
    // A square moves: changed are where it was and where it is now.
    const int move_y = move_x == 0 ? ch - 12 : 30;
    const std::vector<snapshots::Rect> changed{{move_x, move_y, 20, 12}, {14, 14, 20, 12}};
    for (int y = 14; y < 26; ++y)
      for (int x = 14; x < 34; ++x) after.argb[std::size_t(y) * cw + x] = kMagenta;
    for (int y = move_y; y < move_y + 12; ++y)
      for (int x = move_x; x < move_x + 20; ++x) after.argb[std::size_t(y) * cw + x] = kBlue;
    const snapshots::PixelsView was{before.argb.data(), cw, ch, true};
    const snapshots::PixelsView now{after.argb.data(), cw, ch, true};

    snapshots::Image fresh, updated;
    snapshots::compose_into(w.get(), &now, row.scale, fresh);
    snapshots::compose_into(w.get(), &was, row.scale, updated);
    std::vector<snapshots::Rect> composed;
    snapshots::compose_onto(w.get(), &now, row.scale,
                            reinterpret_cast<std::uint8_t*>(updated.argb.data()), updated.width,
                            updated.height, updated.width * 4, &changed, &composed);
    for (int y = 0; y < fresh.height; ++y)
      for (int x = 0; x < fresh.width; ++x)
        ASSERT_EQ(updated.pixel(x, y), fresh.pixel(x, y)) << x << "," << y;
    ASSERT_EQ(composed.size(), 2u);
    long area = 0;
    for (const auto& r : composed) area += long(r.width) * r.height;
    EXPECT_LT(area, long(fresh.width) * fresh.height / 4);
  }
}

TEST_F(Snapshots, AMetalLayersPresentedDrawableBecomesTheWindowsFrame) {
  struct MetalView : NSView {
    using NSView::NSView;
    Ref<CALayer> makeBackingLayer() override { return CAMetalLayer::layer(); }
  };
  auto w = open(NSMakeRect(0, 0, 100, 80), NSWindowStyleMaskBorderless);
  auto view = make<MetalView>(NSRect{});
  w->setContentView(view.get());
  view->setWantsLayer(true);
  auto* layer = cast<CAMetalLayer>(view->layer());
  ASSERT_NE(layer, nullptr);
  layer->setDrawableSize(CGSizeMake(200, 160));
  Ref<CAMetalDrawable> drawable = layer->nextDrawable();
  ASSERT_TRUE(drawable);
  snapshots::Image p = pattern(200, 160, 2);
  std::memcpy(drawable->texture()->contents(), p.argb.data(), p.argb.size() * 4);
  drawable->present();

  auto shown = presenter::shown(w.get());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 200);
  EXPECT_TRUE(near(shown->pixel(2 * 20, 2 * 20), kBlue));
  EXPECT_TRUE(near(shown->pixel(150, 100), kMagenta));
  EXPECT_TRUE(fs::exists(snapshots::path_for(dir_.string(), w.get())));

  // A drawable presented on a render thread reaches the window on the main one.
  Ref<CAMetalDrawable> d = layer->nextDrawable();
  std::thread render([&] {
    std::vector<std::uint32_t> blue(200 * 160, kBlue);
    std::memcpy(d->texture()->contents(), blue.data(), blue.size() * 4);
    d->present();
  });
  render.join();
  EXPECT_TRUE(near(presenter::shown(w.get())->pixel(150, 100), kMagenta));
  control::run_until_idle();
  EXPECT_TRUE(near(presenter::shown(w.get())->pixel(150, 100), kBlue));
}

// ---------------------------------------------------------------------------------------------
// Under an X server

using support::Xvfb;
int run(const std::string& command) { return support::run_with_limit(command); }
bool have(const char* program) { return support::have_program(program); }

class RealWindows : public AppKitTest {
 protected:
  // Turns the run loop until `done` holds or the time limit passes (X delivers on its own
  // time); false when it never held.
  template <class Fn>
  bool pump_until(Fn done, std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      control::run_until_idle();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Starts `xvfb` and turns real windows on there; skips the test when a tool it needs is
  // missing (the caller returns when the test is skipped or failed).
  std::string display;  // the X display of start_real_windows
  void start_real_windows(Xvfb& xvfb, bool screenshots) {
    if (!have("Xvfb") || !have("xdotool") || (screenshots && !have("import"))) {
      GTEST_SKIP() << "Xvfb, ImageMagick or xdotool missing (scripts/setup installs them)";
    }
    display = xvfb.start();
    ASSERT_FALSE(display.empty()) << "Xvfb did not report a display within 15 s";
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("SIM_APPLE_HEADLESS");
    // Launching the application turns real windows on, as the environment now asks.
    NSApplication::sharedApplication()->finishLaunching();
    ASSERT_TRUE(presenter::active());
  }
  static std::vector<std::string> only(const std::vector<std::string>& events, const char* prefix) {
    std::vector<std::string> out;
    for (auto& e : events) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
};

TEST_F(RealWindows, AWindowShowsItsFrameAndTakesClicksAndKeysFromTheXServer) {
  Xvfb xvfb;
  start_real_windows(xvfb, true);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(NSScreen::screens().size(), 1u);
  EXPECT_EQ(NSScreen::screens()[0]->frame(), NSMakeRect(0, 0, 1280, 800));
  EXPECT_EQ(NSScreen::screens()[0]->backingScaleFactor(), 1);

  auto w = open(NSMakeRect(100, 300, 200, 150));
  w->makeKeyAndOrderFront(nullptr);
  presenter::present(w.get(), pattern(200, 150));
  // Frame (100, 300, 200, 178) in y-up points: its X11 top is 800 - 478 = 322.
  fs::path dir = temp_dir("sim-apple-screen");
  std::string shot = (dir / "screen.png").string();
  std::optional<snapshots::Image> screen;
  bool seen = pump_until([&] {
    if (run("import -display " + display + " -window root png:" + shot) != 0) return false;
    screen = snapshots::read_png(shot);
    return screen && near(screen->pixel(200, 350 + 75), kMagenta);
  });
  ASSERT_TRUE(seen) << "the pattern never showed at the window's frame";
  EXPECT_TRUE(near(screen->pixel(100 + 20, 350 + 20), kBlue));
  EXPECT_TRUE(near(screen->pixel(114, 336), 0xFFFF5F57));  // the close button
  EXPECT_TRUE(near(screen->pixel(99, 400), 0xFF000000));   // outside: Xvfb's black root

  auto* view = view_of(w.get());
  view->take();
  ASSERT_EQ(run("xdotool mousemove --sync 160 420 click --repeat 2 --delay 80 1"), 0);
  ASSERT_TRUE(pump_until([&] { return only(view->events, "mouseUp").size() >= 2; }))
      << "the clicks never arrived";
  // 160 - 100 = 60 across; 420 - 322 = 98 down, so 178 - 98 = 80 up.
  EXPECT_EQ(only(view->events, "mouseDown"),
            (std::vector<std::string>{"mouseDown 60,80 n=1", "mouseDown 60,80 n=2"}));
  view->take();

  ASSERT_EQ(run("xdotool key a shift+b Escape"), 0);
  ASSERT_TRUE(pump_until([&] { return only(view->events, "keyDown").size() >= 3; }))
      << "the keys never arrived";
  EXPECT_EQ(only(view->events, "keyDown"),
            (std::vector<std::string>{"keyDown 0 a", "keyDown 11 B", "keyDown 53 \x1b"}));

  // Characters come from the selected layout: the key at Y types "z" on a German keyboard.
  ASSERT_TRUE(control::select_keyboard_layout("com.apple.keylayout.German"));
  view->take();
  ASSERT_EQ(run("xdotool key y"), 0);
  ASSERT_TRUE(pump_until([&] { return !only(view->events, "keyDown").empty(); }))
      << "the key never arrived";
  EXPECT_EQ(only(view->events, "keyDown"), std::vector<std::string>{"keyDown 16 z"});
  control::reset_text_input_sources();

  // A drag on the title bar moves the window: 50 right and 30 down is y 270 in AppKit's terms.
  ASSERT_EQ(run("xdotool mousemove --sync 200 330 mousedown 1 mousemove --sync 250 360 mouseup 1"),
            0);
  ASSERT_TRUE(pump_until([&] { return w->frame().origin == NSMakePoint(150, 270); }))
      << "the window never moved; it is at " << w->frame().origin.x << "," << w->frame().origin.y;

  // The close button, now at X11 (150 + 14, 352 + 14), closes the window through its delegate.
  w->take();
  ASSERT_EQ(run("xdotool mousemove --sync 164 366 click 1"), 0);
  ASSERT_TRUE(pump_until([&] { return !w->isVisible(); })) << "the close button did nothing";
  auto calls = w->take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "windowShouldClose:");

  presenter::stop();
  fs::remove_all(dir);
}

// Minimising leaves the X server's screen; with no window manager to ask (Xvfb has none) the
// window is unmapped, and mapping it again from outside brings the window back in AppKit too.
TEST_F(RealWindows, AMinimisedWindowLeavesTheScreenAndMappingItBringsItBack) {
  Xvfb xvfb;
  start_real_windows(xvfb, false);
  if (IsSkipped() || HasFatalFailure()) return;
  auto w = open(NSMakeRect(100, 300, 200, 150));
  w->setTitle("Minimise me");
  w->makeKeyAndOrderFront(nullptr);
  presenter::present(w.get(), pattern(200, 150));
  const std::string shown = "xdotool search --onlyvisible --name 'Minimise me'";
  ASSERT_TRUE(pump_until([&] { return run(shown) == 0; })) << "the window never showed";

  w->miniaturize(nullptr);
  ASSERT_TRUE(pump_until([&] { return run(shown) != 0; })) << "the window stayed on the screen";
  EXPECT_TRUE(w->isMiniaturized());

  ASSERT_EQ(run("xdotool search --name 'Minimise me' windowmap"), 0);
  ASSERT_TRUE(pump_until([&] { return !w->isMiniaturized(); })) << "mapping did not bring it back";
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(run(shown), 0);

  // The app's own way back (its reopen shows the main window) maps it again.
  w->miniaturize(nullptr);
  ASSERT_TRUE(pump_until([&] { return run(shown) != 0; }));
  w->makeKeyAndOrderFront(nullptr);
  ASSERT_TRUE(pump_until([&] { return run(shown) == 0; })) << "reopening left it unmapped";
  EXPECT_FALSE(w->isMiniaturized());
  presenter::stop();
}

// The tags that pick: of the test's menu target was sent.
std::vector<NSInteger>& picked_tags() {
  static std::vector<NSInteger> tags;
  return tags;
}

// [A, B (checked), separator, C (disabled), D], each item sending pick: to `target`, which notes
// its tag.
Ref<NSMenu> picking_menu(Ref<NSObject>& target) {
  Class cls = objc_allocateClassPair(NSObject::class_object(), "PopUpPicks");
  if (cls) {
    class_addMethod(cls, sel_registerName("pick:"), [](id self, SEL, id item) -> id {
      picked_tags().push_back(dynamic_cast<NSMenuItem*>(item)->tag());
      return nullptr;
    });
    objc_registerClassPair(cls);
  } else {
    cls = objc_getClass("PopUpPicks");
  }
  target = Ref<NSObject>::adopt(class_createInstance(cls));
  auto menu = make<NSMenu>();
  menu->setAutoenablesItems(false);
  for (int i = 0; i < 5; ++i) {
    if (i == 2) {
      menu->addItem(NSMenuItem::separatorItem().get());
      continue;
    }
    auto item = make<NSMenuItem>();
    item->setTitle(std::string(1, char('A' + (i > 2 ? i - 1 : i))));
    item->setTag(i);
    item->setState(i == 1);
    item->setEnabled(i != 3);
    item->setTarget(target.get());
    item->setAction(sel_registerName("pick:"));
    menu->addItem(item.get());
  }
  return menu;
}

// Real windows, the picking menu and the window it opens over, at X (100, 322) to (400, 500).
// The names of the windows on `dpy`'s screen that show, lowest first.
std::vector<std::string> viewable_names(::Display* dpy) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  std::vector<std::string> names;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return names;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    char* got = nullptr;
    names.push_back(XFetchName(dpy, children[i], &got) && got ? got : "");
    if (got) XFree(got);
  }
  if (children) XFree(children);
  return names;
}

class PopUpMenus : public RealWindows {
 protected:
  void start(bool screenshots) {
    start_real_windows(xvfb_, screenshots);
    if (IsSkipped() || HasFatalFailure()) return;
    menu = picking_menu(target_);
    owner = open(NSMakeRect(100, 300, 300, 200));
    owner->makeKeyAndOrderFront(nullptr);
    presenter::present(owner.get(), pattern(300, 200));
  }
  // Before the server goes, also when a test ended early.
  void TearDown() override { presenter::stop(); }
  Xvfb xvfb_;
  Ref<NSObject> target_;
  Ref<NSMenu> menu;
  Ref<RecordingWindow> owner;
};

// A pop-up menu is a real window at the pointer: the keyboard and the pointer pick from it; Escape,
// a click outside and its owner closing dismiss it.
TEST_F(PopUpMenus, APopUpMenuShowsAtThePointerAndAnswersTheKeyboardAndThePointer) {
  start(true);
  if (IsSkipped() || HasFatalFailure()) return;
  // The pointer at X (200, 300): AppKit's y is 800 - 300 = 500.
  const NSPoint at = NSMakePoint(200, 500);
  fs::path dir = temp_dir("sim-apple-menu");
  const std::string shot = (dir / "screen.png").string();

  struct Row {
    const char* name;
    std::string input;  // what xdotool does while the menu shows
    bool owner_closes;
    bool picked;
    std::vector<NSInteger> tags;
  };
  popup_menu::Model model(*menu);
  const auto row_y = [&](std::size_t row) {
    return std::to_string(300 + int(model.rows()[row].top + model.rows()[row].height / 2));
  };
  const Row rows[] = {
      {"arrows and Return", "key Down Down Return", false, true, {1}},
      {"a click on D", "mousemove --sync 230 " + row_y(4) + " click 1", false, true, {4}},
      {"a click on the disabled C, then Escape",
       "mousemove --sync 230 " + row_y(3) + " click 1 key Escape", false, false, {}},
      {"a click outside", "mousemove --sync 700 700 click 1", false, false, {}},
      {"the owner closes", "", true, false, {}},
  };
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    picked_tags().clear();
    std::optional<snapshots::Image> screen;
    CFRunLoopPerformBlock(CFRunLoopGetMain(), [&] {
      if (first) {
        // The menu is on the screen below and right of the pointer, B checked.
        first = false;
        if (run("import -display " + display + " -window root png:" + shot) == 0)
          screen = snapshots::read_png(shot);
      }
      if (row.owner_closes) {
        owner->close();
      } else {
        EXPECT_EQ(run("xdotool " + row.input), 0);
      }
    });
    const bool picked = menu->popUpMenuPositioningItem_atLocation_inView(nullptr, at, nullptr);
    EXPECT_EQ(picked, row.picked);
    EXPECT_EQ(picked_tags(), row.tags);
    if (screen) {
      EXPECT_TRUE(near(screen->pixel(200 + 60, 300 + 2), 0xFFF5F5F5)) << "no menu at the pointer";
      EXPECT_TRUE(near(screen->pixel(199, 300 + 30), kMagenta)) << "the menu is left of it";
    }
  }
  EXPECT_FALSE(first) << "the menu was never looked at";
  presenter::stop();
  fs::remove_all(dir);
}

// The right button goes down on a window and the menu opens; the button comes up a moment later.
// When the app hears that release only once the menu holds the pointer and the keyboard, SDL,
// ending its own hold on the pointer for it, lets go of both: the menu must take them back, or it
// ignores the keyboard and a click outside. When the release goes to the menu itself, SDL never
// hears it: the window must still take the next right-click.
TEST_F(PopUpMenus, APopUpMenuKeepsThePointerAndTheKeyboardAfterALateRelease) {
  start(false);
  if (IsSkipped() || HasFatalFailure()) return;
  const NSPoint at = NSMakePoint(200, 500);  // X (200, 300), on the owner
  owner->setTitle("Late release");
  ASSERT_TRUE(pump_until([&] {
    return run("xdotool search --onlyvisible --name 'Late release' >/dev/null") == 0;
  })) << "the owner never showed";
  struct Row {
    const char* name;
    bool heard_late;    // the release reaches the window before the menu opens
    std::string input;  // once the menu is up and the release was heard
    bool picked;
    std::vector<NSInteger> tags;
  };
  const Row rows[] = {
      {"heard late, then arrows and Return", true, "key Down Return", true, {0}},
      {"heard late, then a click outside", true, "mousemove --sync 700 700 click 1", false, {}},
      {"released onto the menu, then arrows and Return", false, "key Down Return", true, {0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    picked_tags().clear();
    ASSERT_EQ(run("xdotool mousemove 200 400 mousedown 3"), 0);
    ASSERT_TRUE(pump_until([] { return (NSEvent::pressedMouseButtons() & 2) != 0; }))
        << "the window never heard the right button go down";
    // The server has the release before the menu opens; the app reads it in the menu's loop.
    if (row.heard_late) {
      ASSERT_EQ(run("xdotool mouseup 3"), 0);
    }
    // Inside the menu's loop, a turn at a time: the release onto the menu, or the wait until
    // the app heard the late one; then the row's input. Past 10 s the owner closes, which ends
    // a menu that took no input.
    auto open_menu = std::make_shared<bool>(true);
    auto step = std::make_shared<int>(0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto turn = std::make_shared<std::function<void()>>();
    *turn = [&, open_menu, step, deadline, weak = std::weak_ptr(turn)] {
      if (!*open_menu || *step == 1) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the menu ignored the input";
        owner->close();
        return;
      }
      if (!row.heard_late) {
        EXPECT_EQ(run("xdotool mouseup 3"), 0);
      } else if (NSEvent::pressedMouseButtons() & 2) {
        if (auto again = weak.lock()) CFRunLoopPerformBlock(CFRunLoopGetMain(), *again);
        return;
      }
      EXPECT_EQ(run("xdotool " + row.input), 0);
      *step = 1;
    };
    CFRunLoopPerformBlock(CFRunLoopGetMain(), *turn);
    const bool picked = menu->popUpMenuPositioningItem_atLocation_inView(nullptr, at, nullptr);
    *open_menu = false;
    EXPECT_EQ(picked, row.picked);
    EXPECT_EQ(picked_tags(), row.tags);
    EXPECT_EQ(*step, 1) << "the app never heard the release";
    ASSERT_TRUE(owner->isVisible()) << "the menu was ended by closing its owner";
    // A right-click on the window reaches it as before.
    control::run_until_idle();
    view_of(owner.get())->take();
    ASSERT_EQ(run("xdotool mousemove 200 400 click 3"), 0);
    EXPECT_TRUE(pump_until([&] {
      return !only(view_of(owner.get())->events, "rightMouseDown").empty();
    })) << "the next right-click never reached the window";
  }
  presenter::stop();
}

// A window that changes while a menu shows (the capsule letting go of its hover as the menu takes
// the pointer) is raised by SDL when its size is set: the menu must stay above it, or its last
// items hide under that window.
TEST_F(PopUpMenus, APopUpMenuStaysAboveAWindowThatChangesWhileItShows) {
  start(false);
  if (IsSkipped() || HasFatalFailure()) return;
  // Borderless, so not resizable, and floating, as the capsule; under the menu's lower half.
  auto bar = open(NSMakeRect(150, 400, 300, 60), NSWindowStyleMaskBorderless);
  bar->setLevel(NSFloatingWindowLevel);
  bar->orderFront(nullptr);
  presenter::present(bar.get(), pattern(300, 60));
  ::Display* look = XOpenDisplay(display.c_str());
  ASSERT_TRUE(look);
  const auto top = [&] {
    const auto names = viewable_names(look);
    return names.empty() ? std::string() : names.back();
  };
  std::string above;
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [&] {
    for (const NSRect frame : {NSMakeRect(150, 390, 300, 70), NSMakeRect(150, 400, 300, 60)}) {
      bar->setFrame_display(frame, true);
      // Both connections have sent their requests; the X server orders them as it reads them.
      for (int i = 0; i < 50 && (above = top()) != "Fenla menu"; ++i) std::this_thread::sleep_for(20ms);
      if (above != "Fenla menu") break;
    }
    EXPECT_EQ(run("xdotool key Escape"), 0);
  });
  EXPECT_FALSE(menu->popUpMenuPositioningItem_atLocation_inView(nullptr, NSMakePoint(200, 450),
                                                                 nullptr));
  EXPECT_EQ(above, "Fenla menu") << "a window changed while the menu showed covers it";
  XCloseDisplay(look);
  presenter::stop();
}

// The pop-up menu says which process it is of, as the program's other windows do: a shared screen
// leaves out the program's own windows by their process, and a menu without it showed to viewers.
TEST_F(PopUpMenus, APopUpMenuNamesItsProcess) {
  start(false);
  if (IsSkipped() || HasFatalFailure()) return;
  ::Display* look = XOpenDisplay(display.c_str());
  ASSERT_TRUE(look);
  const auto menu_pid = [&]() -> long {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    long pid = 0;
    if (!XQueryTree(look, DefaultRootWindow(look), &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !pid; ++i) {
      char* name = nullptr;
      if (XFetchName(look, children[i], &name) && name && std::string(name) == "Fenla menu") {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(look, children[i], XInternAtom(look, "_NET_WM_PID", False), 0, 1,
                               False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && count == 1) {
          pid = *reinterpret_cast<long*>(data);
        }
        if (data) XFree(data);
        if (!pid) pid = -1;  // the menu, without its process
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return pid;
  };
  long pid = 0;
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [&] {
    // The menu mapped itself and synced before its loop runs this.
    pid = menu_pid();
    EXPECT_EQ(run("xdotool key Escape"), 0);
  });
  EXPECT_FALSE(menu->popUpMenuPositioningItem_atLocation_inView(nullptr, NSMakePoint(200, 450),
                                                                 nullptr));
  EXPECT_EQ(pid, long(::getpid())) << "the menu does not name its process (0: no menu seen)";
  XCloseDisplay(look);
}

// A window that moves or redraws at its size keeps its place among the others: SDL raises a
// window that is not resizable whenever its size is set, so a capsule redrawn for a change came
// above the window over it (another program's capsule at the same place took the other's clicks).
// A window that is not opaque is cut to its picture (Xvfb has no compositor). When it grows under
// a still pointer, its old picture stretched to the new size is no outline of it: the pointer
// must not fall out of it before the picture of the new size comes. And when a new picture takes
// the pointer out and back in, the window hears it come in although the pointer never moved.
TEST_F(RealWindows, AWindowKeepsTheStillPointerWhenItGrowsAndHearsItComeBack) {
  Xvfb xvfb;
  start_real_windows(xvfb, false);
  if (IsSkipped() || HasFatalFailure()) return;
  // `w` × `h`, opaque white but for clear rows from `clear_from` to `clear_to`.
  auto picture = [](int w, int h, int clear_from, int clear_to) {
    snapshots::Image img{w, h, snapshots::Image::Pixels(std::size_t(w) * h, 0xFFFFFFFF)};
    for (int y = clear_from; y < clear_to; ++y)
      for (int x = 0; x < w; ++x) img.argb[std::size_t(y) * w + x] = 0;
    return img;
  };
  auto w = open(NSMakeRect(100, 300, 200, 100), NSWindowStyleMaskBorderless);
  w->setOpaque(false);
  auto* view = view_of(w.get());
  auto area = make<NSTrackingArea>(NSZeroRect, 643, view, nullptr);
  view->addTrackingArea(area.get());
  w->orderFront(nullptr);
  // X rows 400 to 499; the lower half clear.
  presenter::present(w.get(), picture(200, 100, 50, 100));
  ASSERT_EQ(run("xdotool mousemove --sync 200 420"), 0);
  ASSERT_TRUE(pump_until([&] { return !only(view->events, "mouseEntered").empty(); }))
      << "the pointer never came into the window";
  view->take();

  // Twice as tall upward, the bottom kept: the pointer is now at row 120 of 200, where the old
  // picture stretched would be clear.
  w->setFrame_display(NSMakeRect(100, 300, 200, 200), true);
  control::run_until_idle();
  ASSERT_EQ(run("xdotool mousemove --sync 201 420"), 0);
  ASSERT_TRUE(pump_until([&] { return !only(view->events, "mouseMoved 101").empty(); }))
      << "the window grown under the pointer lost it: " << ::testing::PrintToString(view->events);
  EXPECT_TRUE(only(view->events, "mouseExited").empty()) << ::testing::PrintToString(view->events);

  // The picture of the new size clears the rows under the pointer, then fills them again.
  presenter::present(w.get(), picture(200, 200, 100, 140));
  ASSERT_TRUE(pump_until([&] { return !only(view->events, "mouseExited").empty(); }))
      << "the pointer left the window's outline unheard";
  view->take();
  presenter::present(w.get(), picture(200, 200, 0, 0));
  ASSERT_TRUE(pump_until([&] { return !only(view->events, "mouseEntered").empty(); }))
      << "the pointer back inside the window went unheard: "
      << ::testing::PrintToString(view->events);
  EXPECT_EQ(only(view->events, "mouseEntered"),
            std::vector<std::string>{"mouseEntered 101,80 n=0"});
  presenter::stop();
}

TEST_F(RealWindows, AWindowMovedAtItsSizeStaysBelowTheOneAboveIt) {
  Xvfb xvfb;
  start_real_windows(xvfb, false);
  if (IsSkipped() || HasFatalFailure()) return;
  auto lower = open(NSMakeRect(100, 300, 300, 60), NSWindowStyleMaskBorderless);
  lower->setTitle("Lower");
  lower->orderFront(nullptr);
  presenter::present(lower.get(), pattern(300, 60));
  auto upper = open(NSMakeRect(150, 300, 300, 60), NSWindowStyleMaskBorderless);
  upper->setTitle("Upper");
  upper->orderFront(nullptr);
  presenter::present(upper.get(), pattern(300, 60));
  ::Display* look = XOpenDisplay(display.c_str());
  ASSERT_TRUE(look);
  const auto order = [&] {
    std::vector<std::string> out;
    for (auto& n : viewable_names(look))
      if (n == "Lower" || n == "Upper") out.push_back(n);
    return out;
  };
  const std::vector<std::string> kept = {"Lower", "Upper"};
  ASSERT_TRUE(pump_until([&] { return order() == kept; })) << "the windows never showed in order";
  for (const NSRect frame : {NSMakeRect(110, 300, 300, 60), NSMakeRect(110, 300, 300, 60)}) {
    lower->setFrame_display(frame, true);
    control::run_until_idle();
    XSync(look, False);
    EXPECT_EQ(order(), kept) << "a window moved at its size came above the other";
  }
  // A window whose size changes is raised by SDL all the same; that is its business.
  XCloseDisplay(look);
  presenter::stop();
}

// Another program holds the pointer: the menu could be neither used nor dismissed, so it closes
// at once without a pick and says why; once the pointer is free a menu shows again.
TEST_F(PopUpMenus, APopUpMenuThatCannotTakeThePointerClosesWithALine) {
  start(false);
  if (IsSkipped() || HasFatalFailure()) return;
  ::Display* other = XOpenDisplay(display.c_str());
  ASSERT_TRUE(other);
  ASSERT_EQ(XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask, GrabModeAsync,
                         GrabModeAsync, 0, 0, CurrentTime),
            GrabSuccess);
  XSync(other, False);
  {
    base::log::Capture log("sim_apple::presenter=warn");
    picked_tags().clear();
    EXPECT_FALSE(menu->popUpMenuPositioningItem_atLocation_inView(nullptr, NSMakePoint(200, 500),
                                                                   nullptr));
    EXPECT_TRUE(picked_tags().empty());
    EXPECT_TRUE(log.contains(base::log::Level::warn, "sim_apple::presenter",
                             "menu: closed without a pick: the pointer is held by another program"));
  }
  XUngrabPointer(other, CurrentTime);
  XCloseDisplay(other);
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [&] { EXPECT_EQ(run("xdotool key Down Return"), 0); });
  EXPECT_TRUE(menu->popUpMenuPositioningItem_atLocation_inView(nullptr, NSMakePoint(200, 500),
                                                                nullptr));
  EXPECT_EQ(picked_tags(), std::vector<NSInteger>{0});
  presenter::stop();
}

TEST(KeyCodes, ScancodesMapToMacVirtualKeyCodes) {
  struct Row {
    int scancode;
    std::uint16_t mac;
  };
  const Row rows[] = {{4, 0},    {22, 1},   {5, 11},   {40, 36},  {41, 53},  {42, 51},
                      {43, 48},  {44, 49},  {30, 18},  {39, 29},  {82, 126}, {80, 123},
                      {58, 122}, {69, 111}, {73, 114}, {225, 56}, {227, 55}, {226, 58}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scancode);
    EXPECT_EQ(presenter::mac_key_code(row.scancode), row.mac);
  }
  EXPECT_EQ(presenter::mac_key_code(0), 0xFFFF);
}

}  // namespace
}  // namespace apple::testing
