// The text of "local.json": exact bytes on writing, strict reading.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Pins down the store's text format by comparing whole texts and by reading small samples. Two
// fixed texts, one of a default store and one with every record filled in, serve as the expected
// output of the writer, as input for the reader and as samples for the general JSON library.
// Tables of short inputs then mark the border between what the reader accepts, with the values it
// must produce, and what makes it refuse the whole text, with part of the error. The last tests
// check that repeated round trips are stable and that state held only in memory stays out of the
// text.
constexpr std::string_view kDefaultStore = R"({
  "name": null,
  "rooms": [],
  "rooms_principal": null,
  "bookmarks": {},
  "hidden_rooms": {},
  "history": [],
  "transcription": {
    "language": null,
    "model": null,
    "keep_window_closed": false,
    "accept_asks": false
  },
  "recording": {
    "screen_first": false,
    "each_voice": false,
    "folder": null
  },
  "call": {
    "hold_to_talk": true,
    "muted_beep": true,
    "caption_line": true,
    "bubble_each": false
  },
  "summaries": {
    "providers": [],
    "summarizer": null,
    "instructions": ""
  }
})";

// Every key of every record, with the text rules that matter: a control character, "/", non-ASCII
// text, a negative offset, traffic with and without its room sid, the largest integers.
constexpr std::string_view kRichStore = R"({
  "name": "Ana \"A\" \\ Lee",
  "rooms": [
    {
      "icon": "data:image/png;base64,iVBORw0KGgo=",
      "id": "r-1",
      "name": "a\u0001/é",
      "kind": "direct",
      "owner": "p1",
      "expires": -9223372036854775808,
      "people": 4294967295,
      "invited": 0
    },
    {
      "icon": null,
      "id": "r-2",
      "name": "Plain",
      "kind": "public",
      "owner": "",
      "expires": null,
      "people": null,
      "invited": null
    }
  ],
  "rooms_principal": "p1",
  "bookmarks": {
    "p0": {},
    "p1": {
      "a": "\b\f\n\r\t\u001f",
      "r-1": "Mine"
    }
  },
  "hidden_rooms": {
    "p1": [
      "h1",
      "h2"
    ]
  },
  "history": [
    {
      "room_id": "r-1",
      "room_name": "Standup",
      "one_time": true,
      "started": 18446744073709551615,
      "ended_ms": 1700000000123,
      "duration_secs": 754,
      "people": [
        "Bo",
        "Cy"
      ],
      "traffic_principal": "p1",
      "traffic": [
        {
          "room_sid": "RM_1",
          "sent_bytes": 10,
          "received_bytes": 20
        },
        {
          "sent_bytes": 0,
          "received_bytes": 18446744073709551615
        }
      ],
      "events": [
        {
          "at": 0,
          "who": "Bo",
          "what": "joined"
        },
        {
          "at": 3,
          "who": "Bo",
          "what": "came_back"
        }
      ],
      "recordings": [
        {
          "path": "/home/ana/Movies/Fenla/call 1.mp4",
          "at": 5,
          "duration_secs": 60,
          "screen": true,
          "at_ms": -1500,
          "voices": "/home/ana/Movies/Fenla/call 1 voices"
        }
      ],
      "transcript": [
        {
          "at_ms": -1500,
          "who": "Bo",
          "mine": false,
          "text": "hello \u0000 ☃"
        }
      ],
      "summary": {
        "text": "We met.",
        "by": "Claude",
        "model": "m-1",
        "effort": "high",
        "made": 1700000001
      }
    },
    {
      "room_id": "r-2",
      "room_name": "Plain",
      "one_time": false,
      "started": 0,
      "ended_ms": 0,
      "duration_secs": 0,
      "people": [],
      "events": [],
      "recordings": [],
      "transcript": [],
      "summary": null
    }
  ],
  "transcription": {
    "language": "de",
    "model": "parakeet-tdt-0.6b-v3",
    "keep_window_closed": true,
    "accept_asks": true
  },
  "recording": {
    "screen_first": true,
    "each_voice": true,
    "folder": "/Volumes/Rec"
  },
  "call": {
    "hold_to_talk": false,
    "muted_beep": false,
    "caption_line": false,
    "bubble_each": true
  },
  "summaries": {
    "providers": [
      {
        "id": "anthropic",
        "base_url": " https://x.example/ ",
        "models": [
          {
            "id": 7,
            "model": "m-1",
            "effort": null
          }
        ]
      },
      {
        "id": "custom",
        "base_url": "",
        "models": []
      }
    ],
    "summarizer": 7,
    "instructions": "Be brief."
  }
})";

TEST(StoreText, DefaultStoreIsTheFixedText) {
  const std::string text = Store{}.to_json();
  EXPECT_EQ(text, kDefaultStore);
  // The tests of the saved file compare against this same number, so a change to the default
  // layout has to be made in both places. The text ends at the closing brace, with no line break
  // after it.
  EXPECT_EQ(text.size(), 544u);
  EXPECT_EQ(text.back(), '}');
}

TEST(StoreText, RichStoreRoundTripsByteForByte) {
  // Reading and writing back must give the same bytes, so this also fixes the order of keys, the
  // escapes and what is left out. The spaces around the first base_url survive, for example,
  // because the reader does not trim.
  auto store = Store::from_json(kRichStore);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(store->to_json(), kRichStore);

  // Spot-check the values behind the bytes, so a reader and writer that agree on a wrong value
  // still fail.
  EXPECT_EQ(store->rooms[0].name, std::string("a\x01/\xC3\xA9"));
  // The lowest 64-bit value has no positive counterpart, so a reader that parsed the digits first
  // and negated them afterwards would overflow on it.
  EXPECT_EQ(store->rooms[0].expires, INT64_MIN);
  EXPECT_EQ(store->history[0].transcript[0].at_ms, -1500);
  // The length is given because the text contains a zero byte, where a plain C string would end.
  // It counts 6 bytes for "hello ", 1 for the zero, 1 for the space and 3 for the snowman, 11 in
  // all.
  EXPECT_EQ(store->history[0].transcript[0].text, std::string("hello \0 \xE2\x98\x83", 11));
  // A missing room_sid is left out on writing, not written as null, unlike optional values such as
  // a room's "expires".
  EXPECT_EQ(store->history[0].traffic[1].room_sid, std::nullopt);
  EXPECT_EQ(store->history[0].events[1].what, CallEventKind::came_back);
  // A principal with no bookmarks keeps its empty object; at() would throw if the reader had
  // dropped the entry.
  EXPECT_EQ(store->bookmarks.at("p0").size(), 0u);
  EXPECT_EQ(store->summaries.summarizer, 7u);
}

TEST(StoreText, MissingValuesAreWrittenWithTheirDefaults) {
  // Gives little more than the required keys, so that nearly every value checked below has to come
  // from a default. The input is compact, while the expected pieces have the writer's layout.
  auto store = Store::from_json(R"({"rooms": [{"id": "r", "name": "R"}], "history": [
      {"room_id": "r", "room_name": "R", "one_time": false, "started": 1, "duration_secs": 2,
       "people": [], "traffic_principal": null,
       "recordings": [{"path": "/p", "at": 1, "duration_secs": 2}]}],
      "call": {"bubble_each": true},
      "summaries": {"providers": [{"id": "glm", "models": [{"id": 1, "model": "g"}]}]}})");
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const std::string text = store->to_json();
  // Each piece spans several lines, so it checks the order of the keys and that nothing stands
  // between them, as well as the values.
  EXPECT_THAT(text, HasSubstr(R"("name": "R",
      "kind": "private",
      "owner": "",
      "expires": null,
      "people": null,
      "invited": null)"));
  EXPECT_THAT(text, HasSubstr(R"("ended_ms": 0,)"));
  // With "people" directly followed by "events", there is no room for the two traffic keys that a
  // fuller history item has between them.
  EXPECT_THAT(text, HasSubstr(R"("people": [],
      "events": [],
      "recordings": [)"));
  EXPECT_THAT(text, HasSubstr(R"("screen": false,
          "at_ms": null,
          "voices": null)"));
  EXPECT_THAT(text, HasSubstr(R"("transcript": [],
      "summary": null)"));
  // This also covers "traffic_principal", which contains the same word: the input gives it as
  // null, and it is dropped, not written back as null.
  EXPECT_THAT(text, Not(HasSubstr("traffic")));
  // Giving one key of a section leaves the others at their defaults. Only bubble_each is in the
  // input, and the other three still come out true.
  EXPECT_THAT(text, HasSubstr(R"("hold_to_talk": true,
    "muted_beep": true,
    "caption_line": true,
    "bubble_each": true)"));
  EXPECT_THAT(text, HasSubstr(R"("base_url": "",
        "models": [
          {
            "id": 1,
            "model": "g",
            "effort": null
          })"));
}

// Keys may repeat only where they are data, as in bookmarks and hidden rooms, and then the later
// value replaces the earlier one without merging. For hidden rooms given as ["x"] and then ["b",
// "a", "b"], the result is a and b, with no x.
TEST(StoreText, ReaderAcceptsWhatTheFormatAllows) {
  struct Row {
    const char* name;
    std::string_view text;
    // Each row checks its own result, since the rows look at different parts of the store. An
    // ASSERT inside such a function leaves only that function, not the test.
    std::function<void(const Store&)> check;
  };
  const Row rows[] = {
      {"the two required keys alone", R"({"rooms": [], "history": []})",
       [](const Store& s) { EXPECT_EQ(s, Store{}); }},
      {"keys in any order, white space around", " \n{\"history\": [], \"rooms\": []}\t\n",
       [](const Store& s) { EXPECT_EQ(s, Store{}); }},
      {"an empty call section takes the defaults", R"({"rooms": [], "history": [], "call": {}})",
       [](const Store& s) { EXPECT_EQ(s.call, CallSettings{}); }},
      {"unknown keys at every level are skipped",
       R"({"version": 3, "rooms": [{"id": "a", "name": "A", "x": [1, {"y": null}]}],
           "history": [], "call": {"volume": 11}, "summaries": {"z": {}}})",
       [](const Store& s) {
         // Has to be an ASSERT, because the next line indexes the first room.
         ASSERT_EQ(s.rooms.size(), 1u);
         EXPECT_EQ(s.rooms[0].id, "a");
       }},
      {"a principal's bookmarks twice: the later object wins",
       R"({"rooms": [], "history": [], "bookmarks": {"p": {"a": "A"}, "p": {"b": "B"}}})",
       [](const Store& s) {
         EXPECT_EQ(s.bookmarks.at("p"), (std::map<std::string, std::string>{{"b", "B"}}));
       }},
      {"a bookmark twice: the later name wins",
       R"({"rooms": [], "history": [], "bookmarks": {"p": {"a": "A", "a": "A2"}}})",
       [](const Store& s) { EXPECT_EQ(s.bookmarks.at("p").at("a"), "A2"); }},
      {"hidden rooms of a principal twice, ids repeated",
       R"({"rooms": [], "history": [], "hidden_rooms": {"p": ["x"], "p": ["b", "a", "b"]}})",
       [](const Store& s) {
         EXPECT_EQ(s.hidden_rooms.at("p"), (std::set<std::string>{"a", "b"}));
       }},
      {"hidden room ids repeated count once",
       R"({"rooms": [], "history": [], "hidden_rooms": {"p": ["b", "a", "b"]}})",
       [](const Store& s) {
         EXPECT_EQ(s.hidden_rooms.at("p"), (std::set<std::string>{"a", "b"}));
       }},
      {"optional values given as null",
       R"({"name": null, "rooms": [{"id": "a", "name": "A", "icon": null, "expires": null,
           "people": null, "invited": null}], "history": [], "summaries": {"summarizer": null}})",
       [](const Store& s) { EXPECT_EQ(s.rooms[0].people, std::nullopt); }},
      {"a summarizer no model setup has",
       R"({"rooms": [], "history": [], "summaries": {"summarizer": 99}})",
       [](const Store& s) { EXPECT_EQ(s.summaries.summarizer, 99u); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto store = Store::from_json(row.text);
    // Stops the test on a refused text, because reading the value below needs a successful result.
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    row.check(*store);
  }

  std::string long_history = R"({"rooms": [], "history": [)";
  for (int i = 0; i < 250; ++i) {
    // Doubled braces give literal ones in fmt. The first placeholder puts a comma before every
    // item but the first, so item 0 starts with a brace and item 1 with a comma, and the list
    // stays valid JSON.
    long_history += fmt::format(
        R"({}{{"room_id": "r{}", "room_name": "R", "one_time": false, "started": 1,
            "duration_secs": 1, "people": []}})",
        i ? "," : "", i);
  }
  long_history += "]}";
  SCOPED_TRACE("a history longer than 200 is kept whole");
  auto store = Store::from_json(long_history);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(store->history.size(), 250u);
}

TEST(StoreText, ReaderRefusesTheWholeFileOnAnyFault) {
  // Left open on purpose, with no closing brace, so that a row can append the faulty key and then
  // close the object. All required keys are present, so the appended part is the only fault.
  const std::string call = R"({"room_id": "r", "room_name": "R", "one_time": false,
      "started": 1, "duration_secs": 1, "people": [])";
  struct Row {
    const char* name;
    // An owning string, because some rows are joined from pieces at run time and a view would
    // point into a temporary that is already gone. The table of accepted texts holds plain
    // literals and can use views.
    std::string text;
    const char* error;  // a part of the error text
  };
  // The numbers sit just past the limits: 4294967296 is one more than 32 bits can hold, and
  // 9223372036854775808 is one more than the largest signed 64-bit value. The forms 1.0 and 1e3
  // are refused although both are whole numbers. Repeated keys are an error in any record,
  // including the root, even when the same text also repeats a bookmark, where that is allowed.
  const Row rows[] = {
      {"no required keys", "{}", "missing field `rooms`"},
      {"no history", R"({"rooms": []})", "missing field `history`"},
      {"a repeated record key", R"({"rooms": [], "rooms": [], "history": []})",
       "duplicate field `rooms`"},
      {"a repeated key inside a room",
       R"({"rooms": [{"id": "a", "id": "b", "name": "A"}], "history": []})",
       "duplicate field `id`"},
      {"a repeated key in a settings section",
       R"({"rooms": [], "history": [], "call": {"muted_beep": true, "muted_beep": false}})",
       "duplicate field `muted_beep`"},
      {"a room kind not in the list", R"({"rooms": [{"id": "a", "name": "A", "kind": "team"}],
       "history": []})",
       "unknown variant `team`"},
      {"an event kind in the wrong case",
       R"({"rooms": [], "history": [)" + call + R"(, "events": [{"at": 0, "who": "B",
       "what": "Joined"}]}]})",
       "unknown variant `Joined`"},
      {"people beyond 32 bits",
       R"({"rooms": [{"id": "a", "name": "A", "people": 4294967296}], "history": []})",
       "expected u32"},
      {"a negative unsigned value", R"({"rooms": [], "history": [)" + call + R"(,
       "ended_ms": -1}]})",
       "expected u64"},
      {"a signed value beyond 64 bits", R"({"rooms": [{"id": "a", "name": "A",
       "expires": 9223372036854775808}], "history": []})",
       "expected i64"},
      {"an integer written with a fraction", R"({"rooms": [], "history": [)" + call + R"(,
       "transcript": [{"at_ms": 1.0, "who": "B", "text": "t"}]}]})",
       "expected i64"},
      {"an integer written with an exponent", R"({"rooms": [], "history": [)" + call + R"(,
       "ended_ms": 1e3}]})",
       "expected u64"},
      {"a null section", R"({"rooms": [], "history": [], "call": null})", "expected an object"},
      {"null where no null is allowed",
       R"({"rooms": [{"id": "a", "name": "A", "owner": null}], "history": []})",
       "expected a string"},
      {"a provider without its id",
       R"({"rooms": [], "history": [], "summaries": {"providers": [{"base_url": ""}]}})",
       "missing field `id`"},
      {"a record written as an array", R"({"rooms": [["i", "a", "A"]], "history": []})",
       "expected an object"},
      {"a root that is an array", "[]", "expected an object"},
      {"text after the root", R"({"rooms": [], "history": []} x)", "trailing characters"},
      {"a second root", R"({"rooms": [], "history": []}{})", "trailing characters"},
      {"not JSON", "local", "syntax error"},
      {"a repeated room key is not excused by the bookmarks",
       R"({"rooms": [{"id": "a", "name": "A", "name": "B"}], "history": [],
           "bookmarks": {"p": {"a": "A", "a": "B"}}})",
       "duplicate field `name`"},
      {"the root's own bookmarks key twice",
       R"({"rooms": [], "history": [], "bookmarks": {"p": {"a": "A"}}, "bookmarks": {}})",
       "duplicate field `bookmarks`"},
      {"a hidden room id that is not text",
       R"({"rooms": [], "history": [], "hidden_rooms": {"p": [1]}})", "expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto store = Store::from_json(row.text);
    // Stops here if the text was accepted, since there would be no error to read on the next line.
    ASSERT_FALSE(store.ok());
    EXPECT_THAT(store.error().to_string(), HasSubstr(row.error));
  }
}

// Guards the expected texts above as much as the writer: both must be the layout the JSON
// library's pretty writer gives.
TEST(StoreText, LayoutIsThePrettyJsonLayout) {
  // The generic parser knows nothing of the store's records, so this holds only if it keeps the
  // keys in the order read, as "name" before "kind" is not alphabetical, and keeps
  // 18446744073709551615 exact, which a double could not.
  for (auto text : {kDefaultStore, kRichStore}) {
    auto value = base::json::parse(text);
    ASSERT_TRUE(value.ok()) << value.error().to_string();
    EXPECT_EQ(base::json::to_pretty(*value), text);
  }
}

// Compares the stores as values as well as their texts, so a field that was lost on writing but
// takes part in the comparison would show up even if both texts agreed.
TEST(StoreText, SameStoreGivesTheSameBytes) {
  auto store = Store::from_json(kRichStore);
  ASSERT_TRUE(store.ok());
  auto again = Store::from_json(store->to_json());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *store);
  EXPECT_EQ(again->to_json(), store->to_json());
}

TEST(StoreText, UnsavedStateNeverReachesTheFile) {
  Store store;
  // Both values differ from what a new store holds, so finding 0 and no live state after the round
  // trip shows that they were not carried by the text.
  store.rooms_changes = 9;
  store.rooms.push_back(SavedRoom{.id = "a", .name = "A", .live = Live{.count = 2}});
  auto back = Store::from_json(store.to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->rooms_changes, 0u);
  // The room itself must come back; only its live part is gone, and it is empty rather than a
  // count of 0.
  EXPECT_EQ(back->rooms[0].live, std::nullopt);
}

}  // namespace
}  // namespace fenla_desktop::store
