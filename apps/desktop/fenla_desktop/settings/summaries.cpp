/*
 * Turns a past call into a written summary and manages the provider keys that summary requests
 * carry. Summaries::start copies everything a job needs into a Captured and spawns run_job, which
 * transcribes the recordings when the item has no transcript, sends the request, and reports back
 * through the weak entity. An entry in jobs_ owns its task, so erasing the entry is what stops the
 * work, and late progress or results that find no entry are dropped. Transcripts and summaries end
 * up in the Shell's history, while keys_ caches only the state of each key and has to be updated
 * after a key is written or deleted.
 */
#include "fenla_desktop/settings/summaries.h"

#include <chrono>
#include <cstdlib>

#include "base/log.h"
#include "fenla_core/http.h"
#include "fenla_core/recorded.h"
#include "fenla_core/summarize.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/settings/summarizer.h"
#include "fenla_desktop/settings/transcript_labels.h"
#include "fenla_desktop/shell/keychain.h"
#include "fenla_desktop/shell/shell.h"

namespace fenla_desktop::summaries {

// FENLA_DATA_DIR wins whenever it is set, even to an empty string; LARKMOOT_DATA_DIR counts only
// when it is not. Provider "custom" with "/tmp/a" gives "custom:/tmp/a", and with neither variable
// "custom:". Reading, writing and deleting all build the account here, so a change to the format
// would orphan keys already saved.
std::string key_account(std::string_view provider_id) {
  const char* dir = std::getenv("FENLA_DATA_DIR");
  if (!dir) dir = std::getenv("LARKMOOT_DATA_DIR");
  return std::string(provider_id) + ":" + (dir ? dir : "");
}

// The value is split at its first newline: "abc" is a key without an origin, and "origin\nabc" is
// the key "abc" bound to "origin".
std::optional<StoredKey> read_key(std::string_view provider_id) {
  auto value = keychain::utf8_value(keychain::read(kKeyService, key_account(provider_id)));
  if (!value || value->empty()) return std::nullopt;
  const size_t newline = value->find('\n');
  if (newline == std::string::npos) return StoredKey{std::move(*value), std::nullopt};
  if (newline + 1 == value->size()) return std::nullopt;
  return StoredKey{value->substr(newline + 1), value->substr(0, newline)};
}

// Stores the value as given, so the caller has to put the origin and newline in front of a
// "custom" key. The cached state in Summaries is not touched; remember_key has to follow a
// successful write.
base::Result<void> write_key(std::string_view provider_id, std::string_view value) {
  const auto status = keychain::write(kKeyService, key_account(provider_id), value);
  if (status != keychain::kSuccess) return base::Error(keychain::message(status));
  return base::ok();
}

base::Result<void> delete_key(std::string_view provider_id) {
  const auto status = keychain::remove(kKeyService, key_account(provider_id));
  if (status != keychain::kSuccess && status != keychain::kItemNotFound)
    return base::Error(keychain::message(status));
  return base::ok();
}

// A "custom" key stored without an origin is never handed out, nor is one when no origin can be
// derived from the address: both origins must exist and be equal.
std::optional<std::string> key_for_address(std::string_view provider_id,
                                           std::string_view address) {
  auto stored = read_key(provider_id);
  if (!stored) return std::nullopt;
  if (provider_id == "custom") {
    auto origin = fenla_core::summarize::origin(address);
    if (!stored->origin || !origin || *stored->origin != *origin) return std::nullopt;
  }
  return std::move(stored->key);
}

namespace {

base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_desktop::summaries");
  return l;
}

struct GlobalSummaries {
  kiln::Entity<Summaries> entity;
};

// The return type follows the constness of the history, so start gets a read-only item and the
// keep functions a writable one. The pointer refers into the container and must not be held across
// a change to it; front() is only named inside decltype, so an empty history is fine.
template <class History>
auto find_item(History& history, const CallKey& key) -> decltype(&history.front()) {
  for (auto& item : history) {
    if (item.room_id == key.room_id && item.started == key.started) return &item;
  }
  return nullptr;
}

std::string trimmed(std::string_view s) {
  // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return,
  // whatever the locale.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The summarizer of the stored settings, resolved; none when no provider has a usable setup.
std::optional<settings::ResolvedSetup> summarizer_of(const store::SummarySettings& summaries) {
  auto id = settings::effective_summarizer(summaries);
  if (!id) return std::nullopt;
  return settings::resolve_summarizer(summaries.providers, *id);
}

// The request used when set_request gave none. Failure can come from three places: no runtime, a
// task that did not run to its end, or the request's own Result, which is passed on unchanged.
base::async::Task<base::Result<fenla_core::summarize::Reply>> request_on_http_runtime(
    fenla_core::summarize::Connection connection, fenla_core::summarize::CallInput call) {
  auto rt = fenla_core::http::runtime();
  if (!rt.ok()) co_return std::move(rt).error();
  auto joined = co_await rt->spawn(fenla_core::summarize::summarize(std::move(connection),
                                                                     std::move(call)));
  if (!joined.ok()) co_return std::move(joined).error().context("summary task ended");
  co_return std::move(joined).value();
}

}  // namespace

// A job's snapshot, taken once in start and shared by its coroutines. Edits to settings, display
// name or history while the job waits do not reach it.
struct Summaries::Captured {
  store::HistoryItem item;
  fenla_core::summarize::Connection connection;
  std::string by;  // the provider's name
  std::optional<std::string> effort;
  std::string instructions;
  store::TranscriptionSettings transcription;
  std::string me;  // the user's display name
  bool transcribe = false;
  Request request;
};

// The entity is made on the first call and then held by the app's global, so later calls return
// the same one.
kiln::Entity<Summaries> Summaries::global(kiln::App& app) {
  if (auto* g = app.try_global<GlobalSummaries>()) return g->entity;
  auto entity = app.new_entity(Summaries{});
  app.set_global(GlobalSummaries{entity});
  return entity;
}

// The pointer refers into jobs_ and dangles once the job ends or is cancelled; look it up again
// instead of keeping it.
const Job* Summaries::job(const CallKey& key) const {
  auto it = jobs_.find(key);
  return it == jobs_.end() ? nullptr : &it->second;
}

std::optional<std::string> Summaries::status(const CallKey& key) const {
  auto it = statuses_.find(key);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

// Runs on the main thread up to the spawn, so the settings, the item and the key all come from the
// same moment. The old status goes first, so a retry does not show the previous failure beside the
// new job.
void Summaries::start(const CallKey& key, kiln::Context<Summaries>& cx) {
  if (jobs_.contains(key)) return;
  statuses_.erase(key);
  const Shell& shell_state = fenla_desktop::shell(cx).read(cx);
  const store::HistoryItem* item = find_item(shell_state.store.history, key);
  if (!item) return;
  const auto& store = shell_state.store;
  auto resolved = summarizer_of(store.summaries);
  if (!resolved) {
    set_status(key, std::string(kNoSummarizer), cx);
    return;
  }
  auto job = std::make_shared<Captured>();
  // Copied, because the history may change while the job waits and the pointer would not survive
  // that.
  job->item = *item;
  // Reads the Keychain, so the key is fixed for this job here; replacing it later affects only
  // jobs started afterwards.
  job->connection = settings::request_setup(*resolved);
  job->by = std::string(resolved->provider->name);
  job->effort = resolved->effort;
  job->instructions = store.summaries.instructions;
  job->transcription = store.transcription;
  job->me = shell_state.session.name;
  // A stored transcript is reused, so a retry after a failed request goes straight to writing.
  job->transcribe = item->transcript.empty();
  job->request = request_ ? request_ : Request(request_on_http_runtime);
  JobPhase phase = job->transcribe ? JobPhase(Transcribing{0})
                                   : JobPhase(Writing{job->connection.model});
  // The task holds only a weak handle, so a running job does not keep Summaries alive.
  auto task = cx.spawn([key, job](kiln::WeakEntity<Summaries> me, kiln::AsyncApp acx) {
    return run_job(std::move(me), std::move(acx), key, job);
  });
  jobs_.insert_or_assign(key, Job{std::move(phase), std::move(task), job->by, job->effort});
  cx.notify();
}

// Erasing the entry drops its task, and that is the whole cancellation. A transcript already kept
// in the history stays, and observers are notified only when a job was there.
void Summaries::cancel(const CallKey& key, kiln::Context<Summaries>& cx) {
  if (jobs_.erase(key)) cx.notify();
}

// Replaces the job with a text, so a call does not show both. Because the erase comes first, `key`
// must not be a reference to the key stored inside jobs_.
void Summaries::set_status(const CallKey& key, std::string text, kiln::Context<Summaries>& cx) {
  jobs_.erase(key);
  statuses_.insert_or_assign(key, std::move(text));
  cx.notify();
}

void Summaries::set_progress(const CallKey& key, float progress, kiln::Context<Summaries>& cx) {
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return;
  it->second.phase = Transcribing{progress};
  cx.notify();
}

// The transcript is stored before the job is looked up, so finished transcription work is kept
// even if the entry has gone, and the next start can skip that step.
void Summaries::set_writer(const CallKey& key, std::vector<store::SaidLine> lines,
                           std::string model, kiln::Context<Summaries>& cx) {
  fenla_desktop::shell(cx).update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
    keep_transcript(shell, key, std::move(lines), scx);
  });
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return;
  it->second.phase = Writing{std::move(model)};
  cx.notify();
}

void Summaries::fail_transcription(const CallKey& key, std::string_view message,
                                   kiln::Context<Summaries>& cx) {
  set_status(key, fmt::format("Couldn't transcribe the recording: {}", message), cx);
}

void Summaries::fail_silent(const CallKey& key, kiln::Context<Summaries>& cx) {
  set_status(key, std::string(kNobodyHeard), cx);
}

// Takes the entry out before using the result, since the provider's name and effort for the
// summary are stored in it. A failed request leaves its error as the status and does not touch the
// history.
void Summaries::finish(const CallKey& key, base::Result<fenla_core::summarize::Reply> result,
                       kiln::Context<Summaries>& cx) {
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return;
  // Dropping the task from inside it is safe: it is cancelled at its next wait, after this.
  Job done = std::move(it->second);
  jobs_.erase(it);
  if (!result.ok()) {
    log().warn("summary: {}", result.error().chain().front());
    statuses_.insert_or_assign(key, result.error().to_string());
  } else {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The model recorded is the one named in the reply, not the one requested. A clock set before
    // 1970 gives a negative count, stored as 0 because the unsigned cast would turn it into a huge
    // time.
    store::Summary summary{std::move(result->text), std::move(done.by), std::move(result->model),
                           std::move(done.effort), now > 0 ? static_cast<std::uint64_t>(now) : 0};
    fenla_desktop::shell(cx).update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
      keep_summary(shell, key, std::move(summary), scx);
    });
  }
  cx.notify();
}

// Absent is cached as well, so a key added to the Keychain by other means goes unnoticed until
// set_key runs or the app restarts.
KeyState Summaries::key(std::string_view provider_id) {
  if (auto it = keys_.find(provider_id); it != keys_.end()) return it->second;
  KeyState state = Absent{};
  if (auto stored = read_key(provider_id)) {
    if (stored->origin)
      state = BoundTo{std::move(*stored->origin)};
    else
      state = Unbound{};
  }
  keys_.emplace(std::string(provider_id), state);
  return state;
}

// Changes only the cache and notifies; the Keychain has to be updated separately with write_key or
// delete_key.
void Summaries::set_key(std::string_view provider_id, KeyState state,
                        kiln::Context<Summaries>& cx) {
  keys_.insert_or_assign(std::string(provider_id), std::move(state));
  cx.notify();
}

void Summaries::forget_key(std::string_view provider_id, kiln::Context<Summaries>& cx) {
  set_key(provider_id, Absent{}, cx);
}

void Summaries::remember_key(std::string_view provider_id, std::optional<std::string> origin,
                             kiln::Context<Summaries>& cx) {
  if (origin)
    set_key(provider_id, BoundTo{std::move(*origin)}, cx);
  else
    set_key(provider_id, Unbound{}, cx);
}

}  // namespace fenla_desktop::summaries

namespace fenla_desktop::summaries {

namespace fs = std::filesystem;

// check_ready and transcribe_recordings both choose through this function, so with equal settings
// the model checked for installation is the one used. A stored id the catalogue does not know
// falls back to the language.
const fenla_stt::catalog::Model& chosen_model(const store::TranscriptionSettings& transcription) {
  if (transcription.model) {
    if (const auto* m = fenla_stt::catalog::model(*transcription.model)) return *m;
  }
  return fenla_stt::catalog::for_language(transcription.language);
}

// Divisions round down: 3599 gives "59 min", 3720 gives "1 h 2 min" and 7200 gives "2 h 0 min".
std::string duration_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  return fmt::format("{} h {} min", seconds / 3600, (seconds % 3600) / 60);
}

// Each recording adds either its voice files, one input per speaker, or its single mixed file,
// never both, so the same speech is not transcribed twice.
std::vector<RecordingInput> recording_inputs(const store::HistoryItem& item) {
  std::vector<RecordingInput> out;
  // The count includes the recording itself, so more than 1 means another one names the same
  // folder and its files can't be told apart. It dereferences r.voices, so the caller tests that
  // first.
  const auto shared_folder = [&](const store::RecordingFile& r) {
    int same = 0;
    for (const auto& other : item.recordings) {
      if (other.voices && fs::path(*other.voices) == fs::path(*r.voices)) ++same;
    }
    return same > 1;
  };
  for (const auto& r : item.recordings) {
    // Milliseconds are preferred; an item with only whole seconds is scaled, so 12 becomes 12000.
    const std::int64_t offset =
        r.at_ms ? *r.at_ms : static_cast<std::int64_t>(r.at) * 1000;
    bool any_voice = false;
    std::error_code ec;
    // A ".incomplete" entry marks a folder that must not be used yet. The error_code overloads
    // keep a missing or unreadable folder from throwing: the loop then does not run and the mix is
    // used.
    if (r.voices && !fs::exists(fs::path(*r.voices) / ".incomplete", ec) && !shared_folder(r)) {
      fs::directory_iterator it(*r.voices, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        // ".m4a" alone has no stem: its extension is empty to the library.
        if (p.extension() != ".m4a" || p.stem().empty()) continue;
        // The file's stem serves as the speaker's name: "Ana.m4a" is heard as "Ana".
        out.push_back({store::lossy_utf8(p.stem().string()), p, offset});
        any_voice = true;
      }
    }
    if (!any_voice) out.push_back({"", fs::path(r.path), offset});
  }
  return out;
}

// Gives one "[time] speaker: text" row per line with no newline at the end. The user's own lines
// take the name passed in, not the one stored with the line.
std::string call_text(const std::vector<store::SaidLine>& lines, std::uint64_t started,
                      const std::string& me) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += fmt::format("[{}] {}: {}", transcript::time_label(started, line.at_ms),
                       line.mine ? me : line.who, line.text);
  }
  return out;
}

fenla_core::summarize::CallInput call_input(const store::HistoryItem& item,
                                            const std::vector<store::SaidLine>& lines,
                                            const std::string& me,
                                            const std::string& instructions) {
  fenla_core::summarize::CallInput call;
  call.name = item.room_name;
  const auto started = static_cast<std::int64_t>(item.started);
  call.when = fmt::format("{}, {}", store::day_label(started), store::time_of_day(started));
  call.duration = duration_text(item.duration_secs);
  call.people.push_back(me);
  call.people.insert(call.people.end(), item.people.begin(), item.people.end());
  call.transcript = call_text(lines, item.started, me);
  call.instructions = instructions;
  return call;
}

// The order of checks decides which obstacle is reported: a missing summarizer hides a missing
// speech model or recording. Only "custom" may go without a key. Ready carries no model when a
// transcript exists, since nothing needs transcribing.
Readiness check_ready(Summaries& summaries, const store::HistoryItem& item, kiln::App& app) {
  const auto& store = fenla_desktop::shell(app).read(app).store;
  auto resolved = summarizer_of(store.summaries);
  if (!resolved || trimmed(resolved->model).empty() || resolved->address.empty())
    return NoSummarizer{};
  if (resolved->provider->id != "custom" &&
      std::holds_alternative<Absent>(summaries.key(resolved->provider->id)))
    return NoSummarizer{};
  if (!item.transcript.empty()) return Ready{};
  if (!item.recordings.empty()) {
    const auto& model = chosen_model(store.transcription);
    // Made here when nothing made it yet, so an installed model counts as installed.
    if (!models::Models::global(app).read(app).is_installed(model)) return NeedsModel{&model};
    return Ready{&model};
  }
  return NothingToSummarize{};
}

// The first transcript wins, so a later transcription can't overwrite lines already stored.
void keep_transcript(Shell& shell, const CallKey& key, std::vector<store::SaidLine> lines,
                     kiln::Context<Shell>& cx) {
  auto* item = find_item(shell.store.history, key);
  if (item && item->transcript.empty()) {
    item->transcript = std::move(lines);
    shell.store.save();
  }
  cx.notify();
}

void keep_summary(Shell& shell, const CallKey& key, store::Summary summary,
                  kiln::Context<Shell>& cx) {
  if (auto* item = find_item(shell.store.history, key)) {
    item->summary = std::move(summary);
    shell.store.save();
  }
  cx.notify();
}

// The parameters are taken by value because the coroutine outlives the start call that spawned it;
// the shared pointer keeps the snapshot alive across each wait.
base::async::Task<base::async::Unit> Summaries::run_job(kiln::WeakEntity<Summaries> me,
                                                        kiln::AsyncApp cx, CallKey key,
                                                        std::shared_ptr<Captured> job) {
  std::vector<store::SaidLine> lines = job->item.transcript;
  if (job->transcribe) {
    auto heard = co_await transcribe_recordings(me, cx, key, job);
    // The reason is already shown as the status, or Summaries itself is gone, so there is nothing
    // left to report.
    if (!heard) co_return base::async::Unit{};
    lines = std::move(*heard);
  }
  auto result = co_await job->request(
      job->connection, call_input(job->item, lines, job->me, job->instructions));
  (void)me.update(cx, [&](Summaries& s, kiln::Context<Summaries>& scx) {
    s.finish(key, std::move(result), scx);
  });
  co_return base::async::Unit{};
}

// `cx` and `key` are references into run_job's frame, which stays alive while it awaits this. The
// loop receives events until one of them, or the channel closing, ends it.
base::async::Task<std::optional<std::vector<store::SaidLine>>> Summaries::transcribe_recordings(
    kiln::WeakEntity<Summaries> me, kiln::AsyncApp& cx, const CallKey& key,
    std::shared_ptr<Captured> job) {
  namespace recorded = fenla_core::recorded;
  std::vector<recorded::Voice> voices;
  for (auto& input : recording_inputs(job->item))
    voices.push_back({std::move(input.who), input.path.string(), input.offset_ms});
  const auto& model = chosen_model(job->transcription);
  auto [events, stop] = recorded::transcribe(model, store::models_dir().string(),
                                             job->transcription.language, std::move(voices));
  // However the job ends (done, failed, or dropped while it waits), the transcription stops.
  struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~StopOnExit() { *flag = true; }
  } stop_on_exit{stop};

  const auto fail = [&](std::string_view message) {
    (void)me.update(cx, [&](Summaries& s, kiln::Context<Summaries>& scx) {
      s.fail_transcription(key, message, scx);
    });
  };
  for (;;) {
    auto event = co_await events.recv();
    // The channel closed without a Done or Failed event, so the job has to be ended here or it
    // would show as transcribing forever.
    if (!event) {
      fail("stopped");
      co_return std::nullopt;
    }
    if (const auto* progress = std::get_if<recorded::event::Progress>(&*event)) {
      auto updated = me.update(cx, [&](Summaries& s, kiln::Context<Summaries>& scx) {
        s.set_progress(key, progress->fraction, scx);
      });
      // The update fails when the entity no longer exists; returning also sets the stop flag.
      if (!updated.ok()) co_return std::nullopt;
    } else if (const auto* failed = std::get_if<recorded::event::Failed>(&*event)) {
      fail(failed->message);
      co_return std::nullopt;
    } else {
      auto& said = std::get<recorded::event::Done>(*event).said;
      // Ends the job with its own message instead of asking a model to summarise an empty
      // transcript.
      if (said.empty()) {
        (void)me.update(cx, [&](Summaries& s, kiln::Context<Summaries>& scx) {
          s.fail_silent(key, scx);
        });
        co_return std::nullopt;
      }
      std::vector<store::SaidLine> lines;
      for (auto& s : said) {
        // Lines from a mix have no speaker and are labelled "Recording". Testing `named` also
        // keeps an empty display name from matching an empty speaker and marking the line as the
        // user's.
        const bool named = !s.who.empty();
        lines.push_back({s.at_ms, named ? s.who : "Recording", named && s.who == job->me,
                         std::move(s.text)});
      }
      auto updated = me.update(cx, [&](Summaries& s, kiln::Context<Summaries>& scx) {
        // `lines` is copied here because run_job still needs it for the request.
        s.set_writer(key, lines, job->connection.model, scx);
      });
      if (!updated.ok()) co_return std::nullopt;
      co_return lines;
    }
  }
}

}  // namespace fenla_desktop::summaries
