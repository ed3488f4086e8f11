// The share picker over the real screen of an X server of the test's own: a program of the test's
// draws a titled window, the engine's listing reads the server through the screen-capture
// stand-in, and the picker, itself a real window, offers the window by its title and leaves its
// own windows out. The screen is kept as "x-share-picker-real-windows.png".
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "apple/screen_capture_kit.h"
#include "fenla_core/screen_mac.h"
#include "fenla_core/tasks.h"
#include "fenla_desktop/share_picker/share_picker.h"
#include "on_x.h"
// After the headers above: Xlib's macros clash with names in them.
#include <X11/Xatom.h>

namespace fenla_desktop::testing {
namespace {

// Another program's window: a title, a class, a process, and a picture of two colours.
class OtherProgram {
 public:
  explicit OtherProgram(Display* x) : x_(x) {
    win_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 700, 80, 480, 320, 0, 0, 0);
    XStoreName(x_, win_, "Quarterly figures");
    static constexpr char kClass[] = "sheets\0Sheets";  // WM_CLASS: instance, then class
    XChangeProperty(x_, win_, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kClass), sizeof kClass);
    long pid = 4242;
    XChangeProperty(x_, win_, XInternAtom(x_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XSelectInput(x_, win_, ExposureMask);
    XMapRaised(x_, win_);
    XEvent e;
    XWindowEvent(x_, win_, ExposureMask, &e);
    GC gc = XCreateGC(x_, win_, 0, nullptr);
    XSetForeground(x_, gc, 0x2E7D32);
    XFillRectangle(x_, win_, gc, 0, 0, 240, 320);
    XSetForeground(x_, gc, 0xF9A825);
    XFillRectangle(x_, win_, gc, 240, 0, 240, 320);
    XFreeGC(x_, gc);
    XSync(x_, False);
  }
  ~OtherProgram() {
    XDestroyWindow(x_, win_);
    XSync(x_, False);
  }

 private:
  Display* x_;
  ::Window win_ = 0;
};

class SharePickerOnX : public MacCallOnX {
 protected:
  void TearDown() override {
    if (listing_) (void)x_.until([&] { return listing_->is_finished(); });
    MacCallOnX::TearDown();
    if (runtime_) runtime_->shutdown_timeout(std::chrono::seconds(5));
  }
  // Answers the picker's listing with the engine's own, as a blocking job as the engine runs it:
  // the listing counts its waits as idle, which only balances in a job the runtime counts.
  void list_for_real() {
    ASSERT_FALSE(script_->listings.empty()) << "the picker asked for no listing";
    auto built = base::async::Runtime::build({.name = "listing"});
    ASSERT_TRUE(built);
    runtime_ = std::move(*built);
    auto tx = std::move(script_->listings.back());
    auto rt = runtime_->handle();
    listing_ = rt.spawn_blocking([tx = std::move(tx), rt]() mutable {
      fenla_core::screen_mac::run_listing(std::move(tx), 240, fenla_core::tasks::Tasks(rt), rt);
    });
  }
  std::vector<std::string> texts(kiln::WindowId id) {
    std::vector<std::string> out;
    if (kiln::Window* w = app().window(id))
      for (const auto& t : w->painted_texts()) out.push_back(t.text);
    return out;
  }

  std::unique_ptr<base::async::Runtime> runtime_;
  std::optional<base::async::JoinHandle<base::async::Unit>> listing_;
};

TEST_F(SharePickerOnX, OffersTheScreenAndOtherProgramsWindowsButNotItsOwn) {
  OtherProgram other(x_.x());
  ASSERT_TRUE(apple::control::use_x_screen(std::string(DisplayString(x_.x()))));
  join(0);
  share_picker::SharePicker::open(*call_, false, share_picker::PRESETS[0], app());
  settle();
  std::optional<kiln::WindowId> picker;
  for (auto id : app().windows()) {
    if (kiln::WindowHandle<share_picker::SharePicker>(id)
            .update(app(), [](share_picker::SharePicker&, kiln::Window&, auto&) { return 0; })
            .ok())
      picker = id;
  }
  ASSERT_TRUE(picker);
  auto count = [&](const std::string& text) {
    auto all = texts(*picker);
    return std::count(all.begin(), all.end(), text);
  };
  auto has = [&](const std::string& text) { return count(text) > 0; };
  // The picker's own title shows as its heading; listed as a window it would show again.
  const auto own_titles = count("Share your screen");
  list_for_real();
  ASSERT_TRUE(x_.until([&] { return has("Quarterly figures"); }))
      << "the other program's window is never offered";
  EXPECT_TRUE(has("Entire screen"));
  EXPECT_EQ(count("Share your screen"), own_titles) << "our own windows are left out";
  ASSERT_TRUE(x_.until([&] { return listing_->is_finished(); })) << "thumbnails still pending";
  settle();
  settle();
  ASSERT_TRUE(x_.shot("x-share-picker-real-windows"));
}

}  // namespace
}  // namespace fenla_desktop::testing
