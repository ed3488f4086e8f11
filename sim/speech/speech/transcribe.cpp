// The speech engine over Debian's recognisers: pocketsphinx (English) for recognition sessions,
// WebRTC's voice detector for VAD sessions, and our own GGUF header reader for the model files.
#include "speech/transcribe.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speech/control.h"
#include "speech/gguf.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"

namespace {

using speech::control::Op;

// --- Log hook

std::mutex g_log_mutex;
transcribe_log_fn g_log_hook = nullptr;
void* g_log_user = nullptr;

void emit(int level, const std::string& text) {
  transcribe_log_fn hook;
  void* user;
  {
    std::lock_guard lock(g_log_mutex);
    hook = g_log_hook;
    user = g_log_user;
  }
  if (hook) hook(level, text.c_str(), user);
}

// pocketsphinx and sphinxbase report through err_set_callback; their messages go to our hook.
void sphinx_log(void*, err_lvl_t level, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  int ours = TRANSCRIBE_LOG_INFO;
  switch (level) {
    case ERR_DEBUG:
      ours = TRANSCRIBE_LOG_DEBUG;
      break;
    case ERR_INFO:
      ours = TRANSCRIBE_LOG_INFO;
      break;
    case ERR_INFOCONT:
      ours = TRANSCRIBE_LOG_CONT;
      break;
    case ERR_WARN:
      ours = TRANSCRIBE_LOG_WARN;
      break;
    default:
      ours = TRANSCRIBE_LOG_ERROR;
      break;
  }
  // An utterance without speech (silence, as in the warm-up of every start) has no start word
  // to find: the run answers an empty text, which is right, so it is no error.
  if (ours == TRANSCRIBE_LOG_ERROR && std::strstr(buf, "Couldn't find <s> in first frame"))
    ours = TRANSCRIBE_LOG_DEBUG;
  emit(ours, buf);
}

// --- Control face

struct Control {
  std::mutex m;
  std::map<Op, int> failures;
  bool scripted = false;
  std::deque<std::string> texts;
  bool vad_held = false;
  std::condition_variable vad_released;
};
Control& controls() {
  static Control c;
  return c;
}
std::atomic<int64_t> g_live_models{0};
std::atomic<uint64_t> g_vad_feeds{0};
std::atomic<uint64_t> g_runs{0};

// The status to fail with when a failure of `op` was asked for; the ask is used up.
std::optional<int> injected(Op op) {
  auto& c = controls();
  std::lock_guard lock(c.m);
  auto it = c.failures.find(op);
  if (it == c.failures.end()) return std::nullopt;
  int status = it->second;
  c.failures.erase(it);
  return status;
}

bool finite(const float* samples, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(samples[i])) return false;
  }
  return true;
}

// --- Decoders

// The recogniser's search. A call's recogniser runs each utterance again for every partial
// version (about once a second), so one talker costs it several times the speech's length; these
// settings take some 40 % off that and hear the same words in the call tests' sentences (a
// tighter HMM cap or word-exit count loses words there). speech_bench measures the cost per talker.
constexpr std::pair<const char*, const char*> kSearch[] = {
    {"-fwdflat", "no"},        // no second, flat pass: the lattice's best path is as good here
    {"-maxhmmpf", "10000"},    // at most 10000 HMMs searched a frame (of 30000)
    {"-maxwpf", "10"},         // at most 10 distinct word exits a frame
    {"-topn", "3"},            // the 3 best Gaussians of each codebook (of 4)
    {"-wbeam", "1e-25"},       // word exits within 1e-25 of the best (of 7e-29)
    {"-lponlybeam", "1e-25"},  // last phones alone, alike
    {"-lpbeam", "1e-35"},      // last phones (of 1e-40)
    {"-pl_beam", "1e-8"},      // the phone loop's look-ahead (of 1e-10)
    {"-pl_pbeam", "1e-8"},
};

// A pocketsphinx decoder holds its own acoustic model, dictionary and language model (about
// 80 MiB with the English model), and pocketsphinx offers no way to share them between decoders
// in use at once. So a session borrows a decoder, and the last one given back stays loaded for
// the next session (the next call, a saved recording): the model is read once per process, and
// a second decoder exists only while two sessions run at the same time.
class Decoders {
 public:
  // A decoder ready for an utterance; null when the recogniser cannot start.
  ps_decoder_t* take() {
    {
      std::lock_guard lock(m_);
      if (idle_) return std::exchange(idle_, nullptr);
    }
    static std::once_flag sphinx_logs;
    std::call_once(sphinx_logs, [] {
      err_set_callback(sphinx_log, nullptr);
      err_set_logfp(nullptr);  // the settings table is printed there, not to the callback
    });
    const std::string dir = FENLA_POCKETSPHINX_MODELDIR "/en-us";
    // The dictionary cut to the language model's words where the build made it: the same
    // recognition for 13 MiB less.
    std::error_code ec;
    const std::string hmm = dir + "/en-us", lm = dir + "/en-us.lm.bin",
                      dict = std::filesystem::exists(FENLA_SPEECH_LM_DICT, ec)
                                 ? FENLA_SPEECH_LM_DICT
                                 : dir + "/cmudict-en-us.dict";
    std::vector<std::string> args = {"-hmm", hmm, "-lm", lm, "-dict", dict};
    for (const auto& [name, value] : kSearch) args.insert(args.end(), {name, value});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    cmd_ln_t* config =
        cmd_ln_parse_r(nullptr, ps_args(), static_cast<int>(argv.size()), argv.data(), TRUE);
    ps_decoder_t* decoder = config ? ps_init(config) : nullptr;
    if (config) cmd_ln_free_r(config);
    if (decoder) {
      ++loads_;
      ++live_;
    }
    return decoder;
  }

  // Keeps `decoder` for the next session unless one is kept already or it failed mid-utterance.
  void give_back(ps_decoder_t* decoder, bool sound) {
    {
      std::lock_guard lock(m_);
      if (sound && !idle_) {
        idle_ = decoder;
        return;
      }
    }
    unload(decoder);
  }

  // Frees the kept decoder, if any.
  void drop_idle() {
    ps_decoder_t* idle;
    {
      std::lock_guard lock(m_);
      idle = std::exchange(idle_, nullptr);
    }
    if (idle) unload(idle);
  }

  int64_t live() const { return live_.load(); }
  uint64_t loads() const { return loads_.load(); }

 private:
  void unload(ps_decoder_t* decoder) {
    ps_free(decoder);
    --live_;
    // The decoder's hundreds of thousands of small blocks stay in the heap otherwise (about half
    // of it, measured): give the freed pages back to the system.
    malloc_trim(0);
  }

  std::mutex m_;
  ps_decoder_t* idle_ = nullptr;
  std::atomic<int64_t> live_{0};
  std::atomic<uint64_t> loads_{0};
};

// Never destroyed: a decoder kept at exit is the system's to reclaim.
Decoders& decoders() {
  static auto* d = new Decoders;
  return *d;
}

}  // namespace

// --- Handles

struct transcribe_model {
  std::atomic<int> refs{1};
  std::string architecture;
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  const char* backend = "CPU";
  bool vad = false;
};

namespace {
void release(transcribe_model* model) {
  if (model && model->refs.fetch_sub(1) == 1) {
    delete model;
    --g_live_models;
  }
}
}  // namespace

struct transcribe_session {
  transcribe_model* model = nullptr;
  ps_decoder_t* decoder = nullptr;  // none while runs are scripted
  std::vector<int16_t> pcm;         // the recogniser's 16-bit samples, kept between runs
  bool broken = false;              // a run failed inside the recogniser: its decoder is not kept
};

struct transcribe_result {
  std::string text;
};

struct transcribe_vad_result {
  std::vector<float> probs;
};

struct transcribe_vad_session {
  transcribe_model* model = nullptr;
  std::unique_ptr<webrtc::AudioProcessing> detector;
  std::vector<float> pending;  // samples short of a whole 10 ms frame
  std::deque<bool> recent;     // the voiced verdicts of the last 8 frames
  transcribe_vad_result result;
  bool fed = false;
};

// --- Interface

extern "C" {

void transcribe_log_set(transcribe_log_fn hook, void* user_data) {
  std::lock_guard lock(g_log_mutex);
  g_log_hook = hook;
  g_log_user = user_data;
}

const char* transcribe_status_string(int status) {
  switch (status) {
    case TRANSCRIBE_OK:
      return "success";
    case TRANSCRIBE_ERR_INVALID_ARGUMENT:
      return "invalid argument";
    case TRANSCRIBE_ERR_FILE:
      return "cannot read the model file";
    case TRANSCRIBE_ERR_MODEL_FORMAT:
      return "not a usable GGUF model";
    case TRANSCRIBE_ERR_WRONG_MODEL:
      return "the model does not serve this kind of session";
    case TRANSCRIBE_ERR_BACKEND:
      return "the compute back end failed";
    case TRANSCRIBE_ERR_NON_FINITE:
      return "samples that are not finite numbers";
    case TRANSCRIBE_ERR_DECODE:
      return "recognition failed";
    case TRANSCRIBE_ERR_NO_RESULT:
      return "nothing was fed yet";
    default:
      return "unknown status";
  }
}

void transcribe_model_load_params_init(transcribe_model_load_params* params) {
  if (!params) return;
  *params = {};
  params->size = sizeof(transcribe_model_load_params);
  params->backend = TRANSCRIBE_BACKEND_CPU;
}

int transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                               transcribe_model** out) {
  if (!path || !out || !params || params->size != sizeof(transcribe_model_load_params)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  if (auto status = injected(Op::load)) return *status;
  std::FILE* probe = std::fopen(path, "rb");
  if (!probe) {
    emit(TRANSCRIBE_LOG_ERROR, fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    return TRANSCRIBE_ERR_FILE;
  }
  std::fclose(probe);
  auto header = speech::gguf::read_file(path);
  if (!header.ok()) {
    emit(TRANSCRIBE_LOG_ERROR, fmt::format("{}: {}", path, header.error().to_string()));
    return TRANSCRIBE_ERR_MODEL_FORMAT;
  }
  auto* model = new transcribe_model;
  model->architecture = std::move(header->architecture);
  model->languages = std::move(header->languages);
  for (const auto& l : model->languages) model->language_ptrs.push_back(l.c_str());
  model->vad = model->architecture == "silero-vad";
  model->backend = params->backend == TRANSCRIBE_BACKEND_CPU_ACCEL ? "CPU+ACCEL" : "CPU";
  ++g_live_models;
  *out = model;
  return TRANSCRIBE_OK;
}

void transcribe_model_free(transcribe_model* model) { release(model); }

int transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* out) {
  if (!model || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto status = injected(Op::capabilities)) return *status;
  out->languages = model->language_ptrs.data();
  out->n_languages = model->language_ptrs.size();
  return TRANSCRIBE_OK;
}

const char* transcribe_model_arch_string(const transcribe_model* model) {
  return model ? model->architecture.c_str() : "";
}

const char* transcribe_model_backend(const transcribe_model* model) {
  return model ? model->backend : "";
}

void transcribe_session_params_init(transcribe_session_params* params) {
  if (!params) return;
  *params = {};
  params->size = sizeof(transcribe_session_params);
}

int transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                            transcribe_session** out) {
  if (!model || !out || !params || params->size != sizeof(transcribe_session_params)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  if (auto status = injected(Op::session)) return *status;
  if (model->vad) {
    emit(TRANSCRIBE_LOG_ERROR,
         fmt::format("a {} model cannot recognise speech", model->architecture));
    return TRANSCRIBE_ERR_WRONG_MODEL;
  }
  bool scripted;
  {
    std::lock_guard lock(controls().m);
    scripted = controls().scripted;
  }
  ps_decoder_t* decoder = nullptr;
  if (!scripted) {
    decoder = decoders().take();
    if (!decoder) {
      emit(TRANSCRIBE_LOG_ERROR, "the recogniser could not start");
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  ++model->refs;
  *out = new transcribe_session{model, decoder};
  return TRANSCRIBE_OK;
}

void transcribe_session_free(transcribe_session* session) {
  if (!session) return;
  if (session->decoder) decoders().give_back(session->decoder, !session->broken);
  release(session->model);
  delete session;
}

void transcribe_run_params_init(transcribe_run_params* params) {
  if (!params) return;
  *params = {};
  params->size = sizeof(transcribe_run_params);
}

int transcribe_run(transcribe_session* session, const float* samples, size_t n_samples,
                   const transcribe_run_params* params, transcribe_result** out) {
  if (!session || !out || !params || params->size != sizeof(transcribe_run_params) ||
      (!samples && n_samples)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  ++g_runs;
  if (auto status = injected(Op::run)) return *status;
  auto result = std::make_unique<transcribe_result>();
  if (!session->decoder) {
    if (!finite(samples, n_samples)) return TRANSCRIBE_ERR_NON_FINITE;
    auto& c = controls();
    std::lock_guard lock(c.m);
    if (!c.texts.empty()) {
      result->text = std::move(c.texts.front());
      c.texts.pop_front();
    }
    *out = result.release();
    return TRANSCRIBE_OK;
  }
  // pocketsphinx takes 16-bit samples only: one pass checks and converts into the kept buffer.
  std::vector<int16_t>& pcm = session->pcm;
  pcm.resize(n_samples);
  for (size_t i = 0; i < n_samples; ++i) {
    const float v = samples[i];
    if (!std::isfinite(v)) return TRANSCRIBE_ERR_NON_FINITE;
    pcm[i] = static_cast<int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
  }
  ps_decoder_t* ps = session->decoder;
  if (ps_start_utt(ps) < 0 || ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE) < 0 ||
      ps_end_utt(ps) < 0) {
    session->broken = true;
    return TRANSCRIBE_ERR_DECODE;
  }
  int32 score = 0;
  const char* hyp = ps_get_hyp(ps, &score);
  if (hyp) result->text = hyp;
  *out = result.release();
  return TRANSCRIBE_OK;
}

const char* transcribe_full_text(const transcribe_result* result) {
  return result ? result->text.c_str() : "";
}

void transcribe_result_free(transcribe_result* result) { delete result; }

void transcribe_vad_session_params_init(transcribe_vad_session_params* params) {
  if (!params) return;
  *params = {};
  params->size = sizeof(transcribe_vad_session_params);
}

int transcribe_vad_session_init(transcribe_model* model,
                                const transcribe_vad_session_params* params,
                                transcribe_vad_session** out) {
  if (!model || !out || !params || params->size != sizeof(transcribe_vad_session_params)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  if (auto status = injected(Op::vad_session)) return *status;
  if (!model->vad) {
    emit(TRANSCRIBE_LOG_ERROR,
         fmt::format("a {} model cannot detect voice activity", model->architecture));
    return TRANSCRIBE_ERR_WRONG_MODEL;
  }
  std::unique_ptr<webrtc::AudioProcessing> detector(webrtc::AudioProcessing::Create());
  if (!detector || detector->voice_detection()->Enable(true) != 0 ||
      detector->voice_detection()->set_likelihood(webrtc::VoiceDetection::kLowLikelihood) != 0) {
    emit(TRANSCRIBE_LOG_ERROR, "the voice detector could not start");
    return TRANSCRIBE_ERR_BACKEND;
  }
  ++model->refs;
  auto* session = new transcribe_vad_session;
  session->model = model;
  session->detector = std::move(detector);
  *out = session;
  return TRANSCRIBE_OK;
}

int transcribe_vad_stream_feed(transcribe_vad_session* session, const float* samples,
                               size_t n_samples) {
  if (!session || (!samples && n_samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  {
    auto& c = controls();
    std::unique_lock lock(c.m);
    c.vad_released.wait(lock, [&] { return !c.vad_held; });
  }
  ++g_vad_feeds;
  if (auto status = injected(Op::vad_feed)) return *status;
  if (!finite(samples, n_samples)) return TRANSCRIBE_ERR_NON_FINITE;
  constexpr size_t kFrame = 160;  // 10 ms at 16 kHz
  constexpr size_t kHistory = 8;
  const webrtc::StreamConfig config(16000, 1);
  session->fed = true;
  session->result.probs.clear();
  session->pending.insert(session->pending.end(), samples, samples + n_samples);
  size_t at = 0;
  float frame[kFrame];
  for (; at + kFrame <= session->pending.size(); at += kFrame) {
    std::copy_n(session->pending.data() + at, kFrame, frame);
    const float* src[] = {frame};
    float* dest[] = {frame};
    if (session->detector->ProcessStream(src, config, config, dest) != 0) {
      session->pending.erase(session->pending.begin(), session->pending.begin() + at);
      return TRANSCRIBE_ERR_BACKEND;
    }
    session->recent.push_back(session->detector->voice_detection()->stream_has_voice());
    if (session->recent.size() > kHistory) session->recent.pop_front();
    const auto voiced = std::count(session->recent.begin(), session->recent.end(), true);
    session->result.probs.push_back(static_cast<float>(voiced) / kHistory);
  }
  session->pending.erase(session->pending.begin(), session->pending.begin() + at);
  return TRANSCRIBE_OK;
}

int transcribe_vad_get_result(transcribe_vad_session* session, const transcribe_vad_result** out) {
  if (!session || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!session->fed) return TRANSCRIBE_ERR_NO_RESULT;
  *out = &session->result;
  return TRANSCRIBE_OK;
}

const float* transcribe_vad_probs(const transcribe_vad_result* result, size_t* n_probs) {
  if (!result) {
    if (n_probs) *n_probs = 0;
    return nullptr;
  }
  if (n_probs) *n_probs = result->probs.size();
  return result->probs.data();
}

void transcribe_vad_session_free(transcribe_vad_session* session) {
  if (!session) return;
  release(session->model);
  delete session;
}

}  // extern "C"

// --- Control

namespace speech::control {

using gguf::put_text;
using gguf::put_u32;
using gguf::put_u64;

std::string model_bytes(std::string_view architecture, const std::vector<std::string>& languages) {
  std::string out = "GGUF";
  put_u32(out, 3);
  put_u64(out, 0);  // tensors
  put_u64(out, 3);  // key/value pairs
  put_text(out, "general.architecture");
  put_u32(out, 8);
  put_text(out, architecture);
  put_text(out, "general.languages");
  put_u32(out, 9);
  put_u32(out, 8);
  put_u64(out, languages.size());
  for (const auto& l : languages) put_text(out, l);
  put_text(out, "general.alignment");
  put_u32(out, 4);
  put_u32(out, 32);
  return out;
}

base::Result<void> write_model_file(const std::string& path, std::string_view architecture,
                                    const std::vector<std::string>& languages) {
  std::string bytes = model_bytes(architecture, languages);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::Error(fmt::format("{}: {}", path, std::strerror(errno)));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) {
    return base::Error(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  return base::ok();
}

void fail_next(Op op, int status) {
  std::lock_guard lock(controls().m);
  controls().failures[op] = status;
}

void script_runs(std::vector<std::string> texts) {
  auto& c = controls();
  std::lock_guard lock(c.m);
  c.scripted = true;
  c.texts.assign(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

std::vector<std::string> search_settings() {
  std::vector<std::string> out;
  for (const auto& [name, value] : kSearch) out.insert(out.end(), {name, value});
  return out;
}
uint64_t runs() { return g_runs.load(); }
int64_t live_decoders() { return decoders().live(); }
uint64_t decoder_loads() { return decoders().loads(); }
void drop_idle_decoder() { decoders().drop_idle(); }
int64_t live_models() { return g_live_models.load(); }
uint64_t vad_feeds() { return g_vad_feeds.load(); }

void hold_vad(bool held) {
  auto& c = controls();
  {
    std::lock_guard lock(c.m);
    c.vad_held = held;
  }
  c.vad_released.notify_all();
}

void reset() {
  auto& c = controls();
  {
    std::lock_guard lock(c.m);
    c.failures.clear();
    c.scripted = false;
    c.texts.clear();
    c.vad_held = false;
  }
  c.vad_released.notify_all();
  g_vad_feeds = 0;
  g_runs = 0;
}

}  // namespace speech::control
