// The home window's left column: quick call or the current call's card, the Rooms and History
// lists, the account menu and the account row.
#include <fmt/format.h>

#include "fenla_desktop/home/pages.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/onboarding/onboarding.h"
#include "fenla_desktop/rooms/room_access.h"
#include "fenla_desktop/settings/settings.h"

namespace fenla_desktop::home {

namespace {

using kiln::px;
namespace palette = ui::palette;

// Upper limit on the rows built for the History list. Every row becomes an element when the list
// is built, scrolled into view or not, so this bounds that work. Items past the first 100 stay in
// the store without a row.
constexpr std::size_t kHistoryRows = 100;
constexpr kiln::Rgba kSidebarBackground = kiln::rgb(0x18191E);
constexpr kiln::Rgba kCardHover = kiln::rgb(0x2C2F38);
constexpr kiln::Rgba kMark = kiln::rgb(0x45AB70);

// Everyone in the call except the first entry of names, which is why the tooltips built from this
// can leave out the person using the app. Three names give the last two, and one name gives an
// empty list. The guard matters because begin() + 1 on an empty vector would step past its end.
std::vector<std::string> others(const LiveCall& live) {
  if (live.names.empty()) return {};
  return {live.names.begin() + 1, live.names.end()};
}

// Shows one of two things at the right end of the bar: the quick call button while live_call is
// empty, otherwise a card for the current call. The early return in the first case is what lets
// the code below dereference live_call.
kiln::Div top_bar(Home& home, kiln::Context<Home>& cx) {
  auto bar = kiln::div().h(px(52)).flex_none().flex().flex_row().items_center().justify_end().padding_x(px(12));
  if (!home.live_call) {
    return std::move(bar).child(
        ui::button("quick", "Quick call", ui::Icon::Zap, ui::ButtonKind::Primary, true)
            .tooltip(ui::tooltip("Start a 1-to-1 call; unused links expire after 24 hours"))
            .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
              shell(app).update(app, [](Shell& sh, kiln::Context<Shell>& c) { sh.quick_call(c); });
            }));
  }
  const LiveCall& live = *home.live_call;
  // The started flag is tested first, so a call still being joined reads "Joining…" whatever
  // minutes holds. Once started, 0 minutes reads "Now" and 3 reads "3 min".
  std::string status = !live.started ? "Joining…"
                       : live.minutes == 0 ? "Now"
                                           : fmt::format("{} min", live.minutes);
  // The card is at most 184 px wide. When the text doesn't fit, the room name gives way: it may
  // shrink to nothing and is truncated, while the dot and the status refuse to shrink and stay
  // readable.
  auto card = kiln::div()
                  .id("in-call")
                  .flex()
                  .flex_row()
                  .h(px(28))
                  .min_w(px(0))
                  .max_w(px(184))
                  .padding_x(px(10))
                  .items_center()
                  .gap(px(7))
                  .rounded(8)
                  .bg(palette::kRaised)
                  .text_size(px(12))
                  .tooltip(ui::tooltip(fmt::format("In this call: {}", people_phrase(others(live)))))
                  .child(kiln::div().size(px(8)).flex_none().rounded(9999).bg(palette::kLive))
                  .child(kiln::div()
                             .font_weight(kiln::FontWeight::semibold())
                             .min_w(px(0))
                             .truncate()
                             .child(live.room_name))
                  .child(kiln::div().flex_shrink_0().text_color(palette::kMuted).child(std::move(status)));
  // Only in window mode does the card get a pointer cursor, a hover color and a click that brings
  // up the call window. Otherwise it is plain status with a tooltip.
  if (live.window_mode) {
    card = std::move(card)
               .cursor_pointer()
               .hover([](kiln::StylePatch p) { return std::move(p).bg(kCardHover); })
               .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                 show_call_window(app);
               });
  }
  (void)cx;
  return std::move(bar).child(std::move(card));
}

// One half of the Rooms/History switch. The value is both compared with list_tab to draw the
// active state and written to it on click, so it must agree with sidebar(), which shows rooms for
// 0 and history for anything else.
kiln::Div segment(const char* id, const char* label, uint8_t value, Home& home,
                  kiln::Context<Home>& cx) {
  const bool on = home.list_tab == value;
  auto d = kiln::div()
               .id(id)
               .flex_1()
               .h(px(24))
               .flex()
               .items_center()
               .justify_center()
               .rounded(6)
               .font_weight(kiln::FontWeight::medium())
               .text_size(px(12))
               .cursor_pointer()
               .text_color(on ? palette::kText : palette::kMuted)
               .when(on, [](kiln::Div x) { return std::move(x).bg(kCardHover); })
               .when(!on, [](kiln::Div x) {
                 // Only the inactive half brightens under the pointer; the active one already has
                 // the full text color.
                 return std::move(x).hover(
                     [](kiln::StylePatch p) { return std::move(p).text_color(palette::kText); });
               })
               .on_click(cx.listener([value](Home& h, const kiln::ClickEvent&, kiln::Window&,
                                             kiln::Context<Home>& c) {
                 h.list_tab = value;
                 // Asks for Home to be drawn again. Without it list_tab would change while the old
                 // list stayed on screen until something else caused a redraw.
                 c.notify();
               }))
               .child(label);
  return d;
}

// Builds a row per saved room, joining three sources: the room itself, its latest history item,
// and the current call if it takes place in that room. History is scanned anew for each room, so
// the cost grows with rooms times history items.
kiln::AnyElement room_rows(Home& home, const Shell& s, kiln::Context<Home>& cx) {
  if (s.store.rooms.empty()) {
    return kiln::div()
        .padding_y(px(10))
        .padding_x(px(8))
        .text_size(px(12))
        .text_color(palette::kFaint)
        .child("No rooms yet. + makes one you can come back to.");
  }
  const auto now = now_seconds();
  std::vector<kiln::AnyElement> rows;
  for (std::size_t i = 0; i < s.store.rooms.size(); ++i) {
    const auto& room = s.store.rooms[i];
    const store::HistoryItem* newest = nullptr;
    // Takes the first item with this room's id and stops, so the subtitle is right only while
    // history is kept newest first.
    for (const auto& item : s.store.history) {
      if (item.room_id == room.id) {
        newest = &item;
        break;
      }
    }
    std::string subtitle =
        newest ? store::call_label(newest->started, newest->duration_secs, true) : "No calls yet";
    // A room with no owner is marked as a saved link in front of the usual text, for example
    // "Saved link · No calls yet".
    if (room.owner.empty()) subtitle = fmt::format("Saved link · {}", subtitle);
    // The page kind is not compared, so the room's row is also highlighted while the page of one
    // of its past calls is open. history_rows does compare it.
    const bool selected = home.selection && home.selection->room_id == room.id;
    const bool own_call = home.live_call && home.live_call->room_id == room.id;
    const bool fresh = room.live && live_is_fresh(*room.live, now);
    // The user's own call wins over the stored live data: with 3 names in it the count is 3,
    // whatever room.live says. For other rooms the stored count is used only while it is fresh;
    // stale or absent data counts as 0, which hides the live chip.
    const std::uint64_t live_count = own_call ? home.live_call->names.size()
                                     : fresh  ? room.live->count
                                              : 0;
    auto chips = kiln::div().flex().flex_row().items_center().gap(px(4));
    // The people chip needs a known count and a room that isn't public, since its tooltip speaks
    // of a limited group who can join.
    if (room.people && room.kind != store::RoomKind::public_) {
      std::string tip = *room.people == 1
                            ? std::string("Only you can join")
                            : fmt::format("{} people can join, you included", *room.people);
      // An unset count and a count of 0 both add nothing. With 3 people and 2 invitations the
      // tooltip becomes "3 people can join, you included · 2 invitations not accepted yet".
      if (room.invited && *room.invited != 0) {
        tip = *room.invited == 1
                  ? fmt::format("{} · 1 invitation not accepted yet", tip)
                  : fmt::format("{} · {} invitations not accepted yet", tip, *room.invited);
      }
      chips = std::move(chips).child(
          ui::count_chip("people", i, ui::Icon::Users, *room.people, false).tooltip(ui::tooltip(tip)));
    }
    // A count above 0 means either own_call or fresh was true, and fresh requires room.live to be
    // set. That is why the else branch below can dereference room.live without another test.
    if (live_count > 0) {
      const std::string who = own_call ? people_phrase(others(*home.live_call))
                                       : live_people_phrase(*room.live);
      chips = std::move(chips).child(ui::count_chip("live", i, ui::Icon::Phone, live_count, true)
                                         .tooltip(ui::tooltip(fmt::format("In the call now: {}", who))));
    }
    // The click handlers run after this function has returned, when the store's room list may have
    // changed, so they carry their own copy of the id instead of a reference to room.
    const std::string id = room.id;
    auto row = ui::list_row("room", i, selected)
                   .child(room_picture(home.icons.get(room.id), ui::avatar(room.name, 36), 36))
                   .child(ui::two_line_label(room.name, std::move(subtitle)));
    // The call button is offered only when the user is in no call. It lies on top of the chips,
    // and hovering over the row swaps the two by opacity alone. Both keep their place in the
    // layout, so the label beside them doesn't shift.
    if (!home.live_call) {
      std::string join_tip = fresh ? fmt::format("Join {}", live_people_phrase(*room.live))
                                   : std::string("Start a call");
      auto call_button =
          ui::row_icon_button("call-room", i, ui::Icon::Phone, 28)
              .absolute()
              .top(px(0))
              .right(px(0))
              .opacity(0)
              .group_hover("row", [](kiln::StylePatch p) { return std::move(p).opacity(1); })
              .tooltip(ui::tooltip(std::move(join_tip)))
              .on_mouse_down(kiln::MouseButton::Left,
                             [](const kiln::MouseDownEvent&, kiln::Window&, kiln::App& app) {
                               // The button sits inside a clickable row. The press is stopped here
                               // and the click below, so that the row doesn't react as well;
                               // otherwise joining would also open the room's page.
                               app.stop_propagation();
                             })
              .on_click([id](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                app.stop_propagation();
                join_saved_room(app, id);
              });
      chips = std::move(chips).group_hover("row", [](kiln::StylePatch p) { return std::move(p).opacity(0); });
      // This box is the reference for the absolutely placed button. Its minimum width of 28 px
      // matches the button's size, so there is room for it even when the row has no chips.
      row = std::move(row).child(kiln::div()
                                     .flex_none()
                                     .h(px(28))
                                     .min_w(px(28))
                                     .position_relative()
                                     .flex()
                                     .flex_row()
                                     .justify_end()
                                     .items_center()
                                     .child(std::move(chips))
                                     .child(std::move(call_button)));
    } else {
      row = std::move(row).child(std::move(chips));
    }
    row = std::move(row).on_click(cx.listener(
        [id](Home& h, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Home>& c) {
          h.open_page(id, PageKind::room, 0, c);
        }));
    rows.emplace_back(std::move(row));
  }
  return kiln::div().flex().flex_col().children(std::move(rows));
}

// Builds the History list as one flat run of day headings and call rows. A row's identity is its
// room id plus its position among that room's calls, and both the highlight and the click rely on
// that pair.
kiln::AnyElement history_rows(Home& home, const Shell& s, kiln::Context<Home>& cx) {
  const auto& history = s.store.history;
  if (history.empty()) {
    return kiln::div()
        .padding_y(px(10))
        .padding_x(px(8))
        .text_size(px(12))
        .text_color(palette::kFaint)
        .child("No calls yet.");
  }
  std::vector<kiln::AnyElement> rows;
  // Counts the calls met so far for each room. The keys are views into the history items' own
  // strings, so history must not change while the loop runs.
  std::map<std::string_view, std::size_t> seen;
  std::string previous_day;
  const std::size_t shown = std::min(history.size(), kHistoryRows);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& item = history[i];
    // The old count becomes this call's index, and a room's first call gets 0. For rooms A, B, A
    // the indexes are 0, 0, 1, whereas i would be 0, 1, 2. The index is what open_page receives
    // and what the selection is compared with.
    const std::size_t index = seen[item.room_id]++;
    std::string day = item.started == 0 ? "Didn't connect"
                                        : store::day_label(static_cast<std::int64_t>(item.started));
    // A heading is added only when the label differs from the row before, so two calls today and
    // one yesterday give two headings. This relies on calls of the same day being next to each
    // other. The text is moved into previous_day only after its last use here.
    if (i == 0 || day != previous_day) rows.emplace_back(section_label(day));
    previous_day = std::move(day);
    // The title is chosen in order: the name the saved room has now, so a rename shows in old
    // calls too; then the name made for a one-time call; last, the name stored with the item.
    std::string title;
    if (const auto* room = saved_room(s, item.room_id))
      title = room->name;
    else if (item.one_time)
      title = quick_call_name(&item);
    else
      title = item.room_name;
    // A start time of 0 marks a call that never connected, so it has no time or duration to show.
    // The people list leaves out the user, hence the + 1: an empty list reads "just you" and 2
    // entries read "3 people".
    std::string subtitle =
        item.started == 0
            ? std::string("Didn't connect")
            : fmt::format("{} · {} · {}", store::time_of_day(static_cast<std::int64_t>(item.started)),
                          duration_text(item.duration_secs),
                          item.people.empty() ? std::string("just you")
                                              : fmt::format("{} people", item.people.size() + 1));
    // All three parts are needed. The kind keeps an open room page from highlighting a call, and
    // the index tells several calls in one room apart.
    const bool selected = home.selection && home.selection->kind == PageKind::call &&
                          home.selection->room_id == item.room_id && home.selection->index == index;
    auto row = ui::list_row("call", i, selected)
                   .child(room_picture(home.icons.get(item.room_id), ui::avatar(title, 36), 36))
                   .child(ui::two_line_label(title, std::move(subtitle)));
    // The two marks are independent: a call can show one for its transcript, one for its
    // recordings, both or neither.
    if (!item.transcript.empty()) row = std::move(row).child(ui::icon(ui::Icon::Captions, kMark, 12));
    if (!item.recordings.empty()) row = std::move(row).child(ui::icon(ui::Icon::CircleDot, kMark, 12));
    const std::string id = item.room_id;
    row = std::move(row).on_click(cx.listener(
        [id, index](Home& h, const kiln::ClickEvent&, kiln::Window&, kiln::Context<Home>& c) {
          h.open_page(id, PageKind::call, index, c);
        }));
    rows.emplace_back(std::move(row));
  }
  return kiln::div().flex().flex_col().children(std::move(rows));
}

}  // namespace

// Takes the App, not Home, so a handler that holds nothing but a room id can use it. The lambda
// refers to room_id in place and so has to run before this function returns.
void join_saved_room(kiln::App& app, const std::string& room_id) {
  shell(app).update(app, [&](Shell& s, kiln::Context<Shell>& cx) { s.join_saved_room(room_id, cx); });
}

// Stacks the column from top to bottom out of the present state of Home and Shell. The scrolling
// list takes the height left over by the other parts, which keeps the account row at the bottom
// edge.
kiln::AnyElement sidebar(Home& home, kiln::Window& window, kiln::Context<Home>& cx) {
  (void)window;
  const Shell& s = home.shell.read(cx);
  auto column = kiln::div()
                    .w(px(280))
                    .h_full()
                    .flex_none()
                    .flex()
                    .flex_col()
                    .bg(kSidebarBackground)
                    .border_r(1)
                    .border_color(kLine)
                    .child(top_bar(home, cx));
  // Hidden rooms are stored per principal. The restore button appears only if there is a current
  // principal and that principal has hidden rooms, so rooms hidden under another one don't bring
  // it up.
  if (s.store.rooms_principal) {
    auto it = s.store.hidden_rooms.find(*s.store.rooms_principal);
    if (it != s.store.hidden_rooms.end() && !it->second.empty()) {
      column = std::move(column).child(kiln::div().flex().flex_row().padding_x(px(12)).pb(px(6)).child(
          ui::button("restore-rooms", "Restore hidden rooms", std::nullopt, ui::ButtonKind::Secondary, true)
              .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                shell(app).update(app, [](Shell& sh, kiln::Context<Shell>& c) {
                  sh.restore_hidden_rooms(c);
                });
              })));
    }
  }
  column = std::move(column).child(
      kiln::div()
          .flex_none()
          .flex()
          .flex_row()
          .items_center()
          .gap(px(6))
          .pl(px(12))
          .pr(px(10))
          .pb(px(6))
          .child(kiln::div()
                     .flex_1()
                     .flex()
                     .flex_row()
                     .p(px(2))
                     .rounded(8)
                     .bg(kiln::rgb(0x0F1013))
                     .border(1)
                     .border_color(kiln::rgb(0xFFFFFF).with_alpha(0.06f))
                     .child(segment("side-rooms", "Rooms", 0, home, cx))
                     .child(segment("side-history", "History", 1, home, cx)))
          .child(ui::icon_button("new-room", ui::Icon::Plus, 28)
                     .tooltip(ui::tooltip("New room"))
                     .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                       // Passing no room is what makes this the new room case.
                       rooms::open_room_access(app, std::nullopt);
                     })));
  // A notice opens this area by itself, even when the user hasn't opened the account menu, and the
  // account buttons then appear with it.
  if (home.account_open || !s.notice.empty()) {
    auto menu = kiln::div().flex().flex_col().padding_y(px(6)).padding_x(px(12)).gap(px(6));
    if (!s.session.token) {
      menu = std::move(menu).child(
          ui::button("sign-in", "Sign in", std::nullopt, ui::ButtonKind::Secondary, true)
              .when(s.quick_call_busy, [](kiln::Div d) { return std::move(d).opacity(0.45f); })
              .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                shell(app).update(app, [](Shell& sh, kiln::Context<Shell>& c) { sh.request_sign_in(c); });
              }));
    } else {
      menu = std::move(menu).child(
          ui::button("edit-name", "Change your name", std::nullopt, ui::ButtonKind::Secondary, true)
              .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                onboarding::Onboarding::open(app);
              }));
      // Signing out is possible only outside a call. During one, an inactive button takes the same
      // place, and its tooltip says what to do first.
      if (!home.live_call) {
        menu = std::move(menu).child(
            ui::button("sign-out", "Sign out", std::nullopt, ui::ButtonKind::Secondary, true)
                .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                  shell(app).update(app, [](Shell& sh, kiln::Context<Shell>& c) { sh.sign_out(c); });
                }));
      } else {
        menu = std::move(menu).child(
            ui::inactive_button("sign-out", "Sign out", std::nullopt, ui::ButtonKind::Secondary, true)
                .opacity(0.4f)
                .tooltip(ui::tooltip("Leave the call to sign out")));
      }
    }
    if (!s.notice.empty()) {
      menu = std::move(menu).child(
          kiln::div().text_size(px(11)).text_color(palette::kMuted).child(s.notice));
    }
    column = std::move(column).child(std::move(menu));
  }
  // The zero minimum height lets the list become shorter than its rows and scroll. With the
  // default minimum a long list would push the account row out of the window.
  column = std::move(column).child(
      kiln::div()
          .id("list")
          .flex_1()
          .min_h(px(0))
          .overflow_y_scroll()
          .pt(px(4))
          .pr(px(8))
          .pb(px(8))
          .pl(px(8))
          .flex()
          .flex_col()
          .child(home.list_tab == 0 ? room_rows(home, s, cx) : history_rows(home, s, cx)));
  // The email is preferred. An account without one, or a token with no account data, still reads
  // "Signed in"; only the lack of both reads "Signed out".
  std::string subtitle = s.account ? s.account->email.value_or("Signed in")
                         : s.session.token ? "Signed in"
                                           : "Signed out";
  column = std::move(column).child(
      kiln::div()
          .id("me")
          .flex_none()
          .flex()
          .flex_row()
          .items_center()
          .gap(px(10))
          .pt(px(10))
          .pr(px(10))
          .pb(px(10))
          .pl(px(14))
          .border_t(1)
          .border_color(kLine)
          .child(ui::avatar(s.session.name, 26))
          .child(ui::two_line_label(s.session.name, std::move(subtitle)))
          .child(ui::icon_button("edit-me", ui::Icon::Pencil, 28)
                     .tooltip(ui::tooltip("Account"))
                     .on_click(cx.listener([](Home& h, const kiln::ClickEvent&, kiln::Window&,
                                              kiln::Context<Home>& c) {
                       const bool was_open = h.account_open;
                       h.account_open = !was_open;
                       // Closing must also empty the notice, because a notice that remained would
                       // keep the menu area on screen through the condition above.
                       if (was_open) {
                         // Emptied quietly: the menu closing is the only change to show.
                         h.shell.update(c, [](Shell& sh, kiln::Context<Shell>&) { sh.notice.clear(); });
                       }
                       c.notify();
                     })))
          .child(ui::icon_button("settings", ui::Icon::Settings, 28)
                     .tooltip(ui::tooltip("Settings (⌘,)"))
                     .on_click([](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                       settings::Settings::open(std::nullopt, app);
                     })));
  return column;
}

}  // namespace fenla_desktop::home
