// Summaries of past calls and the language-model provider keys they are made with.
//
// Provider keys live in the Keychain, one generic password per provider; `Summaries` keeps only
// what is known of each (absent, unbound, bound to an origin), never a key.
//
// Thread: the main thread (an entity of the interface; the Keychain calls are synchronous).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "fenla_core/summarize.h"
#include "fenla_desktop/store/store.h"
#include "fenla_stt/catalog.h"
#include "kiln/app.h"

namespace fenla_desktop {
class Shell;
}  // namespace fenla_desktop

namespace fenla_desktop::summaries {

inline constexpr std::string_view kKeyService = "com.fenlameet.llm";

// "{provider}:{data-directory override}": a run with its own data folder sees its own keys.
std::string key_account(std::string_view provider_id);

struct StoredKey {
  std::string key;
  std::optional<std::string> origin;  // the custom provider's key is bound to one origin
  bool operator==(const StoredKey&) const = default;
};
// None when the item is missing, unreadable, not UTF-8, empty, or has nothing after its newline.
std::optional<StoredKey> read_key(std::string_view provider_id);
// Creates the item or replaces its value: the key alone, or "{origin}\n{key}" for "custom".
base::Result<void> write_key(std::string_view provider_id, std::string_view value);
// Removes the item; one already missing counts as removed. Any other failure is returned, and
// the key is still saved: callers keep showing it as saved.
base::Result<void> delete_key(std::string_view provider_id);
// The key a request to `address` may carry: "custom" only to the origin its key is bound to,
// the others their key wherever it is stored from.
std::optional<std::string> key_for_address(std::string_view provider_id,
                                           std::string_view address);

struct Absent {
  bool operator==(const Absent&) const = default;
};
struct Unbound {
  bool operator==(const Unbound&) const = default;
};
struct BoundTo {
  std::string origin;
  bool operator==(const BoundTo&) const = default;
};
using KeyState = std::variant<Absent, Unbound, BoundTo>;

// A past call: its room and its start, as its history item holds them.
struct CallKey {
  std::string room_id;
  std::uint64_t started = 0;
  auto operator<=>(const CallKey&) const = default;
};

struct Transcribing {
  float progress = 0;
  bool operator==(const Transcribing&) const = default;
};
struct Writing {
  std::string model;
  bool operator==(const Writing&) const = default;
};
using JobPhase = std::variant<Transcribing, Writing>;

struct Job {
  JobPhase phase;
  std::optional<kiln::Task<base::async::Unit>> task;  // dropped: the job stops
  std::string by;                                     // the provider's name, for the summary
  std::optional<std::string> effort;                  // the setup's, for the summary
};

// Whether a past call can be summarised now, and the step it needs first.
struct NothingToSummarize {
  bool operator==(const NothingToSummarize&) const = default;
};
struct NoSummarizer {
  bool operator==(const NoSummarizer&) const = default;
};
struct NeedsModel {
  const fenla_stt::catalog::Model* model = nullptr;
  bool operator==(const NeedsModel&) const = default;
};
struct Ready {
  const fenla_stt::catalog::Model* model = nullptr;  // set when a recording is transcribed
  bool operator==(const Ready&) const = default;
};
using Readiness = std::variant<NothingToSummarize, NoSummarizer, NeedsModel, Ready>;

inline constexpr std::string_view kNoSummarizer = "Set up a model for summaries in Settings first.";
inline constexpr std::string_view kNobodyHeard = "Nobody could be heard in the recording.";

// The summary request of a job; tests put a loopback provider behind the real one, or another.
using Request = std::function<base::async::Task<base::Result<fenla_core::summarize::Reply>>(
    fenla_core::summarize::Connection, fenla_core::summarize::CallInput)>;

// Summary jobs of past calls, and what is known of the provider keys. One per app.
class Summaries {
 public:
  static kiln::Entity<Summaries> global(kiln::App& app);

  // Starts a summary of the call unless one runs; a call without a usable model gets
  // kNoSummarizer as its status instead.
  void start(const CallKey& key, kiln::Context<Summaries>& cx);
  void cancel(const CallKey& key, kiln::Context<Summaries>& cx);
  void set_status(const CallKey& key, std::string text, kiln::Context<Summaries>& cx);
  void set_progress(const CallKey& key, float progress, kiln::Context<Summaries>& cx);
  // Keeps the transcript in the history item, then shows the job writing.
  void set_writer(const CallKey& key, std::vector<store::SaidLine> lines, std::string model,
                  kiln::Context<Summaries>& cx);
  void fail_transcription(const CallKey& key, std::string_view message,
                          kiln::Context<Summaries>& cx);
  void fail_silent(const CallKey& key, kiln::Context<Summaries>& cx);
  // Ends the job with the request's result; a job cancelled or replaced meanwhile drops it.
  void finish(const CallKey& key, base::Result<fenla_core::summarize::Reply> result,
              kiln::Context<Summaries>& cx);

  const Job* job(const CallKey& key) const;
  std::optional<std::string> status(const CallKey& key) const;

  void set_request(Request request) { request_ = std::move(request); }

  // What is known of the provider's key; the Keychain is read once per provider and run.
  KeyState key(std::string_view provider_id);
  void set_key(std::string_view provider_id, KeyState state, kiln::Context<Summaries>& cx);
  // After the key was deleted.
  void forget_key(std::string_view provider_id, kiln::Context<Summaries>& cx);
  // After the key was saved; with the origin it is bound to, for "custom".
  void remember_key(std::string_view provider_id, std::optional<std::string> origin,
                    kiln::Context<Summaries>& cx);

 private:
  struct Captured;
  static base::async::Task<base::async::Unit> run_job(kiln::WeakEntity<Summaries> me,
                                                      kiln::AsyncApp cx, CallKey key,
                                                      std::shared_ptr<Captured> job);
  // The recordings' lines, kept in the history item; none when the job ended meanwhile (its
  // status says why).
  static base::async::Task<std::optional<std::vector<store::SaidLine>>> transcribe_recordings(
      kiln::WeakEntity<Summaries> me, kiln::AsyncApp& cx, const CallKey& key,
      std::shared_ptr<Captured> job);

  std::map<CallKey, Job> jobs_;
  std::map<CallKey, std::string> statuses_;
  std::map<std::string, KeyState, std::less<>> keys_;
  Request request_;
};

// Whether `item` can be summarised now (reads the key cache, filling it).
Readiness check_ready(Summaries& summaries, const store::HistoryItem& item, kiln::App& app);

// The speech model a recording is transcribed with: the stored model when it is one of the
// catalogue's two, else the catalogue's choice for the stored language.
const fenla_stt::catalog::Model& chosen_model(const store::TranscriptionSettings& transcription);

// One file to transcribe: a voice's own file, or a recording's mix (no speaker).
struct RecordingInput {
  std::string who;
  std::filesystem::path path;
  std::int64_t offset_ms = 0;
  bool operator==(const RecordingInput&) const = default;
};
// Each recording's voice files when its folder is complete, listable and its own; else its mix.
std::vector<RecordingInput> recording_inputs(const store::HistoryItem& item);

// "59 s", "1 min", "1 h 2 min".
std::string duration_text(std::uint64_t seconds);

// The history item of `key`: its transcript kept when it has none yet; its summary replaced.
// Each saves the store at once and notifies the Shell; a call gone from the history is left.
void keep_transcript(Shell& shell, const CallKey& key, std::vector<store::SaidLine> lines,
                     kiln::Context<Shell>& cx);
void keep_summary(Shell& shell, const CallKey& key, store::Summary summary,
                  kiln::Context<Shell>& cx);

}  // namespace fenla_desktop::summaries
