/*
 * Checks how participant attributes and poke payloads become events. Both tests walk a table,
 * flatten the result to a short text and compare it with the expected string, where an empty
 * string stands for no event. The attribute rows go through show(), so the order of events counts
 * as well as their content; the poke rows build their text in the loop.
 */
#include "fenla_core/attributes.h"

#include <gtest/gtest.h>

#include "fenla_core/poke.h"

namespace fenla_core {
namespace {

// A compact text of an event list, so a table row reads like what the interface would get.
std::string show(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) {
    // The separator goes before an event rather than after it, so one event gives no trailing "; "
    // and an empty list gives "".
    if (!out.empty()) out += "; ";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, event::RecordingChanged>) {
            out += "recording " + v.identity + " " + (v.recording ? "on" : "off") +
                   (v.screen ? " screen" : "");
          } else if constexpr (std::is_same_v<T, event::TranscriberChanged>) {
            // A dash stands for a cleared value, so "transcriber b -" means that b no longer
            // transcribes.
            out += "transcriber " + v.identity + " " + v.transcriber.value_or("-");
          } else if constexpr (std::is_same_v<T, event::CanTranscribeChanged>) {
            out += "can " + v.identity + " " + v.model.value_or("-");
          } else if constexpr (std::is_same_v<T, event::AwayChanged>) {
            out += "away " + v.identity + " " + (v.away ? "yes" : "no");
          } else {
            // An event of another type still leaves a mark, so a row fails on it instead of
            // overlooking it.
            out += "?";
          }
        },
        e);
  }
  return out;
}

TEST(AttributeEvents, FromFullMapsAndChangeMaps) {
  // The keys are present but hold empty values. The table uses this map twice: at a plain join it
  // must give nothing, while its snapshot passed as a change map must report four cleared values.
  const Attributes all_empty = {{kRecordingKey, ""}, {kTranscribingKey, ""},
                                {kCanTranscribeKey, ""}, {kAwayKey, ""}};
  struct Case {
    const char* name;
    Attributes full;
    // Without a value the row is a join, and the events come from `full`. With one, the keys in
    // the change map decide: the row with away set in `full` but just "x.other" changed expects
    // nothing.
    std::optional<Attributes> changed;
    std::string want;
  } cases[] = {
      {"joins recording the screen", {{kRecordingKey, "screen"}}, std::nullopt,
       "recording b on screen"},
      {"joins with everything set",
       {{kRecordingKey, "audio"}, {kTranscribingKey, "b@3"}, {kCanTranscribeKey, "small"},
        {kAwayKey, "1"}},
       std::nullopt, "recording b on; transcriber b b; can b small; away b yes"},
      {"joins with every attribute empty", all_empty, std::nullopt, ""},
      {"met again at a rejoin: every key reported cleared", all_empty,
       attribute_snapshot(all_empty), "recording b off; transcriber b -; can b -; away b no"},
      {"clears transcribing", {}, Attributes{{kTranscribingKey, ""}}, "transcriber b -"},
      {"change map of other keys only", {{kAwayKey, "1"}}, Attributes{{"x.other", "1"}}, ""},
      // The text names someone else; the transcriber is still the participant who wrote it.
      {"claims in someone else's name", {}, Attributes{{kTranscribingKey, "a@99"}},
       "transcriber b b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The participant is "b" in each row, which is why the claim "a@99" must still come out as
    // "transcriber b b". The change map is passed by pointer, null for a join.
    auto events = attribute_events("b", c.full, c.changed ? &*c.changed : nullptr);
    EXPECT_EQ(show(events), c.want);
  }
}

TEST(PokeEvent, OnlyValidPokesWithThisCallsKeyCount) {
  struct Case {
    const char* name;
    // The call's own poke key. Neither a missing nor an empty one may match, even when the
    // payload's key is empty too; otherwise a call without a key would accept pokes that carry
    // none.
    std::optional<std::string> key;
    std::string payload;
    std::string want;  // "" for nothing
  } cases[] = {
      {"poke with our key", "k1",
       R"({"type":"poke","room":"r1","room_name":"Team","from":"Ann","at":5,"key":"k1"})",
       "poked r1 Team Ann 5"},
      {"over with our key", "k1", R"({"type":"over","room":"r1","at":7,"key":"k1"})",
       "over r1 7"},
      {"extra field accepted", "k1",
       R"({"type":"poke","room":"r","room_name":"n","from":"f","at":1,"key":"k1","x":true})",
       "poked r n f 1"},
      {"trailing white space accepted", "k1",
       "{\"type\":\"over\",\"room\":\"r\",\"at\":1,\"key\":\"k1\"}\n ", "over r 1"},
      {"another member's key", "k1",
       R"({"type":"poke","room":"r","room_name":"n","from":"f","at":1,"key":"k2"})", ""},
      {"call without a poke key", std::nullopt,
       R"({"type":"over","room":"r","at":1,"key":""})", ""},
      {"empty poke key", "", R"({"type":"over","room":"r","at":1,"key":""})", ""},
      {"missing from", "k1", R"({"type":"poke","room":"r","room_name":"n","at":1,"key":"k1"})",
       ""},
      {"negative at", "k1", R"({"type":"over","room":"r","at":-1,"key":"k1"})", ""},
      {"fractional at", "k1", R"({"type":"over","room":"r","at":1.5,"key":"k1"})", ""},
      {"duplicate field", "k1", R"({"type":"over","room":"r","room":"s","at":1,"key":"k1"})",
       ""},
      {"trailing text", "k1", R"({"type":"over","room":"r","at":1,"key":"k1"}x)", ""},
      {"unknown type", "k1", R"({"type":"hug","room":"r","at":1,"key":"k1"})", ""},
      {"not json", "k1", "poke", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = poke_event(c.payload, c.key);
    // Stays empty when the payload is refused, which is what the rows with an empty `want` expect.
    std::string got;
    if (e) {
      if (auto* p = std::get_if<event::Poked>(&*e)) {
        got = "poked " + p->room + " " + p->room_name + " " + p->from + " " + std::to_string(p->at);
      } else if (auto* o = std::get_if<event::PokeOver>(&*e)) {
        got = "over " + o->room + " " + std::to_string(o->at);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace fenla_core
