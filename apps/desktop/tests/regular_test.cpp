// The regular call window: its stage rules and the window drawn for a live call.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/regular/regular.h"
#include "fenla_desktop/store/url_parts.h"
#include "kiln/text.h"
#include "livekit/track.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using regular::Stage;

// The layout rules as plain functions, without a window. The window tests below rely on the same
// numbers.
TEST(RegularRules, StageTilesAndStrip) {
  // A true first argument or a non-zero second one gives Screens, even with 9 people. Otherwise
  // the third argument decides: 0 is Alone, 3 is still Grid and 4 turns to Featured.
  EXPECT_EQ(regular::choose_stage(false, 0, 0), Stage::Alone);
  EXPECT_EQ(regular::choose_stage(false, 0, 3), Stage::Grid);
  EXPECT_EQ(regular::choose_stage(false, 0, 4), Stage::Featured);
  EXPECT_EQ(regular::choose_stage(true, 0, 0), Stage::Screens);
  EXPECT_EQ(regular::choose_stage(false, 1, 9), Stage::Screens);

  // 120 points are taken off the window's height: 700 leaves 580, and 100 gives 0 instead of -20.
  EXPECT_FLOAT_EQ(regular::available_height(700), 580);
  EXPECT_FLOAT_EQ(regular::available_height(100), 0);

  // Two members in all share the full height; three halve it.
  EXPECT_EQ(regular::tile_heights(Stage::Grid, 580, 2, 1), (std::vector<float>{580, 580}));
  EXPECT_EQ(regular::tile_heights(Stage::Grid, 580, 3, 1), (std::vector<float>{290, 290, 290}));
  // The strip tiles take a fixed 118 and the featured tile the rest: 518 - 118 = 400.
  auto featured = regular::tile_heights(Stage::Featured, 518, 3, 2);
  EXPECT_EQ(featured, (std::vector<float>{118, 118, 400}));
  // At scale 2 the strip gets tier 0 and the featured tile tier 2.
  EXPECT_EQ(capsule::video_tier(featured[0] * 2), 0);
  // 118 points are 236 pixels at scale 2, and 400 points are 800.
  EXPECT_EQ(capsule::video_tier(featured[2] * 2), 2);

  struct Row {
    const char* name;
    float width;
    bool panel;
    // Places in the strip, the "+N" tile included. The panel leaves 700 of 1000 points, which
    // costs one place, and even 100 points keep one.
    size_t fit;
  } rows[] = {{"1000 wide", 1000, false, 4}, {"panel takes 300", 1000, true, 3}, {"narrow", 100, false, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(regular::strip_fit(row.width, row.panel), row.fit);
  }
  // Trailing slashes of the server address are dropped before the single one that leads the query.
  EXPECT_EQ(room_link("https://w//", "R"), "https://w/?room=R");
}

class RegularWindow : public CallFixture {
 protected:
  using CallFixture::CallFixture;
  // Person i has the identity "p<i>:1", which speaker events and recordings must repeat exactly,
  // and a face that reads "P<i>".
  void join(size_t i) {
    send(ev::ParticipantJoined{"p" + std::to_string(i) + ":1", "Person " + std::to_string(i)});
  }
  // The light grey of the test picture's middle.
  static bool picture_at(const kiln::test::TestWindow& w, float x, float y) {
    // Bright, with the three channels nearly equal: a coloured face or a dark background fails one
    // of the two.
    const auto p = w.pixel(x, y);
    return p.r > 0.7f && std::abs(p.r - p.g) < 0.03f && std::abs(p.g - p.b) < 0.03f;
  }
  // Matches a whole painted text, not a part of one: "Ann" is not found in "Ann Lee".
  static bool shows(const kiln::test::TestWindow& w, const std::string& text) {
    const auto all = w.texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
};

TEST_F(RegularWindow, TheStageFollowsThePeopleAndTheScreens) {
  auto c = connected();
  auto w = open_regular(c);
  // The button that copies the link belongs to the stage for one person; it goes once somebody
  // joins.
  EXPECT_TRUE(w.find("copy"));
  auto texts = w.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Waiting for others"), texts.end());
  join(0);
  EXPECT_FALSE(w.find("copy"));
  // Cell 0 is my own tile, so the first other person is cell 1.
  EXPECT_TRUE(w.find(kiln::ElementId("cell", 1)));
  // Ten others in all. One is featured, which leaves nine and me for the strip: three tiles and
  // "+7".
  for (size_t i = 1; i < 10; ++i) join(i);
  ASSERT_TRUE(w.find("featured"));
  // 1000 wide: four fit, so three people and "+7".
  EXPECT_TRUE(w.find(kiln::ElementId("strip-tile", 2)));
  EXPECT_FALSE(w.find(kiln::ElementId("strip-tile", 3)));
  // Read again, because `texts` holds what was painted before the others joined.
  texts = w.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "+7"), texts.end());
  // Speaking members lead the stage: the first member until then, Person 4 (face "P4") once
  // speaking, out of the strip.
  EXPECT_NE(w.get("featured").text.find("P0"), std::string::npos);
  send(ev::ActiveSpeakers{{"p4:1"}});
  EXPECT_NE(w.get("featured").text.find("P4"), std::string::npos);
  for (size_t k = 0; k < 3; ++k)
    EXPECT_EQ(w.get(kiln::ElementId("strip-tile", k)).text.find("P4"), std::string::npos);
  // Sharing switches to screens.
  c.read(t.app()).me.update(t.app(), [](call::Member& m, kiln::Context<call::Member>& cx) {
    // A slot is enough to count as sharing; no picture has to arrive for the stage to change.
    m.screen = video_mac::VideoSlot{"self/screen", nullptr, "s"};
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_TRUE(w.find("my-share"));
}

TEST_F(RegularWindow, PopupsAreExclusiveAndTranscribeStartOpensTheTranscript) {
  auto c = connected();
  join(0);
  auto w = open_regular(c);
  w.click("record");
  t.run_until_parked();
  EXPECT_TRUE(w.find("record-popup"));
  // Clicked with the record popup still open: opening one popup has to close the other.
  w.click("transcribe");
  t.run_until_parked();
  EXPECT_FALSE(w.find("record-popup"));
  ASSERT_TRUE(w.find("transcribe-popup"));
  // One click does two things: it closes the popup and opens the side panel on the transcript tab.
  w.click("transcribe-start");
  t.run_until_parked();
  EXPECT_FALSE(w.find("transcribe-popup"));
  EXPECT_TRUE(w.find("side-panel"));
  EXPECT_TRUE(w.find("tab-transcript"));
}

TEST_F(RegularWindow, TheHintGoesAtTheFirstSaidLineAndPeopleCountsMe) {
  auto c = connected();
  auto w = open_regular(c);
  w.click("panel");
  t.run_until_parked();
  ASSERT_TRUE(w.find("transcript-hint"));
  auto texts = w.texts();
  // Nobody else has joined, so the 1 is me.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "People 1"), texts.end());
  // The line goes straight into the transcript's model, so no transcriber has to run; the panel
  // must notice the change by itself.
  read(c).transcript.update(t.app(), [](transcript::Transcript& tr, kiln::Context<transcript::Transcript>& cx) {
    tr.insert({transcript::SaidLine{"a/1", "p0:1", "Ann", "hello there", 0, true}}, cx);
  });
  t.run_until_parked();
  EXPECT_FALSE(w.find("transcript-hint"));
  w.click("tab-people");
  t.run_until_parked();
  EXPECT_TRUE(w.find("copy-link"));
  w.click("close-panel");
  t.run_until_parked();
  EXPECT_FALSE(w.find("side-panel"));
}

TEST_F(RegularWindow, HeaderButtonsReachTheCallAndTheShell) {
  auto c = connected();
  join(0);
  auto w = open_regular(c);
  // (Invite, which opens room access from a served room, has its own tests.)
  w.click("home");
  t.run_until_parked();
  // The window is recorded in the shell, not in the call, so this shows that the click got past
  // the call.
  EXPECT_TRUE(shell.read(t.app()).home_window.has_value());

  // Joining a poke holds this call for the other room, whose window can leave the held one.
  const auto next = join_poke(c, w);
  ASSERT_TRUE(next.has_value());
  // The joined call needs its regular window open, because the button that leaves the held call is
  // looked for there.
  with(*next, [](call::Call& call, kiln::Context<call::Call>& cx) { call.set_regular(true, cx); });
  t.run_until_parked();
  ASSERT_TRUE(next->read(t.app()).windows.call_window.has_value());
  kiln::test::TestWindow held(t, *next->read(t.app()).windows.call_window);
  held.resize({1000, 700});
  t.run_until_parked();
  ASSERT_TRUE(held.find("leave-waiting")) << held.dump();
  held.click("leave-waiting");
  t.run_until_parked();
  // The held call was the shell's second one, so leaving it empties that place.
  EXPECT_FALSE(shell.read(t.app()).second_call.has_value());
}

TEST_F(RegularWindow, EveryControlAndHeaderButtonExplainsItselfOnHover) {
  auto c = connected();
  join(0);
  auto w = open_regular(c);
  // The address is kept for the "downloading" row. transcript_start tells three states apart: no
  // value is idle, a null pointer is starting, and a model is being downloaded.
  const auto* some_model = &call::model_for_language({});
  struct Row {
    const char* name;
    // Applied after the common reset below, so a row sets only what differs from an idle call.
    // "u1:dev" is this Mac in the rows that record or transcribe.
    std::function<void(call::Call&)> state;
    const char* id;
    // Where somebody else is named, the tip has only the first word of the name: "Person 0"
    // becomes "Person".
    const char* tip;
  } rows[] = {
      {"muted", [](call::Call& c) { c.mic_on = false; }, "mic", "Unmute"},
      {"open mic", [](call::Call& c) { c.mic_on = true; }, "mic", "Mute"},
      {"camera off", [](call::Call&) {}, "camera", "Turn camera on"},
      {"camera on", [](call::Call& c) { c.camera = call::CameraState::on; }, "camera", "Turn camera off"},
      {"not sharing", [](call::Call&) {}, "share", "Share screen"},
      {"nothing recorded", [](call::Call&) {}, "record", "Record the call on this Mac"},
      {"recording here",
       [](call::Call& c) { c.recording = call::ActiveRecording{"u1:dev", "Me Myself", "/tmp/r.m4a"}; },
       "record", "Stop recording"},
      {"another records",
       [](call::Call& c) { c.recording = call::ActiveRecording{"p0:1", "Person 0", std::nullopt}; },
       "record", "Person is recording the call"},
      {"nobody transcribes", [](call::Call&) {}, "transcribe", "Transcribe the call on this Mac"},
      {"starting", [](call::Call& c) { c.transcript_start = nullptr; }, "transcribe",
       "Starting the transcript"},
      {"downloading", [some_model](call::Call& c) { c.transcript_start = some_model; }, "transcribe",
       "Cancel the download"},
      {"transcribing here", [](call::Call& c) { c.transcriber = call::Transcriber{"u1:dev", "Me", nullptr, true}; },
       "transcribe", "Stop the transcript"},
      {"another transcribes",
       [](call::Call& c) { c.transcriber = call::Transcriber{"p0:1", "Person 0", nullptr, false}; },
       "transcribe", "Person's Mac transcribes the call"},
      {"the panel", [](call::Call&) {}, "panel", "Transcript and people"},
      {"minimal", [](call::Call&) {}, "minimal", "Minimal: everyone in a small capsule"},
      {"home", [](call::Call&) {}, "home", "Home: your rooms and history"},
      {"invite", [](call::Call&) {}, "invite", "Invitations and room access"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    with(c, [&](call::Call& call, kiln::Context<call::Call>& cx) {
      // Each row starts from the same idle state; without this the recording of one row would
      // change the tips of the next.
      call.mic_on = false;
      call.camera = call::CameraState::off;
      call.recording.reset();
      call.transcriber.reset();
      call.transcript_start.reset();
      row.state(call);
      // The fields are written directly, so the window redraws only because of this call.
      cx.notify();
    });
    t.run_until_parked();
    w.hover(row.id);
    // The tooltip comes after a delay, and the clock moves only when told to.
    t.advance(std::chrono::seconds(2));
    EXPECT_EQ(w.tooltip_text(), row.tip);
    // Leaves the button for an empty spot, so the old tooltip goes and the next row hovers afresh,
    // even when it is the same button.
    w.mouse_move({1, 690});
    t.advance(std::chrono::seconds(1));
  }
}

// The engine gets one request when a tile's tier becomes known and another only when it changes;
// asking at every redraw would flood it.
TEST_F(RegularWindow, CameraTilesAskTheEngineForTheirTierOncePerChange) {
  auto c = connected();
  send(ev::ParticipantJoined{"u2:dev", "Ann Lee"});
  // The last argument, false, makes this a camera; the tests of shares pass true.
  send(ev::VideoTrackSubscribed{"u2:dev", "TR_cam", std::make_shared<livekit::RemoteVideoTrack>("camera", "TR_cam"),
                                false});
  join(3);
  // The requests made before the window opened are dropped, so the lists below hold the window's
  // own alone.
  script->qualities.clear();  // what the capsule's bubble asked
  auto w = open_regular(c);
  // Three people share the stage, each half of 580 points high.
  ASSERT_EQ(script->qualities, (std::vector<std::string>{"u2:dev/TR_cam 2"}));
  // Makes the window redraw without changing the size of a tile.
  send(ev::ActiveSpeakers{{"u2:dev"}});
  EXPECT_EQ(script->qualities.size(), 1u) << "a redraw at the same size asks again";
  // The window at its smallest: half of 280 points high, tier 1 at a scale of 2.
  w.resize({1000, 400});
  t.run_until_parked();
  // 400 - 120 leaves 280 points, so a tile of 140 is 280 pixels high at scale 2. One more request
  // in all, not one for each redraw on the way.
  ASSERT_EQ(script->qualities.size(), 2u);
  EXPECT_EQ(script->qualities.back(), "u2:dev/TR_cam 1");
}

// A double click on a remote share, the main one or a side cell, watches it full screen on the
// window's display; a single click does not. A share that ended a moment before is not asked for.
TEST_F(RegularWindow, DoubleClickOnAShareWatchesItFullScreen) {
  auto c = connected();
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  send(ev::ParticipantJoined{"bob:1", "Bob Stone"});
  // A share without a track still gets its tile, and the tile is all a click needs.
  send(ev::VideoTrackSubscribed{"ann:1", "TR_1", nullptr, true});
  send(ev::VideoTrackSubscribed{"bob:1", "TR_2", nullptr, true});
  auto w = open_regular(c);
  struct Row {
    const char* name;
    // Ann shared first and has the main place. Bob's share is the first side cell, and side cells
    // count from 0 without the main one.
    kiln::ElementId id;
    call::ScreenKey key;
  } rows[] = {
      {"the main share", "main-share", {"ann:1", "TR_1"}},
      {"a side cell", kiln::ElementId("share", 0), {"bob:1", "TR_2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(w.find(row.id)) << w.dump();
    w.click(row.id);
    t.run_until_parked();
    // A double click begins with a single one, so a single click that opened the screen would hide
    // a broken double click.
    EXPECT_FALSE(read(c).fullscreen.count(row.key)) << "a single click";
    w.click(row.id, 2);
    t.run_until_parked();
    ASSERT_TRUE(read(c).fullscreen.count(row.key));
    EXPECT_EQ(read(c).fullscreen.at(row.key), kiln::DisplayId(1)) << "the window's display";
    // The call's state and the window are looked at separately, because the state could change
    // without a window opening.
    EXPECT_TRUE(read(c).windows.fullscreen_windows.count(row.key)) << "its window opened";
  }

  // Bob stops sharing; a double click that raced the end finds nothing to show.
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    // The loop left Bob's share full screen; without this the entry checked below could be the old
    // one.
    call.exit_fullscreen({"bob:1", "TR_2"}, cx);
  });
  send(ev::VideoTrackUnsubscribed{"bob:1", "TR_2"});
  t.run_until_parked();
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    // Called directly, because the tile went with the share and can no longer be clicked.
    call.enter_fullscreen({"bob:1", "TR_2"}, kiln::DisplayId(1), cx);
  });
  t.run_until_parked();
  EXPECT_FALSE(read(c).fullscreen.count({"bob:1", "TR_2"}));
  EXPECT_FALSE(read(c).windows.fullscreen_windows.count({"bob:1", "TR_2"}));
  EXPECT_TRUE(read(c).fullscreen.count({"ann:1", "TR_1"})) << "Ann's share stays full screen";
}

// Ten people: the "+{}" tile closes the strip with the frame every tile has.
TEST_F(RegularWindow, TheOverflowTileHasItsFrame) {
  auto c = connected();
  // Ten others overflow the four places of a window 1000 points wide, so the last place is the
  // "+7" tile.
  for (size_t i = 0; i < 10; ++i) join(i);
  auto w = open_regular(c);
  ASSERT_TRUE(w.find("more-members"));
  const auto tile = w.get("more-members").bounds();
  // One point inside the left edge, halfway down: on the frame itself, and away from the corners.
  const auto edge = w.pixel(tile.origin.x + 1, tile.origin.y + tile.size.height / 2);
  // Eight points in, which is past the frame but still left of the text in the middle.
  const auto inside = w.pixel(tile.origin.x + 8, tile.origin.y + tile.size.height / 2);
  const auto frame = kiln::rgb(0x0E0F12), fill = kiln::rgb(0x22242B);
  EXPECT_NEAR(edge.r, frame.r, 0.02f);
  EXPECT_NEAR(edge.b, frame.b, 0.02f);
  EXPECT_NEAR(inside.r, fill.r, 0.02f);
  EXPECT_NEAR(inside.b, fill.b, 0.02f);
}

// A wide picture in a tall grid tile: it covers the tile, its black edge columns cropped away,
// and replaces the face once it arrives.
TEST_F(RegularWindow, ACameraTileShowsThePictureCoveringIt) {
  auto c = connected();
  send(ev::ParticipantJoined{"u2:dev", "Ann Lee"});
  send(ev::VideoTrackSubscribed{"u2:dev", "TR_cam", std::make_shared<livekit::RemoteVideoTrack>("camera", "TR_cam"),
                                false});
  auto w = open_regular(c);
  const auto cell = w.get(kiln::ElementId("cell", 1)).bounds();
  const float cx = cell.origin.x + cell.size.width / 2, cy = cell.origin.y + cell.size.height / 2;
  EXPECT_FALSE(picture_at(w, cx, cy));
  EXPECT_TRUE(shows(w, "AL")) << "the face until the first frame";
  // The frame goes to the track's sink, the way a decoded one arrives. A picture of 64 by 36 that
  // covers a tile 580 high is about 1030 points wide, so much is cropped at both sides of a tile
  // about half the window wide.
  read(c).members.at(0).read(t.app()).camera->sink->on_frame(edged_frame(64, 36, 6));
  t.run_until_parked();
  EXPECT_TRUE(picture_at(w, cx, cy));
  // A picture fitted by its width would leave bands above and below, and 12 points from the top
  // would be in one.
  EXPECT_TRUE(picture_at(w, cx, cell.origin.y + 12)) << "no band above: the picture covers";
  EXPECT_TRUE(picture_at(w, cell.origin.x + 12, cy)) << "the edge columns are cropped away";
  EXPECT_FALSE(shows(w, "AL"));
  EXPECT_TRUE(shows(w, "Ann")) << "the badge stays";
  // One tile width to the left is the same spot in my own tile.
  EXPECT_FALSE(picture_at(w, cx - cell.size.width, cy)) << "my own tile keeps its face";
}

// The header measured with real fonts.
class RegularHeader : public RegularWindow {
 protected:
  // Text is measured by Pango and the icons are loaded from the app's assets, so widths and pixels
  // here are those of real text and real icons. The assets are set before a test opens its window.
  RegularHeader() : RegularWindow(std::make_shared<kiln::PangoTextSystem>()) {
    t.set_assets(std::make_shared<Assets>());
  }
};

// The recording pill leads with its red dot, the transcription pill with the captions icon.
TEST_F(RegularHeader, PillsLeadWithTheirMarks) {
  auto c = connected();
  join(0);
  struct Row {
    const char* name;
    // Only the transcription differs between the rows; the recording is set for all of them, so
    // both pills show together.
    std::function<void(call::Call&)> state;
    const char* text;
  } rows[] = {
      {"this Mac transcribes", [](call::Call& c) { c.transcriber = call::Transcriber{"u1:dev", "Me", nullptr, true}; },
       "Transcribing"},
      {"another Mac transcribes",
       [](call::Call& c) { c.transcriber = call::Transcriber{"p0:1", "Person 0", nullptr, false}; },
       "Person's Mac transcribes"},
      {"starting", [](call::Call& c) { c.transcript_start = nullptr; }, "Starting the transcript"},
  };
  auto w = open_regular(c);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    with(c, [&](call::Call& call, kiln::Context<call::Call>& cx) {
      // The start time is needed for the running time that follows "REC · " in the pill.
      call.recording = call::ActiveRecording{"u1:dev", "Me Myself", "/tmp/r.m4a", base::async::clock::now()};
      call.transcriber.reset();
      call.transcript_start.reset();
      row.state(call);
      cx.notify();
    });
    t.run_until_parked();

    ASSERT_TRUE(w.find("rec-dot"));
    const auto dot = w.get("rec-dot").bounds();
    EXPECT_EQ(dot.size, (kiln::Size{7, 7}));
    const auto red = w.pixel(dot.center().x, dot.center().y);
    EXPECT_GT(red.r, 0.9f);
    EXPECT_LT(red.g, 0.5f);
    const auto rec = w.get("recording");
    EXPECT_EQ(rec.text.rfind("REC · ", 0), 0u) << rec.text;
    // A pill that put its text first would have the dot much further from its left edge.
    EXPECT_LT(dot.origin.x - rec.bounds().origin.x, 12) << "the dot leads the pill";

    ASSERT_TRUE(w.find("transcribing"));
    const auto pill = w.get("transcribing");
    EXPECT_EQ(pill.text, row.text);
    // The icon is looked for among the drawn primitives, by its path and its colour. Should
    // several match, the last one drawn is kept.
    std::optional<kiln::Bounds> captions;
    for (const auto& p : w.window().last_scene()->primitives())
      if (const auto* s = std::get_if<kiln::MonochromeSprite>(&p))
        if (s->path == "icons/captions.svg" && s->color == ui::palette::kMuted) captions = s->bounds;
    ASSERT_TRUE(captions.has_value());
    EXPECT_EQ(captions->size, (kiln::Size{12, 12}));
    EXPECT_GT(captions->origin.x, pill.bounds().origin.x);
    // The icon is 12 points wide and must end within 30 of the pill's left edge, which leaves no
    // room for text before it.
    EXPECT_LT(captions->right(), pill.bounds().origin.x + 30) << "the icon leads the pill";
  }
  w.snapshot("regular-header-pill-marks");
}

// The three prompts, then every notice besides: the header's parts stay inside the window, in
// their order, and the notices give way instead of running under the faces, Home and Invite.
TEST_F(RegularHeader, EveryNoticeAtOnceFitsTheWindow) {
  auto c = connected();
  join(0);
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    // The three prompts bring the five buttons listed below: yes and no for the request, yes and
    // no for the poke, and one to leave the waiting call. The long call name is there to press on
    // the width.
    call.pending_ask = call::PendingAsk{std::nullopt, "p0:1", "Bob Stone", 0};
    call.poke_invite = call::PokeInvite{"r2", "Standup", "Ann Lee", 1, false};
    call.held_call_name = "Design review with the whole product group";
    cx.notify();
  });
  auto w = open_regular(c);
  const char* in_order[] = {"prompt-yes", "prompt-no", "poke-yes", "poke-no", "leave-waiting"};
  // Checks the header at `width`; answers how many of the prompts' buttons show whole.
  auto check = [&](float width) {
    SCOPED_TRACE(width);
    w.resize({width, 700});
    t.run_until_parked();
    // A window that refused the width would make every check below pass or fail for another size.
    EXPECT_EQ(w.window().viewport_size().width, width) << "the window took the width";
    const auto notices = w.get("notices").bounds();
    const auto home = w.get("home").bounds();
    const auto invite = w.get("invite").bounds();
    EXPECT_GE(notices.origin.x, 88);
    EXPECT_LE(notices.right(), home.origin.x - 10) << "the notices end before the faces and Home";
    EXPECT_LT(home.right(), invite.origin.x);
    EXPECT_LE(invite.right(), width - 12 + 0.01f) << "Invite stays inside the window";
    float last = 0;
    size_t whole = 0;
    for (const char* id : in_order) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(w.find(id));
      // The lambda returns a value, so ASSERT cannot be used in it. A missing button is reported
      // above and skipped here, and the others are still checked.
      if (!w.find(id)) continue;
      const auto b = w.get(id).bounds();
      // Holds for buttons cut off at the edge too: they are laid out past it, not moved or
      // dropped.
      EXPECT_GT(b.origin.x, last) << "in their order";
      last = b.origin.x;
      // Whole means inside both edges of the notices. The hundredth of a point allows for
      // rounding.
      if (b.origin.x >= notices.origin.x && b.right() <= notices.right() + 0.01f) ++whole;
    }
    // Nothing of the notices is drawn past their edge: the gap before the faces stays bare.
    const float mid = notices.origin.y + notices.size.height / 2;
    // The pixel at 40 is left of the notices, which start at 88 or later, so it has the header's
    // bare colour to compare with.
    EXPECT_EQ(w.pixel(notices.right() + 4, mid), w.pixel(40, mid));
    return whole;
  };
  EXPECT_EQ(check(1000), 5u) << "at 1000 points the prompts' buttons show whole";
  w.snapshot("regular-header-three-prompts");

  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    // The sharing notice and the disk message come on top of the three prompts and the recording
    // state, which makes the header as full as this test gets it.
    call.sharing = share_picker::SharePreset{15, false};
    call.set_notice("Recording stopped: the disk is full", std::monostate{}, cx);
  });
  // 560: the narrowest the window gets.
  for (const float width : {1000.f, 760.f, 560.f}) check(width);
  // Back from 560, so that this picture has the same size as the one with three prompts.
  w.resize({1000, 700});
  t.run_until_parked();
  w.snapshot("regular-header-all-notices");
}

}  // namespace
}  // namespace fenla_desktop::testing
