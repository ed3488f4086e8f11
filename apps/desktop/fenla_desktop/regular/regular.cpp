/*
 * Draws the large call window and handles its clicks. Each render reads the call afresh, picks a
 * stage layout from the number of people and screen shares, and builds the header, control row,
 * choice popup and side panel around it. The view itself keeps little beyond which popup or tab is
 * open, its subscriptions and the transcript list; everything else belongs to the call, which it
 * holds weakly. Clicks either update the call or change that view state and ask for a redraw.
 * Opening the window sets up the watches and the timer that trigger further renders.
 */
#include "fenla_desktop/regular/regular.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "fenla_desktop/call/views.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/capsule/card.h"
#include "fenla_desktop/capsule/controls.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/regular/redraw.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/settings/transcript_labels.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/store/url_parts.h"
#include "kiln/div.h"

namespace fenla_desktop::regular {

// What is left for the stage once the 48 px header and the 72 px control row in `render` are taken
// off; those heights have to change together with this. A window 800 high leaves 680, and one
// lower than 120 gives 0 instead of a negative height.
float available_height(float h) { return std::max(h - 48 - 72, 0.0f); }

// Any screen share wins over the head count. `others` leaves out the local user, so 3 others still
// make a grid of four tiles, while 4 others switch to one large tile with a strip.
Stage choose_stage(bool own_screen, size_t remote_screens, size_t others) {
  if (own_screen || remote_screens > 0) return Stage::Screens;
  if (others == 0) return Stage::Alone;
  if (others <= 3) return Stage::Grid;
  return Stage::Featured;
}

// Heights in layout units, one per member and in the same order as `members`. `render` uses them
// to choose video tiers, while the tiles get their real size from the flex layout. With 680
// available, a grid of two gives each 680, a grid of three gives each 340, and the featured layout
// gives 562 to one and 118 to the rest.
std::vector<float> tile_heights(Stage stage, float available, size_t members,
                                std::optional<size_t> featured) {
  std::vector<float> out(members, 0);
  for (size_t i = 0; i < members; ++i) {
    switch (stage) {
      case Stage::Alone: out[i] = 132; break;
      case Stage::Grid: out[i] = members > 2 ? available / 2 : available; break;
      // An empty `featured` equals no index, so without a featured member each entry gets 118.
      case Stage::Featured: out[i] = featured == i ? available - 118 : 118; break;
      case Stage::Screens: out[i] = 100.8f; break;
    }
  }
  return out;
}

// Number of 190 px tiles, 8 px apart, that fit in one row. n tiles need 198n - 8, hence the 8
// added before dividing by 198. A width of 1000 gives 976 / 198, so 4 tiles; with the 300 px panel
// open it is 676 / 198, so 3. The minimum of 1 matters to the caller, which subtracts one from the
// result as an unsigned number.
size_t strip_fit(float width, bool panel_open) {
  const float p = panel_open ? 300 : 0;
  return size_t(std::max(1.0f, std::floor((width - 32 - p + 8) / 198)));
}

namespace {
using ui::ButtonKind;
using ui::ButtonTone;
using ui::Icon;
namespace pal = ui::palette;
using Member = call::Member;

std::string since(const std::optional<base::async::Instant>& start) {
  if (!start) return {};
  const auto now = base::async::clock::now();
  // A start later than now counts as zero; a negative count would turn into a huge number in the
  // unsigned cast below.
  const auto secs = now > *start ? std::chrono::duration_cast<std::chrono::seconds>(now - *start).count() : 0;
  return capsule::elapsed_label(uint64_t(secs));
}

// Turns a function on the call into a click handler. The handler keeps a weak handle and its own
// copy of `fn`, because it outlives the render that built it, and a click that arrives after the
// call is gone does nothing.
auto on_call(const kiln::WeakEntity<call::Call>& weak, std::function<void(call::Call&, kiln::Context<call::Call>&)> fn) {
  return [weak, fn = std::move(fn)](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
    if (auto e = weak.upgrade()) e->update(app, [&](call::Call& c, kiln::Context<call::Call>& cx) { fn(c, cx); });
  };
}

// A double click on a remote share watches it full screen on the display of this window.
ui::TileClick fullscreen_on_double_click(const kiln::WeakEntity<call::Call>& weak, call::ScreenKey key) {
  // The share's key is stored instead of a reference to the share, which may have ended before the
  // click comes.
  return [weak, key = std::move(key)](const kiln::ClickEvent& e, kiln::Window& window, kiln::App& app) {
    if (e.click_count() < 2) return;
    // Looked up at the click and not when the tile is built, so a window moved to another display
    // uses the one it is on now. With no display known, the empty value is passed on.
    std::optional<kiln::DisplayId> display;
    if (auto d = window.display()) display = d->id();
    (void)weak.update(app, [&](call::Call& c, kiln::Context<call::Call>& cx) { c.enter_fullscreen(key, display, cx); });
  };
}

kiln::Div grey_pill(std::string text) { return ui::pill(std::move(text), pal::kMuted, kiln::rgb(0x22242B)); }
// A header pill whose text gives way, cut with an ellipsis, when the row runs short.
kiln::Div yielding(kiln::Div pill) { return std::move(pill).flex_shrink(1).min_w(kiln::px(56)).truncate(); }

// A member's tile: the camera picture, else the face, under its frame and the name badge.
kiln::Div tile(const Member& m, float avatar, bool fixed_height, float height) {
  // The box is positioned so that the absolute children below, the face, the frame and the badge,
  // are laid out against the tile and not against some outer element.
  auto t = kiln::div().position_relative().rounded(14).overflow_hidden().bg(kiln::rgb(0x22242B));
  // A camera that has no picture to give takes the same branch as no camera at all, so the tile
  // shows the face instead of an empty box.
  if (auto frame = m.camera ? m.camera->newest() : OwnedPixelBuffer()) {
    t = std::move(t).child(ui::video_canvas(std::move(frame), ui::ObjectFit::Cover, 14, 0));
  } else {
    t = std::move(t).child(kiln::div().absolute().inset(kiln::px(0)).flex().items_center().justify_center()
                               .child(ui::avatar(m.name, avatar).when(m.away, [](kiln::Div d) { return std::move(d).opacity(0.4f); })));
  }
  // The highlight needs all three: someone marked as speaking who is also muted or away keeps the
  // plain dark frame.
  const bool lit = m.speaking && !m.muted && !m.away;
  // The local user's badge reads "You" even while away. For others "away" is added to the name,
  // and the muted mark is left out then, so the two are not shown together.
  t = std::move(t)
          .child(ui::framed_box(lit ? kiln::rgb(0x3FD07A) : kiln::rgb(0x0E0F12), 14, lit ? 2.5f : 2).absolute().inset(kiln::px(0)))
          .child(ui::badge(m.is_me ? std::string("You")
                                   : (m.away ? fmt::format("{} · away", call::first_name(m.name))
                                             : call::first_name(m.name)),
                           m.muted && !m.away));
  // With a fixed height the tile keeps exactly that height in a column; otherwise it fills its
  // parent and `height` is ignored, which is why those callers pass 0.
  return fixed_height ? std::move(t).h(kiln::px(height)).flex_none() : std::move(t).size_full();
}

// The user's face on the Alone card: the camera picture in a round box while it has one.
kiln::Div own_face(const Member& me) {
  auto frame = me.camera ? me.camera->newest() : OwnedPixelBuffer();
  // The avatar has the same 132 px size as the round box below, so the card does not shift when
  // the camera picture comes or goes. The radius of 66 there is half of it, which makes the box a
  // circle.
  if (!frame) return ui::avatar(me.name, 132);
  return kiln::div()
      .size(kiln::px(132))
      .flex_none()
      .position_relative()
      .rounded(66)
      .overflow_hidden()
      .bg(kiln::Background(ui::avatar_gradient(me.name)))
      .child(ui::video_canvas(std::move(frame), ui::ObjectFit::Cover, 66, 0))
      .child(ui::framed_box(kiln::rgb(0x0E0F12), 66, 3).absolute().inset(kiln::px(0)));
}
}  // namespace

// Builds the whole window from the call's current state. Besides returning elements it has side
// effects: it brings the observers in line with who is present, sets the members' video tiers, and
// may create the transcript list. The order matters in the first half, since the stage and the
// featured member feed the heights, and the heights feed the tiers.
kiln::AnyElement Regular::render(kiln::Window& window, kiln::Context<Regular>& cx) {
  auto& app = cx.app();
  auto entity = call.upgrade();
  // The window can outlive the call for a moment, because the view holds it weakly; an empty label
  // stands in then.
  if (!entity) return call::plain_label("regular", "");
  const auto& c = entity->read(app);
  const auto members = c.all_members();  // local first

  // 1. Observations of members and screens.
  std::set<kiln::EntityId> present;
  // Render runs many times, so an entity already in `observers` keeps its subscription and only
  // new ones are subscribed. Each call also marks the entity as present for the clean-up below.
  auto watch = [&](const auto& e) {
    present.insert(e.entity_id());
    if (!observers.count(e.entity_id()))
      observers.emplace(e.entity_id(), cx.observe(e, [](Regular&, const auto&, kiln::Context<Regular>& cx) { cx.notify(); }));
  };
  for (const auto& m : members) watch(m);
  for (const auto& s : c.screens) watch(s);
  // Members who left and shares that ended lose their subscription here; otherwise the map would
  // grow for as long as the window is open.
  std::erase_if(observers, [&](const auto& kv) { return !present.count(kv.first); });

  // 2. The stage and the featured member.
  const auto viewport = window.viewport_size();
  const float available = available_height(viewport.height);
  const auto& me = c.me.read(app);
  // `c.members` holds only the others, which is the count the stage rule expects, unlike
  // `members`, which includes the local user.
  const Stage stage = choose_stage(me.screen.has_value(), c.screens.size(), c.members.size());
  std::optional<size_t> featured;
  // The first remote speaker in list order is featured. The index is into `members`, where the
  // local user sits at 0, hence the + 1: if the second remote member is the first one speaking, i
  // is 1 and `featured` becomes 2.
  for (size_t i = 0; i < c.members.size() && !featured; ++i)
    if (c.members[i].read(app).speaking) featured = i + 1;
  // With nobody speaking, the first remote member takes the place. The local user is never
  // featured.
  if (!featured && !c.members.empty()) featured = 1;

  // 4. Video tiers, kept in the member only when they change.
  const auto heights = tile_heights(stage, available, members.size(), featured);
  {
    std::map<kiln::EntityId, float> device;
    // Only members with a camera get an entry. Heights are scaled to device pixels, so a tile 340
    // high on a display with scale factor 2 asks for 680.
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].read(app).camera) device[members[i].entity_id()] = heights[i] * window.scale_factor();
    capsule::set_member_video_tiers(device, *entity, app);
  }

  // The stage area.
  auto area = kiln::div().flex_1().min_h(kiln::px(0)).pt(kiln::px(2)).padding_x(kiln::px(12)).flex();
  switch (stage) {
    case Stage::Alone: {
      const auto link = room_link(c.link_origin, c.room_id);
      // The button reads "Copied" with a check mark for as long as the call holds a copy time; the
      // view keeps no state of its own for it. The People tab does the same.
      const bool copied = c.link_copied_at.has_value();
      area = std::move(area).flex_col().items_center().justify_center().gap(kiln::px(6))
                 .child(own_face(me).mb(kiln::px(14)))
                 .child(kiln::div().text_size(kiln::px(16)).font_weight(kiln::FontWeight::semibold()).child(std::string("Waiting for others")))
                 .child(kiln::div().text_color(pal::kMuted).child(std::string("Use Invite to share access. Private rooms require an invitation.")))
                 .child(kiln::div().mt(kiln::px(12)).h(kiln::px(34)).rounded(9).bg(kiln::rgb(0x22242B)).pl(kiln::px(12)).pr(kiln::px(4))
                            .gap(kiln::px(10)).flex().flex_row().items_center().text_size(kiln::px(12.5f)).text_color(pal::kMuted)
                            .child(kiln::div().id("link").max_w(kiln::px(320)).truncate().child(link))
                            .child(ui::button("copy", copied ? "Copied" : "Copy", copied ? Icon::Check : Icon::Copy, ButtonKind::Primary, true)
                                       .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.copy_invite_link(cx); }))));
      break;
    }
    case Stage::Grid: {
      const size_t n = members.size();
      // Two columns as soon as there are two members, with the rows rounded up: 2 members make one
      // row, 3 or 4 make two.
      const size_t cols = n < 2 ? 1 : 2, rows = n < 2 ? 1 : (n + 1) / 2;
      auto grid = kiln::div().size_full().flex().flex_col();
      for (size_t r = 0; r < rows; ++r) {
        auto line = kiln::div().w_full().h(kiln::relative(1.0f / float(rows))).flex().flex_row();
        for (size_t k = 0; k < cols; ++k) {
          const size_t i = r * cols + k;
          auto cell = kiln::div().w(kiln::relative(1.0f / float(cols))).h_full().p(kiln::px(4));
          // Cells past the last member stay in the row, empty. With 3 members the fourth cell has
          // index 3 and gets no tile, but it still takes half the width, so the third tile is as
          // wide as the others.
          if (i < n) cell = std::move(cell).id(kiln::ElementId("cell", i)).child(tile(members[i].read(app), 72, false, 0));
          line = std::move(line).child(std::move(cell));
        }
        grid = std::move(grid).child(std::move(line));
      }
      area = std::move(area).child(std::move(grid));
      break;
    }
    case Stage::Featured: {
      const size_t fit = strip_fit(viewport.width, panel.has_value());
      // Indices of all members but the featured one, the local user included. `featured` is set
      // here, since this stage needs at least four others and the fallback above then applies.
      std::vector<size_t> rest;
      for (size_t i = 0; i < members.size(); ++i)
        if (i != *featured) rest.push_back(i);
      auto strip = kiln::div().id("strip").h(kiln::px(118)).flex_none().flex().flex_row().gap(kiln::px(8)).justify_center().overflow_hidden();
      const bool overflow = rest.size() > fit;
      // When not all fit, the last slot goes to the "+N" tile. With room for 4 and 6 in `rest`, 3
      // tiles are drawn. The subtraction cannot wrap, because `strip_fit` returns at least 1.
      const size_t shown = overflow ? fit - 1 : rest.size();
      for (size_t k = 0; k < shown; ++k)
        strip = std::move(strip).child(kiln::div().id(kiln::ElementId("strip-tile", k)).w(kiln::px(190)).h_full().flex_none()
                                           .child(tile(members[rest[k]].read(app), 44, false, 0)));
      // The number covers everyone not drawn, including the one whose slot this tile took: 6
      // members with room for 4 gives 6 - 4 + 1, so "+3" beside 3 tiles.
      if (overflow)
        strip = std::move(strip).child(kiln::div().id("more-members").w(kiln::px(190)).h_full().flex_none().rounded(14)
                                           .position_relative().bg(kiln::rgb(0x22242B)).flex().items_center().justify_center()
                                           .text_size(kiln::px(18)).font_weight(kiln::FontWeight::semibold()).text_color(pal::kMuted)
                                           .child(fmt::format("+{}", rest.size() - fit + 1))
                                           .child(ui::framed_box(kiln::rgb(0x0E0F12), 14, 2).absolute().inset(kiln::px(0))));
      area = std::move(area).flex_col().p(kiln::px(4)).gap(kiln::px(8))
                 .child(kiln::div().id("featured").flex_1().min_h(kiln::px(0)).child(tile(members[*featured].read(app), 96, false, 0)))
                 .child(std::move(strip));
      break;
    }
    case Stage::Screens: {
      kiln::Div main = kiln::div();
      // A remote share takes the main area ahead of the user's own; the own share is shown large
      // only when nobody else shares.
      if (!c.screens.empty()) {
        const auto& s = c.screens.front().read(app);
        main = ui::video_tile("main-share", s.video.newest(), fmt::format("{}'s screen", call::first_name(s.name)),
                              fullscreen_on_double_click(call, s.key()));
      } else {
        // The call can have a local screen before `c.sharing` is filled in, and the caption says
        // that sharing is starting until then. An empty picture is passed on to the tile as it is.
        main = ui::video_tile("my-share", me.screen ? me.screen->newest() : OwnedPixelBuffer(),
                              c.sharing ? fmt::format("You're sharing · {} fps · {}", c.sharing->fps, c.sharing->motion ? "motion" : "text")
                                        : std::string("Starting to share…"));
      }
      auto side = kiln::div().w(kiln::px(168)).flex_none().flex().flex_col().gap(kiln::px(8));
      // The side column holds all members, the local user included, at a fixed height, as a column
      // of full-size tiles would have nothing to fill.
      for (const auto& m : members) side = std::move(side).child(tile(m.read(app), 40, true, 104.16f));
      // Starts at 1 because the first share is already in the main area; the element ids still
      // count from 0.
      for (size_t i = 1; i < c.screens.size(); ++i) {
        const auto& other = c.screens[i].read(app);
        auto cell = kiln::div().id(kiln::ElementId("share", i - 1)).h(kiln::px(100.8f)).flex_none().position_relative()
                        .rounded(14).bg(kiln::rgb(0x22242B)).on_click(fullscreen_on_double_click(call, other.key()));
        // Shares use Contain, so the whole screen stays visible, where camera tiles use Cover and
        // fill their box.
        if (auto frame = other.video.newest())
          cell = std::move(cell).child(ui::video_canvas(std::move(frame), ui::ObjectFit::Contain, 14, 0));
        side = std::move(side).child(std::move(cell)
                                         .child(ui::framed_box(kiln::rgb(0x0E0F12), 14, 2).absolute().inset(kiln::px(0)))
                                         .child(ui::badge(fmt::format("{}'s screen", call::first_name(other.name)), false)));
      }
      area = std::move(area).flex_row().p(kiln::px(4)).gap(kiln::px(8))
                 .child(kiln::div().flex_1().min_w(kiln::px(0)).child(std::move(main).size_full()))
                 .child(std::move(side));
      break;
    }
  }

  // The header.
  std::optional<base::async::Instant> start;
  // Stays empty until the call has connected, and the header then leaves the clock out instead of
  // showing zero.
  if (c.connected_at) start = c.connected_at->second;
  auto header = kiln::div().id("header").h(kiln::px(48)).flex_none().flex().flex_row().items_center().pl(kiln::px(88)).pr(kiln::px(12)).gap(kiln::px(10))
                    .child(kiln::div().flex().flex_row().gap(kiln::px(8)).min_w(kiln::px(0))
                               .child(kiln::div().text_size(kiln::px(13.5f)).font_weight(kiln::FontWeight::semibold()).truncate().child(c.room_name))
                               .when(start.has_value(), [&](kiln::Div d) { return std::move(d).child(kiln::div().text_color(pal::kMuted).child(since(start))); }));
  // The notices share what the title and the right-hand group leave; their texts give way
  // first (cut with an ellipsis), and whatever still does not fit is clipped at the group's edge.
  auto notices = kiln::div().id("notices").flex_1().min_w(kiln::px(0)).overflow_x_hidden().flex().flex_row().items_center().gap(kiln::px(10));
  // A recording with a path is the one made here, and shows its running time. One without a path
  // belongs to another member, and only the name is shown.
  if (c.recording)
    notices = std::move(notices).child(yielding(ui::marked_pill(
        kiln::AnyElement(kiln::div().id("rec-dot").size(kiln::px(7)).flex_none().rounded(9999).bg(kiln::rgb(0xFF6B61))),
        c.recording->path ? fmt::format("REC · {}", since(c.recording->started))
                          : fmt::format("{} is recording", call::first_name(c.recording->name)),
        kiln::rgb(0xFF6B61), kiln::rgb(0xFF453A).with_alpha(0.14f)).id("recording")));
  // A running transcriber takes precedence over one being started. `transcript_start` is an
  // optional inside an optional: the outer one says that a start is under way, the inner one holds
  // the model being downloaded, and is empty when there is no download to show.
  std::optional<std::string> transcribing;
  if (c.transcriber)
    transcribing = c.transcriber->mine ? std::string("Transcribing")
                                       : fmt::format("{}'s Mac transcribes", call::first_name(c.transcriber->name));
  else if (c.transcript_start)
    transcribing = *c.transcript_start ? fmt::format("Downloading {}", (*c.transcript_start)->name)
                                       : std::string("Starting the transcript");
  if (transcribing)
    notices = std::move(notices).child(yielding(ui::marked_pill(kiln::AnyElement(ui::icon(Icon::Captions, pal::kMuted, 12).flex_none()),
                                                                std::move(*transcribing), pal::kMuted, kiln::rgb(0x22242B))
                                                    .id("transcribing")));
  // Read once and used twice: its text becomes a pill here, and its detail decides further down
  // whether a Settings button is added. Kind 1 is drawn in red, every other kind in grey.
  const auto status = call::status_line(c, app);
  if (status)
    notices = std::move(notices).child(yielding(status->kind == 1 ? ui::pill(status->text, kiln::rgb(0xFF8A80), kiln::rgb(0xEB4747).with_alpha(0.15f)).max_w(kiln::px(360))
                                                                : grey_pill(status->text)));
  if (c.pending_ask) {
    const auto who = call::first_name(c.pending_ask->name);
    // Kind 0 is a request to transcribe and 1 a request to take over. Any other value is treated
    // as a transcriber who left; only kind 2 changes the button from "Accept" to "Transcribe".
    const uint8_t kind = c.pending_ask->kind;
    notices = std::move(notices)
                 .child(yielding(ui::pill(kind == 0 ? fmt::format("{} asks {} to transcribe", who, "your Mac")
                                 : kind == 1 ? fmt::format("{} asks {} to take over the transcript", who, "your Mac")
                                             : fmt::format("{} left. Carry on with the transcript here?", who),
                                 pal::kText, kiln::rgb(0x22242B))))
                 .child(ui::button("prompt-yes", kind == 2 ? "Transcribe" : "Accept", Icon::Captions, ButtonKind::Primary, true)
                            .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.accept_ask(cx); })))
                 .child(ui::button("prompt-no", "Not now", std::nullopt, ButtonKind::Secondary, true)
                            .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.decline_ask(cx); })));
  }
  // `back` only changes the wording; both forms are answered through the same two calls.
  if (c.poke_invite) {
    const auto& p = *c.poke_invite;
    notices = std::move(notices)
                 .child(yielding(ui::pill(p.back ? fmt::format("{} wants you back in {}", call::first_name(p.from), p.room_name)
                                        : fmt::format("{} wants you in {}", call::first_name(p.from), p.room_name),
                                 pal::kText, kiln::rgb(0x22242B))))
                 .child(ui::button("poke-yes", p.back ? "Go back" : "Join", Icon::BellRing, ButtonKind::Primary, true)
                            .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.join_poked_room(cx); })))
                 .child(ui::button("poke-no", "Not now", std::nullopt, ButtonKind::Secondary, true)
                            .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.dismiss_poke(cx); })));
  }
  if (c.held_call_name)
    notices = std::move(notices).child(yielding(grey_pill(fmt::format("{} is on hold", *c.held_call_name)).max_w(kiln::px(260))))
                 .child(ui::button("leave-waiting", "Leave it", std::nullopt, ButtonKind::Secondary, true)
                            .tooltip(ui::tooltip("Leave the call on hold. Otherwise you go back to it when you leave this one"))
                            .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) { capsule::leave_held_call(app); }));
  // A problem with the model is the one status that can be acted on from here, so it gets a way
  // into the settings next to its text.
  if (status && std::holds_alternative<call::ModelProblem>(status->detail))
    notices = std::move(notices).child(ui::button("notice-settings", "Settings", Icon::Settings, ButtonKind::Secondary, true)
                                         .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) { settings::Settings::open(std::nullopt, app); }));
  if (c.sharing)
    notices = std::move(notices).child(yielding(ui::pill(fmt::format("You're sharing · {} fps · {}", c.sharing->fps, c.sharing->motion ? "motion" : "text"),
                                              kiln::rgb(0x4F8CFF), kiln::rgb(0x3D87F5).with_alpha(0.15f))));
  // Names are taken from `members`, so the local user comes first in the stack, which is asked for
  // at most 5 faces.
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.read(app).name);
  header = std::move(header)
               .child(std::move(notices))
               .child(ui::face_stack(names, 5, 0x0E0F12, 20).flex_none())
               .child(ui::icon_button("home", Icon::House, 28)
                          .tooltip(ui::tooltip("Home: your rooms and history"))
                          .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) { capsule::open_home(app); }))
               .child(ui::button("invite", "Invite", Icon::UserPlus, ButtonKind::Secondary, false)
                          .tooltip(ui::tooltip("Invitations and room access"))
                          .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.open_room_access(cx); })));

  // The control row.
  const bool mic = c.mic_on, camera = c.camera == call::CameraState::on, sharing = c.sharing.has_value();
  const bool recording = c.recording.has_value();
  ButtonTone transcribe_tone = ButtonTone::Normal;
  // The button is lit while a transcript runs or is being started, no matter who transcribes.
  if (c.transcriber || c.transcript_start) transcribe_tone = ButtonTone::Active;
  // The tip follows the branches of `toggle_transcribe_choice`: one's own transcript is stopped, a
  // start under way is cancelled, and with someone else transcribing the tip only says who does.
  std::string transcribe_tip;
  if (c.transcriber)
    transcribe_tip = c.transcriber->mine ? std::string("Stop the transcript")
                                         : fmt::format("{}'s Mac transcribes the call", call::first_name(c.transcriber->name));
  else if (c.transcript_start)
    transcribe_tip = *c.transcript_start ? "Cancel the download" : "Starting the transcript";
  else
    transcribe_tip = fmt::format("Transcribe the call on {}", "this Mac");
  const std::string record_tip = !recording ? std::string("Record the call on this Mac")
                                 : c.recording->path ? std::string("Stop recording")
                                                     : fmt::format("{} is recording the call", call::first_name(c.recording->name));
  // Buttons that act on the call alone go through `on_call`. Record, transcribe and panel use
  // `cx.listener` instead, because their handlers also read or change this view's own popup and
  // panel state.
  auto controls = kiln::div().flex().flex_row().items_center().p(kiln::px(6)).gap(kiln::px(6)).rounded(9999)
                      .bg(kiln::rgb(0x1D1F25).with_alpha(0.92f)).border(1).border_color(kiln::rgb(0xFFFFFF).with_alpha(0.1f))
                      .child(ui::round_button("mic", mic ? Icon::Mic : Icon::MicOff, mic ? ButtonTone::Normal : ButtonTone::Off, 40)
                                 .tooltip(ui::tooltip(mic ? "Mute" : "Unmute"))
                                 .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.toggle_mic(cx); })))
                      .child(ui::round_button("camera", camera ? Icon::Video : Icon::VideoOff, camera ? ButtonTone::Normal : ButtonTone::Off, 40)
                                 .tooltip(ui::tooltip(camera ? "Turn camera off" : "Turn camera on"))
                                 .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.toggle_camera(cx); })))
                      .child(ui::round_button("share", sharing ? Icon::MonitorOff : Icon::MonitorUp, sharing ? ButtonTone::Active : ButtonTone::Normal, 40)
                                 .tooltip(ui::tooltip(sharing ? "Stop sharing" : "Share screen"))
                                 .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.stop_or_share(cx); })))
                      .child(ui::round_button("record", Icon::CircleDot, recording ? ButtonTone::Recording : ButtonTone::Normal, 40)
                                 .tooltip(ui::tooltip(record_tip))
                                 .on_click(cx.listener([](Regular& r, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Regular>& cx) { r.toggle_record_choice(cx); })))
                      .child(ui::round_button("transcribe", Icon::Captions, transcribe_tone, 40)
                                 .tooltip(ui::tooltip(transcribe_tip))
                                 .on_click(cx.listener([](Regular& r, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Regular>& cx) { r.toggle_transcribe_choice(cx); })))
                      .child(kiln::div().w(kiln::px(1)).h(kiln::px(22)).mx(kiln::px(3)).bg(kiln::rgb(0xFFFFFF).with_alpha(0.12f)))
                      .child(ui::round_button("panel", Icon::PanelRight, panel ? ButtonTone::Selected : ButtonTone::Normal, 40)
                                 .tooltip(ui::tooltip("Transcript and people"))
                                 .on_click(cx.listener([](Regular& r, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Regular>& cx) { r.toggle_panel(cx); })))
                      .child(ui::round_button("minimal", Icon::Minimize2, ButtonTone::Normal, 40)
                                 .tooltip(ui::tooltip("Minimal: everyone in a small capsule"))
                                 .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.set_minimal(0, cx); })))
                      .child(kiln::div().id("leave").h(kiln::px(40)).pl(kiln::px(14)).pr(kiln::px(16)).gap(kiln::px(7)).rounded(20)
                                 .flex().flex_row().items_center().bg(kiln::rgb(0xE5484D)).text_color(kiln::rgb(0xFFFFFF))
                                 .font_weight(kiln::FontWeight::semibold()).cursor_pointer()
                                 .hover([](kiln::StylePatch p) { return std::move(p).opacity(0.88f); })
                                 .child(ui::icon(Icon::PhoneDown, kiln::rgb(0xFFFFFF), 16)).child(std::string("Leave"))
                                 .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.leave_now(cx); })));
  // The fixed 72 px is the amount `available_height` takes off for this row.
  auto row = kiln::div().h(kiln::px(72)).flex_none().flex().items_center().justify_center().child(std::move(controls));

  // The choice popups, 68 px above the stage column's bottom.
  auto popup_box = [] {
    return kiln::div().flex().flex_row().items_center().pt(kiln::px(8)).pr(kiln::px(8)).pb(kiln::px(8)).pl(kiln::px(14)).gap(kiln::px(8))
        .rounded(14).bg(kiln::rgb(0x1D1F25).with_alpha(0.96f)).border(1).border_color(kiln::rgb(0xFFFFFF).with_alpha(0.1f))
        .text_size(kiln::px(12)).text_color(pal::kMuted);
  };
  std::optional<kiln::Div> popup;
  const bool connected = c.phase == call::Phase::connected;
  // The open flag alone is not enough. The call can change while the popup is up, for instance
  // when someone else starts recording, so the conditions are tested again on each render and the
  // popup disappears once they fail.
  if (record_choice_open && !recording && !c.recording_starting && connected) {
    // The stored setting only decides which of the two buttons is drawn as the primary one; both
    // choices are offered either way.
    const bool screen_first = shell(app).read(app).store.recording.screen_first;
    // Builds the handler for one of the two buttons. `screen` is captured by value because the
    // click comes after this render is over. The handler closes the popup first and then passes
    // the choice to the call, if that still exists.
    auto choose = [&](bool screen) {
      return cx.listener([screen](Regular& r, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Regular>& cx) {
        r.record_choice_open = false;
        cx.notify();
        if (auto e = r.call.upgrade())
          e->update(cx.app(), [screen](call::Call& c, kiln::Context<call::Call>& ccx) { capsule::record_choice(screen, c, ccx); });
      });
    };
    popup = popup_box()
                .id("record-popup")
                .child(std::string("Record on this Mac:"))
                .child(ui::button("record-audio", "Audio", Icon::Mic, screen_first ? ButtonKind::Secondary : ButtonKind::Primary, false).on_click(choose(false)))
                .child(ui::button("record-screen", "Audio and screen", Icon::Monitor, screen_first ? ButtonKind::Primary : ButtonKind::Secondary, false).on_click(choose(true)));
  } else if (transcribe_choice_open && !c.transcriber && !c.transcript_start && connected && !c.away) {
    // The stored transcription setting decides the model, and its install state is read on each
    // render, so the button can change from download to start while the popup is open.
    const auto& model = call::model_for_language(shell(app).read(app).store.transcription);
    const bool installed = std::holds_alternative<models::Installed>(models::Models::global(app).read(app).state(model));
    // Other members who could transcribe. When there are none, the popup turns from a question
    // about whose machine to use into a plain start.
    const auto choices = c.transcriber_choices(app);
    const auto size = call::format_size(model.size);
    std::string message = choices.empty() ? fmt::format("Transcribe on {} with {}. Everyone sees it.", "this Mac", model.name)
                                          : std::string("Transcribe on whose Mac? Everyone sees it.");
    // Four labels from two conditions. An installed model gives "Start", or "This Mac" when others
    // could do it too. A model still to be downloaded adds its size in both cases, so the user
    // sees the cost before clicking.
    std::string label = installed ? (choices.empty() ? "Start" : "This Mac")
                                  : (choices.empty() ? fmt::format("Download {} and start", size) : fmt::format("{} · {}", "This Mac", size));
    auto p = popup_box().id("transcribe-popup").child(std::move(message))
                 .child(ui::button_formatted("transcribe-start", std::move(label), installed ? Icon::Captions : Icon::Download, false, false)
                            .on_click(cx.listener([](Regular& r, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Regular>& cx) { r.transcribe_here(cx); })));
    for (size_t i = 0; i < choices.size(); ++i) {
      // Copied out of the local list, which is gone by the time the handler runs.
      auto identity = std::get<0>(choices[i]);
      p = std::move(p).child(ui::row_button_formatted("ask", i, call::first_name(std::get<1>(choices[i])), std::nullopt, false)
                                 .on_click(cx.listener([identity](Regular& r, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Regular>& cx) {
                                   // The popup is closed as soon as someone has been asked,
                                   // without waiting for the answer.
                                   r.transcribe_choice_open = false;
                                   cx.notify();
                                   if (auto e = r.call.upgrade())
                                     e->update(cx.app(), [&](call::Call& c, kiln::Context<call::Call>& ccx) { c.ask_to_transcribe(identity, ccx); });
                                 })));
    }
    popup = std::move(p).child(ui::button("transcribe-settings", "Settings", Icon::Settings, ButtonKind::Secondary, false)
                                   .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) { settings::Settings::open(std::nullopt, app); }));
  }
  // Positioned, so that the popup below is placed against this column and stays centred over the
  // stage when the side panel is open.
  auto stage_column = kiln::div().flex_1().min_w(kiln::px(0)).position_relative().flex().flex_col()
                          .child(std::move(area)).child(std::move(row));
  // Absolute placement keeps the popup out of the flex layout, so opening it does not move or
  // resize the tiles.
  if (popup)
    stage_column = std::move(stage_column).child(kiln::div().absolute().left(kiln::px(0)).right(kiln::px(0)).bottom(kiln::px(68))
                                                     .flex().justify_center().child(std::move(*popup)));

  auto body = kiln::div().flex_1().min_h(kiln::px(0)).flex().flex_row().child(std::move(stage_column));
  if (panel) {
    auto tab_button = [&](const char* id, std::string label, Tab tab) {
      // An optional compared with a plain value: a closed panel would match no tab.
      const bool selected = panel == tab;
      return kiln::div().id(id).h_full().flex().items_center().font_weight(kiln::FontWeight::medium()).cursor_pointer()
          .text_color(selected ? pal::kText : pal::kMuted).child(std::move(label))
          .on_click(cx.listener([tab](Regular& r, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Regular>& cx) { r.show_tab(tab, cx); }));
    };
    // The 300 px width is the same number `strip_fit` takes off when the panel is open; if only
    // one changes, the strip shows too many or too few tiles.
    auto side = kiln::div().id("side-panel").w(kiln::px(300)).flex_none().flex().flex_col().bg(kiln::rgb(0x141519)).border_l(1).border_color(kiln::rgb(0x24262D))
                    .child(kiln::div().h(kiln::px(42)).flex_none().flex().flex_row().items_center().pl(kiln::px(16)).pr(kiln::px(8)).gap(kiln::px(16))
                               .border_b(1).border_color(kiln::rgb(0x24262D))
                               .child(tab_button("tab-transcript", "Transcript", Tab::Transcript))
                               .child(tab_button("tab-people", fmt::format("People {}", c.members.size() + 1), Tab::People))
                               .child(kiln::div().flex_1())
                               .child(ui::icon_button("close-panel", Icon::X, 26)
                                          .on_click(cx.listener([](Regular& r, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Regular>& cx) {
                                            r.panel.reset();
                                            cx.notify();
                                          }))));
    if (panel == Tab::Transcript) {
      const auto& lines = c.transcript.read(app).lines();
      // Only spoken lines count here. The transcript also holds other kinds of line, and those
      // alone should not hide the hint about how to start transcribing.
      const bool said = std::any_of(lines.begin(), lines.end(), [](const auto& l) { return std::holds_alternative<transcript::SaidLine>(l.body); });
      if (!c.transcriber && !c.transcript_start && !said)
        side = std::move(side).child(ui::note(Icon::Captions, "Press Transcribe and what everyone says shows up here, between who joined, shared and recorded.")
                                         .id("transcript-hint").mx(kiln::px(14)).mt(kiln::px(12)));
      // Normally `open` has made the list already. It lives in the view and not in this function,
      // so its state carries over from one render to the next.
      if (!list) list = transcript::follow_list(c.transcript, app);
      side = std::move(side).child(kiln::div().id("transcript-list").flex_1().min_h(kiln::px(0)).pl(kiln::px(14)).pr(kiln::px(14)).pb(kiln::px(12))
                                       .child(transcript::list(list->state, c.transcript).size_full()));
    } else {
      const bool copied = c.link_copied_at.has_value();
      std::vector<kiln::AnyElement> rows;
      size_t n = 0;
      // Asking is offered only while nobody transcribes and no start is under way, and handing
      // over only while the user transcribes, so the two are never both true.
      const bool can_ask = !c.transcriber && !c.transcript_start;
      const bool handing_over = c.transcriber && c.transcriber->mine;
      // The same `n` and `rows` are passed for each member, so the rows of all members collect in
      // one list that is moved into the panel below in member order.
      for (const auto& m : members) call::member_menu(m, can_ask, handing_over, *entity, n, rows, app);
      auto people = kiln::div().id("panel-body").flex_1().min_h(kiln::px(0)).flex().flex_col().overflow_y_scroll().pl(kiln::px(14)).pr(kiln::px(14)).pb(kiln::px(16))
                        .child(kiln::div().mt(kiln::px(12)).mb(kiln::px(6)).h(kiln::px(34)).flex().flex_row().items_center().pl(kiln::px(10)).pr(kiln::px(4))
                                   .gap(kiln::px(8)).rounded(9).bg(kiln::rgb(0x22242B)).text_size(kiln::px(12)).text_color(pal::kMuted)
                                   .child(kiln::div().flex_1().min_w(kiln::px(0)).truncate().child(room_link(c.link_origin, c.room_id)))
                                   .child(ui::button("copy-link", copied ? "Copied" : "Copy", copied ? Icon::Check : Icon::Copy, ButtonKind::Primary, true)
                                              .on_click(on_call(call, [](call::Call& c, kiln::Context<call::Call>& cx) { c.copy_invite_link(cx); }))));
      for (auto& r : rows) people = std::move(people).child(std::move(r));
      side = std::move(side).child(std::move(people))
                 .child(kiln::div().flex_none().flex().flex_row().justify_between().pt(kiln::px(8)).pb(kiln::px(8)).padding_x(kiln::px(14))
                            .border_t(1).border_color(kiln::rgb(0x24262D)).text_size(kiln::px(12)).text_color(pal::kMuted)
                            .child(std::string("Your data usage"))
                            .child(call::data_usage(c, shell(app).read(app).store.history)));
    }
    body = std::move(body).child(std::move(side));
  }
  return kiln::AnyElement(kiln::div().id("regular").size_full().flex().flex_col().bg(kiln::rgb(0x0E0F12)).text_color(pal::kText)
                              .text_size(kiln::px(13)).child(std::move(header)).child(std::move(body)));
}

// A click stops one's own recording at once, but starting one first goes through the popup. While
// someone else records, or a recording is just starting, or the call is not connected, the click
// changes nothing and only redraws.
void Regular::toggle_record_choice(kiln::Context<Regular>& cx) {
  auto e = call.upgrade();
  if (e) {
    const auto& c = e->read(cx.app());
    if (c.recording && c.recording->path) {
      record_choice_open = false;
      e->update(cx.app(), [](call::Call& c, kiln::Context<call::Call>& ccx) { capsule::toggle_recording(c, ccx); });
    } else if (!c.recording && !c.recording_starting && c.phase == call::Phase::connected) {
      record_choice_open = !record_choice_open;
      // Only one popup is shown at a time, so opening either one closes the other.
      transcribe_choice_open = false;
    }
  }
  cx.notify();
}

// Cases in order: one's own transcript, or a start under way, is passed to the call to stop or
// cancel; someone else's opens the Transcript tab; with no transcript, a connected user who is not
// away gets the popup. When the popup cannot be offered, the Transcript tab opens instead, so the
// click still has a visible effect.
void Regular::toggle_transcribe_choice(kiln::Context<Regular>& cx) {
  auto e = call.upgrade();
  if (e) {
    const auto& c = e->read(cx.app());
    if ((c.transcriber && c.transcriber->mine) || c.transcript_start) {
      transcribe_choice_open = false;
      e->update(cx.app(), [](call::Call& c, kiln::Context<call::Call>& ccx) { c.start_or_stop_transcript(ccx); });
    } else if (c.transcriber) {
      panel = Tab::Transcript;
    } else if (c.phase == call::Phase::connected && !c.away) {
      transcribe_choice_open = !transcribe_choice_open;
      record_choice_open = false;
    } else {
      panel = Tab::Transcript;
    }
  }
  cx.notify();
}

void Regular::toggle_panel(kiln::Context<Regular>& cx) {
  // Opening starts on the Transcript tab each time; the tab shown before closing is not
  // remembered.
  panel = panel ? std::nullopt : std::optional<Tab>(Tab::Transcript);
  cx.notify();
}

void Regular::show_tab(Tab tab, kiln::Context<Regular>& cx) {
  panel = tab;
  cx.notify();
}

// Closes the popup and brings up the Transcript tab before the call is told to start, so the user
// is already looking at the place where progress and text appear.
void Regular::transcribe_here(kiln::Context<Regular>& cx) {
  transcribe_choice_open = false;
  panel = Tab::Transcript;
  cx.notify();
  if (auto e = call.upgrade())
    e->update(cx.app(), [](call::Call& c, kiln::Context<call::Call>& ccx) { c.start_transcript_here(ccx); });
}

// Opens the window and then attaches what keeps it up to date; if the window cannot be opened,
// `TRY` returns the error before any of that. The view gets only a weak handle, so an open window
// does not keep the call alive.
base::Result<call::WindowRef> Regular::open(const kiln::Entity<call::Call>& call, kiln::App& app) {
  auto id = TRY(call::open_view(
      app, call::regular_options(call::primary_visible(app), call.read(app).room_name),
      Regular{call.downgrade()}));
  (void)kiln::WindowHandle<Regular>(id).update(app, [&](Regular& r, kiln::Window&, kiln::Context<Regular>& cx) {
    auto redraw = [](Regular&, const auto&, kiln::Context<Regular>& cx) { cx.notify(); };
    // The call and its transcript are separate entities, so each needs its own watch. Members and
    // shares come and go, which is why they are observed from `render` and not here.
    r.call_watch = cx.observe(call, redraw);
    r.transcript_watch = cx.observe(call.read(cx.app()).transcript, redraw);
    if (!r.list) r.list = transcript::follow_list(call.read(cx.app()).transcript, cx.app());
    // Running times such as those from `since` change without any change in the call, so the
    // watches alone would leave them standing still.
    r.redraw = redraw_every_second(cx);
  });
  if (auto* w = app.window(id)) {
    // The window keeps the handler below, so a strong handle captured there would tie the call's
    // life to the window's.
    auto weak = call.downgrade();
    // Closing the call window means "back to the capsule", never the end of the call.
    w->on_should_close([weak](kiln::Window&, kiln::App& a) {
      (void)weak.update(
          a, [](call::Call& c, kiln::Context<call::Call>& cx) { c.set_regular(false, cx); });
      // Refuses the close itself; leaving this window is left to `set_regular(false)`.
      return false;
    });
  }
  return id;
}

}  // namespace fenla_desktop::regular
