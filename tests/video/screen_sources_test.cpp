// What the share picker is offered: screens and windows by name, then their thumbnails as they
// come, and the one error item a failed listing ends with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "apple/core_graphics.h"
#include "apple/objc.h"
#include "apple/pictures.h"
#include "apple/screen_capture_kit.h"
#include "engine/fixture.h"
#include "fenla_core/engine.h"
#include "fenla_core/screen_mac.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace async = base::async;
using screen::SourceId;
using Item = base::Result<screen_mac::ShareSourceUpdate>;

// Runs a real Engine against a scripted screen: displays, windows and answers are set through
// apple::control, whose state is shared by the whole process, so SetUp and TearDown both reset it.
// A test asks for sources and reads the returned receiver, usually to its end through drain().
class ScreenSources : public ::testing::Test {
 protected:
  void SetUp() override {
    apple::control::reset_screen_capture();
    // Three shapes for the size rule: a scale-2 display, a scale-1 display of another aspect
    // ratio, and a 1 x 1 display whose thumbnail can't follow the plain ratio.
    apple::control::set_displays({
        {.id = 1, .bounds = apple::CGRectMake(0, 0, 1440, 900), .scale = 2},
        {.id = 2, .bounds = apple::CGRectMake(1440, 0, 1920, 1080), .scale = 1},
        {.id = 3, .bounds = apple::CGRectMake(3360, 0, 1, 1), .scale = 1},
    });
    auto app = [](const char* name, std::int32_t pid = 4000) {
      return apple::control::ScreenApp{name, pid};
    };
    // Notes, Terminal and Preview are expected in the picker; the second has a blank title and the
    // third has none, so both must be named after their owner. The other six are to be left out:
    // too narrow, on layer 3, off screen, the Dock's strip, this process's own (by pid), and one
    // without an owner.
    apple::control::set_screen_windows({
        {.id = 7, .frame = apple::CGRectMake(100, 100, 640, 360), .title = "Notes", .owner = app("Notes"), .rgb = 0xC03030},
        {.id = 8, .frame = apple::CGRectMake(0, 0, 400, 300), .title = "   ", .owner = app("Terminal", 4001)},
        {.id = 10, .frame = apple::CGRectMake(0, 0, 400, 300), .owner = app("Preview", 4002)},
        {.id = 11, .frame = apple::CGRectMake(0, 0, 119, 500), .title = "narrow", .owner = app("Notes")},
        {.id = 12, .frame = apple::CGRectMake(0, 0, 400, 300), .layer = 3, .title = "menu", .owner = app("Notes")},
        {.id = 13, .frame = apple::CGRectMake(0, 0, 400, 300), .on_screen = false, .title = "min", .owner = app("Notes")},
        {.id = 14, .frame = apple::CGRectMake(0, 0, 1440, 80), .title = "Dock", .owner = app("Dock", 50)},
        {.id = 9, .frame = apple::CGRectMake(0, 0, 800, 600), .title = "Fenla", .owner = app("Fenla", ::getpid()), .rgb = 0x30C030},
        {.id = 15, .frame = apple::CGRectMake(0, 0, 400, 300), .title = "orphan"},
    });
    auto [engine, rx] = std::move(Engine::create()).value();
    engine_ = std::move(engine);
    events_ = std::move(rx);
  }
  void TearDown() override {
    // The engine goes first, so that it isn't still working against the scripted screen while that
    // is released and reset. In a test that has already destroyed it, this does nothing.
    engine_.reset();
    apple::control::release_held_screenshots();
    apple::control::release_held_content();
    apple::control::reset_screen_capture();
    apple::control::reset_displays();
    // SetUp doesn't set the version, and the last row of the failed-listing test leaves it at
    // 13.6, which would carry over into later tests.
    apple::control::set_os_version({15, 3, 0});
  }

  // Every item until the channel ends.
  static std::vector<Item> drain(async::mpsc::Receiver<Item>& rx) {
    std::vector<Item> items;
    for (;;) {
      using Status = async::mpsc::Receiver<Item>::TryRecv;
      Status status = Status::kEmpty;
      std::optional<Item> got;
      // An empty channel gives neither an item nor kEnded, so the wait polls again; an item or the
      // end of the channel stops it.
      if (!eventually([&] { return (got = rx.try_recv(&status)) || status == Status::kEnded; })) {
        // ADD_FAILURE because the ASSERT macros need a function returning void; the caller still
        // gets the items that came before the wait ran out.
        ADD_FAILURE() << "the listing neither sent nor ended";
        return items;
      }
      // The wait succeeded without an item, so the status was kEnded.
      if (!got) return items;
      items.push_back(std::move(*got));
    }
  }

  std::unique_ptr<Engine> engine_;
  EventReceiver events_;
};

TEST_F(ScreenSources, ScreensThenTheWindowsThatPassWithThumbnailsSizedByTheRule) {
  auto rx = engine_->screen_sources(320);
  auto items = drain(rx);
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items[0].ok()) << items[0].error().to_string();
  const auto* sources = std::get_if<screen_mac::ShareSourceUpdate::Sources>(&items[0]->v);
  ASSERT_TRUE(sources) << "the list comes first";
  std::vector<std::string> names;
  for (const auto& s : sources->sources) {
    names.push_back(s.name + (s.app ? " (" + *s.app + ")" : ""));
    // The list goes out without pictures; they follow as separate Thumbnail items carrying the
    // same ids.
    EXPECT_FALSE(s.thumbnail);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Screen 1", "Screen 2", "Screen 3", "Notes (Notes)",
                                             "Terminal (Terminal)", "Preview (Preview)"}));
  EXPECT_EQ(sources->sources[0].id, SourceId::Display(1));
  EXPECT_EQ(sources->sources[3].id, SourceId::Window(7));

  // Keyed by id, so the checks below don't depend on the order in which thumbnails arrive.
  std::map<SourceId, std::pair<std::size_t, std::size_t>> sizes;
  for (std::size_t i = 1; i < items.size(); ++i) {
    ASSERT_TRUE(items[i].ok());
    const auto* t = std::get_if<screen_mac::ShareSourceUpdate::Thumbnail>(&items[i]->v);
    ASSERT_TRUE(t && t->image && t->image->get());
    EXPECT_EQ(apple::CVPixelBufferGetPixelFormatType(t->image->get()),
              apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    sizes[t->id] = {apple::CVPixelBufferGetWidth(t->image->get()),
                    apple::CVPixelBufferGetHeight(t->image->get())};
    if (t->id == SourceId::Display(1)) {
      // This program's window (green, at 0,0 800 x 600 points) is left out of the screen.
      auto argb = apple::pictures::to_argb(t->image->get());
      ASSERT_TRUE(argb.ok());
      // 1440 points over 320 pixels is 4.5 points a pixel, so (11, 111) is about (50, 500): inside
      // this program's window and left of Notes, which starts at x = 100. That window's green is
      // 0xC0, so a value under 0x80 shows it wasn't drawn.
      const std::uint32_t px = argb->rgb_at(11, 111);
      EXPECT_LT((px >> 8) & 0xFF, 0x80u) << std::hex << px;
      // (60, 60) is the point (270, 270), inside Notes, which spans 100 to 740 across and 100 to
      // 460 down; its red is 0xC0.
      const std::uint32_t notes = argb->rgb_at(60, 60);
      EXPECT_GT((notes >> 16) & 0xFF, 0x60u) << "the Notes window shows: " << std::hex << notes;
    }
    if (t->id == SourceId::Window(7)) {
      // The pid in the name keeps test processes running at the same time off each other's file.
      const auto path = std::filesystem::temp_directory_path() /
                        ("fenla-thumbnail-" + std::to_string(::getpid()) + ".png");
      ASSERT_TRUE(apple::pictures::write_png(t->image->get(), path.string()).ok());
      auto read = apple::pictures::read_png(path.string());
      // Removed before the result is checked, since a failing ASSERT would return and leave the
      // file behind.
      std::filesystem::remove(path);
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->width, 320);
      EXPECT_EQ(read->height, 180);
      // The centre pixel's red against the window's 0xC03030, with a margin of 4 for the trip
      // through YCbCr.
      EXPECT_NEAR(double(read->rgb_at(160, 90) >> 16), 0xC0, 4) << "the window's own picture";
    }
  }
  using Size = std::pair<std::size_t, std::size_t>;
  // Checked before the lookups below, because operator[] adds an entry of 0 x 0 for a missing id
  // and would change the count.
  EXPECT_EQ(sizes.size(), 6u) << "one thumbnail per source";
  // The height follows the width of 320: 900 * 320 / 1440 = 200, and for the next display 1080 *
  // 320 / 1920 = 180.
  EXPECT_EQ(sizes[SourceId::Display(1)], (Size{320, 200}));
  EXPECT_EQ(sizes[SourceId::Display(2)], (Size{320, 180}));
  EXPECT_EQ(sizes[SourceId::Display(3)], (Size{2, 2})) << "1 x 1 gives 2 x 2";
  EXPECT_EQ(sizes[SourceId::Window(7)], (Size{320, 180}));
  EXPECT_TRUE(eventually([] { return screen_mac::THUMBNAIL_BUDGET().available() == 4; }));
}

TEST_F(ScreenSources, OneDisplayIsTheEntireScreenAndWideThumbnailsAreNotScaledUp) {
  apple::control::set_displays({{.id = 1, .bounds = apple::CGRectMake(0, 0, 300, 200), .scale = 1}});
  apple::control::set_screen_windows({});
  // The limit of 4000 is far above the display's 300 pixels, so the thumbnail must keep the
  // source's width.
  auto rx = engine_->screen_sources(4000);
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  const auto& list = std::get<screen_mac::ShareSourceUpdate::Sources>(items[0]->v).sources;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Entire screen");
  const auto& t = std::get<screen_mac::ShareSourceUpdate::Thumbnail>(items[1]->v);
  EXPECT_EQ(apple::CVPixelBufferGetWidth(t.image->get()), 300u);
}

TEST_F(ScreenSources, AThumbnailHeldPastThreeSecondsIsLeftOutWhileOthersArrive) {
  apple::control::answer_screenshots_of(7, apple::control::ScreenshotAnswer::kHeld);
  apple::control::answer_screenshots_of(8, apple::control::ScreenshotAnswer::kImageless);
  apple::control::answer_screenshots_of(10, apple::control::ScreenshotAnswer::kError);
  // Paused before the request, so the three-second limit passes when the test advances the clock
  // and not while it waits for the other items.
  async::clock::PauseGuard paused;
  auto rx = engine_->screen_sources(320);
  std::vector<Item> items;
  ASSERT_TRUE(eventually([&] {
    while (auto got = rx.try_recv()) items.push_back(std::move(*got));
    return items.size() == 4;  // the list and the three screens
  }));
  // Three screens and three windows. Advancing before all six were asked for could let a late
  // request start its limit after the jump.
  EXPECT_TRUE(eventually([] { return apple::control::screenshots_taken() == 6; }));
  async::clock::advance(4s);
  auto rest = drain(rx);
  EXPECT_TRUE(rest.empty()) << "nothing for the held, imageless or failing windows";
  apple::control::release_held_screenshots();
  EXPECT_TRUE(eventually([] { return screen_mac::THUMBNAIL_BUDGET().available() == 4; }))
      << "every permit comes back";
}

TEST_F(ScreenSources, AFailedListingIsOneErrorItem) {
  struct Row {
    const char* name;
    std::function<void()> script;
    const char* text;
  } rows[] = {
      {"preflight off", [] { apple::control::set_screen_capture_allowed(false); },
       "Screen Recording permission is off"},
      {"declined", [] { apple::control::answer_content(apple::control::ContentAnswer::kDeclined); },
       "Screen Recording permission is off"},
      {"another error",
       [] { apple::control::answer_content(apple::control::ContentAnswer::kError, "The display is asleep"); },
       "The display is asleep"},
      {"neither content nor error",
       [] { apple::control::answer_content(apple::control::ContentAnswer::kNoAnswer); }, "unknown error"},
      {"handler dropped", [] { apple::control::answer_content(apple::control::ContentAnswer::kDropped); },
       "screen capture didn't answer"},
      {"macOS 13", [] { apple::control::set_os_version({13, 6, 0}); },
       "screen sharing needs macOS 14 or later"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a clean script, or an earlier row's refusal would decide the later
    // ones.
    apple::control::reset_screen_capture();
    apple::control::set_os_version({15, 3, 0});
    row.script();
    auto rx = engine_->screen_sources(320);
    auto items = drain(rx);
    // The error is the single item and the channel ends after it; no list comes before it, and no
    // screenshot is taken.
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0].ok());
    EXPECT_EQ(items[0].error().to_string(), row.text);
    EXPECT_EQ(apple::control::screenshots_taken(), 0);
  }
}

TEST_F(ScreenSources, ContentThatTakesTenSecondsIsAnError) {
  apple::control::answer_content(apple::control::ContentAnswer::kHeld);
  async::clock::PauseGuard paused;
  auto rx = engine_->screen_sources(320);
  // Asked: the query's time limit runs from here.
  ASSERT_TRUE(eventually([] { return apple::control::held_content_queries() == 1; }));
  // One second past the ten-second limit, while the query is still held.
  async::clock::advance(11s);
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error().to_string(),
            "macOS took too long to list screens and windows; try again");
}

TEST_F(ScreenSources, ADroppedReceiverOrAnEngineShutdownEndsItQuietly) {
  apple::control::answer_screenshots_of(7, apple::control::ScreenshotAnswer::kHeld);
  {
    auto rx = engine_->screen_sources(320);
    // The list has arrived, so leaving this scope drops the receiver while thumbnails are still
    // being made; their permits must come back all the same.
    auto first = recv_within(rx, "the list");
    ASSERT_TRUE(first && first->ok());
  }
  // The held screenshot may be asked for a moment after the list went out.
  EXPECT_TRUE(eventually([] {
    apple::control::release_held_screenshots();
    return screen_mac::THUMBNAIL_BUDGET().available() == 4;
  }));

  apple::control::answer_content(apple::control::ContentAnswer::kHeld);
  auto rx = engine_->screen_sources(320);
  ASSERT_TRUE(eventually([] { return apple::control::held_content_queries() == 1; }));
  // The engine is destroyed with the content query still unanswered; the receiver outlives it and
  // must see the channel end without an item.
  engine_.reset();
  EXPECT_TRUE(drain(rx).empty()) << "no error item on shutdown";
}

}  // namespace
}  // namespace fenla_core
