/*
 * Checks strings, URLs, notifications, user defaults, the main bundle and process information,
 * comparing what each returns with written-out expectations. The string and URL tests work on
 * plain values, mostly from tables, and share nothing. The notification tests each make their own
 * centre, and deliveries to the main queue happen only when the test turns the run loop. The
 * remaining tests change state that belongs to the whole process, through the control functions or
 * the shared objects, and a fixture resets it after each one.
 */
#include "apple/foundation.h"

#include <gtest/gtest.h>

#include "base/async.h"

namespace apple {
namespace {

TEST(Strings, Utf8AndUtf16Lengths) {
  struct Row {
    const char* name;
    std::string bytes;
    bool valid;
    NSUInteger utf16;
  };
  // The four-byte character is U+1F600, past U+FFFF, so it takes a surrogate pair and counts as
  // two units. The bad rows are a sequence cut short, "/" spelled in two bytes, the surrogate
  // U+D800 and U+110000, one past the last code point.
  const Row rows[] = {
      {"ascii", "abc", true, 3},
      {"two-byte", "\xC3\xA9", true, 1},
      {"astral takes two units", "\xF0\x9F\x98\x80", true, 2},
      {"truncated", "\xE2\x82", false, 0},
      {"overlong slash", "\xC0\xAF", false, 0},
      {"surrogate", "\xED\xA0\x80", false, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // with_bytes takes any bytes and marks the string invalid, whereas stringWithUTF8String
    // returns nothing for the same input.
    auto s = NSString::with_bytes(row.bytes);
    EXPECT_EQ(s.valid(), row.valid);
    EXPECT_EQ(NSString::stringWithUTF8String(row.bytes.c_str()).has_value(), row.valid);
    if (row.valid) {
      EXPECT_STREQ(s.UTF8String(), row.bytes.c_str());
      EXPECT_EQ(s.length(), row.utf16);
    } else {
      // An invalid string gives a null pointer, so code that prints UTF8String must check valid
      // first. The utf16 column is not read for these rows.
      EXPECT_EQ(s.UTF8String(), nullptr);
    }
  }
}

TEST(Urls, WithStringRefusesWhatNSURLRefuses) {
  struct Row {
    const char* text;
    bool accepted;
  };
  // Relative text is accepted, but empty text is not. Spaces, braces and bytes outside ASCII must
  // come percent-encoded, a percent sign needs two hex digits after it, and a scheme may neither
  // start with a digit nor contain an underscore.
  const Row rows[] = {
      {"https://example.com/a?b=c#d", true},
      {"mailto:someone@example.com", true},
      {"relative/path", true},
      {"", false},
      {"https://example.com/a b", false},
      {"https://example.com/\xC3\xA9", false},
      {"https://example.com/%zz", false},
      {"https://example.com/%4", false},
      {"https://exa{mple}.com", false},
      {"1http://x", false},
      {"ht_tp://x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(NSURL::URLWithString(row.text).has_value(), row.accepted);
  }
  auto url = NSURL::URLWithString("HTTPS://example.com/x");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->isFileURL());
  // The text is kept as given; the scheme is not turned to lower case.
  EXPECT_EQ(url->absoluteString(), NSString("HTTPS://example.com/x"));
}

TEST(Urls, FileUrlsRoundTripPathsAndRespectTheBufferLength) {
  auto url = NSURL::fileURLWithPath("/tmp/a b/ü#1.txt");
  EXPECT_TRUE(url.isFileURL());
  // "#" has to be escaped as %23, or it would begin a fragment and cut the path short. "ü" is
  // escaped byte by byte, as %C3%BC.
  EXPECT_EQ(url.absoluteString(), NSString("file:///tmp/a%20b/%C3%BC%231.txt"));
  EXPECT_EQ(url.path(), NSString("/tmp/a b/ü#1.txt"));
  EXPECT_EQ(url.lastPathComponent(), NSString("ü#1.txt"));
  std::string path = "/tmp/a b/ü#1.txt";
  // Exactly the path and its terminator, the smallest buffer that is accepted. The fill of "x"
  // would show a missing terminator.
  std::vector<char> buf(path.size() + 1, 'x');
  ASSERT_TRUE(url.getFileSystemRepresentation_maxLength(buf.data(), buf.size()));
  EXPECT_EQ(std::string(buf.data()), path);
  // One byte short of the terminator: refused, and the buffer is left alone.
  std::vector<char> small(path.size(), 'x');
  EXPECT_FALSE(url.getFileSystemRepresentation_maxLength(small.data(), small.size()));
  EXPECT_EQ(small[0], 'x');
  // Refused for the kind of URL, since the buffer is large enough.
  EXPECT_FALSE(NSURL::URLWithString("https://e.com/x")->getFileSystemRepresentation_maxLength(
      buf.data(), buf.size()));
  EXPECT_EQ(NSURL::fileURLWithPath_isDirectory("/tmp/d", true).absoluteString(),
            NSString("file:///tmp/d/"));
}

// An observer class with a run-time method, as a program's delegate classes are.
class Listener : public NSObject {
  APPLE_CLASS(Listener)
 public:
  Listener() = default;
  std::vector<std::string> seen;
};
APPLE_DEFINE_CLASS(Listener, NSObject)

SEL listener_selector() {
  // The static initialiser adds the method once, on first use, however many tests ask for the
  // selector. The lambda captures nothing, so it can serve as a plain function.
  static SEL sel = [] {
    SEL s = sel_registerName("noticed:");
    class_addMethod(Listener::class_object(), s, [](id self, SEL, id arg) -> id {
      // Neither cast is checked: the selector may only be sent to a Listener, with a notification
      // as its argument.
      auto* n = static_cast<NSNotification*>(arg);
      static_cast<Listener*>(self)->seen.push_back(n->name().str());
      return nullptr;
    });
    return s;
  }();
  return sel;
}

TEST(Notifications, SelectorObserversMatchNameAndObjectAndAreHeldWeakly) {
  NSNotificationCenter center;
  auto sender = make<NSObject>();
  auto other = make<NSObject>();
  auto any = make<Listener>();
  auto named = make<Listener>();
  auto from_sender = make<Listener>();
  // An empty name matches every name and a null object every sender. So the first hears both posts
  // below, the second only "A", and the third only what sender posts.
  center.addObserver_selector_name_object(any.get(), listener_selector(), "", nullptr);
  center.addObserver_selector_name_object(named.get(), listener_selector(), "A", nullptr);
  center.addObserver_selector_name_object(from_sender.get(), listener_selector(), "",
                                          sender.get());
  center.postNotificationName_object("A", sender.get());
  center.postNotificationName_object("B", other.get());
  EXPECT_EQ(any->seen, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(named->seen, (std::vector<std::string>{"A"}));
  EXPECT_EQ(from_sender->seen, (std::vector<std::string>{"A"}));

  // A released observer is never called and drops out.
  any.reset();
  center.postNotificationName_object("A", sender.get());
  // Three were added and one was released without being removed, which leaves two.
  EXPECT_EQ(center.observer_count(), 2u);
  center.removeObserver(named.get());
  center.postNotificationName_object("A", sender.get());
  // The second "A" reached this observer and the third came after its removal, so it has seen two.
  EXPECT_EQ(named->seen.size(), 2u);
}

TEST(Notifications, BlockObserversRunOnTheirQueueAndStopWhenRemoved) {
  base::async::clock::PauseGuard paused;
  NSNotificationCenter center;
  std::vector<std::string> seen;
  // Declared ahead of the first block, which captures it by reference, and filled in before the
  // post that makes the block use it.
  Ref<NSObject> later;
  auto now = center.addObserverForName_object_queue_usingBlock(
      "N", nullptr, nullptr, [&](NSNotification* n) {
        seen.push_back("now " + n->name().str());
        // Removing another observer during a post keeps it from being called by that post.
        center.removeObserver(later.get());
      });
  later = center.addObserverForName_object_queue_usingBlock(
      "N", nullptr, nullptr, [&](NSNotification*) { seen.push_back("removed one ran"); });
  auto main = center.addObserverForName_object_queue_usingBlock(
      "N", nullptr, NSOperationQueue::mainQueue(),
      [&](NSNotification* n) { seen.push_back("main " + n->name().str()); });
  // With no queue a block runs inside the post itself; the one on the main queue waits until the
  // run loop is turned.
  center.postNotificationName_object_userInfo("N", nullptr, {{"k", 1}});
  EXPECT_EQ(seen, (std::vector<std::string>{"now N"}));
  control::run_until_idle();
  EXPECT_EQ(seen, (std::vector<std::string>{"now N", "main N"}));
  center.removeObserver(now.get());
  center.removeObserver(main.get());
  center.postNotificationName_object("N", nullptr);
  control::run_until_idle();
  EXPECT_EQ(seen.size(), 2u);
}

// The defaults, the bundle and the process information are single objects for the whole process,
// so whatever a test sets would otherwise be seen by the next.
class FoundationState : public ::testing::Test {
 protected:
  void TearDown() override { control::reset_foundation(); }
};

TEST_F(FoundationState, DefaultsLookInTheAppDomainThenGlobalThenRegistration) {
  auto* d = NSUserDefaults::standardUserDefaults();
  // The identifier names the app's own domain, the one that setObject_forKey writes to and that is
  // looked up by name further down.
  control::set_main_bundle({.identifier = "dev.fenla.app"});
  d->registerDefaults({{"k", std::string("registered")}, {"n", NSInteger(3)}});
  EXPECT_EQ(d->stringForKey("k"), NSString("registered"));
  d->setPersistentDomain_forName({{"k", std::string("global")}, {"AppleShowScrollBars", true}},
                                 NSGlobalDomain);
  EXPECT_EQ(d->stringForKey("k"), NSString("global"));
  d->setObject_forKey(std::string("mine"), "k");
  EXPECT_EQ(d->stringForKey("k"), NSString("mine"));
  EXPECT_EQ(d->persistentDomainForName("dev.fenla.app")->count("k"), 1u);
  EXPECT_TRUE(d->boolForKey("AppleShowScrollBars"));
  EXPECT_EQ(d->integerForKey("n"), 3);
  EXPECT_FALSE(d->boolForKey("missing"));
  // A stored number is not turned into a string; the key reads as absent.
  EXPECT_FALSE(d->stringForKey("n"));
  d->removeObjectForKey("k");
  // Removing clears only the app's own value, so the global one shows through again.
  EXPECT_EQ(d->stringForKey("k"), NSString("global"));
}

TEST_F(FoundationState, BundleWithAndWithoutAnIdentifier) {
  auto* b = NSBundle::mainBundle();
  // No identifier is set at this point. The pointer stays the same and shows the new values once
  // the bundle is set.
  EXPECT_FALSE(b->bundleIdentifier());
  EXPECT_FALSE(b->objectForInfoDictionaryKey("CFBundleIdentifier"));
  control::set_main_bundle({.identifier = "dev.fenla.app",
                            .path = "/Applications/Fenla.app",
                            .info = {{"CFBundleShortVersionString", std::string("1.2")}},
                            .auxiliary_executables = {"cli"}});
  EXPECT_EQ(b->bundleIdentifier(), NSString("dev.fenla.app"));
  // The dictionary holds std::any values, and the cast throws if the stored type is not exactly
  // std::string.
  EXPECT_EQ(std::any_cast<std::string>(*b->objectForInfoDictionaryKey("CFBundleShortVersionString")),
            "1.2");
  auto cli = b->URLForAuxiliaryExecutable("cli");
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->path(), NSString("/Applications/Fenla.app/Contents/MacOS/cli"));
  // Only names listed as auxiliary executables are found.
  EXPECT_FALSE(b->URLForAuxiliaryExecutable("other"));
}

TEST_F(FoundationState, ProcessInfoVersionStateAndActivities) {
  auto* p = NSProcessInfo::processInfo();
  EXPECT_EQ(p->operatingSystemVersion(), (NSOperatingSystemVersion{15, 3, 0}));
  control::set_os_version({14, 0, 0});
  EXPECT_FALSE(p->isOperatingSystemAtLeastVersion({15, 0, 0}));
  EXPECT_TRUE(p->isOperatingSystemAtLeastVersion({12, 0, 0}));

  int changes = 0;
  // With no queue the block runs while the state is being set, so the count can be checked at
  // once.
  auto token = NSNotificationCenter::defaultCenter()->addObserverForName_object_queue_usingBlock(
      NSProcessInfoThermalStateDidChangeNotification, nullptr, nullptr,
      [&](NSNotification*) { ++changes; });
  control::set_thermal_state(NSProcessInfoThermalStateSerious);
  EXPECT_EQ(p->thermalState(), NSProcessInfoThermalStateSerious);
  EXPECT_EQ(changes, 1);
  // The block holds a reference to a local and the centre is shared by the process, so it must be
  // removed before the test returns.
  NSNotificationCenter::defaultCenter()->removeObserver(token.get());

  auto activity = p->beginActivityWithOptions_reason(NSActivityUserInitiated, "call");
  ASSERT_EQ(control::activities().size(), 1u);
  EXPECT_EQ(control::activities()[0].reason, "call");
  // The token from the beginning is what ends the activity and takes it off the list.
  p->endActivity(activity.get());
  EXPECT_TRUE(control::activities().empty());
}

}  // namespace
}  // namespace apple
