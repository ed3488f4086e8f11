// The server's room records as the windows read them: exact keys, defaults, null, ranges, and
// lists read whole or not at all, with the reader's own error text.
#include <gtest/gtest.h>

#include "base/json.h"
#include "fenla_core/http.h"
#include "fenla_desktop/home/readers.h"

namespace fenla_desktop::auth {
namespace {

// Malformed text fails the running test without stopping it, because a fatal ASSERT cannot be used
// in a function that returns a value. The caller then goes on with a default Value, so one bad
// literal may show a second failure from the reader.
base::json::Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::json::Value();
}

// A successful read yields the word "read", which matches none of the expected error texts. An
// input that is wrongly accepted therefore fails the comparison with a clear value instead of
// passing unnoticed.
template <class F>
std::string error_of(F read, std::string_view text) {
  auto r = read(parse(text));
  if (r.ok()) return "read";
  return r.error().to_string();
}

TEST(RoomReaders, SavedRoom) {
  // Only `id` and `name` are given, so whatever else the record holds must come from the reader's
  // defaults.
  auto minimal = read_room(parse(R"({"id":"r1","name":"Room"})"));
  ASSERT_TRUE(minimal.ok());
  // An absent kind reads as private, so a record that leaves it out is not shown as public.
  EXPECT_EQ(minimal->kind, store::RoomKind::private_);
  EXPECT_EQ(minimal->owner, "");
  EXPECT_FALSE(minimal->icon || minimal->expires || minimal->people || minimal->invited || minimal->live);

  // For the optional fields null means the same as absent, and the unknown key `extra` is passed
  // over instead of refused. `owner` differs: it may be left out, but null is an error in the
  // table below.
  auto nulls = read_room(parse(R"({"id":"r","name":"n","people":null,"icon":null,"extra":[1]})"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->people);

  struct Row {
    const char* name;
    const char* json;
    const char* error;
  };
  // An error inside a field starts with the field's name and a colon; a missing field or a wrong
  // outer value has no such prefix. 4294967296 is 2^32, one more than a u32 can hold, so it must
  // be refused and not wrap to 0.
  const Row rows[] = {
      {"no id", R"({"name":"n"})", "missing field `id`"},
      {"null owner", R"({"id":"r","name":"n","owner":null})", "owner: invalid type: null, expected a string"},
      {"capital kind", R"({"id":"r","name":"n","kind":"Public"})",
       "kind: unknown variant `Public`, expected one of `direct`, `public`, `private`"},
      {"kind not a string", R"({"id":"r","name":"n","kind":1})",
       "kind: invalid type: integer `1`, expected a string"},
      {"people too big", R"({"id":"r","name":"n","people":4294967296})",
       "people: invalid value: integer `4294967296`, expected u32"},
      {"negative invited", R"({"id":"r","name":"n","invited":-1})",
       "invited: invalid value: integer `-1`, expected u32"},
      {"not an object", R"("r")", "invalid type: string \"r\", expected an object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_of(read_room, row.json), row.error);
  }
}

TEST(RoomReaders, DetailAndItsLists) {
  // Absent `members` and `invites` become empty lists, while absent `people` stays unset, so
  // callers can tell an unknown list from an empty one.
  auto bare = read_detail(parse(R"({"room":{"id":"r","name":"n"}})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->members.empty());
  EXPECT_TRUE(bare->invites.empty());
  EXPECT_FALSE(bare->people) << "no people list is not an empty one";

  // The second invitation's `expires` is negative and must come through as -3, so the field is
  // signed. A null `email` reads as no address.
  auto full = read_detail(parse(R"({"room":{"id":"r","name":"n"},
      "members":[{"id":"m","revoked":false,"name":"Ada","kind":"guest"}],
      "invites":[{"hash":"h","expires":9,"email":null},{"hash":"i","expires":-3,"email":"a@b"}],
      "people":[]})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->members, (std::vector<Member>{{"m", false, "Ada", "guest"}}));
  EXPECT_EQ(full->invites,
            (std::vector<Invitation>{{"h", 9, std::nullopt}, {"i", -3, std::string("a@b")}}));
  ASSERT_TRUE(full->people);
  EXPECT_TRUE(full->people->empty());

  struct Row {
    const char* name;
    const char* json;
    const char* error;
  };
  // Positions in error paths count from zero: the member without `revoked` is the second, hence
  // `members[1]`. The good member before it is not returned on its own, as one bad element fails
  // the whole read. Unlike `people`, `members` may not be null.
  const Row rows[] = {
      {"no room", R"({"members":[]})", "missing field `room`"},
      {"members null", R"({"room":{"id":"r","name":"n"},"members":null})",
       "members: invalid type: null, expected a sequence"},
      {"member without revoked",
       R"({"room":{"id":"r","name":"n"},"members":[{"id":"m","revoked":true,"name":"a","kind":"k"},{"id":"m","name":"a","kind":"k"}]})",
       "members[1]: missing field `revoked`"},
      {"invitation without expires", R"({"room":{"id":"r","name":"n"},"invites":[{"hash":"h"}]})",
       "invites[0]: missing field `expires`"},
      {"person name null", R"({"room":{"id":"r","name":"n"},"people":[{"id":"p","name":null}]})",
       "people[0].name: invalid type: null, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_of(read_detail, row.json), row.error);
  }
}

TEST(RoomReaders, CallEventAndLiveRooms) {
  auto event = read_call_event(parse(R"({"at":3,"who":"Ada","what":"came_back"})"));
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->what, store::CallEventKind::came_back);
  // `at` takes whole numbers only; 1.5 is refused, neither rounded nor cut.
  EXPECT_EQ(error_of(read_call_event, R"({"at":1.5,"who":"a","what":"left"})"),
            "at: invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(error_of(read_call_event, R"({"at":1,"who":"a","what":"waved"})"),
            "what: unknown variant `waved`, expected one of `joined`, `left`, `started_sharing`, "
            "`stopped_sharing`, `started_recording`, `stopped_recording`, `started_transcribing`, "
            "`stopped_transcribing`, `stepped_away`, `came_back`");

  // `since` may be negative and null `names` reads as unset, but a null `count` is refused below.
  auto live = live_from_value(parse(R"({"a":{"count":2,"names":["Ada","Bob"],"since":-5},"b":{"count":0,"names":null}})"));
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->at("a").count, 2u);
  EXPECT_EQ(live->at("a").since, -5);
  EXPECT_FALSE(live->at("b").names);
  EXPECT_EQ(error_of(live_from_value, R"([])"), "invalid type: sequence, expected a map");
  // A map entry's key is joined to the inner error by a colon, where nested fields of a record use
  // a dot, as in `people[0].name`.
  EXPECT_EQ(error_of(live_from_value, R"({"a":{"count":null}})"),
            "a: count: invalid type: null, expected u64");
  EXPECT_EQ(error_of(live_from_value, R"({"a":{"count":1,"names":["x",2]}})"),
            "a: names[1]: invalid type: integer `2`, expected a string");
  // A list at the top level has no field name, so its path starts with the bare index.
  EXPECT_EQ(error_of(rooms_from_value, R"([{"id":"a","name":"A"},{"id":"b"}])"), "[1]: missing field `name`");
  // Null is a successful read of no names, so the result has two layers: ok, and then an empty
  // optional.
  auto names = names_from_value(parse("null"));
  ASSERT_TRUE(names.ok());
  EXPECT_FALSE(*names);
  // The parser itself refuses a repeated key, so a reader never has to choose between two ids.
  EXPECT_FALSE(base::json::parse(R"({"id":"a","id":"b","name":"n"})").ok()) << "duplicate keys";
}

// The HTTP status survives the wrapping of a RequestError into the general Error; an error made
// from plain text has none, and that is nullopt, not 0.
TEST(RoomReaders, StatusOfARefusal) {
  base::Error refused(fenla_core::http::RequestError(401, "no"));
  EXPECT_EQ(status_of(refused), 401);
  EXPECT_EQ(status_of(base::Error("other")), std::nullopt);
}

TEST(RoomReaders, StoredRoomKeepsNoLivePart) {
  store::Store st;
  auto r = *read_room(parse(R"({"id":"r","name":"n","kind":"public","owner":"o","expires":5,"people":2,"invited":0})"));
  store::Live live;
  live.count = 4;
  r.live = live;
  st.rooms = {r};
  // The room goes through JSON with its live part set. The store holds its own copy, so clearing
  // `live` on the local room afterwards changes only the expected value, and the comparison shows
  // that the other fields came back intact.
  auto back = store::Store::from_json(st.to_json());
  ASSERT_TRUE(back.ok());
  r.live.reset();
  EXPECT_EQ(back->rooms.front(), r);
}

}  // namespace
}  // namespace fenla_desktop::auth
