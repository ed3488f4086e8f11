// The interface side of one call: the Call entity with its members and received screen shares,
// its reaction to the engine's events, its controls, its end and the plan of its windows.
//
// Threads: every type here is an entity of the app and lives on the main thread; tasks hold weak
// handles and end quietly when their entity is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/json_fwd.h"
#include "fenla_core/events.h"
#include "fenla_desktop/call/engine_port.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/call/transcript.h"
#include "fenla_desktop/call/video_slot.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/shell/start.h"
#include "fenla_desktop/store/store.h"
#include "fenla_desktop/store/url_parts.h"
#include "fenla_stt/catalog.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::share_picker {
// The share picker's last choice.
struct SharePreset {
  uint32_t fps = 15;
  bool motion = false;  // false: "text"
  bool operator==(const SharePreset&) const = default;
};
}  // namespace fenla_desktop::share_picker

namespace fenla_desktop::call {

using Instant = base::async::Instant;
using Duration = base::async::Duration;
using Model = fenla_stt::catalog::Model;
// A foreground task of the app; dropping it cancels it.
using UiTask = kiln::Task<base::async::Unit>;

// An open window of the call, by id (its view's type is the opener's business).
using WindowRef = kiln::WindowId;

// (sharer identity, track id)
using ScreenKey = std::pair<std::string, std::string>;

enum class Phase : uint8_t { joining = 0, connected = 1, ended = 2 };
enum class CameraState : uint8_t { off = 0, starting = 1, on = 2 };

struct ActiveRecording {
  std::string identity;
  std::string name;
  std::optional<std::string> path;  // this Mac's own recording only
  Instant started{};
  Duration at{};  // since the call connected; zero before
  bool screen = false;
};

struct RecordingEntry {
  std::string path;
  std::optional<std::string> voices;
  uint64_t at_ms = 0;
  uint64_t duration_secs = 0;
  bool screen = false;
  bool operator==(const RecordingEntry&) const = default;
};

struct CallEventEntry {
  std::string who;
  uint64_t at = 0;
  store::CallEventKind what = store::CallEventKind::joined;
  bool operator==(const CallEventEntry&) const = default;
};

struct Toast {
  std::string text;
  std::optional<std::string> detail;
  uint8_t kind = 0;
  bool operator==(const Toast&) const = default;
};

// A notice's detail: a text, or the mark that the speech model is the problem.
struct ModelProblem {
  bool operator==(const ModelProblem&) const = default;
};
using NoticeDetail = std::variant<std::monostate, std::string, ModelProblem>;

struct StatusLine {
  std::string text;
  NoticeDetail detail;
  uint8_t kind = 0;  // 1: the call's notice
  bool operator==(const StatusLine&) const = default;
};

struct Transcriber {
  std::string identity;
  std::string name;
  const Model* model = nullptr;
  bool mine = false;
};

// A request that this Mac transcribe. kind 0: asked to transcribe; 1: asked to take over; 2: the
// transcriber left and nobody is to be answered.
struct PendingAsk {
  std::optional<uint64_t> claim;
  std::string identity;
  std::string name;
  uint8_t kind = 0;
};

struct AcceptedAsk {
  std::optional<uint64_t> claim;
  std::string identity;
};

struct PokeInvite {
  std::string room_id;
  std::string room_name;
  std::string from;
  uint64_t at = 0;
  bool back = false;
  bool operator==(const PokeInvite&) const = default;
};

enum class PokeState : uint8_t { poking, poked, not_in_call };

// A window frame in the platform's screen coordinates (origin bottom-left, y up).
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

struct CallWindows {
  std::map<ScreenKey, WindowRef> screen_windows;
  std::map<ScreenKey, WindowRef> fullscreen_windows;
  std::optional<WindowRef> capsule_window;
  std::optional<WindowRef> call_window;
  std::optional<WindowRef> transcript_window;
};

// What a finished call leaves for the history.
struct FinishedCall {
  std::string room_id;
  std::string room_name;
  bool one_time = false;
  std::vector<std::string> people;
  std::optional<std::string> traffic_principal;
  std::vector<fenla_core::traffic::Connection> traffic;
  std::vector<CallEventEntry> events;
  std::vector<RecordingEntry> recordings;
  std::vector<store::SaidLine> transcript;
  std::optional<std::chrono::system_clock::time_point> started;
  Duration duration{};
};

class Member {
 public:
  std::string identity;
  std::string name;
  std::optional<video_mac::VideoSlot> camera;
  std::optional<video_mac::VideoSlot> screen;
  std::optional<Instant> last_active;
  const Model* model = nullptr;
  bool is_me = false;
  bool speaking = false;
  bool muted = false;
  bool away = false;
  // The video quality the capsule's bubbles ask for: 0, 1 or 2 (a larger picture).
  uint8_t video_tier = 0;
};

class Screen {
 public:
  std::string identity;
  std::string track_id;
  std::string name;
  video_mac::VideoSlot video;
  ScreenKey key() const { return {identity, track_id}; }
};

class Call : public kiln::EventEmitter<FinishedCall> {
 public:
  // What the call is
  std::string room_id;
  std::string room_name;
  bool one_time = false;
  std::string link_origin;
  std::optional<std::string> principal_id;
  auth::Session session;

  // The engine and the tasks
  std::unique_ptr<CallEngine> engine;
  std::optional<UiTask> call_task;
  std::vector<UiTask> tasks;
  kiln::Subscription models_subscription;
  kiln::Subscription shell_subscription;

  // Participants and windows
  kiln::Entity<Member> me;
  std::vector<kiln::Entity<Member>> members;
  std::vector<kiln::Entity<Screen>> screens;
  std::map<ScreenKey, std::optional<kiln::DisplayId>> fullscreen;
  std::map<ScreenKey, Frame> screen_frames;
  CallWindows windows;
  std::optional<WindowRef> share_picker;
  bool regular = false;
  bool panel_open = false;

  // Screen sharing
  share_picker::SharePreset share_preset;
  std::optional<share_picker::SharePreset> sharing;

  // Local recording
  std::optional<ActiveRecording> recording;
  std::vector<ActiveRecording> started_recordings;
  bool recording_starting = false;
  std::vector<RecordingEntry> recordings;
  // Own recordings handed to the history before the engine confirmed them, by path.
  std::set<std::string> handed_over_recordings;

  // Transcription
  kiln::Entity<transcript::Transcript> transcript;
  std::optional<Transcriber> transcriber;
  // absent: idle; null entry: the engine is starting; an entry: waiting for its download.
  std::optional<const Model*> transcript_start;
  std::optional<uint64_t> claim;
  std::vector<uint64_t> stopping_claims;
  bool transcribe_on_connect = false;
  bool started_on_connect = false;
  std::optional<PendingAsk> pending_ask;
  std::optional<AcceptedAsk> accepted_ask;

  // Pokes, hold and away
  std::optional<PokeInvite> poke_invite;
  std::map<std::string, PokeState> poked;
  std::optional<std::string> held_call_name;
  bool away = false;
  bool mic_before_away = false;
  bool camera_before_away = false;
  std::set<ScreenKey> screens_before_away;

  // Microphone, camera and link
  bool mic_on = false;
  bool mic_held = false;
  bool hold_key_down = false;
  std::optional<Instant> hold_started_at;
  bool hold_spent = false;
  std::optional<Instant> muted_hint_at;
  std::optional<Instant> link_copied_at;
  bool camera_wish = false;
  CameraState camera = CameraState::off;

  // Connection
  Phase phase = Phase::joining;
  uint64_t rejoining = 0;
  uint64_t rejoin_attempts = 0;
  uint8_t permission_prompt = 2;
  std::optional<std::pair<std::chrono::system_clock::time_point, Instant>> connected_at;
  struct PendingFinish {
    Duration duration{};
    std::optional<UiTask> task;
    bool flushed = false;
  };
  std::optional<PendingFinish> pending_finish;
  bool finished = false;  // the finished-call record went out

  // What the views show
  std::optional<std::string> notice;
  NoticeDetail notice_detail;
  std::optional<Toast> toast;
  Instant toast_until{};
  std::optional<UiTask> toast_task;
  std::optional<UiTask> link_task;

  // History material
  std::vector<CallEventEntry> events;
  std::set<std::string> people;
  // The display name of everybody seen in this call, by identity: lines of someone who has left
  // still carry their name.
  std::map<std::string, std::string> names_seen;

  // ---- joining (call.cpp)
  void schedule_join(uint64_t delay_secs, kiln::Context<Call>& cx);
  void apply_join_answer(base::Result<fenla_core::http::JoinInfo> result,
                         const std::optional<std::string>& token, kiln::Context<Call>& cx);
  void apply_event(std::optional<fenla_core::Event>& slot, kiln::Context<Call>& cx);
  // One step of the periodic tick; the delay until the next, none to stop.
  std::optional<Duration> tick(kiln::Context<Call>& cx);
  // Ends a hold (hold.cpp): closes the microphone it opened; `key_down` keeps the press's marks.
  void release_hold(bool key_down, kiln::Context<Call>& cx);

  // ---- engine events (react.cpp)
  void react(fenla_core::Event event, kiln::Context<Call>& cx);
  void record_event(std::string who, store::CallEventKind what, kiln::Context<Call>& cx);
  void join_again(kiln::Context<Call>& cx);
  void rejoin_after_loss(const std::string& reason, kiln::Context<Call>& cx);
  void show_next_recording();
  void drop_own_screen_video(kiln::Context<Call>& cx);
  void open_transcript_panel(kiln::Context<Call>& cx);
  Duration since_connected() const;

  // ---- leaving and finishing (leave.cpp)
  void leave(bool wait, kiln::Context<Call>& cx);
  void leave_now(kiln::Context<Call>& cx) { leave(true, cx); }
  void keep_recording(const ActiveRecording& recording, uint64_t duration_secs,
                      kiln::Context<Call>& cx);
  void flush_traffic(std::optional<base::async::Task<void>> flush, kiln::Context<Call>& cx);
  void finish_when_ready(kiln::Context<Call>& cx);
  void finish(Duration duration, kiln::Context<Call>& cx);

  // ---- status (status.cpp)
  void set_notice(std::string message, NoticeDetail detail, kiln::Context<Call>& cx);
  void models_changed(kiln::Context<Call>& cx);
  void shell_settings_changed(kiln::Context<Call>& cx) { update_can_transcribe(cx); }
  // The user's own member and transcript lines take the session's name when it changes (the
  // account's name arriving after the call started); an empty name is not taken.
  void follow_own_name(const std::string& name, kiln::Context<Call>& cx);
  std::vector<std::tuple<std::string, std::string, const Model*>> transcriber_choices(
      kiln::App& app) const;

  // ---- controls (controls.cpp)
  void toggle_mic(kiln::Context<Call>& cx);
  void toggle_camera(kiln::Context<Call>& cx);
  void toggle_screen_share(kiln::Context<Call>& cx);
  void stop_or_share(kiln::Context<Call>& cx) { toggle_screen_share(cx); }
  void copy_invite_link(kiln::Context<Call>& cx);
  // Opens (or brings forward) the room-access window of the call's room, after this update.
  void open_room_access(kiln::Context<Call>& cx);
  void start_recording(RecordRequest request, kiln::Context<Call>& cx);
  void begin_transcription(kiln::Context<Call>& cx);
  void start_transcript_here(kiln::Context<Call>& cx) { begin_transcription(cx); }
  void start_transcribing_with(const Model& model, kiln::Context<Call>& cx);
  void start_or_stop_transcript(kiln::Context<Call>& cx);
  void stop_transcript_for_everyone(kiln::Context<Call>& cx);
  void ask_to_transcribe(const std::string& identity, kiln::Context<Call>& cx);
  void accept_ask(kiln::Context<Call>& cx);
  void decline_ask(kiln::Context<Call>& cx);
  void update_can_transcribe(kiln::Context<Call>& cx);
  std::vector<kiln::Entity<Member>> all_members() const;

  // ---- pokes (pokes.cpp)
  void poke(const std::string& principal_id, const std::string& name, kiln::Context<Call>& cx);
  // Applies the server's answer to a poke of `principal_id` ("{}" in the toasts is `short_name`);
  // true when a mark stays for its 12 s.
  bool apply_poke_answer(const std::string& principal_id, const std::string& short_name,
                         const base::Result<base::json::Value>& answer, kiln::Context<Call>& cx);
  void receive_poke(PokeInvite invite, kiln::Context<Call>& cx);
  void poke_over(const std::string& room, uint64_t at, kiln::Context<Call>& cx);
  void join_poked_room(kiln::Context<Call>& cx);
  void dismiss_poke(kiln::Context<Call>& cx);
  std::optional<UiTask> poke_invite_task;
  std::map<std::string, UiTask> poke_tasks;

  // ---- stepping away (away.cpp)
  // Holds the call (`hold`) or leaves it.
  void step_away(bool hold, kiln::Context<Call>& cx);
  void step_away(kiln::Context<Call>& cx) { step_away(true, cx); }
  void come_back(kiln::Context<Call>& cx);
  void watch_call_on_hold(kiln::Context<Call>& cx);
  std::optional<UiTask> hold_watch;

  // ---- full screen (fullscreen.cpp)
  void enter_fullscreen(const ScreenKey& key, std::optional<kiln::DisplayId> display,
                        kiln::Context<Call>& cx);
  void exit_fullscreen(const ScreenKey& key, kiln::Context<Call>& cx);

  // ---- pictures (video.cpp)
  // A remote track's slot for `owner`, its frames delivered by the engine.
  template <class T>
  video_mac::VideoSlot attach_slot(std::string name, std::shared_ptr<livekit::RemoteVideoTrack> track,
                                   std::string track_id, kiln::WeakEntity<T> owner, kiln::App& app) {
    auto slot = video_mac::VideoSlot::make(std::move(name), track, std::move(track_id), false,
                                           std::move(owner), app);
    if (engine && track) slot.attach = engine->attach_video(track, slot.sink);
    return slot;
  }
  // Shares a display (kind 0) or window (kind 1) with the own preview "self-screen".
  void start_screen_share(uint8_t kind, uint32_t number, share_picker::SharePreset preset,
                          kiln::Context<Call>& cx);
  // Asks for the quality a tile of `height` points at `scale` shows well, once per change.
  void request_video_quality(const kiln::Entity<Member>& member, video_mac::VideoTier tier,
                             kiln::Context<Call>& cx);

  // ---- the window plan (plan.cpp)
  void set_regular(bool regular, kiln::Context<Call>& cx);
  void set_minimal(uint8_t mode, kiln::Context<Call>& cx) { set_regular(mode == 1, cx); }
  void set_panel_open(bool open, kiln::Context<Call>& cx);
  void open_share_picker(bool record, kiln::Context<Call>& cx);
  // Runs the plan after the current update.
  void schedule_plan(kiln::Context<Call>& cx);
  static void sync_windows(const kiln::Entity<Call>& call, kiln::App& app);
};

// ---- the Shell's side of calls (shell_calls.cpp); Shell::start_call, finish_call and
// leave_calls_for_quit are defined there too.
// Writes a finished call into the history and lets go of its Call.
void finish_call(Shell& shell, const kiln::Entity<Call>& from, const FinishedCall& record,
                 kiln::Context<Shell>& cx);
store::HistoryItem history_item(const FinishedCall& record,
                                std::chrono::system_clock::time_point now);
inline constexpr size_t kHistoryLimit = 200;

// Makes the engine of every new call; unset, the real engine.
void set_engine_factory(kiln::App& app, EngineFactory factory);

// ---- helpers
// The quality worth asking for a tile `height` points high at `scale`: 2 from 540 device
// pixels, 1 from 270, else 0.
video_mac::VideoTier video_tier(double height, double scale);
// Shows a short message for 6 s; a later one keeps its own 6 s.
void show_flash(Call& call, Toast toast, kiln::Context<Call>& cx);
std::string first_name(std::string_view name);
std::vector<kiln::Entity<Member>> absent_members(kiln::App& app,
                                                 const std::vector<kiln::Entity<Member>>& members,
                                                 const std::vector<std::string>& present);
std::vector<std::string> screen_keys(kiln::App& app, const std::vector<kiln::Entity<Screen>>& s);
// The part of a participant identity before its first ":".
std::string principal_of(std::string_view identity);

std::optional<StatusLine> status_line(const Call& call, kiln::App& app);
std::string transcription_status(const Call& call);
const Model& model_for_language(const store::TranscriptionSettings& settings);

// Byte counts as "{} KB", "{} MB" or "{:.1} GB".
std::string format_size(uint64_t bytes);
// The traffic of earlier calls in the same room, with the same principal and one of the
// connections' room sessions.
uint64_t traffic_of_call(const std::vector<store::HistoryItem>& history, std::string_view room_id,
                         const std::optional<std::string>& principal,
                         const std::vector<fenla_core::traffic::Connection>& connections);
// "Your data usage": "—" without any traffic record.
std::string data_usage(const Call& call, const std::vector<store::HistoryItem>& history);

// The room name made safe for a file name.
std::string recording_name_part(std::string_view room_name);
// "YYYY-MM-DD HH.MM" of local time.
std::string recording_stamp(std::chrono::system_clock::time_point now);
// The first free "{base}[ n].{ext}" in `folder`.
std::string recording_path(const std::string& folder, std::string_view room_name,
                           std::chrono::system_clock::time_point now, bool audio_only);

// Signed, saturating `a - b`.
int64_t signed_difference(uint64_t a, uint64_t b);

// Back-off before retried join attempt `attempt` (0-based), in seconds.
uint64_t rejoin_delay(uint64_t attempt);

// Closes a window one turn later; its framework errors are dropped.
void close_window_later(WindowRef window, kiln::App& app);

// One member row of the People list (appended to `out`); advances `row`.
void member_menu(const kiln::Entity<Member>& member, bool can_ask, bool handing_over,
                 const kiln::Entity<Call>& call, size_t& row, std::vector<kiln::AnyElement>& out,
                 kiln::App& app);

}  // namespace fenla_desktop::call

namespace fenla_desktop {
// Brings the call's regular window forward, or asks for it.
void show_call_window(const kiln::Entity<call::Call>& call, kiln::App& app);
}  // namespace fenla_desktop
