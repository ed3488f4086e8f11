/*
 * Keeps the app's local state in one JSON file and the rules for changing its room list.
 * `Store::load` reads the file, parses it and builds the structs, moving a file it cannot use
 * aside; `save` writes the structs through `Writer` into a temporary file that replaces the old
 * one. Bookmarks and hidden rooms are kept per principal, and the room methods apply those of the
 * current `rooms_principal`. Clock, zone and file moves go through the process-wide `Hooks`, which
 * the date labels use too. The file locations come from the environment at each call.
 */
#include "fenla_desktop/store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "fenla_core/http.h"

namespace fenla_desktop::store {
namespace fs = std::filesystem;
namespace json = base::json;
using base::Error;
using base::Result;

namespace {

const base::log::Logger& log() {
  static const auto logger = base::log::get("fenla_desktop::store");
  return logger;
}

// ---- enumerations ---------------------------------------------------------------------------

constexpr std::string_view kRoomKinds[] = {"direct", "public", "private"};
// The position in this table is the enumerator's value: `to_string` indexes by it and `read_enum`
// casts the index back. The order must therefore match the enum's declaration, or saved events
// would be read as other kinds.
constexpr std::string_view kEventKinds[] = {"joined",
                                            "left",
                                            "started_sharing",
                                            "stopped_sharing",
                                            "started_recording",
                                            "stopped_recording",
                                            "started_transcribing",
                                            "stopped_transcribing",
                                            "stepped_away",
                                            "came_back"};

// The string must be one of `names` exactly: "unknown variant `team`, expected one of ...".
template <class E, std::size_t N>
Result<E> read_enum(const json::Value& v, const std::string_view (&names)[N]) {
  auto text = TRY(json::read<std::string>(v));
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  // Reached only when no name matched; the full list is built for the error message alone.
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return json::DecodeError{"",
                           fmt::format("unknown variant `{}`, expected one of {}", text, expected)};
}

// ---- UTF-8 ----------------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT moves `i` past the sequence and sets `c` negative when it is ill-formed, so the loop
    // always advances and one bad sequence is enough to decide.
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}


// Trims Unicode White_Space at both ends.
std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t begin = 0;
  std::int32_t end = static_cast<std::int32_t>(s.size());
  while (begin < end) {
    std::int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    // Bytes that are not UTF-8 stop the trimming just as a letter would, so they are kept in the
    // result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  // Works backwards but never past `begin`, so text made only of white space, already used up by
  // the first loop, comes out empty.
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(begin, end - begin);
}

// ---- writing --------------------------------------------------------------------------------

// Writes the file's layout straight into one buffer: a history of 200 calls is saved after every
// change, and building a JSON tree first costs several times the writing.
class Writer {
 public:
  // Takes a size guess only to avoid regrowing the buffer; the text may grow past it.
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Starts the next member of an object; its value follows.
  void key(std::string_view k) {
    // The comma and line break belonging to a member are written before its key. Exactly one value
    // has to follow each `key` or `element`, since the value writers add no separators of their
    // own.
    next();
    string(k);
    out_ += ": ";
  }
  // Starts the next element of an array; its value follows.
  void element() { next(); }

  void string(std::string_view s) {
    out_ += '"';
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < n;) {
      // Plain ASCII goes in as one run.
      std::int32_t run = i;
      while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
      // A run ends at a quote, a backslash, a control character or a byte from 0x80 up, which are
      // the bytes the code below treats singly.
      if (run > i) {
        out_.append(s.substr(i, run - i));
        i = run;
        continue;
      }
      const std::uint8_t b = p[i];
      if (b >= 0x80) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) {
          // An ill-formed sequence is written as U+FFFD, so the file is valid UTF-8 whatever the
          // string held. `save` warns beforehand about paths this would alter.
          out_ += "\xEF\xBF\xBD";
        } else {
          out_.append(s.substr(start, i - start));
        }
        continue;
      }
      ++i;
      switch (b) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (b < 0x20) {
            out_ += fmt::format("\\u{:04x}", b);
          } else {
            out_ += static_cast<char>(b);
          }
      }
    }
    out_ += '"';
  }
  void number(std::uint64_t n) { fmt::format_to(std::back_inserter(out_), "{}", n); }
  void number(std::int64_t n) { fmt::format_to(std::back_inserter(out_), "{}", n); }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void null() { out_ += "null"; }

  void field(std::string_view k, std::string_view v) { key(k), string(v); }
  void field(std::string_view k, const std::string& v) { key(k), string(v); }
  // Needed because a `const char*` converts to `bool` more readily than to a string class. Without
  // this overload a literal would be written as true.
  void field(std::string_view k, const char* v) { key(k), string(v); }
  void field(std::string_view k, bool v) { key(k), boolean(v); }
  void field(std::string_view k, std::uint64_t v) { key(k), number(v); }
  // Without its own overload a 32-bit value would fit the `bool` and both 64-bit overloads equally
  // well, and the call would not compile.
  void field(std::string_view k, std::uint32_t v) { key(k), number(std::uint64_t{v}); }
  void field(std::string_view k, std::int64_t v) { key(k), number(v); }
  template <class T>
  void field(std::string_view k, const std::optional<T>& v) {
    if (v) {
      field(k, *v);
    } else {
      // An absent value still gets its key, with null. Callers that want the member left out test
      // for it themselves first.
      key(k), null();
    }
  }

  // Moves the buffer out, so it has to be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  void open(char c) {
    out_ += c;
    ++depth_;
    // One flag is enough for all depths. It says that the container just opened has no members
    // yet, and so no comma is due.
    first_ = true;
  }
  void close(char c) {
    --depth_;
    // An empty container closes on the same line, as [] or {}, while one with members puts its
    // bracket on a line of its own.
    if (!first_) newline();
    out_ += c;
    // The container just closed was itself a member of its parent, so the parent is not empty and
    // its next member needs a comma. That is why the parent's flag need not be remembered.
    first_ = false;
  }
  void next() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void newline() {
    out_ += '\n';
    // Two spaces for each open container.
    out_.append(2 * depth_, ' ');
  }

  std::string out_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

// `live` is not written: it is held in memory only, and `take_place_of` and `set_rooms` carry it
// from one list to the next.
void write_room(Writer& w, const SavedRoom& r) {
  w.begin_object();
  w.field("icon", r.icon);
  w.field("id", r.id);
  w.field("name", r.name);
  w.field("kind", to_string(r.kind));
  w.field("owner", r.owner);
  w.field("expires", r.expires);
  w.field("people", r.people);
  w.field("invited", r.invited);
  w.end_object();
}

// Writes `items` as an array under `key`, each with `write_one`.
template <class T, class F>
void array_field(Writer& w, std::string_view key, const std::vector<T>& items, F write_one) {
  w.key(key);
  w.begin_array();
  for (const auto& item : items) {
    w.element();
    write_one(item);
  }
  w.end_array();
}

void write_history_item(Writer& w, const HistoryItem& h) {
  w.begin_object();
  w.field("room_id", h.room_id);
  w.field("room_name", h.room_name);
  w.field("one_time", h.one_time);
  w.field("started", h.started);
  w.field("ended_ms", h.ended_ms);
  w.field("duration_secs", h.duration_secs);
  array_field(w, "people", h.people, [&](const std::string& p) { w.string(p); });
  // Left out when unset, as are an empty `traffic` and a missing `room_sid`, unlike the optional
  // members written as null. `read_history_item` gives the same value for an absent member.
  if (h.traffic_principal) w.field("traffic_principal", *h.traffic_principal);
  if (!h.traffic.empty()) {
    array_field(w, "traffic", h.traffic, [&](const Traffic& t) {
      w.begin_object();
      if (t.room_sid) w.field("room_sid", *t.room_sid);
      w.field("sent_bytes", t.sent_bytes);
      w.field("received_bytes", t.received_bytes);
      w.end_object();
    });
  }
  array_field(w, "events", h.events, [&](const CallEvent& e) {
    w.begin_object();
    w.field("at", e.at);
    w.field("who", e.who);
    w.field("what", to_string(e.what));
    w.end_object();
  });
  array_field(w, "recordings", h.recordings, [&](const RecordingFile& r) {
    w.begin_object();
    w.field("path", r.path);
    w.field("at", r.at);
    w.field("duration_secs", r.duration_secs);
    w.field("screen", r.screen);
    w.field("at_ms", r.at_ms);
    w.field("voices", r.voices);
    w.end_object();
  });
  array_field(w, "transcript", h.transcript, [&](const SaidLine& l) {
    w.begin_object();
    w.field("at_ms", l.at_ms);
    w.field("who", l.who);
    w.field("mine", l.mine);
    w.field("text", l.text);
    w.end_object();
  });
  w.key("summary");
  if (h.summary) {
    w.begin_object();
    w.field("text", h.summary->text);
    w.field("by", h.summary->by);
    w.field("model", h.summary->model);
    w.field("effort", h.summary->effort);
    w.field("made", h.summary->made);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void write_summaries(Writer& w, const SummarySettings& s) {
  w.begin_object();
  array_field(w, "providers", s.providers, [&](const ConnectedProvider& p) {
    w.begin_object();
    w.field("id", p.id);
    w.field("base_url", p.base_url);
    array_field(w, "models", p.models, [&](const ModelSetup& m) {
      w.begin_object();
      w.field("id", m.id);
      w.field("model", m.model);
      w.field("effort", m.effort);
      w.end_object();
    });
    w.end_object();
  });
  w.field("summarizer", s.summarizer);
  w.field("instructions", s.instructions);
  w.end_object();
}

// The member names here and in `read_store` have to be changed together. `saves_refused` and
// `rooms_changes` are not written, as they describe the running program and not the saved state.
void write_store(Writer& w, const Store& s) {
  w.begin_object();
  w.field("name", s.name);
  array_field(w, "rooms", s.rooms, [&](const SavedRoom& r) { write_room(w, r); });
  w.field("rooms_principal", s.rooms_principal);
  w.key("bookmarks");
  w.begin_object();
  // Two levels of keys: principal, then room id, with the bookmark's own name for the room as the
  // value.
  for (const auto& [principal, marks] : s.bookmarks) {
    w.key(principal);
    w.begin_object();
    for (const auto& [room, name] : marks) w.field(room, name);
    w.end_object();
  }
  w.end_object();
  w.key("hidden_rooms");
  w.begin_object();
  for (const auto& [principal, ids] : s.hidden_rooms) {
    w.key(principal);
    w.begin_array();
    for (const auto& id : ids) {
      w.element();
      w.string(id);
    }
    w.end_array();
  }
  w.end_object();
  array_field(w, "history", s.history, [&](const HistoryItem& h) { write_history_item(w, h); });

  w.key("transcription");
  w.begin_object();
  w.field("language", s.transcription.language);
  w.field("model", s.transcription.model);
  w.field("keep_window_closed", s.transcription.keep_window_closed);
  w.field("accept_asks", s.transcription.accept_asks);
  w.end_object();
  w.key("recording");
  w.begin_object();
  w.field("screen_first", s.recording.screen_first);
  w.field("each_voice", s.recording.each_voice);
  w.field("folder", s.recording.folder);
  w.end_object();
  w.key("call");
  w.begin_object();
  w.field("hold_to_talk", s.call.hold_to_talk);
  w.field("muted_beep", s.call.muted_beep);
  w.field("caption_line", s.call.caption_line);
  w.field("bubble_each", s.call.bubble_each);
  w.end_object();
  w.key("summaries");
  write_summaries(w, s.summaries);
  w.end_object();
}

// The file-system paths held in the store that are not UTF-8 and so cannot be written as they are.
std::vector<std::string> paths_not_utf8(const Store& s) {
  std::vector<std::string> bad;
  // Only file-system paths are checked, since an altered path no longer names the same file. The
  // result feeds a warning and does not stop the save.
  auto check = [&](const std::string& p) {
    if (!valid_utf8(p)) bad.push_back(p);
  };
  for (const auto& h : s.history) {
    for (const auto& r : h.recordings) {
      check(r.path);
      if (r.voices) check(*r.voices);
    }
  }
  if (s.recording.folder) check(*s.recording.folder);
  return bad;
}

// ---- reading --------------------------------------------------------------------------------

Result<Traffic> read_traffic(const json::Value& v) {
  auto o = TRY(json::object(v));
  Traffic t;
  t.room_sid = TRY(o.optional<std::string>("room_sid"));
  t.sent_bytes = TRY(o.required<std::uint64_t>("sent_bytes"));
  t.received_bytes = TRY(o.required<std::uint64_t>("received_bytes"));
  return t;
}

Result<CallEvent> read_event(const json::Value& v) {
  auto o = TRY(json::object(v));
  CallEvent e;
  e.at = TRY(o.required<std::uint64_t>("at"));
  e.who = TRY(o.required<std::string>("who"));
  e.what = TRY(o.required(
      "what", [](const json::Value& w) { return read_enum<CallEventKind>(w, kEventKinds); }));
  return e;
}

Result<RecordingFile> read_recording(const json::Value& v) {
  auto o = TRY(json::object(v));
  RecordingFile r;
  r.path = TRY(o.required<std::string>("path"));
  r.at = TRY(o.required<std::uint64_t>("at"));
  r.duration_secs = TRY(o.required<std::uint64_t>("duration_secs"));
  r.screen = TRY(o.or_default<bool>("screen", false));
  r.at_ms = TRY(o.optional<std::int64_t>("at_ms"));
  r.voices = TRY(o.optional<std::string>("voices"));
  return r;
}

Result<SaidLine> read_said_line(const json::Value& v) {
  auto o = TRY(json::object(v));
  SaidLine l;
  l.at_ms = TRY(o.required<std::int64_t>("at_ms"));
  l.who = TRY(o.required<std::string>("who"));
  l.mine = TRY(o.or_default<bool>("mine", false));
  l.text = TRY(o.required<std::string>("text"));
  return l;
}

Result<Summary> read_summary(const json::Value& v) {
  auto o = TRY(json::object(v));
  Summary s;
  s.text = TRY(o.required<std::string>("text"));
  s.by = TRY(o.required<std::string>("by"));
  s.model = TRY(o.required<std::string>("model"));
  s.effort = TRY(o.optional<std::string>("effort"));
  s.made = TRY(o.required<std::uint64_t>("made"));
  return s;
}

Result<HistoryItem> read_history_item(const json::Value& v) {
  auto o = TRY(json::object(v));
  HistoryItem h;
  h.room_id = TRY(o.required<std::string>("room_id"));
  h.room_name = TRY(o.required<std::string>("room_name"));
  h.one_time = TRY(o.required<bool>("one_time"));
  h.started = TRY(o.required<std::uint64_t>("started"));
  // Zero stands for an end time the file does not give.
  h.ended_ms = TRY(o.or_default<std::uint64_t>("ended_ms", 0));
  h.duration_secs = TRY(o.required<std::uint64_t>("duration_secs"));
  h.people = TRY(o.required<std::vector<std::string>>("people"));
  // Read as absent when null, like the other optional values.
  h.traffic_principal = TRY(o.optional<std::string>("traffic_principal"));
  h.traffic = TRY(o.or_default("traffic", json::array_of(read_traffic), std::vector<Traffic>{}));
  h.events = TRY(o.or_default("events", json::array_of(read_event), std::vector<CallEvent>{}));
  h.recordings = TRY(
      o.or_default("recordings", json::array_of(read_recording), std::vector<RecordingFile>{}));
  h.transcript =
      TRY(o.or_default("transcript", json::array_of(read_said_line), std::vector<SaidLine>{}));
  h.summary = TRY(o.optional("summary", read_summary));
  return h;
}

Result<TranscriptionSettings> read_transcription(const json::Value& v) {
  auto o = TRY(json::object(v));
  TranscriptionSettings t;
  t.language = TRY(o.optional<std::string>("language"));
  t.model = TRY(o.optional<std::string>("model"));
  t.keep_window_closed = TRY(o.or_default<bool>("keep_window_closed", false));
  t.accept_asks = TRY(o.or_default<bool>("accept_asks", false));
  return t;
}

Result<RecordingSettings> read_recording_settings(const json::Value& v) {
  auto o = TRY(json::object(v));
  RecordingSettings r;
  r.screen_first = TRY(o.or_default<bool>("screen_first", false));
  r.each_voice = TRY(o.or_default<bool>("each_voice", false));
  r.folder = TRY(o.optional<std::string>("folder"));
  return r;
}

Result<CallSettings> read_call_settings(const json::Value& v) {
  auto o = TRY(json::object(v));
  CallSettings c;
  // These defaults are for single members missing from the object. When the whole "call" object is
  // missing, `read_store` uses `CallSettings{}` instead, so the struct's initial values need to
  // agree with these.
  c.hold_to_talk = TRY(o.or_default<bool>("hold_to_talk", true));
  c.muted_beep = TRY(o.or_default<bool>("muted_beep", true));
  c.caption_line = TRY(o.or_default<bool>("caption_line", true));
  c.bubble_each = TRY(o.or_default<bool>("bubble_each", false));
  return c;
}

Result<ModelSetup> read_model_setup(const json::Value& v) {
  auto o = TRY(json::object(v));
  ModelSetup m;
  m.id = TRY(o.required<std::uint64_t>("id"));
  m.model = TRY(o.required<std::string>("model"));
  m.effort = TRY(o.optional<std::string>("effort"));
  return m;
}

Result<ConnectedProvider> read_provider(const json::Value& v) {
  auto o = TRY(json::object(v));
  ConnectedProvider p;
  p.id = TRY(o.required<std::string>("id"));
  p.base_url = TRY(o.or_default<std::string>("base_url", ""));
  p.models =
      TRY(o.or_default("models", json::array_of(read_model_setup), std::vector<ModelSetup>{}));
  return p;
}

Result<SummarySettings> read_summaries(const json::Value& v) {
  auto o = TRY(json::object(v));
  SummarySettings s;
  s.providers = TRY(
      o.or_default("providers", json::array_of(read_provider), std::vector<ConnectedProvider>{}));
  s.summarizer = TRY(o.optional<std::uint64_t>("summarizer"));
  s.instructions = TRY(o.or_default<std::string>("instructions", ""));
  return s;
}

// An object read as a map from its keys, each value read by `read_value`.
template <class T, class F>
Result<std::map<std::string, T>> read_map(const json::Value& v, F read_value) {
  if (!v.is_object()) return json::detail::invalid_type(v, "a map");
  std::map<std::string, T> out;
  for (const auto& [key, member] : v.items()) {
    auto r = read_value(member);
    // The error is rebuilt with the member's key, so the message can tell which entry of the map
    // was at fault. The first bad entry ends the reading.
    if (!r.ok()) return json::DecodeError{key, std::move(r).error().to_string()};
    out.insert_or_assign(key, std::move(r).value());
  }
  return out;
}

using Bookmarks = std::map<std::string, std::map<std::string, std::string>>;
using Hidden = std::map<std::string, std::set<std::string>>;

Result<Bookmarks> read_bookmarks(const json::Value& v) {
  return read_map<std::map<std::string, std::string>>(v, [](const json::Value& inner) {
    return read_map<std::string>(
        inner, [](const json::Value& name) { return json::read<std::string>(name); });
  });
}

Result<Hidden> read_hidden(const json::Value& v) {
  return read_map<std::set<std::string>>(
      v, [](const json::Value& ids) -> Result<std::set<std::string>> {
        auto list = TRY(json::read<std::vector<std::string>>(ids));
        // The file holds a plain array; going through a set drops repeated ids, and they are
        // written back in sorted order.
        return std::set<std::string>(list.begin(), list.end());
      });
}

// Only "rooms" and "history" must be there, so an empty object is rejected while a file with just
// those two loads with defaults for the rest. An error returned here makes `load` set the whole
// file aside.
Result<Store> read_store(const json::Value& v) {
  auto o = TRY(json::object(v));
  Store s;
  s.name = TRY(o.optional<std::string>("name"));
  s.rooms = TRY(o.required("rooms", json::array_of(read_saved_room)));
  s.rooms_principal = TRY(o.optional<std::string>("rooms_principal"));
  s.bookmarks = TRY(o.or_default("bookmarks", read_bookmarks, Bookmarks{}));
  s.hidden_rooms = TRY(o.or_default("hidden_rooms", read_hidden, Hidden{}));
  s.history = TRY(o.required("history", json::array_of(read_history_item)));
  s.transcription =
      TRY(o.or_default("transcription", read_transcription, TranscriptionSettings{}));
  s.recording = TRY(o.or_default("recording", read_recording_settings, RecordingSettings{}));
  s.call = TRY(o.or_default("call", read_call_settings, CallSettings{}));
  s.summaries = TRY(o.or_default("summaries", read_summaries, SummarySettings{}));
  return s;
}

}  // namespace

// A plain table lookup with no range check, so `kind` must be a declared enumerator.
std::string_view to_string(RoomKind kind) { return kRoomKinds[static_cast<std::size_t>(kind)]; }

std::string_view to_string(CallEventKind kind) {
  return kEventKinds[static_cast<std::size_t>(kind)];
}

Result<SavedRoom> read_saved_room(const nlohmann::ordered_json& v) {
  auto o = TRY(json::object(v));
  SavedRoom r;
  r.icon = TRY(o.optional<std::string>("icon"));
  r.id = TRY(o.required<std::string>("id"));
  r.name = TRY(o.required<std::string>("name"));
  // A room saved without a kind is taken as private, the value that makes no claim of being open
  // to others.
  r.kind = TRY(o.or_default(
      "kind", [](const json::Value& k) { return read_enum<RoomKind>(k, kRoomKinds); },
      RoomKind::private_));
  // An empty owner means the owner is unknown; `owns` never matches it, so such a room is named by
  // its bookmark.
  r.owner = TRY(o.or_default<std::string>("owner", ""));
  r.expires = TRY(o.optional<std::int64_t>("expires"));
  r.people = TRY(o.optional<std::uint32_t>("people"));
  r.invited = TRY(o.optional<std::uint32_t>("invited"));
  return r;
}

Result<CallEvent> read_call_event(const nlohmann::ordered_json& v) { return read_event(v); }

Result<Store> Store::from_json(std::string_view text) {
  // Maps keyed by principal and room: a repeated key replaces the earlier one there.
  static const json::ParseOptions options{
      .last_wins = {"bookmarks", "bookmarks.*", "hidden_rooms"}};
  auto value = TRY(json::parse(text, options));
  return read_store(value);
}

std::string Store::to_json() const {
  std::size_t guess = 1024;
  for (const auto& h : history) {
    // A rough size for `reserve`. One call with 10 events, 20 transcript lines and no summary
    // gives 1024 + 1024 + 1280 + 2560 = 5888 bytes. A low guess costs a regrowth and nothing else.
    guess += 1024 + (h.summary ? h.summary->text.size() : 0) + 128 * h.events.size() +
             128 * h.transcript.size();
  }
  Writer w(guess);
  write_store(w, *this);
  return w.take();
}

bool operator==(const Store& a, const Store& b) {
  // Compares the saved parts only: two stores that differ just in `rooms_changes` or
  // `saves_refused` are equal. A new saved member has to be added here too.
  return a.name == b.name && a.rooms == b.rooms && a.rooms_principal == b.rooms_principal &&
         a.bookmarks == b.bookmarks && a.hidden_rooms == b.hidden_rooms && a.history == b.history &&
         a.transcription == b.transcription && a.recording == b.recording && a.call == b.call &&
         a.summaries == b.summaries;
}

// ---- hooks ----------------------------------------------------------------------------------

namespace {

std::int64_t system_now() {
  const std::time_t t = std::time(nullptr);
  return static_cast<std::int64_t>(t);
}

std::int64_t system_utc_offset() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  // Seconds east of UTC, so a zone two hours ahead gives 7200. When the zone cannot be read,
  // labels fall back to UTC.
  return local.tm_gmtoff;
}

// Renames without replacing: EEXIST when `to` exists.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes are taken to mean that the flag is not supported. Anything else, EEXIST
  // included, is the real answer and goes back to the caller, which tries another name on EEXIST.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing name just as well.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  // Until this succeeds the file has both names. If it fails, the error is returned and the old
  // name still leads to the data.
  if (unlink(from.c_str()) != 0) return errno;
  return 0;
}

Hooks system_hooks() {
  Hooks h;
  h.now = system_now;
  h.utc_offset = system_utc_offset;
  h.set_aside = rename_no_replace;
  h.before_rename = [] {};
  return h;
}

}  // namespace

Hooks& Hooks::current() {
  // One set for the whole process, built at first use and handed out by mutable reference. Access
  // is not locked, so hooks must not be swapped while another thread uses them.
  static Hooks hooks = system_hooks();
  return hooks;
}

// The current hooks are copied before any is replaced. Members left empty keep the hook in force,
// so a caller can swap just the clock.
ScopedHooks::ScopedHooks(Hooks hooks) : saved_(Hooks::current()) {
  Hooks& h = Hooks::current();
  if (hooks.now) h.now = std::move(hooks.now);
  if (hooks.utc_offset) h.utc_offset = std::move(hooks.utc_offset);
  if (hooks.set_aside) h.set_aside = std::move(hooks.set_aside);
  if (hooks.before_rename) h.before_rename = std::move(hooks.before_rename);
}

// Puts back the whole set saved at construction, so nested scopes have to end in the reverse order
// of their creation.
ScopedHooks::~ScopedHooks() { Hooks::current() = std::move(saved_); }

// ---- locations ------------------------------------------------------------------------------

namespace {

// Set means present in the environment, even with an empty value. Read at every call.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> data_dir() {
  // The first name wins even when it is set to an empty string; the second is looked at only when
  // the first is absent from the environment.
  if (auto d = env("FENLA_DATA_DIR")) return d;
  return env("LARKMOOT_DATA_DIR");
}

Error errno_error(int err, std::string context) {
  return Error(std::strerror(err)).context(std::move(context));
}

// Creates `dir` and its missing parents as 0700: they may hold private transcripts.
Result<void> create_private_dirs(const fs::path& dir) {
  // A bare file name has an empty parent path, and then there is nothing to create.
  if (dir.empty()) return base::ok();
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    // Works down from the top: for "a/b/c" it tries "a", "a/b" and "a/b/c". The mode applies only
    // to directories made here; those already present keep theirs.
    if (mkdir(built.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    // `stat` follows symbolic links, so a link to a directory is accepted as one.
    if (err == EEXIST && stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A name taken by something other than a directory is reported as "not a directory", which
    // tells more than "file exists".
    return errno_error(err == EEXIST ? ENOTDIR : err, fmt::format("creating {}", built.string()));
  }
  return base::ok();
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  // Any failure of `stat` counts as absent, including a dangling link or a folder that may not be
  // searched.
  return stat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path support_path(const fs::path& home, std::string_view name) {
  const fs::path base = home / "Library/Application Support";
  const fs::path fresh = base / "Fenla" / name;
  const fs::path former = base / "Larkmoot" / name;
  // The new location wins whenever it exists, and then the former one is left untouched. The move
  // below is tried only when just the former one is there, so once it has succeeded later calls
  // stop here.
  if (path_exists(fresh) || !path_exists(former)) return fresh;
  auto moved = [&]() -> Result<void> {
    TRY(create_private_dirs(base / "Fenla"));
    if (std::rename(former.c_str(), fresh.c_str()) != 0) {
      return errno_error(errno, fmt::format("renaming to {}", fresh.string()));
    }
    return base::ok();
  }();
  // A failed move is no problem if the new path exists by now, for instance because another
  // process made the same move in between.
  if (moved.ok() || path_exists(fresh)) return fresh;
  log().warn("migrating {}: {}", former.string(), moved.error().to_string());
  // Falling back to the former place keeps the existing data in use instead of starting empty; the
  // next call tries the move again.
  return former;
}

std::optional<fs::path> Store::path() {
  if (auto d = data_dir()) return fs::path(*d) / "local.json";
  if (auto home = env("HOME")) return support_path(*home, "local.json");
  // With neither a data directory nor HOME there is no place for the file: `load` then gives
  // defaults and `save` does nothing.
  return std::nullopt;
}

fs::path models_dir() {
  // A models directory of its own goes before the general data directory, and both go before the
  // folder under HOME.
  if (auto m = env("FENLA_MODELS_DIR")) return *m;
  if (auto m = env("LARKMOOT_MODELS_DIR")) return *m;
  if (auto d = data_dir()) return fs::path(*d) / "Models";
  return support_path(env("HOME").value_or("/tmp"), "Models");
}

fs::path recordings_dir(const std::optional<std::string>& chosen) {
  // The data directory override beats even the folder the user chose, so a run with its own data
  // directory keeps its recordings there.
  if (auto d = data_dir()) return fs::path(*d) / "Recordings";
  if (chosen) return *chosen;
  return fs::path(env("HOME").value_or("/tmp")) / "Movies/Fenla";
}

std::string session_account(std::string_view server) {
  const auto origin =
      fenla_core::http::storage_origin(fenla_core::http::trim_trailing_slashes(server));
  // The data directory is part of the name, so runs with different directories have separate
  // accounts for the same server. Unset and empty give the same name, ending in a bare colon.
  return origin + ":" + lossy_utf8(data_dir().value_or(""));
}

// ---- loading and saving ---------------------------------------------------------------------

namespace {

// Missing and failed are kept apart because `load` treats them differently: a missing file is a
// normal first start, while a failed read makes it move the file aside.
enum class ReadOutcome { ok, missing, failed };

// The whole file; `missing` only when it does not exist.
ReadOutcome read_file(const fs::path& p, std::string& out, Error& error) {
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Also the answer when a parent folder does not exist yet. `error` is left as it was in this
    // case.
    if (errno == ENOENT) return ReadOutcome::missing;
    error = errno_error(errno, "opening");
    return ReadOutcome::failed;
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal cut the call short before any data came, so the read is simply repeated.
      if (errno == EINTR) continue;
      error = errno_error(errno, "reading");
      close(fd);
      return ReadOutcome::failed;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return ReadOutcome::ok;
}

// Moves the unreadable store out of the way so no save writes over it.
bool set_aside(const fs::path& p, const Error& why) {
  const std::int64_t now = Hooks::current().now();
  fs::path aside;
  int err = 0;
  for (int n = 1;; ++n) {
    aside = p;
    // The first try is "local.json.bad-1700000000", the next "local.json.bad-1700000000-2" and so
    // on, so an earlier file set aside within the same second is kept.
    aside += n == 1 ? fmt::format(".bad-{}", now) : fmt::format(".bad-{}-{}", now, n);
    err = Hooks::current().set_aside(p, aside);
    // Only a taken name is worth another try; success or any other error ends the loop. The limit
    // of 1000 keeps it from running on without end.
    if (err != EEXIST || n >= 1000) break;
  }
  if (err == 0) {
    log().warn("unreadable store {}: {}; set aside as {}, starting with defaults", p.string(),
               why.to_string(), aside.string());
    return true;
  }
  log().warn(
      "unreadable store {}: {}; setting it aside as {} failed: {}; it will not be saved "
      "over while the program runs",
      p.string(), why.to_string(), aside.string(), std::strerror(err));
  // `load` turns this into `saves_refused`, since the unreadable file still lies where a save
  // would replace it.
  return false;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    // `write` may take fewer bytes than offered, so the loop goes on with whatever is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::ok();
}

Result<void> sync_dir(const fs::path& dir) {
  // A target without a folder part lies in the current directory, and an empty path could not be
  // opened.
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno, fmt::format("opening {}", d.string()));
  const int r = fsync(fd);
  // Saved before `close`, which may overwrite `errno`.
  const int err = errno;
  close(fd);
  if (r != 0) return errno_error(err, fmt::format("syncing {}", d.string()));
  return base::ok();
}

// Replaces `target` with `bytes` so that a crash at any point leaves either the old or the new
// file whole on disk: write a private temporary, sync it, rename it over, sync the folder.
Result<void> replace_durably(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(errno, fmt::format("creating {}", tmp.string()));
  // The steps sit in a lambda so that an early return from any of them still reaches the `close`
  // below.
  auto written = [&]() -> Result<void> {
    // A stale temporary file keeps its old mode through O_CREAT.
    if (fchmod(fd, 0600) != 0) return Error(std::strerror(errno));
    TRY(write_all(fd, bytes));
    // The contents must be on disk before the rename. Otherwise a crash could leave the new name
    // pointing at an incomplete file.
    if (fsync(fd) != 0) return Error(std::strerror(errno));
    return base::ok();
  }();
  const int closed = close(fd);
  const int close_err = errno;
  // A failure while writing is reported ahead of one from `close`, since it came first. In either
  // case the old target has not been touched.
  if (!written.ok()) return std::move(written).context(fmt::format("writing {}", tmp.string()));
  if (closed != 0) return errno_error(close_err, fmt::format("closing {}", tmp.string()));
  // At this point the temporary file is complete and synced while the target is still the old one.
  Hooks::current().before_rename();
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    return errno_error(errno, fmt::format("renaming {}", tmp.string()));
  }
  // The rename changes the folder, not the file, so the folder is synced as well to make the new
  // name last through a crash.
  return sync_dir(target.parent_path());
}

}  // namespace

Store Store::load() {
  const auto p = path();
  if (!p) return {};
  std::string text;
  Error error("");
  switch (read_file(*p, text, error)) {
    case ReadOutcome::missing:
      // Nothing is set aside here and saving stays allowed, so the first save creates the file.
      return {};
    case ReadOutcome::ok: {
      auto store = from_json(text);
      if (store.ok()) return std::move(store).value();
      // A file that opens but does not parse joins the same path as one that could not be read;
      // only the logged reason differs.
      error = std::move(store).error();
      break;
    }
    case ReadOutcome::failed:
      break;
  }
  Store fresh;
  // If the bad file could not be moved, this store refuses to save for as long as it lives, which
  // keeps the file on disk as it was.
  fresh.saves_refused = !set_aside(*p, error);
  return fresh;
}

void Store::save() const {
  const auto p = path();
  if (!p) return;
  auto saved = [&]() -> Result<void> {
    // Returned as an error instead of leaving silently, so every refused save shows up in the log.
    if (saves_refused) return Error("the unreadable store there could not be set aside");
    TRY(create_private_dirs(p->parent_path()));
    fs::path tmp = *p;
    // "local.json" gives "local.json.tmp" in the same folder, so the later rename stays within one
    // file system, where it can replace the target in one step.
    tmp.replace_extension(".json.tmp");
    for (const auto& bad : paths_not_utf8(*this)) {
      log().warn("saving {}: path contains invalid UTF-8 characters, written with U+FFFD: {}",
                 p->string(), lossy_utf8(bad));
    }
    const std::string bytes = to_json();
    // Saves belong to the interface thread; should one come from elsewhere, two writers must
    // still not share the temporary file.
    static std::mutex one_writer;
    std::lock_guard lock(one_writer);
    return replace_durably(*p, tmp, bytes);
  }();
  // Failures are only logged. The caller is not told, and the state in memory stays as it is for
  // the next save.
  if (!saved.ok()) log().warn("saving {}: {}", p->string(), saved.error().to_string());
}

// ---- rooms ----------------------------------------------------------------------------------

bool Store::is_hidden(std::string_view id) const {
  // Hidden rooms belong to a principal, so with none set no room is hidden.
  if (!rooms_principal) return false;
  const auto it = hidden_rooms.find(*rooms_principal);
  return it != hidden_rooms.end() && it->second.contains(std::string(id));
}

bool Store::is_bookmarked(std::string_view id) const {
  // Hiding outranks a bookmark: a room with both counts as not bookmarked, though its bookmark
  // stays stored.
  if (is_hidden(id) || !rooms_principal) return false;
  const auto it = bookmarks.find(*rooms_principal);
  return it != bookmarks.end() && it->second.contains(std::string(id));
}

void Store::set_rooms_principal(std::string p) {
  // Setting the same principal again keeps the list. A different one empties it, because the rooms
  // were listed for someone else; bookmarks and hidden rooms stay, being stored per principal.
  if (rooms_principal == p) return;
  ++rooms_changes;
  rooms.clear();
  rooms_principal = std::move(p);
}

namespace {

// `room` takes the place of `old`, keeping what the server left out of it.
void take_place_of(SavedRoom& old, SavedRoom&& room) {
  // The two counts move as a pair. When the new entry has no `people`, both come from the old one,
  // so they are never mixed from two answers.
  if (!room.people) {
    room.people = old.people;
    room.invited = old.invited;
  }
  // Has to happen before `old` is overwritten on the next line, or its `live` would be lost.
  if (!room.live) room.live = std::move(old.live);
  old = std::move(room);
}

// Whether put_room lists `room` at all: not hidden, not an expiring direct room unbookmarked.
bool listable(const Store& s, const SavedRoom& room) {
  if (s.is_hidden(room.id)) return false;
  // A direct room with an expiry is listed only if bookmarked; without an expiry it is listed
  // either way.
  return !(room.kind == RoomKind::direct && room.expires && !s.is_bookmarked(room.id));
}

// Whether the principal owns `room`.
bool owns(const Store& s, const SavedRoom& room) {
  // An empty owner is unknown and matches nobody, even if the principal were an empty string.
  return s.rooms_principal && !room.owner.empty() && room.owner == *s.rooms_principal;
}

// The principal's bookmark name over a room someone else owns.
void name_by_bookmark(const Store& s, SavedRoom& room) {
  if (!s.rooms_principal) return;
  if (const auto marks = s.bookmarks.find(*s.rooms_principal); marks != s.bookmarks.end()) {
    if (const auto mark = marks->second.find(room.id); mark != marks->second.end()) {
      room.name = mark->second;
    }
  }
}

}  // namespace

void Store::put_room(SavedRoom room) {
  // Raised before the room is examined, so it moves even when nothing is listed. An own bookmarked
  // room raises it again through `rename_room`, so compare values for change and do not count
  // calls.
  ++rooms_changes;
  if (!listable(*this, room)) return;
  // For an own room its name is the true one and is passed on to the bookmark and past calls. For
  // any other room it is the reverse: the bookmark's name replaces the one given.
  if (owns(*this, room)) {
    rename_bookmark(room.id, room.name);
  } else {
    name_by_bookmark(*this, room);
  }
  for (auto& old : rooms) {
    if (old.id != room.id) continue;
    take_place_of(old, std::move(room));
    return;
  }
  // A room not listed before goes to the front, while a known one was replaced in its place above.
  rooms.insert(rooms.begin(), std::move(room));
}

void Store::set_rooms(std::vector<SavedRoom> list) {
  std::unordered_map<std::string, Live> live;
  for (auto& r : rooms) {
    // Taken out first because the old list is replaced further down; the entries are given back by
    // room id.
    if (r.live) live.insert_or_assign(r.id, std::move(*r.live));
  }
  // As put_room of each from the last to the first, in one pass: a room listed twice keeps the
  // place of its last entry and the details of its first.
  std::vector<SavedRoom> listed;
  listed.reserve(list.size());
  std::unordered_map<std::string, std::size_t> at;
  std::unordered_map<std::string, std::string> renamed;  // own bookmarked rooms: past calls follow
  // This iterator stays valid through the method, since only the names inside the map are changed
  // and nothing is inserted or erased.
  const auto marks = rooms_principal ? bookmarks.find(*rooms_principal) : bookmarks.end();
  // For the list A1, B, A2, where A1 and A2 are the same room, the backward walk stores A2, then
  // B, then puts A1 in A2's slot. Reversing gives B, A1.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    SavedRoom room = std::move(*it);
    if (!listable(*this, room)) continue;
    if (owns(*this, room)) {
      const auto name = std::string(trim(room.name));
      // A blank name does not touch the bookmark, so it never wipes a name that was set before.
      if (!name.empty() && marks != bookmarks.end()) {
        if (const auto mark = marks->second.find(room.id); mark != marks->second.end()) {
          mark->second = name;
          // Names are collected here so that the history is walked once for all rooms. For a room
          // listed twice, the entry nearer the front of the list is met last and wins.
          renamed.insert_or_assign(room.id, name);
        }
      }
    } else {
      name_by_bookmark(*this, room);
    }
    if (const auto found = at.find(room.id); found != at.end()) {
      take_place_of(listed[found->second], std::move(room));
      continue;
    }
    at.emplace(room.id, listed.size());
    listed.push_back(std::move(room));
  }
  // From here on the positions stored in `at` no longer fit the list; below it serves only to tell
  // which ids are present.
  std::reverse(listed.begin(), listed.end());
  rooms = std::move(listed);
  if (!renamed.empty()) {
    for (auto& h : history) {
      if (const auto name = renamed.find(h.room_id); name != renamed.end()) {
        h.room_name = name->second;
      }
    }
  }
  for (auto& r : rooms) {
    // A `live` that came with the new list is newer and stays; the old one only fills a gap.
    if (r.live) continue;
    if (const auto l = live.find(r.id); l != live.end()) r.live = l->second;
  }
  if (marks != bookmarks.end()) {
    for (const auto& [id, name] : marks->second) {
      // Bookmarked rooms the list did not contain are added at the end, in order of id, with
      // nothing but id and name filled in. Hidden ones stay out.
      if (is_hidden(id) || at.contains(id)) continue;
      SavedRoom r;
      r.id = id;
      r.name = name;
      rooms.push_back(std::move(r));
    }
  }
}

void Store::rename_room(std::string_view id, std::string_view name) {
  const auto trimmed = trim(name);
  // A blank name is ignored altogether, without raising `rooms_changes`.
  if (trimmed.empty()) return;
  ++rooms_changes;
  for (auto& r : rooms) {
    if (r.id != id) continue;
    if (rooms_principal && !r.owner.empty() && r.owner == *rooms_principal) {
      if (const auto marks = bookmarks.find(*rooms_principal); marks != bookmarks.end()) {
        if (const auto mark = marks->second.find(std::string(id)); mark != marks->second.end()) {
          // The bookmark is written here directly and not through `rename_bookmark`, which itself
          // calls this method. Past calls are not renamed here.
          mark->second = trimmed;
        }
      }
    }
    r.name = trimmed;
    break;
  }
}

void Store::rename_bookmark(std::string_view id, std::string_view name) {
  // A copy is made, so the text stays good even if `name` is a view of a string that is
  // overwritten below.
  const auto trimmed = std::string(trim(name));
  if (trimmed.empty() || !rooms_principal) return;
  const auto marks = bookmarks.find(*rooms_principal);
  if (marks == bookmarks.end()) return;
  const auto mark = marks->second.find(std::string(id));
  // Without a bookmark for this room nothing happens at all, so neither the listed room nor past
  // calls are renamed.
  if (mark == marks->second.end()) return;
  mark->second = trimmed;
  rename_room(id, trimmed);
  for (auto& h : history) {
    // Past calls carry their own copy of the room's name, so each one has to be changed along with
    // the bookmark.
    if (h.room_id == id) h.room_name = trimmed;
  }
}

// ---- labels ---------------------------------------------------------------------------------

namespace {

// Starts with Sunday as 0, which the weekday arithmetic in `day_label_at` relies on.
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Floor division, so that times before 1970 fall on earlier days. 128 bits: t + offset must not
// overflow for any stored time.
std::int64_t floor_div(__int128 a, std::int64_t b) {
  __int128 q = a / b;
  // Integer division rounds towards zero: -1 / 86400 is 0 with remainder -1, so one is taken off
  // to give day -1. This expects `b` to be positive.
  if (a % b != 0 && a < 0) --q;
  return static_cast<std::int64_t>(q);
}

std::int64_t local_day(std::int64_t t, std::int64_t offset) {
  // The offset is added before dividing, so days change at local midnight: 82800 (23:00 UTC) with
  // offset 7200 gives 90000, which is day 1.
  return floor_div(static_cast<__int128>(t) + offset, 86400);
}

struct MonthDay {
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian month and day of a day count since 1970-01-01, over the whole 64-bit range
// (std::chrono's calendar stops at year 32767).
MonthDay month_day(std::int64_t days) {
  // Moves the count to start on 1 March of year 0, so the leap day falls at the end of a counted
  // year. Day 0 traces as z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, giving January
  // 1.
  const std::int64_t z = days + 719468;
  // An era is the 146097 days of 400 Gregorian years. Negative counts are shifted first because
  // division rounds towards zero, which keeps `doe` within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // `mp` counts months from March: 0 to 9 are March to December, and 10 and 11 are January and
  // February.
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m, d};
}

std::string day_label_at(std::int64_t t, std::int64_t now, std::int64_t offset) {
  // A clock before 1970 is taken as 1970; the labelled time itself is not limited this way.
  const std::int64_t today = local_day(std::max<std::int64_t>(now, 0), offset);
  const std::int64_t day = local_day(t, offset);
  const __int128 d = static_cast<__int128>(today) - day;
  if (d == 0) return "Today";
  if (d == 1) return "Yesterday";
  // Stops at 6, since 7 days ago has the same weekday name as today. Days still to come give a
  // negative `d` and so show a date.
  if (d >= 2 && d <= 6) {
    // Day 0 was a Thursday, index 4. The second step brings negative remainders back into range:
    // day -5 gives -1, then 6, a Saturday.
    const std::int64_t w = ((day + 4) % 7 + 7) % 7;
    return std::string(kWeekdays[w]);
  }
  const auto md = month_day(day);
  return fmt::format("{} {}", kMonths[md.month - 1], md.day);
}

std::string time_of_day_at(std::int64_t t, std::int64_t offset) {
  const __int128 shifted = static_cast<__int128>(t) + offset;
  // Adding a day before the second remainder keeps times before 1970 positive: -60 with offset 0
  // becomes 86340, shown as 23:59.
  const auto s = static_cast<std::int64_t>(((shifted % 86400) + 86400) % 86400);
  return fmt::format("{:02}:{:02}", s / 3600, (s % 3600) / 60);
}

std::string duration_text(std::uint64_t secs) {
  // Every form rounds down: 59 gives "59 s", 3599 gives "59 min" and 3725 gives "1 h 2 min".
  if (secs < 60) return fmt::format("{} s", secs);
  if (secs >= 3600) return fmt::format("{} h {} min", secs / 3600, (secs % 3600) / 60);
  return fmt::format("{} min", secs / 60);
}

}  // namespace

std::string day_label(std::int64_t unix_seconds) {
  const auto& h = Hooks::current();
  return day_label_at(unix_seconds, h.now(), h.utc_offset());
}

std::string time_of_day(std::int64_t unix_seconds) {
  return time_of_day_at(unix_seconds, Hooks::current().utc_offset());
}

std::string call_label(std::uint64_t start, std::uint64_t duration_secs, bool short_form) {
  // A start of zero marks a call that never connected, so it is not read as a moment in 1970.
  if (start == 0) return "Didn't connect";
  const auto& h = Hooks::current();
  // Read the zone once so that the day and the time agree.
  const std::int64_t offset = h.utc_offset();
  // The stored start is unsigned; values beyond the signed range are held at its maximum instead
  // of turning negative.
  const auto t = static_cast<std::int64_t>(
      std::min<std::uint64_t>(start, std::numeric_limits<std::int64_t>::max()));
  std::string day = day_label_at(t, h.now(), offset);
  if (short_form) {
    for (auto w : kWeekdays) {
      // Only full weekday names are cut, "Wednesday" to "Wed". "Today", "Yesterday" and dates
      // match none of them and stay whole.
      if (day == w) day.resize(3);
    }
  }
  return fmt::format("{} {} \u00B7 {}", day, time_of_day_at(t, offset),
                     duration_text(duration_secs));
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Replaces by the same rule as `Writer::string`, so the path shown in the save warning has the
    // form it gets in the file. Valid text comes back unchanged.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace fenla_desktop::store
