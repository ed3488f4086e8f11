// The page of one room: its picture, name and kind, its actions, the card of a call going on in
// it, and its History and Files tabs.
#include <fmt/format.h>

#include "fenla_desktop/home/pages.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/rooms/room_access.h"
#include "fenla_desktop/store/url_parts.h"

namespace fenla_desktop::home {

namespace {

using kiln::px;
namespace palette = ui::palette;

// Picks the line under the title from what is known about the room. Without a saved room only the
// newest call can tell a joined link from a quick call, and no call at all counts as a quick call.
// A saved room without an owner is a plain saved link; one with an owner gets its kind, followed
// by its counts.
std::string subtitle(const store::SavedRoom* room, const store::HistoryItem* newest) {
  if (!room) return newest && !newest->one_time ? "A link you joined" : "Quick call";
  if (room->owner.empty()) return "Saved link";
  std::string out(rooms::kind_label(room->kind));
  // The head count is left out for public rooms and when it is unknown. With 3 people and 2
  // invited, a private room reads as its kind label, then " · 3 people · 2 invited".
  if (room->kind != store::RoomKind::public_ && room->people)
    out += *room->people == 1 ? std::string(" · Just you") : fmt::format(" · {} people", *room->people);
  if (room->invited && *room->invited != 0) out += fmt::format(" · {} invited", *room->invited);
  return out;
}

}  // namespace

// The handlers capture the id, title and flag by value, because they run on a later click, when
// the references passed in here may no longer be valid. Both go through the Shell, which owns the
// change; nothing in Home is altered here.
std::vector<kiln::AnyElement> call_again_actions(Home& home, const std::string& room_id,
                                                 const std::string& title, bool one_time,
                                                 kiln::Context<Home>& cx) {
  (void)cx;
  std::vector<kiln::AnyElement> out;
  out.emplace_back(ui::button("keep", "Keep as room", ui::Icon::Plus, ui::ButtonKind::Secondary, false)
                       .tooltip(ui::tooltip("Save this link; your Quick call becomes reusable"))
                       .on_click([room_id, title](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                         shell(app).update(app, [&](Shell& s, kiln::Context<Shell>& scx) {
                           s.keep_room(room_id, title, scx);
                         });
                       }));
  // One call at a time: during a call the button keeps its place and id but gets no click handler,
  // and its tooltip tells whether the current call is this one or another.
  if (!home.live_call) {
    out.emplace_back(ui::button("again", "Call again", ui::Icon::Phone, ui::ButtonKind::Primary, false)
                         .on_click([room_id, title, one_time](const kiln::ClickEvent&, kiln::Window&,
                                                              kiln::App& app) {
                           shell(app).update(app, [&](Shell& s, kiln::Context<Shell>& scx) {
                             s.start_call({room_id, title, one_time}, scx);
                           });
                         }));
  } else {
    const bool here = home.live_call->room_id == room_id;
    out.emplace_back(
        ui::inactive_button("again", "Call again", ui::Icon::Phone, ui::ButtonKind::Primary, false)
            .opacity(0.4f)
            .tooltip(ui::tooltip(here ? "You're in this call" : "You're in a call; leave it first")));
  }
  return out;
}

// Builds the page from top to bottom: header with actions, card of a running call, tabs, then the
// scrolling body. Nearly every choice hangs on two lookups, the saved room and the room's past
// calls. `room` is null for a link that was called but not saved, so each use of it must stay
// behind a check.
kiln::AnyElement room_page(Home& home, const std::string& room_id, kiln::Window& window,
                           kiln::Context<Home>& cx) {
  (void)window;
  const Shell& s = home.shell.read(cx);
  const auto* room = saved_room(s, room_id);
  // The list is taken with the newest call in front. `newest` points into the Shell's history, or
  // is null when the room has no calls.
  const auto calls = calls_of_room(s.store.history, room_id);
  const store::HistoryItem* newest = calls.empty() ? nullptr : calls.front();
  // Without a signed-in account nobody is the owner, even of a room whose `owner` is set.
  const bool owner = room && s.account && room->owner == s.account->id;
  // The saved name wins. Otherwise the newest call gives the title: a name made for a quick call
  // if it was one-time, else the room name stored with it.
  const std::string title = room                    ? room->name
                            : !newest               ? std::string("Quick call")
                            : newest->one_time      ? quick_call_name(newest)
                                                    : newest->room_name;
  // Read once, so that the freshness check and the minutes on the card are worked out from the
  // same instant.
  const auto now = now_seconds();
  const bool in_this_call = home.live_call && home.live_call->room_id == room_id;
  // True only for a saved room with a fresh live record while the user isn't in that call. The
  // card below relies on this when it dereferences `room->live` without a further check.
  const bool live_elsewhere = !in_this_call && room && room->live && live_is_fresh(*room->live, now);

  // Actions.
  auto actions = kiln::div().flex().flex_row().items_center().gap(px(4));
  if (room) {
    // The link is built during the render and copied into the handler, so a click copies the link
    // as it was when the page was last drawn.
    const std::string link = room_link(link_origin(s.session), room_id);
    actions = std::move(actions).child(
        ui::icon_button("copy-link", ui::Icon::Link, 28)
            .tooltip(ui::tooltip("Copy the room's link"))
            .on_click([link](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
              app.platform().write_to_clipboard(kiln::ClipboardItem::text(link));
            }));
    actions = std::move(actions).child(
        ui::icon_button("room-access", ui::Icon::UserPlus, 28)
            .tooltip(ui::tooltip(owner && room->kind == store::RoomKind::private_ ? "Invite people"
                                                                                    : "People and access"))
            .on_click([room_id](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
              rooms::open_room_access(app, room_id);
            }));
    // The owner gets the settings, and so does a user who has the room bookmarked; anyone else
    // sees no button.
    if (owner || s.store.is_bookmarked(room_id)) {
      actions = std::move(actions).child(
          ui::icon_button("room-settings", ui::Icon::Settings, 28)
              .tooltip(ui::tooltip("Room settings"))
              .on_click(cx.listener([room_id](Home& h, const kiln::ClickEvent&, kiln::Window& w,
                                              kiln::Context<Home>& c) {
                h.open_room_settings(room_id, w, c);
              })));
    }
    // The armed state holds a room id rather than a flag, so a first click in one room can't arm
    // the button of another.
    const bool armed = home.remove_armed == room_id;
    auto remove = armed ? ui::button("remove-room", "Remove?", ui::Icon::Trash2, ui::ButtonKind::Danger, true)
                              .bg(kOff)
                              .tooltip(ui::tooltip("Click again to remove; Restore hidden rooms can undo this"))
                        : ui::icon_button("remove-room", ui::Icon::Trash2, 28)
                              .tooltip(ui::tooltip("Remove from your rooms on this computer"));
    actions = std::move(actions).child(std::move(remove).on_click(cx.listener(
        [room_id](Home& h, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Home>& c) {
          // The first click only stores the id and redraws, which turns the icon into "Remove?".
          // On the second the ids match: the button is disarmed, the Shell hides the room, and the
          // selection lets go of it so that the page doesn't stay on a hidden room.
          if (h.remove_armed != room_id) {
            h.remove_armed = room_id;
            c.notify();
            return;
          }
          h.remove_armed.reset();
          h.shell.update(c, [&](Shell& sh, kiln::Context<Shell>& scx) { Home::hide_room(sh, room_id, scx); });
          h.clear_selection(room_id, c);
          c.notify();
        })));
    // "Join" and "Call" do the same thing on a click; only the label tells whether a call is
    // already going on in the room.
    if (!home.live_call) {
      actions = std::move(actions).child(
          ui::button("call", live_elsewhere ? "Join" : "Call", ui::Icon::Phone, ui::ButtonKind::Primary, false)
              .ml(px(4))
              .on_click([room_id](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                join_saved_room(app, room_id);
              }));
    } else {
      actions = std::move(actions).child(
          ui::inactive_button("call", "Call", ui::Icon::Phone, ui::ButtonKind::Primary, false)
              .ml(px(4))
              .opacity(0.4f)
              .tooltip(ui::tooltip(in_this_call ? "You're in this call" : "You're in a call; leave it first")));
    }
  } else {
    // A link with no past call is passed on as one-time, in line with the "Quick call" title it
    // gets above.
    for (auto& a : call_again_actions(home, room_id, title, newest ? newest->one_time : true, cx))
      actions = std::move(actions).child(std::move(a));
  }

  auto header = kiln::div()
                    .flex_none()
                    .flex()
                    .flex_row()
                    .items_center()
                    .gap(px(12))
                    .pt(px(14))
                    .pr(px(16))
                    .pl(px(28))
                    .child(room_picture(room ? home.icons.get(room_id) : std::nullopt,
                                        ui::avatar(title, 40), 40))
                    .child(kiln::div()
                               .flex_1()
                               .min_w(px(0))
                               .flex()
                               .flex_col()
                               .child(kiln::div()
                                          .text_size(px(19))
                                          .font_weight(kiln::FontWeight::bold())
                                          .truncate()
                                          .child(title))
                               .child(kiln::div()
                                          .text_size(px(12.5f))
                                          .text_color(palette::kMuted)
                                          .truncate()
                                          .child(subtitle(room, newest))))
                    .child(std::move(actions));

  auto page = kiln::div().flex_1().h_full().min_w(px(0)).flex().flex_col().child(std::move(header));

  // The call going on in the room.
  if (in_this_call || live_elsewhere) {
    // The card has two sources: the user's own call as Home follows it, or the live record stored
    // with the room. `minutes` stays unset when the start isn't known, which differs from 0.
    std::vector<std::string> names;
    std::optional<std::uint64_t> minutes;
    std::string people;
    if (in_this_call) {
      names = home.live_call->names;
      if (home.live_call->started) minutes = home.live_call->minutes;
      // The user's own name comes first and is skipped in the phrase, since the heading already
      // says "You're in this call"; the faces still show all of `names`. The check for empty keeps
      // the iterator from being moved past the end.
      people = people_phrase(std::vector<std::string>(names.begin() + (names.empty() ? 0 : 1), names.end()));
    } else {
      names = room->live->names.value_or(std::vector<std::string>{});
      if (room->live->since) {
        // A negative start is raised to 0, and a start later than this computer's clock gives 0
        // minutes instead of a huge unsigned number. With `since` 1000 and `now` 1330 the
        // difference is 330 seconds, shown as 5 min.
        const std::int64_t since = std::max<std::int64_t>(*room->live->since, 0);
        minutes = now > since ? static_cast<std::uint64_t>(now - since) / 60 : 0;
      }
      people = live_people_phrase(*room->live);
    }
    auto heading = kiln::div()
                       .flex()
                       .flex_row()
                       .items_center()
                       .gap(px(7))
                       .child(kiln::div().size(px(8)).rounded(9999).bg(palette::kLive))
                       .child(kiln::div()
                                  .font_weight(kiln::FontWeight::semibold())
                                  .child(in_this_call ? "You're in this call" : "Call in progress"));
    // Unset shows no time at all, 0 shows "just started", and anything else shows whole minutes,
    // rounded down: 119 seconds is "1 min".
    if (minutes) {
      heading = std::move(heading).child(kiln::div().text_color(palette::kMuted).child(
          *minutes == 0 ? std::string("just started") : fmt::format("{} min", *minutes)));
    }
    auto card = kiln::div()
                    .flex()
                    .flex_row()
                    .items_center()
                    .gap(px(12))
                    .p(px(12))
                    .mt(px(16))
                    .mx(px(28))
                    .rounded(10)
                    .bg(palette::kRaised)
                    .child(ui::face_stack(names, 4, 0x22242B, 26))
                    .child(kiln::div()
                               .flex_1()
                               .min_w(px(0))
                               .flex()
                               .flex_col()
                               .gap(px(2))
                               .child(std::move(heading))
                               .child(kiln::div()
                                          .text_size(px(12))
                                          .text_color(palette::kMuted)
                                          .truncate()
                                          .child(std::move(people))));
    // Offered only in window mode, and only for the user's own call; a call seen through the
    // room's live record has no window to show here.
    if (in_this_call && home.live_call->window_mode) {
      card = std::move(card).child(
          ui::button("show-call", "Show call", std::nullopt, ui::ButtonKind::Secondary, true)
              .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) { show_call_window(app); }));
    }
    page = std::move(page).child(std::move(card));
  }

  // Makes the click handler of one tab. The outer lambda is used only during this render and may
  // borrow `cx`; the inner one outlives it and so takes `value` by copy. The choice is stored in
  // Home, not per room.
  const auto tab_click = [&](uint8_t value) {
    return cx.listener([value](Home& h, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Home>& c) {
      h.room_tab = value;
      c.notify();
    });
  };
  page = std::move(page).child(
      kiln::div()
          .flex_none()
          .flex()
          .flex_row()
          .gap(px(20))
          .mt(px(16))
          .padding_x(px(28))
          .border_b(1)
          .border_color(kLine)
          .child(tab("tab-history", "History", calls.size(), home.room_tab == 0).on_click(tab_click(0)))
          .child(tab("tab-files", "Files", std::nullopt, home.room_tab == 1).on_click(tab_click(1))));

  // Only this part scrolls. The header, the call card and the tabs are children of `page` beside
  // it, so they stay in view above a long history.
  auto body = kiln::div()
                  .id("room-body")
                  .flex_1()
                  .min_h(px(0))
                  .overflow_y_scroll()
                  .pt(px(6))
                  .padding_x(px(20))
                  .pb(px(24))
                  .flex()
                  .flex_col();
  if (home.room_tab == 1) {
    body = std::move(body).child(ui::empty_state(
        ui::Icon::Upload, "No files",
        "Soon you'll drop files on a call to share them with the room; they'll stay here."));
  } else if (calls.empty()) {
    body = std::move(body).child(ui::empty_state(
        ui::Icon::Phone, "No calls in this room yet",
        "Press Call to start one. Invite people with the person button above."));
  } else {
    std::vector<kiln::AnyElement> rows;
    std::string previous;
    for (std::size_t n = 0; n < calls.size(); ++n) {
      const auto& call = *calls[n];
      // Clamped before the cast, so that a stored start too large for a signed number doesn't turn
      // into a negative time.
      const auto started = static_cast<std::int64_t>(
          std::min<std::uint64_t>(call.started, std::numeric_limits<std::int64_t>::max()));
      // A start of 0 marks a call that never connected. It has no day, so such calls get a heading
      // of their own.
      std::string day = call.started == 0 ? "Didn't connect" : store::day_label(started);
      // A heading is added before the first row and wherever the day differs from the row above.
      // Days Today, Today, Yesterday give headings before rows 0 and 2. Only neighbours are
      // compared, so the grouping depends on the order of `calls`.
      if (n == 0 || day != previous) rows.emplace_back(section_label(day));
      // Has to come after the heading is made, because it moves `day` away.
      previous = std::move(day);
      // `people` doesn't include the user, so their current name is added to a copy for the faces.
      // The text beside them uses the list without it, which is why an empty one reads "Nobody
      // else joined".
      std::vector<std::string> faces = call.people;
      faces.push_back(s.session.name);
      auto row = kiln::div()
                     .id(kiln::ElementId("room-call", n))
                     .flex()
                     .flex_row()
                     .items_center()
                     .gap(px(12))
                     .padding_y(px(7))
                     .padding_x(px(8))
                     .rounded(9)
                     .cursor_pointer()
                     .hover([](kiln::StylePatch p) { return std::move(p).bg(palette::kRowHovered); })
                     .child(kiln::div()
                                .w(px(44))
                                .flex_none()
                                .font_weight(kiln::FontWeight::semibold())
                                .child(call.started == 0 ? std::string("–") : store::time_of_day(started)))
                     .child(ui::face_stack(faces, 4, 0x141519, 20))
                     .child(kiln::div()
                                .flex_1()
                                .min_w(px(0))
                                .text_color(palette::kMuted)
                                .truncate()
                                .child(call.started == 0      ? std::string("Didn't connect")
                                       : call.people.empty() ? std::string("Nobody else joined")
                                                             : people_phrase(call.people)));
      if (!call.transcript.empty())
        row = std::move(row).child(ui::icon(ui::Icon::Captions, palette::kFaint, 13));
      if (!call.recordings.empty())
        row = std::move(row).child(ui::icon(ui::Icon::CircleDot, palette::kFaint, 13));
      // A call that didn't connect has no length worth showing, so its row ends without one.
      if (call.started != 0) {
        row = std::move(row).child(kiln::div()
                                       .flex_none()
                                       .text_size(px(12))
                                       .text_color(palette::kFaint)
                                       .child(duration_text(call.duration_secs)));
      }
      row = std::move(row)
                .child(ui::icon(ui::Icon::ChevronRight, palette::kFaint, 14))
                .on_click(cx.listener([room_id, n](Home& h, const kiln::ClickEvent&, kiln::Window&,
                                                   kiln::Context<Home>& c) {
                  // `n` is the call's place in this room's list, 0 being the newest, and not its
                  // place in the whole history. It is fixed when the row is drawn.
                  h.open_page(room_id, PageKind::call, n, c);
                }));
      rows.emplace_back(std::move(row));
    }
    body = std::move(body).child(kiln::div().flex().flex_col().children(std::move(rows)));
  }
  return std::move(page).child(std::move(body));
}

}  // namespace fenla_desktop::home
