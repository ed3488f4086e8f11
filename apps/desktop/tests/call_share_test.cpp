// The share picker: what each state of the listing shows, the 12 s limit, permission, choosing
// a source and a preset, and what Confirm hands to the call in either variant.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "apple/pixel_buffer.h"
#include "base/log.h"
#include "call_fixture.h"
#include "fenla_desktop/share_picker/share_picker.h"
#include "fenla_desktop/shell/actions.h"
#include "kiln/text.h"

namespace fenla_desktop::testing {
namespace {

using fenla_core::screen::SourceId;
using fenla_core::screen_mac::ShareSource;
using fenla_core::screen_mac::ShareSourceUpdate;
using std::chrono::seconds;

constexpr kiln::Rgba kAccent = kiln::rgb(0x4F8CFF);
constexpr kiln::Rgba kChip = kiln::rgb(0x22242B);
constexpr kiln::Rgba kCard = kiln::rgb(0x141519);

// Takes the id first although ShareSource stores it third. The thumbnail starts null, as in a
// fresh list; pictures come later as updates of their own.
ShareSource source(SourceId id, std::string name, std::optional<std::string> app = {}) {
  return ShareSource{std::move(name), std::move(app), id, nullptr};
}

// Gives a new shared_ptr on each call, so a test that keeps its copy can tell from use_count()
// whether the picker holds the picture too. The width of 416 is the one the picker asks the engine
// for.
std::shared_ptr<fenla_core::screen_mac::Thumbnail> thumbnail() {
  apple::CVPixelBufferRef b = nullptr;
  apple::CVPixelBufferCreate(nullptr, 416, 234, apple::kCVPixelFormatType_32BGRA, nullptr, &b);
  return std::make_shared<fenla_core::screen_mac::Thumbnail>(b);
}

// Lays text out with Pango and replaces the screen access request with a counter and a canned
// answer, so no test raises a real macOS prompt. Keys are bound here because the tests confirm
// with Enter and cancel with Escape.
class SharePickerTest : public CallFixture {
 protected:
  SharePickerTest() : CallFixture(std::make_shared<kiln::PangoTextSystem>()) {
    actions::bind_share_picker_keys(t.app());
    share_picker::set_access_request(t.app(), [this] {
      ++access_requests;
      return access_answer.load();
    });
  }

  // Opens the picker through the call, as the app does, then wraps the window the call stored.
  // While a picker is open, a second call gives a wrapper for that same window, whatever `record`
  // says.
  kiln::test::TestWindow open(const kiln::Entity<call::Call>& c, bool record = false) {
    with(c, [&](call::Call& call, auto& cx) { call.open_share_picker(record, cx); });
    t.run_until_parked();
    EXPECT_TRUE(read(c).share_picker);
    return kiln::test::TestWindow(t, *read(c).share_picker);
  }
  // Replies to the newest listing, so after a retry the answer reaches the second request and not
  // the first. A picker must have asked for a listing before this is called.
  void answer(base::Result<ShareSourceUpdate> update) {
    script->listings.back().send(std::move(update));
    t.run_until_parked();
  }
  void list(std::vector<ShareSource> sources) {
    answer(ShareSourceUpdate{ShareSourceUpdate::Sources{std::move(sources)}});
  }
  // Carries the view's address out of the update callback. The reference is good only while the
  // picker's window lives, so read it afresh after each step rather than keeping it.
  const share_picker::SharePicker& picker(kiln::test::TestWindow& w) {
    const share_picker::SharePicker* p = nullptr;
    (void)kiln::WindowHandle<share_picker::SharePicker>(w.id()).update(
        t.app(), [&](share_picker::SharePicker& v, kiln::Window&, auto&) { p = &v; });
    return *p;
  }
  // Closed can mean two things: the app no longer knows the id, or the window is still there but
  // marked as removed.
  bool open_now(kiln::WindowId id) {
    auto* w = t.app().window(id);
    return w && !w->removed();
  }
  // Joins the window's texts in order, one per line, so that find() can test both presence and, by
  // comparing positions, which text comes first.
  std::string texts(kiln::test::TestWindow& w) {
    std::string all;
    for (const auto& s : w.texts()) all += s + "\n";
    return all;
  }

  // Atomic, as is the answer below, so that both may be touched from another thread than the
  // test's. Tests wait on them with pump_until.
  std::atomic<int> access_requests{0};
  std::atomic<bool> access_answer{false};
};

TEST_F(SharePickerTest, ListingShowsScreensThenWindowsWithTheFirstSelected) {
  auto c = connected();
  auto w = open(c);
  EXPECT_EQ(w.platform().get_title(), "Share your screen");
  EXPECT_EQ(w.window().viewport_size(), (kiln::Size{760, 580}));
  // Opening made exactly one request, for thumbnails 416 wide.
  ASSERT_EQ(script->listing_widths, (std::vector<uint32_t>{416}));
  EXPECT_NE(texts(w).find("Looking for screens and windows…"), std::string::npos);
  // An opacity of 0.4 is how Share looks while there is nothing to confirm; it goes to 1 once a
  // source is selected.
  EXPECT_FLOAT_EQ(w.get("share").opacity(), 0.4f);
  // Preset 1 is 15 fps text, the preset a new Call starts with.
  EXPECT_EQ(w.get(kiln::ElementId("preset", 1)).background(), kAccent);
  w.snapshot("share-picker-loading");
  w.press("enter");
  EXPECT_TRUE(open_now(w.id())) << "Enter before a list confirmed";

  // A window leads the list on purpose. Picking the first item of the list gives window 7, while
  // picking the first item on show would give display 1, so the two rules can be told apart.
  list({source(SourceId::Window(7), "Notes — ideas", "Notes"),
        source(SourceId::Display(1), "Built-in Display"), source(SourceId::Window(9), "Inbox", "Mail")});
  EXPECT_EQ(picker(w).selected, SourceId::Window(7)) << "the first of the list, whatever its kind";
  const auto all = texts(w);
  ASSERT_NE(all.find("SCREENS"), std::string::npos);
  // Sections go by kind: SCREENS is on top although the display came second in the list.
  EXPECT_LT(all.find("SCREENS"), all.find("WINDOWS"));
  EXPECT_LT(all.find("Notes — ideas"), all.find("Inbox")) << "the engine's order is kept";
  // The chip colour marks the selected source; the others keep the card colour.
  EXPECT_EQ(w.get(kiln::ElementId("window", 7)).background(), kChip);
  EXPECT_EQ(w.get(kiln::ElementId("display", 1)).background(), kCard);
  EXPECT_FLOAT_EQ(w.get("share").opacity(), 1.0f);
  answer(ShareSourceUpdate{ShareSourceUpdate::Thumbnail{SourceId::Display(1), thumbnail()}});
  w.snapshot("share-picker-ready");
}

TEST_F(SharePickerTest, EmptyAndOneKindOnlyLists) {
  auto c = connected();
  auto w = open(c);
  // An empty list is a valid answer, not a failure: the picker leaves its loading state but has no
  // source to select, so neither Enter nor the button closes it or starts a share.
  list({});
  EXPECT_NE(texts(w).find("Nothing to share."), std::string::npos);
  EXPECT_FLOAT_EQ(w.get("share").opacity(), 0.4f);
  w.press("enter");
  w.click("share");
  EXPECT_TRUE(open_now(w.id()));
  EXPECT_TRUE(script->shares.empty());

  // The same listing may send again, and the new list replaces the old one without a retry. A
  // heading with no sources under it is left out.
  list({source(SourceId::Window(3), "Terminal", "Terminal")});
  const auto all = texts(w);
  EXPECT_NE(all.find("WINDOWS"), std::string::npos);
  EXPECT_EQ(all.find("SCREENS"), std::string::npos);
}

TEST_F(SharePickerTest, SilentEngineTimesOutAndALateListIsNotShown) {
  base::log::Capture log("fenla_desktop=debug");
  auto c = connected();
  auto w = open(c);
  // Moves the test clock to one second short of the limit; the next step completes the 12 s.
  t.advance(seconds(11));
  EXPECT_TRUE(std::holds_alternative<share_picker::Loading>(picker(w).sources));
  t.advance(seconds(1));
  EXPECT_NE(texts(w).find("Couldn't list screens: macOS took too long to respond. Please try "
                          "again."),
            std::string::npos);
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::share_picker",
                           "screen share picker timed out"));
  w.snapshot("share-picker-failed");
  // Sends directly instead of through answer(), because the result matters: false means the picker
  // has dropped its receiving end, so a late list can't replace the error.
  EXPECT_FALSE(script->listings.back().send(
      ShareSourceUpdate{ShareSourceUpdate::Sources{{source(SourceId::Display(1), "Late")}}}))
      << "the listing was still being read";
  t.run_until_parked();
  EXPECT_EQ(texts(w).find("Late"), std::string::npos);
  // Retry asks the engine anew and returns to loading; the timed-out listing stays first in the
  // script.
  w.click("retry");
  EXPECT_EQ(script->listings.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<share_picker::Loading>(picker(w).sources));
}

TEST_F(SharePickerTest, ListingErrors) {
  base::log::Capture log("fenla_desktop=debug");
  auto c = connected();
  auto w = open(c);
  answer(base::Error("capture service crashed"));
  EXPECT_NE(texts(w).find("Couldn't list screens: capture service crashed"), std::string::npos);
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::share_picker",
                           "screen share picker: capture service crashed"));
  // Drops the warning of the crash, so that the empty log checked below speaks for the permission
  // case alone.
  log.clear();
  w.click("retry");
  // This error is told apart by its type, not its text. It leads to a state of its own, with
  // instructions instead of the "Couldn't list screens" line.
  answer(base::Error(fenla_core::screen_mac::NoPermission{}));
  EXPECT_TRUE(std::holds_alternative<share_picker::PermissionNeeded>(picker(w).sources));
  EXPECT_NE(texts(w).find("remove it with \u2212, then turn it on again."), std::string::npos);
  EXPECT_TRUE(log.lines().empty()) << "the permission view logs nothing";
  w.snapshot("share-picker-permission");
}

TEST_F(SharePickerTest, RefusedAccessOpensSystemSettingsAndGrantedAccessListsAgain) {
  auto c = connected();
  auto w = open(c);
  answer(base::Error(fenla_core::screen_mac::NoPermission{}));
  w.click("open-settings");
  // The request may be answered off the test's thread, so the test pumps until the effect shows
  // instead of running until parked.
  ASSERT_TRUE(pump_until([&] { return access_requests.load() == 1; })) << "never asked";
  const std::string url =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
  ASSERT_TRUE(pump_until([&] { return !t.platform().opened_urls().empty(); }))
      << "System Settings never opened";
  EXPECT_EQ(t.platform().opened_urls().back(), url);
  // A refusal only opens the settings page. The picker keeps its instructions and asks for no
  // second listing, since that would fail the same way.
  EXPECT_TRUE(std::holds_alternative<share_picker::PermissionNeeded>(picker(w).sources));
  EXPECT_EQ(script->listings.size(), 1u);

  // With access granted, the same button lists again and leaves System Settings alone: the count
  // of opened links stays at 1.
  access_answer = true;
  w.click("open-settings");
  ASSERT_TRUE(pump_until([&] { return script->listings.size() == 2; }));
  EXPECT_TRUE(std::holds_alternative<share_picker::Loading>(picker(w).sources));
  EXPECT_EQ(t.platform().opened_urls().size(), 1u);
}

TEST_F(SharePickerTest, StrayThumbnailsAreReleased) {
  auto c = connected();
  auto w = open(c);
  auto early = thumbnail();
  // No list has come yet, so there is no source this picture could belong to.
  answer(ShareSourceUpdate{ShareSourceUpdate::Thumbnail{SourceId::Display(1), early}});
  list({source(SourceId::Display(1), "Built-in Display")});
  auto stray = thumbnail();
  answer(ShareSourceUpdate{ShareSourceUpdate::Thumbnail{SourceId::Window(4), stray}});
  // A count of 1 means the test's own pointer is the last one left. A picker that queued strays
  // would keep their pixel buffers alive and show 2.
  EXPECT_EQ(early.use_count(), 1) << "a thumbnail before the list was kept";
  EXPECT_EQ(stray.use_count(), 1) << "a thumbnail of no listed source was kept";
  EXPECT_FALSE(std::get<share_picker::Ready>(picker(w).sources).sources[0].thumbnail);
}

TEST_F(SharePickerTest, ConfirmSharesTheChoiceAndTheNextPickerStartsWithItsPreset) {
  auto c = connected();
  auto w = open(c);
  list({source(SourceId::Display(1), "Built-in Display"), source(SourceId::Window(7), "Notes", "Notes")});
  w.click(kiln::ElementId("window", 7));
  EXPECT_EQ(w.get(kiln::ElementId("window", 7)).background(), kChip);
  // Preset 3 is 60 fps motion. Choosing it must also take the accent colour away from preset 1.
  w.click(kiln::ElementId("preset", 3));
  EXPECT_EQ(w.get(kiln::ElementId("preset", 3)).background(), kAccent);
  EXPECT_EQ(w.get(kiln::ElementId("preset", 1)).background(), kChip);
  w.click("share");
  // The 7 is the id of the chosen window, and "60 true" is preset 3: its frame rate and its motion
  // flag.
  EXPECT_EQ(script->shares, (std::vector<std::string>{"1 7 60 true"}));
  EXPECT_FALSE(open_now(w.id()));
  // The choice is stored in the call, not in the closed window; that is how the next picker can
  // start with it.
  EXPECT_EQ(read(c).share_preset, (share_picker::SharePreset{60, true}));
  EXPECT_TRUE(read(c).me.read(t.app()).screen) << "the own preview is ready for frames";

  auto again = open(c);
  EXPECT_NE(again.id(), w.id());
  EXPECT_EQ(again.get(kiln::ElementId("preset", 3)).background(), kAccent);
  // Escape closes the picker without confirming, so the script still holds the one earlier share.
  again.press("escape");
  EXPECT_FALSE(open_now(again.id()));
  EXPECT_EQ(script->shares.size(), 1u);
}

TEST_F(SharePickerTest, RecordVariantDoubleClickRecordsAtThePreset) {
  auto c = connected();
  auto w = open(c, true);
  EXPECT_EQ(w.platform().get_title(), "Record your screen");
  EXPECT_EQ(w.get("share").text, "Record");
  // Asking again, even to share, brings the same picker forward unchanged.
  auto same = open(c, false);
  EXPECT_EQ(same.id(), w.id());
  EXPECT_TRUE(picker(w).record);
  list({source(SourceId::Display(1), "Built-in Display")});
  w.click(kiln::ElementId("preset", 0));
  w.snapshot("record-picker-ready");
  // The second argument is the click count: a double click on a source selects and confirms at
  // once, without the Record button.
  w.click(kiln::ElementId("display", 1), 2);
  EXPECT_FALSE(open_now(w.id()));
  EXPECT_EQ(script->recordings.size(), 1u);
  EXPECT_TRUE(read(c).recording_starting);
  // Recording stores its preset in the same field as sharing, here preset 0, which is 5 fps text.
  EXPECT_EQ(read(c).share_preset, (share_picker::SharePreset{5, false}));
  EXPECT_TRUE(script->shares.empty());
}

// The order is part of the contract: the picker's buttons are addressed by their index in PRESETS,
// and the default {15, false} has to be one of the entries, here index 1.
TEST(SharePresets, LabelsAndOrder) {
  std::vector<std::string> labels;
  for (const auto& p : share_picker::PRESETS) labels.push_back(share_picker::preset_label(p));
  EXPECT_EQ(labels, (std::vector<std::string>{"5 fps · text", "15 fps · text", "30 fps · motion",
                                              "60 fps · motion"}));
  EXPECT_EQ(call::Call{}.share_preset, (share_picker::SharePreset{15, false}));
}

}  // namespace
}  // namespace fenla_desktop::testing
