// The general pasteboard on a real X clipboard: an Xvfb of the test's own, xclip as the other
// program, and a raw X client that takes the clipboard and never answers.
#include <gtest/gtest.h>

#include <cstdio>

#include "apple/app_kit.h"
#include "base/async.h"
#include "base/log.h"
#include "support/xvfb.h"
// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

namespace apple {
namespace {

// What a shell command prints, within 10 s.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(("timeout 10 " + command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Watches who owns the clipboard: xclip returns before its background half has taken it.
class OwnerWatch {
 public:
  explicit OwnerWatch(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (!x_) return;
    clipboard_ = XInternAtom(x_, "CLIPBOARD", False);
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(x_, &event_base, &error_base)) return;
    event_base_ = event_base;
    XFixesSelectSelectionInput(x_, DefaultRootWindow(x_), clipboard_,
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(x_, False);
  }
  ~OwnerWatch() {
    if (x_) XCloseDisplay(x_);
  }
  // Waits (10 s at most) until a window other than `from` owns the clipboard.
  bool changed_from(Window from) {
    if (!x_ || event_base_ < 0) return false;
    for (;;) {
      while (XPending(x_)) {
        XEvent e;
        XNextEvent(x_, &e);
      }
      const Window now = XGetSelectionOwner(x_, clipboard_);
      if (now != from && now != 0) return true;
      // The owner's notice may have come in with that reply: polling would miss it.
      if (XEventsQueued(x_, QueuedAlready) > 0) continue;
      pollfd fd{ConnectionNumber(x_), POLLIN, 0};
      if (::poll(&fd, 1, 10000) <= 0) return false;
    }
  }
  Window owner() { return x_ ? XGetSelectionOwner(x_, clipboard_) : 0; }

 private:
  Display* x_;
  Atom clipboard_ = 0;
  int event_base_ = -1;
};

class XClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::have_program("Xvfb") || !support::have_program("xclip"))
      GTEST_SKIP() << "Xvfb or xclip is not installed";
    display_ = xvfb_.start("320x240x24");
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", display_.c_str(), 1);
    ASSERT_TRUE(control::use_x_clipboard(display_));
    general()->clearContents();
  }
  void TearDown() override { control::use_x_clipboard(std::nullopt); }
  static NSPasteboard* general() { return NSPasteboard::generalPasteboard(); }

  support::Xvfb xvfb_;
  std::string display_;
};

TEST_F(XClipboardTest, TextGoesBothWaysBetweenThePasteboardAndOtherPrograms) {
  // The clock held: however slowly xclip answers on a loaded machine, it is not silent.
  base::async::clock::PauseGuard paused;
  const std::string link = "fenla://join/lobby?invite=Zx9-中文";
  general()->clearContents();
  general()->setString_forType(link, NSPasteboardTypeString);
  EXPECT_EQ(output_of("xclip -selection clipboard -o"), link);
  EXPECT_EQ(output_of("xclip -selection clipboard -o -t TARGETS").find("UTF8_STRING") !=
                std::string::npos,
            true);

  const NSInteger before = general()->changeCount();
  OwnerWatch watch(display_);
  const Window ours = watch.owner();
  ASSERT_EQ(support::run_with_limit("printf 'from another program' | xclip -selection clipboard -i"),
            0);
  ASSERT_TRUE(watch.changed_from(ours)) << "xclip never took the clipboard";
  auto read = general()->stringForType(NSPasteboardTypeString);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->str(), "from another program");
  EXPECT_GT(general()->changeCount(), before) << "a change by another program went unnoticed";

  // Copying again takes the clipboard back.
  general()->clearContents();
  general()->setString_forType("second", NSPasteboardTypeString);
  EXPECT_EQ(output_of("xclip -selection clipboard -o"), "second");
}

TEST_F(XClipboardTest, ACopyOverOurOwnCopyIsOfferedToo) {
  // Each copy gives the clipboard up and takes it again at once; the notice that it was given up
  // arrives after the new offer and must not void it.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const std::string text = "copy " + std::to_string(i);
    general()->clearContents();
    general()->setString_forType(text, NSPasteboardTypeString);
    EXPECT_EQ(output_of("xclip -selection clipboard -o"), text);
  }
}

TEST_F(XClipboardTest, AUrlItemIsOfferedAsTextAndAsAUriList) {
  const std::string link = "http://127.0.0.1:8080/?room=lobby";
  struct Row {
    const char* name;
    NSPasteboardType type;
  };
  const Row rows[] = {{"a URL", NSPasteboardTypeURL}, {"a file URL", NSPasteboardTypeFileURL}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    general()->clearContents();
    general()->setString_forType(link, row.type);
    const std::string targets = output_of("xclip -selection clipboard -o -t TARGETS");
    for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "text/uri-list"})
      EXPECT_NE(targets.find(t), std::string::npos) << t << " missing from " << targets;
    EXPECT_EQ(output_of("xclip -selection clipboard -o"), link);
    EXPECT_EQ(output_of("xclip -selection clipboard -o -t STRING"), link);
    EXPECT_EQ(output_of("xclip -selection clipboard -o -t text/uri-list"), link + "\r\n");
  }
  // Text beside the URL is what text targets give.
  general()->clearContents();
  general()->setString_forType(link, NSPasteboardTypeURL);
  general()->setString_forType("Lobby", NSPasteboardTypeString);
  EXPECT_EQ(output_of("xclip -selection clipboard -o"), "Lobby");
  EXPECT_EQ(output_of("xclip -selection clipboard -o -t text/uri-list"), link + "\r\n");
}

TEST_F(XClipboardTest, AHolderThatNeverAnswersCostsOneWaitAndIsLogged) {
  OwnerWatch watch(display_);
  general()->setString_forType("ours", NSPasteboardTypeString);
  // Ours first for certain: taking it back after the silent client would hide the silence.
  ASSERT_TRUE(watch.changed_from(0)) << "the pasteboard never took the clipboard";
  base::log::Capture capture("debug");
  // A client that takes the clipboard and then reads no more events.
  Display* silent = XOpenDisplay(display_.c_str());
  ASSERT_NE(silent, nullptr);
  Window w = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), w, CurrentTime);
  XSync(silent, False);

  for (int i = 0; i < 3; ++i) {
    auto read = general()->stringForType(NSPasteboardTypeString);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->str(), "ours");
  }
  int warnings = 0;
  for (auto& e : capture.lines())
    warnings += e.message.find("did not answer") != std::string::npos;
  EXPECT_EQ(warnings, 1) << "the silent holder was asked more than once";
  XCloseDisplay(silent);
}

}  // namespace
}  // namespace apple
