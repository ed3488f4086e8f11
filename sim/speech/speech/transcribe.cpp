// The speech engine over Debian's recognisers: pocketsphinx (English) for recognition sessions,
// WebRTC's voice detector for VAD sessions, and our own GGUF header reader for the model files.
#include "speech/transcribe.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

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
std::atomic<uint64_t> g_searched{0};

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

// The recogniser's settings: pocketsphinx's own beams, without the flat second pass (its result
// is never read: the text of an open utterance comes from the first pass's lattice, see "Growing
// utterances"), with the HMMs and word exits searched a frame capped, which costs no words in
// the call tests' sentences, and without the front end's silence removal, whose state is carried
// from one utterance to the next (a fresh start would depend on what came before). speech_bench
// measures the cost per talker and the word errors.
constexpr std::pair<const char*, const char*> kSearch[] = {
    {"-fwdflat", "no"},         // no second, flat pass
    {"-maxhmmpf", "10000"},     // at most 10000 HMMs searched a frame (of 30000)
    {"-maxwpf", "10"},          // at most 10 distinct word exits a frame (of all)
    {"-remove_silence", "no"},  // every frame searched, silence too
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
  bool broken = false;              // a run failed inside the recogniser: its decoder is not kept
  // The last run's samples, and whether its utterance is still open on the decoder (see
  // "Growing utterances").
  std::vector<int16_t> fed;
  bool open = false;
  std::vector<int16_t> incoming;  // the run's samples, converted
  fe_t* front = nullptr;          // the decoder's front end over again, for the cepstral mean
  std::vector<double> cep_sum;    // the sum of its cepstra, and their count
  int64_t cep_frames = 0;
  std::vector<mfcc_t> cep;     // one piece's cepstra, and a pointer to each frame's
  std::vector<mfcc_t*> cep_rows;
};

namespace {

// --- Growing utterances
//
// A call's recogniser is given each utterance again for every partial version (about once a
// second, up to 25 s), each holding the one before and more; decoded from its start each time,
// an utterance costs the square of its length. So a run leaves its utterance open on the
// decoder, and a run whose samples begin with all of the last run's goes on searching the new
// samples only. Any other run (another voice's utterance on the same session, a shorter or equal
// one, one that differs anywhere in what was fed) ends the open utterance and starts afresh, and
// a fresh start depends on nothing before it, so its text is what a new session would give.
//
// What a whole utterance decoded at once has, an open one is given too:
// - cepstral mean normalisation over the utterance, not a mean carried over from earlier ones:
//   the session's own front end (the decoder's settings) sums the utterance's cepstra, and each
//   piece is searched with the mean of all so far (the live mean, set for every piece, since the
//   decoder re-estimates it after 300 frames of its own);
// - the best path through the word lattice once the version ends in silence, as a final does
//   (it keeps some 190 ms of it): the search is finished and the text read as a decode of the
//   whole gives it, and a later version that grows from it starts afresh. A version that ends
//   in a word (a partial, mostly) gives the search's best path so far. The lattice cannot be
//   read before the search is finished: pocketsphinx 5prealpha then looks past the last frame's
//   word exits, which gave wrong lattices and crashed.
// The final of an utterance so hears as well as a decode from its start, as far as the call
// tests and speech_bench's talk can tell, and is searched once unless a partial ended in a
// pause.

constexpr size_t kPiece = 40000;  // 250 frames: under the 300 after which the live mean moves

// Ends the open utterance, if any (its search is finished and dropped).
bool end_open(transcribe_session& s) {
  if (!s.open) return true;
  s.open = false;
  return ps_end_utt(s.decoder) >= 0;
}

// Starts a fresh utterance: the front end restarted, the mean's sums emptied.
bool start_fresh(transcribe_session& s) {
  if (!end_open(s)) return false;
  if (s.front) fe_free(s.front);
  s.front = fe_init_auto_r(ps_get_config(s.decoder));
  if (!s.front || fe_start_utt(s.front) < 0) return false;
  s.cep_sum.assign(static_cast<size_t>(fe_get_output_size(s.front)), 0.0);
  s.cep_frames = 0;
  // A new stream: the noise level the front end subtracts is not carried over either.
  if (ps_start_stream(s.decoder) < 0 || ps_start_utt(s.decoder) < 0) return false;
  s.open = true;
  return true;
}

// Adds the cepstra of `n` more samples to the utterance's sums.
bool add_to_mean(transcribe_session& s, const int16_t* pcm, size_t n) {
  const size_t width = s.cep_sum.size();
  constexpr int32 kRows = 256;
  s.cep.resize(kRows * width);
  s.cep_rows.resize(kRows);
  for (size_t i = 0; i < kRows; ++i) s.cep_rows[i] = s.cep.data() + i * width;
  const int16_t* at = pcm;
  size_t left = n;
  // The front end keeps what falls short of a frame for the next samples, so all are taken.
  while (left > 0) {
    int32 frames = kRows;
    const size_t before = left;
    if (fe_process_frames(s.front, &at, &left, s.cep_rows.data(), &frames, nullptr) < 0) {
      return false;
    }
    for (int32 f = 0; f < frames; ++f) {
      for (size_t j = 0; j < width; ++j) s.cep_sum[j] += s.cep_rows[static_cast<size_t>(f)][j];
    }
    s.cep_frames += frames;
    if (frames == 0 && left == before) return false;
  }
  return true;
}

// Searches `n` more samples, normalised by the mean of the utterance's cepstra so far.
bool search(transcribe_session& s, const int16_t* pcm, size_t n) {
  feat_t* feat = ps_get_feat(s.decoder);
  std::vector<mfcc_t> mean(s.cep_sum.size());
  if (s.cep_frames > 0) {
    for (size_t j = 0; j < mean.size(); ++j) {
      mean[j] = static_cast<mfcc_t>(s.cep_sum[j] / static_cast<double>(s.cep_frames));
    }
  }
  feat->cmn = CMN_LIVE;
  for (size_t at = 0; at < n; at += kPiece) {
    cmn_live_set(feat->cmn_struct, mean.data());
    if (ps_process_raw(s.decoder, pcm + at, std::min(kPiece, n - at), FALSE, FALSE) < 0) {
      return false;
    }
  }
  g_searched += n;
  return true;
}

// Whether the search's best path so far ends in a filler (silence, noise, the sentence's end):
// the utterance may be over. Read as pocketsphinx gives partial results.
bool ends_in_silence(ps_decoder_t* ps) {
  // Fillers (silence, noise, the sentence's end) are written <...> or [...].
  bool filler = false;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
    const char* word = ps_seg_word(seg);
    filler = word && (*word == '<' || *word == '[');
  }
  return filler;
}

}  // namespace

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
  if (session->decoder) {
    // The next session takes the decoder between utterances.
    if (!end_open(*session)) session->broken = true;
    decoders().give_back(session->decoder, !session->broken);
  }
  if (session->front) fe_free(session->front);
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
  // pocketsphinx takes 16-bit samples only: one pass checks and converts.
  std::vector<int16_t>& in = session->incoming;
  in.resize(n_samples);
  for (size_t i = 0; i < n_samples; ++i) {
    const float v = samples[i];
    if (!std::isfinite(v)) return TRANSCRIBE_ERR_NON_FINITE;
    in[i] = static_cast<int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
  }
  std::vector<int16_t>& fed = session->fed;
  const bool grows = in.size() > fed.size() && std::equal(fed.begin(), fed.end(), in.begin());
  const bool extends = grows && session->open;
  const size_t from = extends ? fed.size() : 0;
  if ((!extends && !start_fresh(*session)) ||
      !add_to_mean(*session, in.data() + from, in.size() - from) ||
      !search(*session, in.data() + from, in.size() - from)) {
    session->broken = true;
    (void)end_open(*session);
    return TRANSCRIBE_ERR_DECODE;
  }
  fed.swap(in);
  ps_decoder_t* ps = session->decoder;
  // A version that ends in silence may be the utterance's final: its search is finished and its
  // text read from the lattice's best path, as a decode of the whole would give it; a version
  // that grows from it later starts afresh. Others give the search's best path so far.
  if (ends_in_silence(ps) && !end_open(*session)) {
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
uint64_t searched_samples() { return g_searched.load(); }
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
  g_searched = 0;
}

}  // namespace speech::control
