// The capsule's right-click menu as a person uses it on real X windows while the camera's video
// flows: every item picked in turn, by the pointer and by the keyboard, the right button let go
// at once or only once the menu is up (the menu must keep its hold on the pointer and the
// keyboard then); the app and its call live on and each item does what it says. Then a call that
// ends while its menu shows. Skips without Xvfb.
//
// FENLA_MENU_ROUNDS (default 1) repeats the picks, for a longer soak by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apple/popup_menu.h"
#include "base/log.h"
#include "fenla_desktop/capsule/controls.h"
#include "on_x.h"

#include <X11/keysym.h>

namespace fenla_desktop::testing {
namespace {

// Frames for the engine's preview and remote sinks from a thread of its own, as a camera delivers
// them: the app's main loop gets work queued from another thread all the while.
class Camera {
 public:
  Camera()
      : thread_([this] {
          const auto frame = solid_frame(64, 36, 120, 90, 160);
          while (!stop_) {
            std::vector<std::shared_ptr<fenla_core::video::FrameSink>> sinks;
            {
              std::lock_guard lock(m_);
              sinks = sinks_;
            }
            for (auto& s : sinks) s->on_frame(frame);
            // A camera's pace: the frames come on their own time, whatever the test waits for.
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
          }
        }) {}
  ~Camera() {
    stop_ = true;
    thread_.join();
  }
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;
  void feed(const std::vector<std::shared_ptr<fenla_core::video::FrameSink>>& sinks) {
    std::lock_guard lock(m_);
    sinks_ = sinks;
  }

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<fenla_core::video::FrameSink>> sinks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The capsule menu's items, by index: separators at 3 and 7.
enum Item : int { kMute = 0, kCamera = 1, kShare = 2, kInvite = 4, kCallWindow = 5, kHome = 6,
                  kLeave = 8 };
bool separator(int index) { return index == 3 || index == 7; }

class CapsuleMenuOnX : public MacCallOnX {
 protected:
  void TearDown() override {
    camera_.reset();
    MacCallOnX::TearDown();
  }

  // Joins with two others and the camera on, its frames flowing; the capsule on the screen.
  void join_with_video() {
    join(2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(x_.until([&] { return x_.shows(capsule_window()); })) << "the capsule never showed";
    camera_.emplace();
    with([](call::Call& c, auto& cx) { capsule::toggle_camera(c, cx); });
    answer_engine();
    ASSERT_FALSE(script_->sinks.empty()) << "the camera gave the engine no preview";
    ASSERT_EQ(call().camera, call::CameraState::on);
  }
  // The engine's answers to what the app asked of it since the last answer, as the room's own
  // engine reports the microphone and the camera switched; a new preview gets the camera's frames.
  void answer_engine() {
    for (; answered_ < script_->calls.size(); ++answered_) {
      const std::string& c = script_->calls[answered_];
      if (c == "mic true" || c == "mic false") send(ev::MicrophoneChanged{c == "mic true"});
      if (c == "start camera" || c == "stop camera") send(ev::CameraChanged{c == "start camera"});
    }
    feed_sinks();
  }
  void feed_sinks() {
    if (camera_) camera_->feed(script_->sinks);
  }

  // The menu's window as the X server shows it, if one is mapped.
  std::optional<XGeometry> menu_on_screen() const {
    Display* d = x_.x();
    ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<XGeometry> found;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      char* name = nullptr;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
          XFetchName(d, children[i], &name) && name && std::string(name) == "Fenla menu")
        found = XGeometry{a.x, a.y, a.width, a.height};
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }

  // The middle of item `index` from the menu's top (the items stand in one column).
  static int row_middle(int index) {
    using namespace apple::popup_menu;
    double top = kPadding;
    for (int i = 0; i < index; ++i) top += separator(i) ? kSeparatorHeight : kItemHeight;
    return int(top + kItemHeight / 2);
  }
  // How many Down presses from no highlight reach item `index`.
  static int downs_to(int index) {
    int n = 0;
    for (int i = 0; i <= index; ++i) n += !separator(i);
    return n;
  }

  void key(KeySym sym) const {
    const KeyCode code = XKeysymToKeycode(x_.x(), sym);
    XTestFakeKeyEvent(x_.x(), code, True, CurrentTime);
    XTestFakeKeyEvent(x_.x(), code, False, CurrentTime);
  }
  void button(unsigned b, bool down) const {
    XTestFakeButtonEvent(x_.x(), b, down ? True : False, CurrentTime);
  }

  enum class Way { pointer, keyboard };
  struct Person {
    // 0 waits for the menu; 1 for the app to hear a release made before the menu held the
    // pointer (one made after goes to the menu, and the app hears of it as the menu closes);
    // 2 picked.
    int step = 0;
    bool open = true;
    bool gave_up = false;
  };
  // A person's right-click on the bar's grip and a pick of `index` (none: `during` alone) by
  // `way`, the right button let go at once or, with `late`, only once the menu is up. The person
  // acts inside the menu's own loop, a turn at a time, as the app hears the X server; `during`
  // runs once the menu is up. Answers once the app took it all.
  std::shared_ptr<Person> right_click_and_pick(std::optional<int> index, Way way, bool late,
                                               std::function<void()> during = {}) {
    auto [gx, gy] = grip();
    EXPECT_TRUE(x_.move(gx, gy));
    button(3, true);
    if (!late) button(3, false);
    XSync(x_.x(), False);
    auto person = std::make_shared<Person>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto turn = std::make_shared<std::function<void()>>();
    *turn = [this, person, index, way, late, during, deadline, weak = std::weak_ptr(turn)] {
      if (!person->open || person->step == 2) return;
      if (std::chrono::steady_clock::now() > deadline) {
        // Neither the keyboard nor the pointer reached the menu: Escape, then a stop of the menu's
        // loop, so the test goes on to report it.
        person->gave_up = true;
        key(XK_Escape);
        XSync(x_.x(), False);
        apple::CFRunLoopStop(apple::CFRunLoopGetMain());
        return;
      }
      if (person->step == 0) {
        if (auto menu = menu_on_screen()) {
          menu_ = *menu;
          // What a person sees: kept among the snapshots, to be looked at.
          if (auto name = std::exchange(shot_, std::nullopt)) x_.shot(*name);
          if (late) button(3, false);
          XSync(x_.x(), False);
          person->step = 1;
        }
      } else if (late || !(apple::NSEvent::pressedMouseButtons() & 2)) {
        if (during) during();
        if (index && way == Way::keyboard) {
          for (int i = 0; i < downs_to(*index); ++i) key(XK_Down);
          key(XK_Return);
        } else if (index) {
          XTestFakeMotionEvent(x_.x(), DefaultScreen(x_.x()), menu_.x + 30,
                               menu_.y + row_middle(*index), CurrentTime);
          button(1, true);
          button(1, false);
        }
        XSync(x_.x(), False);
        person->step = 2;
        return;
      }
      if (auto again = weak.lock()) apple::CFRunLoopPerformBlock(apple::CFRunLoopGetMain(), *again);
    };
    apple::CFRunLoopPerformBlock(apple::CFRunLoopGetMain(), *turn);
    const bool done = x_.until([&] { return person->step == 2 || person->gave_up; });
    person->open = false;
    EXPECT_TRUE(done && !person->gave_up)
        << "the menu took no input (step " << person->step << ")";
    EXPECT_TRUE(x_.until([&] { return !menu_on_screen(); })) << "the menu stayed on the screen";
    EXPECT_EQ(apple::NSEvent::pressedMouseButtons(), 0u) << "the app believes a button is held";
    return person;
  }

  // The bar's grip (its left padding) in X points.
  std::pair<int, int> grip() {
    MacPointer p = capsule_pointer();
    const auto bar = on_x(p, p.get("bar").bounds());
    return {bar.x + 3, bar.y + bar.h / 2};
  }
  // Whether window `id` is open.
  bool open_window(const std::optional<kiln::WindowId>& id) {
    kiln::Window* w = id ? app().window(*id) : nullptr;
    return w && !w->removed();
  }
  // Whether window `id` is open and the X server shows it where the app believes it is.
  bool on_screen(const std::optional<kiln::WindowId>& id) {
    if (!open_window(id)) return false;
    auto native = native_of(*id);
    return native && native->isVisible() && x_.shows(native.get());
  }
  std::optional<kiln::WindowId> home() { return shell_->read(app()).home_window; }
  // Back to the capsule alone: the share picker and the home window closed, the call window
  // given back to the capsule, the clipboard holding something else than the link.
  void back_to_the_capsule() {
    with([](call::Call& c, auto& cx) { c.set_regular(false, cx); });
    app().platform().write_to_clipboard(kiln::ClipboardItem::text("before the pick"));
    for (auto id : {call().share_picker, home()})
      if (open_window(id)) app().window(*id)->remove_window();
    // The program's closed-window observer, which this fixture does not start, forgets it so.
    if (auto id = home())
      shell_->update(app(), [id](Shell& s, kiln::Context<Shell>&) { s.forget_home_window(*id); });
    settle();
  }

  std::optional<Camera> camera_;
  std::size_t answered_ = 0;
  std::optional<std::string> shot_;  // the screen's snapshot at the next menu
  XGeometry menu_;
};

TEST_F(CapsuleMenuOnX, EveryItemDoesWhatItSaysByPointerAndKeyboardWhileVideoFlows) {
  join_with_video();
  if (HasFatalFailure()) return;
  int rounds = 1;
  if (const char* r = std::getenv("FENLA_MENU_ROUNDS")) rounds = std::max(1, std::atoi(r));
  struct Row {
    const char* name;
    int index;
    // What the call shows before the pick, compared after it.
    std::function<std::string()> state;
  };
  const Row rows[] = {
      {"Mute", kMute, [&] { return std::to_string(call().mic_on); }},
      {"Camera", kCamera, [&] { return std::to_string(int(call().camera)); }},
      {"Share Screen", kShare, [&] { return std::to_string(on_screen(call().share_picker)); }},
      {"Copy Invite Link", kInvite,
       [&] {
         const auto copied = app().platform().read_from_clipboard();
         return copied ? copied->text().value_or("") : std::string();
       }},
      {"Open Call Window", kCallWindow,
       [&] { return std::to_string(call().regular && on_screen(call().windows.call_window)); }},
      {"Open Home", kHome, [&] { return std::to_string(on_screen(home())); }},
  };
  int picks = 0;
  shot_ = "capsule-menu-on-x";
  for (int round = 0; round < rounds; ++round) {
    for (const Row& row : rows) {
      for (Way way : {Way::pointer, Way::keyboard}) {
        // Each way meets both timings of the release across the items.
        const bool late = (picks + picks / 2 + round) % 2 == 0;
        SCOPED_TRACE(std::string(row.name) + (way == Way::pointer ? " by the pointer" : " by the keyboard") +
                     (late ? ", released late" : ", released at once") + ", round " +
                     std::to_string(round));
        const std::string before = row.state();
        right_click_and_pick(row.index, way, late);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(x_.until([&] {
          answer_engine();
          return row.state() != before;
        })) << "the pick did nothing the call shows";
        if (row.index == kInvite) {
          EXPECT_NE(row.state().find("room=r1"), std::string::npos)
              << "the clipboard has " << row.state();
        }
        ++picks;
        back_to_the_capsule();
        ASSERT_TRUE(call_) << "the call went";
        ASSERT_NE(call().phase, call::Phase::ended) << "the call ended";
        ASSERT_TRUE(call().windows.capsule_window) << "the capsule went";
        ASSERT_TRUE(x_.until([&] { return x_.shows(capsule_window()); }))
            << "the capsule is not on the screen";
      }
    }
  }
  if (rounds > 1) std::printf("menu picks: %d\n", picks);

  // Last, "Leave Call": the call ends and the app goes on.
  right_click_and_pick(kLeave, Way::keyboard, true);
  ASSERT_TRUE(x_.until([&] { return call().phase == call::Phase::ended; }))
      << "Leave Call left nothing";
  EXPECT_FALSE(menu_on_screen());
}

// The call ends while its menu shows (the call's own leave, as the server's end would): the
// menu goes or its pick lands on a call that is gone, and nothing more reaches the engine.
TEST_F(CapsuleMenuOnX, APickAfterTheCallEndedDoesNothing) {
  join_with_video();
  if (HasFatalFailure()) return;
  base::log::Capture log("fenla_desktop::platform=info");
  const auto calls_before = script_->calls.size();
  right_click_and_pick(kMute, Way::keyboard, true, [&] {
    call_->update(app(), [](call::Call& c, kiln::Context<call::Call>& cx) { c.leave_now(cx); });
  });
  settle();
  EXPECT_EQ(call().phase, call::Phase::ended);
  for (std::size_t i = calls_before; i < script_->calls.size(); ++i)
    EXPECT_NE(script_->calls[i].rfind("mic ", 0), 0u) << "the microphone was switched after the end";
  EXPECT_FALSE(menu_on_screen());
}

}  // namespace
}  // namespace fenla_desktop::testing
