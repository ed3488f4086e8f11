/*
 * Applies engine events to a Call on the main thread. Call::react visits the event with a
 * short-lived Reaction, whose overload changes the Call and its Member, Screen and Transcript
 * entities, then usually notifies and, when people or screens changed, schedules a window plan.
 * Many overloads first drop events about the user's own account. The Call methods after react are
 * steps those overloads share, such as writing an event or choosing which recording to show. A
 * lost connection goes from Disconnected through rejoin_after_loss, which leaves wishes and a
 * non-zero rejoining, to Connected, which acts on them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"
#include "fenla_desktop/call/shell_access.h"

namespace fenla_desktop::call {

namespace {

namespace ev = fenla_core::event;
using Kind = store::CallEventKind;

// An empty string counts as blank too, since the search finds nothing in it.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Compares the text of the paths without touching the disk, so it works for a file that is already
// gone: "/a/./b" equals "/a/b". Symbolic links are not resolved.
bool same_path(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// One engine event applied to the Call.
struct Reaction {
  // Both references are borrowed for one visit, so work that runs later must not capture them.
  Call& c;
  kiln::Context<Call>& cx;
  kiln::App& app() { return cx.app(); }

  std::string me_identity() { return c.me.read(app()).identity; }
  std::string me_name() { return c.me.read(app()).name; }
  // Every session of the user's own account is the user: an earlier run of the program may
  // still be in the room, or its lines come back in the transcript's history.
  bool is_me(const std::string& identity) {
    auto mine = me_identity();
    // The exact identities come first: the current one, then those the engine remembers having
    // had.
    if ((!mine.empty() && identity == mine) || (c.engine && c.engine->was_me(identity)))
      return true;
    // Before principal_id is known, the principal is worked out from the current identity.
    const auto own = c.principal_id ? *c.principal_id : principal_of(mine);
    // With no principal of our own there is nothing to compare; without the empty check, an
    // identity with an empty principal would pass as the user.
    return !own.empty() && principal_of(identity) == own;
  }
  // The index holds until members next changes, so look it up again after an insert or erase.
  std::optional<size_t> member(const std::string& identity) {
    return find_member(app(), c.members, identity);
  }
  // A member by identity, else by the same person's other session; then someone seen earlier
  // in the call; the identity itself only for someone never seen.
  std::string display_name(const std::string& identity) {
    if (auto i = member(identity)) return c.members[*i].read(app()).name;
    const auto person = principal_of(identity);
    for (const auto& m : c.members)
      if (principal_of(m.read(app()).identity) == person) return m.read(app()).name;
    if (auto seen = c.names_seen.find(identity); seen != c.names_seen.end()) return seen->second;
    for (const auto& [seen_identity, name] : c.names_seen)
      if (principal_of(seen_identity) == person) return name;
    return identity;
  }
  void toast(std::string text, std::optional<std::string> detail = std::nullopt) {
    show_flash(c, Toast{std::move(text), std::move(detail), 0}, cx);
  }
  // Lets a less important toast give way to one still on screen; see ParticipantLeft.
  bool toast_showing() { return c.toast && base::async::clock::now() < c.toast_until; }

  // Serves both the first connection and a rejoin. The phase is set first because the
  // transcription check below requires it to be connected.
  void operator()(ev::Connected e) {
    c.phase = Phase::connected;
    c.permission_prompt = 2;
    // Read and cleared in one step: zero means a first connection, anything else a return after a
    // loss.
    const uint64_t was_rejoining = std::exchange(c.rejoining, 0);
    if (me_identity().empty() && !e.identity.empty())
      c.me.update(app(), [&](Member& m, kiln::Context<Member>& mcx) {
        m.identity = e.identity;
        mcx.notify();
      });
    if (was_rejoining == 0) {
      // Set once and kept through rejoins, so event times go on counting from the first
      // connection. The wall time dates the transcript; the other clock measures durations.
      if (!c.connected_at) {
        auto wall = std::chrono::system_clock::now();
        c.connected_at = std::make_pair(wall, base::async::clock::now());
        auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
        c.transcript.update(app(),
                            [&](transcript::Transcript& t, kiln::Context<transcript::Transcript>&) {
                              t.set_started(static_cast<uint64_t>(std::max<int64_t>(secs, 0)));
                            });
      }
    } else {
      // People who went while the connection was down sent no event we could hear. Passing them
      // through ParticipantLeft also ends their recordings, screens and transcription.
      for (const auto& gone : absent_members(app(), c.members, e.present))
        (*this)(ev::ParticipantLeft{gone.read(app()).identity});
    }
    // The exchange stands first so the wish is used up even when a later condition fails;
    // otherwise it could start a transcript on some later connection.
    if (std::exchange(c.transcribe_on_connect, false) && !c.transcriber && !c.transcript_start &&
        c.phase == Phase::connected && !c.away) {
      // Makes TranscriptionFailed log a failure of this automatic start instead of showing a
      // notice.
      c.started_on_connect = true;
      c.begin_transcription(cx);
    }
    if (std::exchange(c.camera_wish, false)) {
      // rejoin_after_loss leaves the camera at starting while the wish waits, so it is put back to
      // off before the toggle.
      c.camera = CameraState::off;
      c.toggle_camera(cx);
    }
    cx.notify();
    if (was_rejoining != 0) c.schedule_plan(cx);
  }

  void operator()(ev::ConnectFailed e) {
    // While joining again, a passing failure leads to another attempt and no notice. On a first
    // join rejoining is 0, so the same failure is shown.
    if (e.transient && c.rejoining != 0 && c.phase == Phase::joining) {
      log().info("joining again: {}", e.message);
      c.join_again(cx);
      return;
    }
    c.permission_prompt = 2;
    c.set_notice(std::move(e.message), std::monostate{}, cx);
  }

  // The order of the checks matters: a call stepped away from is left even if the engine offers a
  // rejoin, and a rejoin is tried before falling back to the call on hold.
  void operator()(ev::Disconnected e) {
    if (c.away) {
      log().warn("the call you stepped away from is gone reason={}", e.reason);
      c.leave(true, cx);
      return;
    }
    if (c.phase == Phase::connected && e.rejoin) {
      c.rejoin_after_loss(e.reason, cx);
      cx.notify();
      c.schedule_plan(cx);
      return;
    }
    if (c.phase != Phase::ended && c.held_call_name) {
      log().warn("the call is gone: back to the one on hold reason={}", e.reason);
      c.leave(true, cx);
      return;
    }
    if (c.phase != Phase::ended)
      c.set_notice(fmt::format("disconnected: {}", e.reason), std::monostate{}, cx);
    cx.notify();
  }

  // A repeated join refreshes the name kept for the identity but adds neither a second member nor
  // a second joined event.
  void operator()(ev::ParticipantJoined e) {
    if (is_me(e.identity)) return;
    // A blank name would leave nothing to show, so the identity stands in for it.
    std::string name = is_blank(e.name) ? e.identity : e.name;
    c.people.insert(name);
    c.names_seen[e.identity] = name;
    if (member(e.identity)) {
      cx.notify();
      return;
    }
    c.record_event(name, Kind::joined, cx);
    Member m;
    m.identity = e.identity;
    m.name = name;
    m.last_active = base::async::clock::now();
    c.members.push_back(app().new_entity(std::move(m)));
    cx.notify();
    c.schedule_plan(cx);
  }

  void operator()(ev::ParticipantLeft e) {
    if (is_me(e.identity)) return;
    // Recorded before the member is erased below, because the name is read from it.
    if (auto i = member(e.identity)) c.record_event(c.members[*i].read(app()).name, Kind::left, cx);
    auto rec = std::find_if(c.started_recordings.begin(), c.started_recordings.end(),
                            [&](const auto& r) { return r.identity == e.identity; });
    if (rec != c.started_recordings.end()) {
      // Copied out first: the erase destroys the entry that rec points to.
      auto name = rec->name;
      c.started_recordings.erase(rec);
      c.show_next_recording();
      c.record_event(name, Kind::stopped_recording, cx);
      toast(fmt::format("{} left; their recording stopped", first_name(name)));
    }
    if (c.transcriber && c.transcriber->identity == e.identity) {
      auto t = *std::exchange(c.transcriber, std::nullopt);
      c.record_event(t.name, Kind::stopped_transcribing, cx);
      auto models = models::Models::global(app());
      const auto& model = model_for_language(transcription_settings(app()));
      // If this machine could take over, the loss becomes a pending ask with no claim, instead of
      // a toast. It needs the model installed, no start under way and the user present.
      if (models.read(app()).is_installed(model) && !c.transcript_start && !c.away) {
        c.pending_ask = PendingAsk{std::nullopt, t.identity, t.name, 2};
      } else if (!toast_showing()) {
        toast(fmt::format("{} left; the transcript stopped", first_name(t.name)));
      }
    }
    // An ask from the person who left has nobody to answer. Kind 2 is spared because the branch
    // above has just created it for this very identity.
    if (c.pending_ask && c.pending_ask->identity == e.identity && c.pending_ask->kind != 2)
      c.pending_ask.reset();
    // Both erases can only shrink their lists, so comparing the summed sizes is enough to tell
    // whether anything went.
    const size_t before = c.members.size() + c.screens.size();
    std::erase_if(c.members, [&](const auto& m) { return m.read(app()).identity == e.identity; });
    std::erase_if(c.screens, [&](const auto& s) { return s.read(app()).identity == e.identity; });
    const bool removed = before != c.members.size() + c.screens.size();
    // Nobody is left in a call the user stepped away from, so watch_call_on_hold takes over and
    // the usual notify and plan are skipped.
    if (c.members.empty() && c.away) {
      c.watch_call_on_hold(cx);
      return;
    }
    cx.notify();
    if (removed) c.schedule_plan(cx);
  }

  // Camera video goes into the existing member and is ignored if there is none. A screen becomes
  // an entity of its own, whether or not its owner is in members yet.
  void operator()(ev::VideoTrackSubscribed e) {
    if (is_me(e.identity)) return;
    if (!e.screen) {
      if (auto i = member(e.identity))
        c.members[*i].update(app(), [&](Member& m, kiln::Context<Member>& mcx) {
          m.camera = c.attach_slot(fmt::format("{}/camera", e.identity), e.track, e.track_sid,
                                   mcx.weak_entity(), app());
          mcx.notify();
        });
      cx.notify();
      return;
    }
    // The entity is built through its context because the slot needs a weak handle to the screen
    // that owns it.
    auto screen = app().new_entity_with<Screen>([&](kiln::Context<Screen>& scx) {
      Screen s;
      s.identity = e.identity;
      s.track_id = e.track_sid;
      s.name = display_name(e.identity);
      s.video = c.attach_slot(fmt::format("{}/screen", e.identity), e.track, e.track_sid,
                              scx.weak_entity(), app());
      return s;
    });
    // The key and name are read now, as the handle is moved into screens next.
    const ScreenKey key = screen.read(app()).key();
    const auto name = screen.read(app()).name;
    c.screens.push_back(std::move(screen));
    // A screen already up before the user stepped away comes back without a second started event.
    // Erasing its key means a later share under that key is recorded again.
    if (c.screens_before_away.erase(key) == 0) c.record_event(name, Kind::started_sharing, cx);
    cx.notify();
    c.schedule_plan(cx);
  }

  void operator()(ev::VideoTrackUnsubscribed e) {
    if (is_me(e.identity)) return;
    std::optional<std::string> removed_name;
    std::erase_if(c.screens, [&](const auto& s) {
      const auto& screen = s.read(app());
      // Both must match, so another screen of the same person stays.
      if (screen.identity != e.identity || screen.track_id != e.track_sid) return false;
      // Saved for the event below, since the screen is gone once erase_if returns.
      removed_name = screen.name;
      return true;
    });
    if (auto i = member(e.identity))
      c.members[*i].update(app(), [&](Member& m, kiln::Context<Member>& mcx) {
        // The track is compared so that a late unsubscribe for an old track doesn't remove the
        // camera that replaced it.
        if (m.camera && m.camera->track_id == e.track_sid) {
          m.camera.reset();
          mcx.notify();
        }
      });
    // Not recorded while away; the matching rule for a screen's return is in VideoTrackSubscribed.
    if (removed_name && !c.away) c.record_event(*removed_name, Kind::stopped_sharing, cx);
    cx.notify();
    if (removed_name) c.schedule_plan(cx);
  }

  // The event's list is taken as complete: whoever isn't in it stops speaking, the user included.
  void operator()(const ev::ActiveSpeakers& e) {
    const auto now = base::async::clock::now();
    auto listed = [&](const std::string& id) {
      // The user's identity is empty until the first connection, and an empty one must not count
      // as listed.
      return !id.empty() &&
             std::find(e.identities.begin(), e.identities.end(), id) != e.identities.end();
    };
    auto update = [&](const kiln::Entity<Member>& entity) {
      entity.update(app(), [&](Member& m, kiln::Context<Member>& mcx) {
        const bool speaking = listed(m.identity);
        if (speaking) m.last_active = now;
        // Someone still speaking is notified again because last_active has moved; someone still
        // silent is left alone, which spares a redraw.
        if (m.speaking != speaking || speaking) {
          m.speaking = speaking;
          mcx.notify();
        }
      });
    };
    update(c.me);
    for (const auto& m : c.members) update(m);
    // The muted hint counts from the moment the user is heard speaking into a muted microphone;
    // a hint already showing keeps its own start.
    if (!c.mic_on && listed(me_identity()) &&
        (!c.muted_hint_at || now - *c.muted_hint_at >= std::chrono::milliseconds(2800)))
      c.muted_hint_at = now;
    cx.notify();
  }

  // The user's own microphone is handled by MicrophoneChanged instead.
  void operator()(ev::MicMuted e) {
    if (is_me(e.identity)) return;
    if (auto i = member(e.identity))
      c.members[*i].update(app(), [&](Member& m, kiln::Context<Member>& mcx) {
        // Only the change from muted to unmuted counts as activity; a repeated unmuted state
        // doesn't move last_active.
        if (m.muted && !e.muted) m.last_active = base::async::clock::now();
        m.muted = e.muted;
        mcx.notify();
      });
    cx.notify();
  }

  void operator()(ev::PermissionPrompt e) {
    c.permission_prompt = e.device;
    cx.notify();
  }

  // mic_on and the muted flag on the user's member are opposites and must change together.
  void operator()(ev::MicrophoneChanged e) {
    c.mic_on = e.on;
    c.me.update(app(), [&](Member& m, kiln::Context<Member>& mcx) {
      m.muted = !e.on;
      mcx.notify();
    });
    cx.notify();
  }

  void operator()(ev::CameraChanged e) {
    c.permission_prompt = 2;
    if (e.on) {
      c.camera = CameraState::on;
    } else {
      c.camera = CameraState::off;
      c.me.update(app(), [](Member& m, kiln::Context<Member>& mcx) {
        m.camera.reset();
        mcx.notify();
      });
    }
    cx.notify();
  }

  void operator()(ev::ScreenShareChanged e) {
    // The engine may report sharing while it is already on, for instance with a new preset; the
    // old state keeps the started and stopped events to one per share.
    const bool was = c.sharing.has_value();
    if (e.on) {
      share_picker::SharePreset preset = c.share_preset;
      // The values the engine reports win over the preset that was asked for.
      if (e.fps_motion) preset = {e.fps_motion->first, e.fps_motion->second};
      c.sharing = preset;
      if (!was) c.record_event(me_name(), Kind::started_sharing, cx);
    } else {
      c.sharing.reset();
      c.drop_own_screen_video(cx);
      if (was) c.record_event(me_name(), Kind::stopped_sharing, cx);
    }
    cx.notify();
  }

  void operator()(ev::RecordingStarted e) {
    c.recording_starting = false;
    // A set path marks the recording as the user's own. It takes the place of another person's
    // recording on show, which stays in started_recordings and returns through
    // show_next_recording.
    c.recording = ActiveRecording{me_identity(),       me_name(), e.path, base::async::clock::now(),
                                  c.since_connected(), e.screen};
    c.record_event(me_name(), Kind::started_recording, cx);
    cx.notify();
  }

  void operator()(ev::RecordingSaved e) {
    const auto& saved = e.saved;
    const auto seconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(saved.duration).count());
    if (c.recording && c.recording->path && same_path(*c.recording->path, saved.path)) {
      // Taken out of the Call before it is kept, so show_next_recording below no longer finds an
      // own recording and can move on to someone else's.
      auto r = *std::exchange(c.recording, std::nullopt);
      c.keep_recording(r, seconds, cx);
    } else if (c.handed_over_recordings.count(saved.path)) {
      // Handed to the history with a guessed length when the call lost it; the engine's length
      // is the true one.
      for (auto& entry : c.recordings)
        if (same_path(entry.path, saved.path)) entry.duration_secs = seconds;
    }
    c.show_next_recording();
    log().info("recording saved duration={} size={}", capsule::elapsed_label(seconds),
               format_size(saved.bytes));
    toast("Recording saved", saved.path);
    cx.notify();
  }

  void operator()(ev::RecordingFailed e) {
    // A failure without a path has no file to match, so it ends the pending start and leaves the
    // recordings alone.
    if (!e.path) c.recording_starting = false;
    if (e.path && c.recording && c.recording->path && same_path(*c.recording->path, *e.path)) {
      auto r = *std::exchange(c.recording, std::nullopt);
      // A recording that broke off is still kept, with its length measured from its start because
      // the event brings none.
      c.keep_recording(r, whole_seconds(base::async::clock::now() - r.started), cx);
    } else if (e.path && c.handed_over_recordings.count(*e.path)) {
      std::error_code ec;
      // The entry goes if its file isn't there; if the file exists, the entry stays with its
      // guessed length. The error_code form keeps a failed check from throwing here.
      if (!std::filesystem::exists(*e.path, ec)) {
        std::erase_if(c.recordings,
                      [&](const auto& entry) { return same_path(entry.path, *e.path); });
        c.handed_over_recordings.erase(*e.path);
      }
    }
    c.show_next_recording();
    c.set_notice(fmt::format("recording: {}", e.message), std::monostate{}, cx);
  }

  void operator()(ev::RecordingChanged e) {
    if (is_me(e.identity)) return;
    const auto name = display_name(e.identity);
    auto it = std::find_if(c.started_recordings.begin(), c.started_recordings.end(),
                           [&](const auto& r) { return r.identity == e.identity; });
    // A repeated start for a listed person only updates the screen flag, with no new event or
    // toast.
    if (it != c.started_recordings.end()) {
      if (e.recording) {
        it->screen = e.screen;
      } else {
        c.started_recordings.erase(it);
        c.record_event(name, Kind::stopped_recording, cx);
      }
      // The recording on show is a copy of the first list entry, so it has to be chosen again
      // after any change to the list.
      c.show_next_recording();
    } else if (e.recording) {
      // No path, since the file is on the other person's machine; show_next_recording relies on
      // that to tell it from the user's own.
      c.started_recordings.push_back(ActiveRecording{e.identity, name, std::nullopt,
                                                     base::async::clock::now(), c.since_connected(),
                                                     e.screen});
      c.record_event(name, Kind::started_recording, cx);
      toast(fmt::format("{} started recording {}", first_name(name),
                        e.screen ? "the call and their screen" : "this call"));
      c.show_next_recording();
    }
    cx.notify();
  }

  void operator()(ev::TranscriptionStarted e) {
    c.transcript_start.reset();
    c.started_on_connect = false;
    // Kept so that TranscriptionStopped can tell the end of this transcription from that of
    // another.
    c.claim = e.claim;
    c.transcriber = Transcriber{me_identity(), me_name(),
                                &model_for_language(transcription_settings(app())), true};
    c.open_transcript_panel(cx);
    c.record_event(me_name(), Kind::started_transcribing, cx);
    cx.notify();
  }

  void operator()(ev::TranscriptLine e) {
    // Wall time, to match the lines' own times: with a start at 10000 ms, a line at 12500 ms gets
    // at_ms 2500. Before any connection the start counts as 0.
    const int64_t start_ms = c.connected_at ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  c.connected_at->first.time_since_epoch())
                                                  .count()
                                            : 0;
    const auto& line = e.line;
    const bool mine = is_me(line.speaker);
    transcript::SaidLine said;
    // The transcriber is part of the key, so equal line ids from two transcribers don't overwrite
    // each other.
    said.key = fmt::format("{}/{}", e.by, line.id);
    said.speaker = line.speaker;
    said.name = mine ? me_name() : display_name(line.speaker);
    said.text = line.text;
    // A line begun before the connection (a relayed history) is earlier than the call's start.
    said.at_ms =
        signed_difference(line.at_ms, static_cast<uint64_t>(std::max<int64_t>(start_ms, 0)));
    said.done = line.done;
    said.mine = mine;
    said.revisable = e.relayed;
    c.transcript.update(app(),
                        [&](transcript::Transcript& t, kiln::Context<transcript::Transcript>& tcx) {
                          t.put_line(std::move(said), tcx);
                        });
  }

  // Sorts the stop by its claim: one we already gave up, one that isn't the current one, or the
  // current one. The last case then splits on whether the transcript was handed over.
  void operator()(ev::TranscriptionStopped e) {
    // rejoin_after_loss has already recorded the stop and cleared the transcriber for such a
    // claim, so what remains is to let a waiting finish go on.
    if (auto it = std::find(c.stopping_claims.begin(), c.stopping_claims.end(), e.claim);
        it != c.stopping_claims.end()) {
      c.stopping_claims.erase(it);
      c.finish_when_ready(cx);
      cx.notify();
      return;
    }
    // A late stop for some other claim must not end the transcription running now.
    if (c.claim && *c.claim != e.claim) {
      cx.notify();
      return;
    }
    if (!e.handed_over) {
      c.started_on_connect = false;
      c.claim.reset();
      bool cleared = false;
      // Only a start that holds a null pointer is cleared; one with something in it is left in
      // place.
      if (c.transcript_start && *c.transcript_start == nullptr) {
        c.transcript_start.reset();
        cleared = true;
      }
      c.accepted_ask.reset();
      std::optional<Transcriber> taken;
      // Another person's transcription is not ended by a stop of ours.
      if (c.transcriber && c.transcriber->mine) taken = *std::exchange(c.transcriber, std::nullopt);
      if (cleared || taken) {
        // The toast needs someone to name, so it is left out when the stop names nobody or a
        // person who is no longer a member.
        if (e.by)
          if (auto i = member(*e.by))
            toast(fmt::format("{} stopped the transcript",
                              first_name(c.members[*i].read(app()).name)));
        if (taken) c.record_event(taken->name, Kind::stopped_transcribing, cx);
      }
      c.finish_when_ready(cx);
    } else {
      c.claim.reset();
      // No stopped event here: on a handover the transcript goes on, and the new transcriber's
      // started event marks the change.
      if (c.transcriber && c.transcriber->mine) c.transcriber.reset();
      if (e.by)
        if (auto i = member(*e.by)) {
          const auto& m = c.members[*i].read(app());
          c.record_event(m.name, Kind::started_transcribing, cx);
          toast(fmt::format("{}'s Mac took over the transcript", first_name(m.name)));
          // Set at once, so the new transcriber's own TranscriberChanged finds the same identity
          // and just updates the model, without a second event or toast.
          c.transcriber = Transcriber{m.identity, m.name, m.model, false};
        }
      c.finish_when_ready(cx);
    }
    cx.notify();
  }

  void operator()(ev::TranscriptionFailed e) {
    // A failed automatic start after a rejoin is only logged, because the user didn't ask for it
    // just then.
    const bool automatic = std::exchange(c.started_on_connect, false);
    c.transcript_start.reset();
    if (!automatic) {
      c.accepted_ask.reset();
      c.set_notice(fmt::format("transcript: {}", e.message), ModelProblem{}, cx);
    } else {
      log().info("the transcript didn't start again: {}", e.message);
    }
    cx.notify();
  }

  void operator()(ev::TranscriberChanged e) {
    if (is_me(e.identity)) return;
    const auto name = display_name(e.identity);
    if (!e.transcriber) {
      // Only the current transcriber's own withdrawal clears it; the same news from anyone else
      // changes nothing here.
      if (c.transcriber && c.transcriber->identity == e.identity) {
        c.transcriber.reset();
        c.record_event(name, Kind::stopped_transcribing, cx);
      }
      cx.notify();
      return;
    }
    // Somebody is transcribing again, so the ask left by the previous transcriber's departure is
    // moot.
    if (c.pending_ask && c.pending_ask->kind == 2) c.pending_ask.reset();
    const Model* model = fenla_stt::catalog::model(*e.transcriber);
    if (c.transcriber && c.transcriber->identity == e.identity) {
      c.transcriber->model = model;
    } else if (!c.transcriber || !c.transcriber->mine) {
      c.transcriber = Transcriber{e.identity, name, model, false};
      c.record_event(name, Kind::started_transcribing, cx);
      toast(fmt::format("{}'s Mac is transcribing this call", first_name(name)));
      c.open_transcript_panel(cx);
    }
    cx.notify();
  }

  void operator()(ev::CanTranscribeChanged e) {
    if (is_me(e.identity)) return;
    if (auto i = member(e.identity))
      c.members[*i].update(app(), [&](Member& m, kiln::Context<Member>& mcx) {
        m.model = e.model ? fenla_stt::catalog::model(*e.model) : nullptr;
        mcx.notify();
      });
    cx.notify();
  }

  // An ask is taken up when nothing is transcribing or starting, or when it offers a handover from
  // another person. In other cases, such as while the user is away, it is refused at once.
  void operator()(ev::AskedToTranscribe e) {
    const auto name = display_name(e.from);
    const bool idle =
        !c.transcriber && !c.transcript_start && c.phase == Phase::connected && !c.away;
    const bool take_over = c.transcriber && !c.transcriber->mine && e.handover && !c.away;
    if (idle || take_over) {
      // Filled in before accept_ask, which gets no details of the ask from here.
      c.pending_ask = PendingAsk{e.claim, e.from, name, static_cast<uint8_t>(e.handover ? 1 : 0)};
      if (transcription_settings(app()).accept_asks) c.accept_ask(cx);
    } else {
      c.engine->send_transcript_message(e.from, fenla_protocol::TranscriptMessage::Answer{false});
    }
    cx.notify();
  }

  void operator()(ev::AskAnswered e) {
    if (!e.accepted) {
      std::string name;
      if (auto i = member(e.from)) name = first_name(c.members[*i].read(app()).name);
      toast(fmt::format("{} can't transcribe now", name));
    }
    cx.notify();
  }

  void operator()(ev::AwayChanged e) {
    if (is_me(e.identity)) return;
    auto i = member(e.identity);
    if (!i) return;
    // Stays false for a repeated state, so no second event or toast follows.
    bool changed = false;
    std::string name;
    c.members[*i].update(app(), [&](Member& m, kiln::Context<Member>& mcx) {
      name = m.name;
      if (m.away == e.away) return;
      changed = true;
      m.away = e.away;
      if (e.away)
        m.speaking = false;
      else
        m.last_active = base::async::clock::now();
      mcx.notify();
    });
    if (!changed) return;
    c.record_event(name, e.away ? Kind::stepped_away : Kind::came_back, cx);
    toast(e.away ? fmt::format("{} stepped away", first_name(name))
                 : fmt::format("{} is back", first_name(name)));
    cx.notify();
  }

  void operator()(ev::Poked e) {
    // Deferred so the Shell is updated outside this Call's update. The closure owns the event and
    // captures nothing of the Reaction, which is gone by then.
    app().defer([e = std::move(e)](kiln::App& app) mutable {
      if (auto s = shell_entity(app))
        s->update(app, [&](Shell& shell, kiln::Context<Shell>& scx) {
          shell.relay_poke(std::move(e.room), std::move(e.room_name), std::move(e.from), e.at,
                           scx);
        });
    });
  }

  void operator()(ev::PokeOver e) {
    // Deferred for the same reason as Poked; with no Shell, nothing happens.
    app().defer([e = std::move(e)](kiln::App& app) mutable {
      if (auto s = shell_entity(app))
        s->update(app, [&](Shell& shell, kiln::Context<Shell>& scx) {
          shell.relay_poke_over(std::move(e.room), e.at, scx);
        });
    });
  }

  void operator()(ev::Problem e) {
    c.permission_prompt = 2;
    // The start of the message decides which state is undone, so these prefixes must stay in step
    // with the engine's wording.
    if (e.message.starts_with("screen share")) {
      c.sharing.reset();
      c.drop_own_screen_video(cx);
    }
    // Only a camera still starting is reset; one already on is left to CameraChanged.
    if (c.camera == CameraState::starting && e.message.starts_with("camera")) {
      c.camera = CameraState::off;
      c.me.update(app(), [](Member& m, kiln::Context<Member>& mcx) {
        m.camera.reset();
        mcx.notify();
      });
    }
    c.set_notice(std::move(e.message), std::monostate{}, cx);
  }
};

}  // namespace

std::optional<size_t> find_member(kiln::App& app, const std::vector<kiln::Entity<Member>>& members,
                                  std::string_view identity) {
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].read(app).identity == identity) return i;
  return std::nullopt;
}

// An event type that no Reaction overload accepts fails to compile at the visit.
void Call::react(fenla_core::Event event, kiln::Context<Call>& cx) {
  // Members, screens and the window plan are the main thread's alone.
  if (!cx.app().is_main_thread()) kiln::fatal("call: engine event applied off the main thread");
  std::visit(Reaction{*this, cx}, std::move(event));
}

// Zero before the first connection, and it keeps growing through a rejoin because connected_at is
// not reset.
Duration Call::since_connected() const {
  if (!connected_at) return Duration::zero();
  return base::async::clock::now() - connected_at->second;
}

void Call::record_event(std::string who, store::CallEventKind what, kiln::Context<Call>& cx) {
  const uint64_t at = connected_at ? whole_seconds(since_connected()) : 0;
  // This copies the name; the transcript line below moves it, so swapping the two would leave the
  // stored event without a name.
  events.push_back(CallEventEntry{who, at, what});
  transcript.update(
      cx.app(), [&](transcript::Transcript& t, kiln::Context<transcript::Transcript>& tcx) {
        t.insert(transcript::Line{transcript::EventLine{std::move(who), at, what}}, tcx);
      });
}

// The user's own recording, known by its path, keeps its place. Otherwise the earliest entry still
// in started_recordings is shown, or none if the list is empty.
void Call::show_next_recording() {
  if (recording && recording->path) return;
  if (started_recordings.empty()) {
    recording.reset();
    return;
  }
  recording = started_recordings.front();
  recording->path.reset();
}

void Call::drop_own_screen_video(kiln::Context<Call>& cx) {
  me.update(cx.app(), [](Member& m, kiln::Context<Member>& mcx) {
    if (m.screen) {
      m.screen.reset();
      mcx.notify();
    }
  });
}

void Call::open_transcript_panel(kiln::Context<Call>& cx) {
  if (!transcription_settings(cx.app()).keep_window_closed) set_panel_open(true, cx);
}

// Puts the Call back into joining after a loss. What should resume is noted as a wish before its
// state is cleared, and members are kept so that Connected can compare them with who is present.
void Call::rejoin_after_loss(const std::string& reason, kiln::Context<Call>& cx) {
  log().warn("connection lost: joining again reason={}", reason);
  if (recording && recording->path) {
    auto r = *std::exchange(recording, std::nullopt);
    keep_recording(r, whole_seconds(base::async::clock::now() - r.started), cx);
    // Lets a later RecordingSaved for this path replace the guessed length, or RecordingFailed
    // drop the entry.
    handed_over_recordings.insert(*r.path);
  } else {
    recording.reset();
  }
  // Read before the reset, so a start that was under way is also resumed after the rejoin.
  const bool was_starting = transcript_start.has_value();
  transcript_start.reset();
  const bool mine = transcriber && transcriber->mine;
  if (was_starting || mine) transcribe_on_connect = true;
  started_on_connect = false;
  accepted_ask.reset();
  if (mine) {
    auto t = *std::exchange(transcriber, std::nullopt);
    // The stop for this claim may still arrive; listed here, it won't be taken for the end of the
    // transcription begun after the rejoin.
    if (claim) stopping_claims.push_back(*std::exchange(claim, std::nullopt));
    record_event(t.name, store::CallEventKind::stopped_transcribing, cx);
  }
  // Worked out before mic_held is cleared. A microphone open only while held comes back muted:
  // with mic_on and mic_held both true, muted is true.
  const bool muted = mic_held || !mic_on;
  mic_held = false;
  hold_key_down = false;
  if (hold_started_at) hold_spent = true;
  // Must come before camera is overwritten below; Connected uses up the wish.
  if (camera != CameraState::off) camera_wish = true;
  engine->disconnect();
  engine->set_mic_enabled(!muted);
  camera = camera_wish ? CameraState::starting : CameraState::off;
  std::string my_name;
  me.update(cx.app(), [&](Member& m, kiln::Context<Member>& mcx) {
    m.camera.reset();
    m.speaking = false;
    my_name = m.name;
    mcx.notify();
  });
  // Sharing gets no wish, so it ends here and the user has to start it again.
  if (sharing) {
    sharing.reset();
    record_event(my_name, store::CallEventKind::stopped_sharing, cx);
  }
  drop_own_screen_video(cx);
  if (share_picker) close_window_later(*std::exchange(share_picker, std::nullopt), cx.app());
  for (const auto& m : members)
    m.update(cx.app(), [](Member& m, kiln::Context<Member>& mcx) {
      m.camera.reset();
      m.speaking = false;
      mcx.notify();
    });
  // Screens are not kept like members; they come back as new entities when their tracks are
  // subscribed again.
  screens.clear();
  phase = Phase::joining;
  permission_prompt = 2;
  notice.reset();
  notice_detail = std::monostate{};
  // Together with the joining phase, this makes ConnectFailed retry and Connected compare members,
  // so both are set before the join is scheduled.
  rejoining = 1;
  rejoin_attempts = 0;
  schedule_join(0, cx);
}

}  // namespace fenla_desktop::call
