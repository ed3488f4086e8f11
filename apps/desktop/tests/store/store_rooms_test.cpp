// The rooms list, bookmarks and hidden rooms kept in step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fenla_desktop/store/store.h"

namespace fenla_desktop::store {
namespace {

using ::testing::ElementsAre;

// Leaves expires, people, invited and live at their defaults, so a row sets by hand the ones it is
// about.
SavedRoom room(std::string id, std::string name, RoomKind kind = RoomKind::private_,
               std::string owner = "") {
  return SavedRoom{
      .id = std::move(id), .name = std::move(name), .kind = kind, .owner = std::move(owner)};
}

// "id:name" of each listed room, in order.
std::vector<std::string> listed(const Store& s) {
  std::vector<std::string> out;
  for (const auto& r : s.rooms) out.push_back(r.id + ":" + r.name);
  return out;
}

// Signed in as "me", with a bookmark "Marked" for room "b", a hidden room "h" (also bookmarked),
// the room "own" of mine bookmarked as "Old", and a past call in it.
Store signed_in() {
  // The list of rooms starts empty: bookmarks alone add nothing to it until set_rooms runs, which
  // is why rows that never call it do not see "Marked" or "Old" appended.
  Store s;
  s.rooms_principal = "me";
  s.bookmarks["me"] = {{"b", "Marked"}, {"h", "Hidden mark"}, {"own", "Old"}};
  s.bookmarks["other"] = {{"x", "Theirs"}};
  s.hidden_rooms["me"] = {"h"};
  s.history.push_back(HistoryItem{.room_id = "own", .room_name = "Old"});
  s.history.push_back(HistoryItem{.room_id = "b", .room_name = "B"});
  return s;
}

TEST(StoreRooms, OperationsKeepListBookmarksAndHistoryInStep) {
  struct Row {
    const char* name;
    // Built together with the table, so a row can start from a changed store, as the last one
    // does.
    Store start;
    std::function<void(Store&)> act;
    std::vector<std::string> rooms;  // listed afterwards
    // Counts local changes, not those from the server: put_room adds one even if the room is then
    // left out, while set_rooms adds none even if it renames a bookmark.
    std::uint64_t changes;           // rooms_changes afterwards (it starts at 0)
    // For what the list and the counter cannot show; null when those two are enough.
    std::function<void(const Store&)> check = nullptr;
  };
  const std::int64_t soon = 1700000000;
  const Row rows[] = {
      {"an expiring direct room without a bookmark is dropped, still a change",
       signed_in(),
       [&](Store& s) {
         // Two things together get the room dropped: it is direct and it has an expiry. The next
         // rows change one thing at a time, first adding a bookmark, then leaving out the expiry.
         auto r = room("d", "Direct", RoomKind::direct);
         r.expires = soon;
         s.put_room(r);
       },
       {},
       1},
      {"the same room bookmarked is listed under the bookmark's name",
       signed_in(),
       [&](Store& s) {
         auto r = room("b", "Server name", RoomKind::direct, "someone");
         r.expires = soon;
         s.put_room(r);
       },
       {"b:Marked"},
       1},
      {"a direct room without expiry passes",
       signed_in(),
       [](Store& s) { s.put_room(room("d", "Direct", RoomKind::direct)); },
       {"d:Direct"},
       1},
      {"a hidden room is never listed nor bookmarked",
       signed_in(),
       [](Store& s) {
         // Both ways into the list are tried. The counter still reaches 1, from put_room, although
         // "h" is left out.
         s.put_room(room("h", "H"));
         s.set_rooms({room("h", "H"), room("a", "A")});
       },
       {"a:A", "b:Marked", "own:Old"},
       1,
       [](const Store& s) {
         EXPECT_TRUE(s.is_hidden("h"));
         // The bookmark for "h" is still in the map; hiding the room takes precedence over it.
         EXPECT_FALSE(s.is_bookmarked("h"));
         EXPECT_TRUE(s.is_bookmarked("b"));
         EXPECT_FALSE(s.is_bookmarked("x")) << "another principal's bookmark";
       }},
      {"my own room gives its server name to the bookmark and past calls",
       signed_in(),
       [](Store& s) { s.put_room(room("own", "New name", RoomKind::public_, "me")); },
       {"own:New name"},
       2,
       [](const Store& s) {
         EXPECT_EQ(s.bookmarks.at("me").at("own"), "New name");
         EXPECT_EQ(s.history[0].room_name, "New name");
         EXPECT_EQ(s.history[1].room_name, "B");
       }},
      {"a new room goes first, a known one keeps its place",
       signed_in(),
       [](Store& s) {
         // After two puts the order is c, a. The third finds "a" by its id and replaces it at
         // index 1 instead of moving it to the front.
         s.put_room(room("a", "A"));
         s.put_room(room("c", "C"));
         s.put_room(room("a", "A2"));
       },
       {"c:C", "a:A2"},
       3},
      {"a record without people takes the old people and invited, and the live state",
       Store{},
       [](Store& s) {
         auto old = room("a", "A");
         old.people = 3;
         old.invited = 1;
         old.live = Live{.count = 2, .names = std::vector<std::string>{"Bo", "Cy"}};
         s.put_room(old);
         // This record carries no counts and no live state, so all three come from the one it
         // replaces.
         s.put_room(room("a", "A"));
       },
       {"a:A"},
       2,
       [](const Store& s) {
         EXPECT_EQ(s.rooms[0].people, 3u);
         EXPECT_EQ(s.rooms[0].invited, 1u);
         EXPECT_EQ(s.rooms[0].live,
                   (Live{.count = 2, .names = std::vector<std::string>{"Bo", "Cy"}}));
       }},
      {"a record with people 0 keeps its own counts",
       Store{},
       [](Store& s) {
         auto old = room("a", "A");
         old.people = 3;
         old.invited = 1;
         s.put_room(old);
         auto fresh = room("a", "A");
         // Zero is a known count and not a missing one. It stops the old counts from being taken
         // over, so invited ends up empty instead of 1.
         fresh.people = 0;
         s.put_room(fresh);
       },
       {"a:A"},
       2,
       [](const Store& s) {
         EXPECT_EQ(s.rooms[0].people, 0u);
         EXPECT_EQ(s.rooms[0].invited, std::nullopt);
       }},
      {"the server's list in its order, other bookmarks appended, not a local change",
       signed_in(),
       [](Store& s) {
         s.put_room(room("gone", "Gone"));
         // rooms[0] is the room just put, because new rooms go to the front. The same holds for
         // "a" two lines below.
         s.rooms[0].live = Live{.count = 9};
         s.put_room(room("a", "A"));
         s.rooms[0].live = Live{.count = 1};
         // "gone" is neither in this list nor bookmarked, so it disappears. "b" is not owned by
         // "me" and therefore shows the bookmark's name, and "own" comes last from its bookmark.
         s.set_rooms({room("a", "A"), room("b", "B"), room("c", "C")});
       },
       {"a:A", "b:Marked", "c:C", "own:Old"},
       2,
       [](const Store& s) {
         EXPECT_EQ(s.rooms[0].live, Live{.count = 1}) << "kept by id";
         EXPECT_EQ(s.rooms[2].live, std::nullopt);
         EXPECT_EQ(s.rooms[3], room("own", "Old")) << "private, ownerless, no counts";
       }},
      {"a room listed twice keeps its last place and its first entry's details",
       signed_in(),
       [](Store& s) {
         auto first = room("a", "A1");
         first.people = 3;
         // The second "a" decides the position, after "b", while the first supplies the name A1
         // and the 3 people.
         s.set_rooms({first, room("b", "B"), room("a", "A2")});
       },
       {"b:Marked", "a:A1", "own:Old"},
       0,
       [](const Store& s) { EXPECT_EQ(s.rooms[1].people, 3u); }},
      {"an own room in the server's list renames its bookmark and the past calls in it",
       signed_in(),
       [](Store& s) { s.set_rooms({room("own", "  New ", RoomKind::private_, "me")}); },
       {"own:  New ", "b:Marked"},
       0,
       [](const Store& s) {
         EXPECT_EQ(s.bookmarks.at("me").at("own"), "New");
         EXPECT_EQ(s.history[0].room_name, "New");
         EXPECT_EQ(s.history[1].room_name, "B");
       }},
      {"a bookmark-only room has no live state even if one was kept for its id",
       signed_in(),
       [](Store& s) {
         s.put_room(room("own", "Old"));
         s.rooms[0].live = Live{.count = 4};
         // With an empty server list, what remains is built from the bookmarks alone, so the live
         // state set above has nothing to carry over to.
         s.set_rooms({});
       },
       {"b:Marked", "own:Old"},
       1,
       [](const Store& s) { EXPECT_EQ(s.rooms[1].live, std::nullopt); }},
      {"renaming to blanks changes nothing, not even the counter",
       signed_in(),
       [](Store& s) {
         // Pushed straight into the vector, which bypasses put_room: the counter stays at 0 and
         // shows the effect of the rename alone.
         s.rooms.push_back(room("a", "A"));
         // Trimming covers Unicode spaces too, here the ideographic and the no-break space, so
         // nothing is left of this name.
         s.rename_room("a", " \t\n\u3000\u00A0");
       },
       {"a:A"},
       0},
      {"a renamed room loses the white space around its name",
       signed_in(),
       [](Store& s) {
         s.rooms.push_back(room("a", "A"));
         s.rename_room("a", "\u2003 Team \u3000");
       },
       {"a:Team"},
       1},
      {"renaming a room nobody lists still counts",
       signed_in(),
       [](Store& s) { s.rename_room("nowhere", "X"); },
       {},
       1},
      {"renaming my own room renames its bookmark, not past calls",
       signed_in(),
       [](Store& s) {
         s.rooms.push_back(room("own", "Old", RoomKind::private_, "me"));
         // Here the past call keeps "Old", whereas a new name that arrives through put_room or
         // set_rooms reaches the history as well.
         s.rename_room("own", "Mine");
       },
       {"own:Mine"},
       1,
       [](const Store& s) {
         EXPECT_EQ(s.bookmarks.at("me").at("own"), "Mine");
         EXPECT_EQ(s.history[0].room_name, "Old");
       }},
      {"renaming someone else's room leaves my bookmark",
       signed_in(),
       [](Store& s) {
         s.rooms.push_back(room("b", "Marked", RoomKind::private_, "someone"));
         // The owner is not the principal, so the list and the bookmark now disagree until a later
         // put_room or set_rooms applies the bookmark's name again.
         s.rename_room("b", "Renamed");
       },
       {"b:Renamed"},
       1,
       [](const Store& s) { EXPECT_EQ(s.bookmarks.at("me").at("b"), "Marked"); }},
      {"renaming a bookmark renames the room and its past calls",
       signed_in(),
       [](Store& s) {
         s.rooms.push_back(room("b", "Marked"));
         // No owner is needed here, since the bookmark belongs to the principal. The trimmed name
         // goes to the bookmark, the listed room and the past call, which was called "B" before.
         s.rename_bookmark("b", " Friends ");
       },
       {"b:Friends"},
       1,
       [](const Store& s) {
         EXPECT_EQ(s.bookmarks.at("me").at("b"), "Friends");
         EXPECT_EQ(s.history[1].room_name, "Friends");
       }},
      {"renaming a room that is not bookmarked as a bookmark does nothing",
       signed_in(),
       [](Store& s) {
         s.rooms.push_back(room("a", "A"));
         s.rename_bookmark("a", "New");
       },
       {"a:A"},
       0,
       [](const Store& s) { EXPECT_FALSE(s.bookmarks.at("me").contains("a")); }},
      {"the same principal again leaves the list and the counter",
       signed_in(),
       [](Store& s) {
         s.rooms.push_back(room("a", "A"));
         s.set_rooms_principal("me");
       },
       {"a:A"},
       0},
      {"another principal empties the list",
       signed_in(),
       [](Store& s) {
         s.rooms.push_back(room("a", "A"));
         // The switch itself counts once and the put below once more. From here on the bookmarks
         // of "other" apply, so "x" is shown as "Theirs".
         s.set_rooms_principal("other");
         s.put_room(room("x", "Server"));
       },
       {"x:Theirs"},
       2},
      {"without a principal rooms keep their own names; expiring direct rooms still drop",
       [] {
         Store s = signed_in();
         // The entries stored under "me" stay in the maps but no longer apply: "h" is not hidden,
         // "b" does not count as bookmarked, and an owner "me" matches nobody.
         s.rooms_principal.reset();
         return s;
       }(),
       [&](Store& s) {
         auto d = room("b", "Direct", RoomKind::direct);
         d.expires = soon;
         s.put_room(d);
         s.put_room(room("h", "H"));
         s.put_room(room("own", "Server", RoomKind::private_, "me"));
         s.rename_bookmark("own", "X");
         // Replaces the list without appending any bookmark. The counter of 3 comes from the three
         // puts above, the dropped direct room included.
         s.set_rooms({room("b", "B")});
       },
       {"b:B"},
       3,
       [](const Store& s) {
         EXPECT_FALSE(s.is_hidden("h"));
         EXPECT_FALSE(s.is_bookmarked("b"));
         EXPECT_EQ(s.bookmarks.at("me").at("own"), "Old");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The table is const and act changes the store, so each row works on a copy.
    Store s = row.start;
    row.act(s);
    EXPECT_EQ(listed(s), row.rooms);
    EXPECT_EQ(s.rooms_changes, row.changes);
    if (row.check) row.check(s);
  }
}

}  // namespace
}  // namespace fenla_desktop::store
