// The local store: every past call, transcript, summary and setting in "local.json", read
// strictly at launch and written back whole, durably, after every change. Also where the program
// keeps its files, the saved rooms with their bookmarks and hidden rooms, and past-call labels.
//
// Everything here runs on the interface thread (inside Shell updates, or at launch); the store
// is a plain value with no locking of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fenla_desktop::store {

enum class RoomKind : std::uint8_t { direct, public_, private_ };

enum class CallEventKind : std::uint8_t {
  joined,
  left,
  started_sharing,
  stopped_sharing,
  started_recording,
  stopped_recording,
  started_transcribing,
  stopped_transcribing,
  stepped_away,
  came_back,
};

// "direct", "public", "private".
std::string_view to_string(RoomKind kind);
// "joined", "left", "started_sharing", ... as written in the file.
std::string_view to_string(CallEventKind kind);

// A room's live call as the server reports it; kept in memory only.
struct Live {
  std::uint64_t count = 0;
  std::optional<std::vector<std::string>> names;
  std::optional<std::int64_t> since;  // Unix seconds
  std::uint64_t fetched_at = 0;  // Unix seconds the answer was applied; 0 before 1970
  std::uint64_t request = 0;     // the number of the live request that answered
  friend bool operator==(const Live&, const Live&) = default;
};

// A room as the server lists it and the store keeps it.
struct SavedRoom {
  std::optional<std::string> icon;
  std::string id;
  std::string name;
  RoomKind kind = RoomKind::private_;
  std::string owner;
  std::optional<std::int64_t> expires;  // Unix seconds
  std::optional<std::uint32_t> people;
  std::optional<std::uint32_t> invited;
  std::optional<Live> live;  // never saved
  friend bool operator==(const SavedRoom&, const SavedRoom&) = default;
};

struct Traffic {
  std::optional<std::string> room_sid;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

struct CallEvent {
  std::uint64_t at = 0;  // whole seconds since the call connected
  std::string who;
  CallEventKind what = CallEventKind::joined;
  friend bool operator==(const CallEvent&, const CallEvent&) = default;
};

struct RecordingFile {
  std::string path;  // bytes of the file system; may be invalid UTF-8
  std::uint64_t at = 0;
  std::uint64_t duration_secs = 0;
  bool screen = false;
  std::optional<std::int64_t> at_ms;
  std::optional<std::string> voices;  // folder of per-voice files
  friend bool operator==(const RecordingFile&, const RecordingFile&) = default;
};

// One stored transcript line; "at_ms" counts from the call's connection and may be negative.
struct SaidLine {
  std::int64_t at_ms = 0;
  std::string who;
  bool mine = false;
  std::string text;
  friend bool operator==(const SaidLine&, const SaidLine&) = default;
};

struct Summary {
  std::string text;
  std::string by;
  std::string model;
  std::optional<std::string> effort;
  std::uint64_t made = 0;  // Unix seconds
  friend bool operator==(const Summary&, const Summary&) = default;
};

// One past call.
struct HistoryItem {
  std::string room_id;
  std::string room_name;
  bool one_time = false;
  std::uint64_t started = 0;  // Unix seconds; 0 when it never connected
  std::uint64_t ended_ms = 0;
  std::uint64_t duration_secs = 0;
  std::vector<std::string> people;
  std::optional<std::string> traffic_principal;  // left out of the file when absent
  std::vector<Traffic> traffic;                  // left out of the file when empty
  std::vector<CallEvent> events;
  std::vector<RecordingFile> recordings;
  std::vector<SaidLine> transcript;
  std::optional<Summary> summary;
  friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};

struct TranscriptionSettings {
  std::optional<std::string> language;  // none: auto-detect
  std::optional<std::string> model;     // none: the catalogue's pick for the language
  bool keep_window_closed = false;
  bool accept_asks = false;
  friend bool operator==(const TranscriptionSettings&, const TranscriptionSettings&) = default;
};

struct RecordingSettings {
  bool screen_first = false;
  bool each_voice = false;
  std::optional<std::string> folder;  // none: the default recordings folder
  friend bool operator==(const RecordingSettings&, const RecordingSettings&) = default;
};

struct CallSettings {
  bool hold_to_talk = true;
  bool muted_beep = true;
  bool caption_line = true;
  bool bubble_each = false;
  friend bool operator==(const CallSettings&, const CallSettings&) = default;
};

struct ModelSetup {
  std::uint64_t id = 0;
  std::string model;
  std::optional<std::string> effort;
  friend bool operator==(const ModelSetup&, const ModelSetup&) = default;
};

struct ConnectedProvider {
  std::string id;
  std::string base_url;  // blank: the provider's built-in address
  std::vector<ModelSetup> models;
  friend bool operator==(const ConnectedProvider&, const ConnectedProvider&) = default;
};

struct SummarySettings {
  std::vector<ConnectedProvider> providers;
  std::optional<std::uint64_t> summarizer;  // a ModelSetup id
  std::string instructions;
  friend bool operator==(const SummarySettings&, const SummarySettings&) = default;
};

// The root record of "local.json", and in memory the working state that is never saved.
struct Store {
  std::optional<std::string> name;
  std::vector<SavedRoom> rooms;
  std::optional<std::string> rooms_principal;
  // principal → room id → bookmark name, in byte order
  std::map<std::string, std::map<std::string, std::string>> bookmarks;
  // principal → room ids, in byte order
  std::map<std::string, std::set<std::string>> hidden_rooms;
  std::vector<HistoryItem> history;
  TranscriptionSettings transcription;
  RecordingSettings recording;
  CallSettings call;
  SummarySettings summaries;

  // Bumped by every local change of `rooms`; a server list fetched before it moved is stale.
  std::uint64_t rooms_changes = 0;
  // Set when an unreadable store could not be set aside: no save may overwrite it this run.
  bool saves_refused = false;

  // Reads the file's text strictly: unknown keys are skipped, anything else out of shape fails.
  static base::Result<Store> from_json(std::string_view text);
  // The file's bytes: two-space indentation, keys in file order, no final newline. Bytes of a
  // string that are not UTF-8 are written as U+FFFD.
  std::string to_json() const;

  // "local.json" in the data directory, else in the application-support folder; none when
  // neither a data directory nor "HOME" is set.
  static std::optional<std::filesystem::path> path();

  // The store at launch: the default store when there is no path or no file. A file that cannot
  // be read as a store is set aside as "local.json.bad-{unix seconds}" with a warning; when that
  // fails, the returned store refuses to save.
  static Store load();

  // Writes the whole store durably through "local.json.tmp". Failures are logged as warnings;
  // the previous file then stays whole.
  void save() const;

  // Switches the rooms list to principal `p`, emptying it, unless `p` is already the principal.
  void set_rooms_principal(std::string p);
  // Lists one room (replacing the one with its id), unless it is hidden or an unbookmarked
  // expiring direct room. Counts as a local change either way.
  void put_room(SavedRoom room);
  // Applies the server's list: its order, bookmark names, live states kept by id, and the
  // principal's other bookmarks appended. Not a local change.
  void set_rooms(std::vector<SavedRoom> rooms);
  // Renames a listed room (and the principal's bookmark of a room it owns). A blank name does
  // nothing.
  void rename_room(std::string_view id, std::string_view name);
  // Renames the principal's bookmark of room `id`, the listed room and past calls in it. Does
  // nothing unless the principal has bookmarked the room.
  void rename_bookmark(std::string_view id, std::string_view name);
  bool is_bookmarked(std::string_view id) const;
  bool is_hidden(std::string_view id) const;
};

// Equal records and live states; the working counter and the refusal flag are not compared.
bool operator==(const Store& a, const Store& b);

// Reads one room record, from the file or from the server's rooms list.
base::Result<SavedRoom> read_saved_room(const nlohmann::ordered_json& value);
// Reads one happening of a past call, as the file keeps it.
base::Result<CallEvent> read_call_event(const nlohmann::ordered_json& value);

// The entry `name` under "Library/Application Support/Fenla" in `home`. The first time, an entry
// still under the former "Larkmoot" folder is moved there; if that move fails the former path is
// answered (with a warning) and the move is tried again next time.
std::filesystem::path support_path(const std::filesystem::path& home, std::string_view name);

// The folder of speech models.
std::filesystem::path models_dir();

// The folder for new recordings; `chosen` is the folder picked in the recording settings.
std::filesystem::path recordings_dir(const std::optional<std::string>& chosen);

// The Keychain account of the session: "{storage origin}:{data directory override}".
std::string session_account(std::string_view server);

// Each ill-formed UTF-8 sequence as U+FFFD, so the text can be logged and shown.
std::string lossy_utf8(std::string_view s);

// "Today", "Yesterday", a weekday for two to six days ago, else "Mar 3".
std::string day_label(std::int64_t unix_seconds);
// "09:05" in local time.
std::string time_of_day(std::int64_t unix_seconds);
// "Yesterday 14:05 · 12 min"; the short form cuts weekday names to three letters.
std::string call_label(std::uint64_t start, std::uint64_t duration_secs, bool short_form);

// What the store reads of the machine's clock and disk, for tests to pin time and to fail or
// interrupt file steps. Swapped with ScopedHooks on the interface thread while no store call
// runs; the defaults use the real system.
struct Hooks {
  // Current Unix time in seconds.
  std::function<std::int64_t()> now;
  // The local zone's current offset from GMT, in seconds.
  std::function<std::int64_t()> utc_offset;
  // Renames an unreadable store aside; returns 0 or an errno value.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> set_aside;
  // Runs after the temporary file is synced and closed, before it replaces "local.json".
  std::function<void()> before_rename;

  static Hooks& current();
};

// Installs hooks for its lifetime; unset members keep the ones in place.
class ScopedHooks {
 public:
  explicit ScopedHooks(Hooks hooks);
  ~ScopedHooks();
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  Hooks saved_;
};

}  // namespace fenla_desktop::store
