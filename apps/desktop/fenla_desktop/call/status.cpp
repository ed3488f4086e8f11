/*
 * Chooses the one line of status text a call shows and keeps the state behind it: a notice that
 * stays until it is cleared, a toast that runs out, and the wait for a transcription model. The
 * setters write fields of Call and notify, while status_line ranks those fields afresh at each
 * call, so nothing is queued. When a model's state changes, models_changed either starts
 * transcription, keeps waiting, or gives up.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"
#include "fenla_desktop/call/shell_access.h"

namespace fenla_desktop::call {

namespace {

constexpr Duration kToastLife = std::chrono::seconds(6);
constexpr Duration kMutedHint = std::chrono::seconds(2) + std::chrono::milliseconds(800);

}  // namespace

// The end time is kept twice: toast_until lets status_line hide the toast by the clock, and the
// timer task removes it and repaints. A newer toast overwrites both.
void show_flash(Call& call, Toast toast, kiln::Context<Call>& cx) {
  call.toast = std::move(toast);
  call.toast_until = base::async::clock::now() + kToastLife;
  cx.notify();
  call.toast_task =
      cx.spawn([](kiln::WeakEntity<Call> me, kiln::AsyncApp cx) -> base::async::Task<void> {
        co_await cx.timer(kToastLife);
        (void)me.update(cx, [](Call& c, kiln::Context<Call>& cx) {
          // The time is checked again because the toast may have been replaced during the wait.
          // With toasts at 0 s and 4 s, a wake at 6 s finds toast_until at 10 s and leaves the
          // second one alone.
          if (c.toast && base::async::clock::now() >= c.toast_until) {
            c.toast.reset();
            cx.notify();
          }
        });
      });
}

void Call::set_notice(std::string message, NoticeDetail detail, kiln::Context<Call>& cx) {
  // Logged before the next line moves the string away.
  log().warn("{}", message);
  notice = std::move(message);
  notice_detail = std::move(detail);
  cx.notify();
}

// The first match wins: permission prompt, notice, joining, muted hint, toast. A toast hidden by a
// higher entry still runs down its six seconds and may end unseen.
std::optional<StatusLine> status_line(const Call& call, kiln::App& app) {
  // 2 means that no prompt is open; 0 names the microphone and other values the camera.
  if (call.permission_prompt != 2)
    return StatusLine{fmt::format("Allow {} access in the macOS prompt",
                                  call.permission_prompt == 0 ? "microphone" : "camera"),
                      {},
                      0};
  if (call.notice) return StatusLine{*call.notice, call.notice_detail, 1};
  if (call.phase == Phase::joining)
    return StatusLine{call.rejoining != 0 ? "Reconnecting…" : "Joining…", {}, 0};
  const auto now = base::async::clock::now();
  // Turning the mic on ends the hint at once, even within its 2.8 seconds.
  if (!call.mic_on && call.muted_hint_at && now - *call.muted_hint_at < kMutedHint) {
    const bool hold = hold_to_talk_setting(app);
    return StatusLine{hold ? "You're muted: click the mic, or hold it to talk."
                           : "You're muted: click the mic to unmute.",
                      {},
                      0};
  }
  if (call.toast && now < call.toast_until) {
    NoticeDetail detail;
    if (call.toast->detail) detail = *call.toast->detail;
    return StatusLine{call.toast->text, detail, call.toast->kind};
  }
  return std::nullopt;
}

// A running transcriber outranks a start of our own. transcript_start has two levels: empty is
// stopped, set but holding no model is starting, and holding a model is waiting for that download.
std::string transcription_status(const Call& call) {
  if (call.transcriber) {
    std::string model =
        call.transcriber->model ? fmt::format(" · {}", call.transcriber->model->name) : "";
    if (call.transcriber->mine) return fmt::format("On your Mac{}", model);
    return fmt::format("On {}'s Mac{}", first_name(call.transcriber->name), model);
  }
  if (!call.transcript_start) return "Stopped";
  if (*call.transcript_start) return fmt::format("Downloading {}…", (*call.transcript_start)->name);
  return "Starting…";
}

const Model& model_for_language(const store::TranscriptionSettings& settings) {
  // Just these two names are honoured from the settings. Another name, or one the catalog lacks,
  // falls through to the choice by language.
  if (settings.model &&
      (*settings.model == "qwen3-asr-0.6b" || *settings.model == "parakeet-tdt-0.6b-v3")) {
    if (const auto* m = fenla_stt::catalog::model(*settings.model)) return *m;
  }
  if (settings.language) return fenla_stt::catalog::for_language(*settings.language);
  return fenla_stt::catalog::for_language(std::nullopt);
}

void Call::models_changed(kiln::Context<Call>& cx) {
  update_can_transcribe(cx);
  auto models = models::Models::global(cx.app());
  const auto& state = models.read(cx.app());
  // Only a notice about a model is withdrawn here, once the chosen model is installed or on its
  // way; other notices stay.
  if (std::holds_alternative<ModelProblem>(notice_detail)) {
    const auto& model = model_for_language(transcription_settings(cx.app()));
    auto s = state.state(model);
    if (std::holds_alternative<models::Installed>(s) ||
        std::holds_alternative<models::Downloading>(s)) {
      notice.reset();
      notice_detail = std::monostate{};
      cx.notify();
    }
  }
  if (transcript_start && *transcript_start) {
    const Model& model = **transcript_start;
    auto s = state.state(model);
    if (std::holds_alternative<models::Installed>(s)) {
      start_transcribing_with(model, cx);
    } else if (std::holds_alternative<models::Downloading>(s)) {
      // still waiting
    } else if (const auto* failed = std::get_if<models::Failed>(&s)) {
      // The wait ends before the notice is set, so a later change in the model's state does not
      // report this failure again.
      transcript_start.reset();
      started_on_connect = false;
      log().warn("downloading {}: {}", model.name, failed->message);
      set_notice("Download failed", ModelProblem{}, cx);
    } else {
      // Neither installed, downloading nor failed: the wait is dropped without a notice.
      transcript_start.reset();
    }
    cx.notify();
  }
}

// Members without a model are left out; the rest keep the order of the member list.
std::vector<std::tuple<std::string, std::string, const Model*>> Call::transcriber_choices(
    kiln::App& app) const {
  std::vector<std::tuple<std::string, std::string, const Model*>> out;
  for (const auto& m : members) {
    const auto& member = m.read(app);
    if (member.model) out.emplace_back(member.identity, member.name, member.model);
  }
  return out;
}

}  // namespace fenla_desktop::call
