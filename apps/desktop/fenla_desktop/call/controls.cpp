/*
 * Carries out what the user does during a call: microphone, camera, screen share, invite link,
 * recording and transcription. A typical method checks the Call's state, passes the request to the
 * engine or a model download, and calls notify so that views follow. Engine results arrive later
 * as events, so some fields here only mark a request as under way. A transcription start goes
 * through begin_transcription, which either starts at once or first downloads the model, with
 * transcript_start remembering which stage it is in.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"
#include "fenla_desktop/call/shell_access.h"
#include "fenla_desktop/rooms/room_access.h"

namespace fenla_desktop::call {

namespace {

// Slightly longer than kLinkCopiedLife, so when the timer fires after 1600 ms the mark is already
// past its 1500 ms and is cleared by that single check.
constexpr Duration kLinkCopiedCheck = std::chrono::milliseconds(1600);
constexpr Duration kLinkCopiedLife = std::chrono::milliseconds(1500);

}  // namespace

// A microphone held open by the hold key counts as live, so toggling during a hold turns it off.
// With mic_on false and mic_held true, live is true and the engine is told false.
void Call::toggle_mic(kiln::Context<Call>& cx) {
  const bool live = mic_on || mic_held;
  mic_held = false;
  hold_key_down = false;
  // The key may still be down. Marking the hold as spent keeps Call::tick from opening the
  // microphone again until the key is released.
  if (hold_started_at) hold_spent = true;
  muted_hint_at.reset();
  const bool enabled = !live;
  engine->set_mic_enabled(enabled);
  // While rejoining, the choice is written straight into mic_on and the member's muted flag.
  // Otherwise mic_on is left alone here and only the engine is told.
  if (rejoining != 0) {
    mic_on = enabled;
    me.update(cx.app(), [&](Member& m, kiln::Context<Member>& mcx) {
      m.muted = !enabled;
      mcx.notify();
    });
  }
  cx.notify();
}

void Call::toggle_camera(kiln::Context<Call>& cx) {
  // During a rejoin the engine is not called. The choice is kept in camera_wish and camera shows
  // it, so a second press while starting goes back to off.
  if (rejoining != 0) {
    const bool on = camera == CameraState::off;
    camera_wish = on;
    camera = on ? CameraState::starting : CameraState::off;
    cx.notify();
    return;
  }
  switch (camera) {
    case CameraState::off:
      me.update(cx.app(), [&](Member& m, kiln::Context<Member>& mcx) {
        // The slot must exist before the engine starts, because its sink is what receives the
        // preview frames.
        m.camera = video_mac::VideoSlot::make("self-view", nullptr, {}, false, mcx.weak_entity(),
                                             cx.app());
        engine->start_camera_with(m.camera->sink);
        mcx.notify();
      });
      camera = CameraState::starting;
      break;
    case CameraState::on:
      engine->stop_camera();
      me.update(cx.app(), [](Member& m, kiln::Context<Member>& mcx) {
        m.camera.reset();
        mcx.notify();
      });
      camera = CameraState::off;
      break;
    // Outside a rejoin, a press while the camera is still starting changes nothing, so a second
    // start is not sent.
    case CameraState::starting:
      break;
  }
  cx.notify();
}

void Call::toggle_screen_share(kiln::Context<Call>& cx) {
  if (!sharing)
    open_share_picker(false, cx);
  else
    engine->stop_screen_share();
}

void Call::copy_invite_link(kiln::Context<Call>& cx) {
  cx.app().platform().write_to_clipboard(
      kiln::ClipboardItem::text(room_link(link_origin, room_id)));
  link_copied_at = base::async::clock::now();
  cx.notify();
  // The task holds the Call weakly, so waiting on the timer does not keep the Call alive.
  link_task = cx.spawn([](kiln::WeakEntity<Call> me, kiln::AsyncApp cx) -> base::async::Task<void> {
    co_await cx.timer(kLinkCopiedCheck);
    (void)me.update(cx, [](Call& c, kiln::Context<Call>& cx) {
      if (!c.link_copied_at) return;
      const auto now = base::async::clock::now();
      // The age is measured again because the link may have been copied since: a copy made 600 ms
      // ago keeps its mark.
      if (now < *c.link_copied_at || now - *c.link_copied_at < kLinkCopiedLife) return;
      c.link_copied_at.reset();
      cx.notify();
    });
  });
}

void Call::open_room_access(kiln::Context<Call>& cx) {
  // Not inside this update: the window reads the Shell's call (this one) as it opens.
  cx.app().defer([room = room_id](kiln::App& app) { rooms::open_room_access(app, room); });
}

void Call::start_recording(RecordRequest request, kiln::Context<Call>& cx) {
  // recording_starting covers the time between the request and the recording itself, so a second
  // press in that gap does not ask the engine twice.
  if (phase != Phase::connected || recording || recording_starting) return;
  const auto settings = recording_settings(cx.app());
  const auto folder = store::recordings_dir(settings.folder);
  auto path = recording_path(folder.string(), room_name, std::chrono::system_clock::now(),
                             request.source_tag == 2);
  engine->start_recording(std::move(path), request, settings.each_voice);
  recording_starting = true;
  cx.notify();
}

// Without a transcriber, this needs a connected call, no start under way and the user not away.
// When someone else is transcribing it also needs an accepted handover, and when this side already
// is, it does nothing.
void Call::begin_transcription(kiln::Context<Call>& cx) {
  const bool idle = !transcript_start && phase == Phase::connected && !away;
  if (!transcriber) {
    if (!idle) return;
  } else if (!(idle && accepted_ask && !transcriber->mine)) {
    return;
  }
  const Model& model = model_for_language(transcription_settings(cx.app()));
  auto models = models::Models::global(cx.app());
  if (models.read(cx.app()).is_installed(model)) {
    start_transcribing_with(model, cx);
  } else {
    // The pointer outlives this function, so model_for_language must return a Model that stays
    // valid through the download. accepted_ask also stays in place until start_transcribing_with
    // takes it.
    transcript_start = &model;
    models.update(cx.app(), [&](models::Models& m, kiln::Context<models::Models>& mcx) {
      m.download(model, mcx);
    });
  }
  cx.notify();
}

void Call::start_transcribing_with(const Model& model, kiln::Context<Call>& cx) {
  // Taking the ask out empties the field, so one accepted claim goes into one request only.
  auto taken = std::exchange(accepted_ask, std::nullopt);
  const auto settings = transcription_settings(cx.app());
  fenla_core::transcribe::Request request;
  if (taken)
    request.handover = fenla_core::transcribe::Request::Handover{taken->identity, taken->claim};
  request.models_dir = store::models_dir().string();
  request.language = settings.language;
  request.model_file = std::string(model.file);
  request.again = started_on_connect;
  engine->start_transcribing(std::move(request));
  // This sets the optional to hold a null pointer, which is not the same as empty: a start has
  // been requested but there is no download to cancel. begin_transcription refuses another start
  // while it is set.
  transcript_start = static_cast<const Model*>(nullptr);
  cx.notify();
}

// With a transcriber this stops it, directly if it is ours and by message if it is another
// participant. Without one it starts, or cancels the model download that a start is waiting for.
// If the engine has already been asked to start, it does nothing.
void Call::start_or_stop_transcript(kiln::Context<Call>& cx) {
  if (transcriber) {
    if (transcriber->mine)
      engine->stop_transcribing();
    else
      engine->send_transcript_message(transcriber->identity,
                                      fenla_protocol::TranscriptMessage::Stop{});
    cx.notify();
    return;
  }
  if (!transcript_start) {
    begin_transcription(cx);
    return;
  }
  if (const Model* waiting = *transcript_start) {
    transcript_start.reset();
    models::Models::global(cx.app()).update(
        cx.app(), [&](models::Models& m, kiln::Context<models::Models>& mcx) {
          m.cancel(waiting->id, mcx);
        });
    cx.notify();
  }
}

void Call::stop_transcript_for_everyone(kiln::Context<Call>& cx) {
  if (!transcriber) return;
  if (transcriber->mine)
    engine->stop_transcribing();
  else
    engine->send_transcript_message(transcriber->identity,
                                    fenla_protocol::TranscriptMessage::Stop{});
  cx.notify();
}

// Refused while another participant transcribes. If this side is the transcriber, the ask becomes
// a handover.
void Call::ask_to_transcribe(const std::string& identity, kiln::Context<Call>& cx) {
  if (transcriber && !transcriber->mine) return;
  const bool take_over = transcriber && transcriber->mine;
  engine->ask_to_transcribe(identity, take_over);
  std::string name;
  if (auto i = find_member(cx.app(), members, identity))
    name = first_name(members[*i].read(cx.app()).name);
  show_flash(*this,
             Toast{take_over ? fmt::format("Asked {} to take over", name)
                             : fmt::format("Asked {} to transcribe", name),
                   std::nullopt, 0},
             cx);
}

void Call::accept_ask(kiln::Context<Call>& cx) {
  if (!pending_ask) return;
  auto ask = *std::exchange(pending_ask, std::nullopt);
  // Kind 2 sends no answer and leaves accepted_ask as it was. Kind 1 stores the claim, and this
  // must happen before begin_transcription, which needs it to go ahead while someone else is
  // transcribing.
  if (ask.kind != 2) {
    engine->send_transcript_message(ask.identity, fenla_protocol::TranscriptMessage::Answer{true});
    if (ask.kind == 1)
      accepted_ask = AcceptedAsk{ask.claim, ask.identity};
    else
      accepted_ask.reset();
  }
  begin_transcription(cx);
  cx.notify();
}

void Call::decline_ask(kiln::Context<Call>& cx) {
  if (!pending_ask) return;
  auto ask = *std::exchange(pending_ask, std::nullopt);
  if (ask.kind != 2)
    engine->send_transcript_message(ask.identity, fenla_protocol::TranscriptMessage::Answer{false});
  cx.notify();
}

// Tells the engine which model this side could transcribe with. It sends none while away or when
// the model for the chosen language is not installed, so call it again when any of these change.
void Call::update_can_transcribe(kiln::Context<Call>& cx) {
  if (!engine) return;
  const Model& model = model_for_language(transcription_settings(cx.app()));
  std::optional<std::string> published;
  if (!away && models::Models::global(cx.app()).read(cx.app()).is_installed(model))
    published = std::string(model.id);
  engine->set_can_transcribe(std::move(published));
}

// The user's own member comes first and is left out if it is not set yet; the others keep their
// order.
std::vector<kiln::Entity<Member>> Call::all_members() const {
  std::vector<kiln::Entity<Member>> out;
  out.reserve(members.size() + 1);
  if (me) out.push_back(me);
  out.insert(out.end(), members.begin(), members.end());
  return out;
}

}  // namespace fenla_desktop::call
