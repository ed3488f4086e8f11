// What the recogniser holds in memory, recognition in audio seconds per CPU second, the listening
// thread's filter per 10 ms block, and the voice detector per 512-sample chunk.
#include <benchmark/benchmark.h>

#include <sphinxbase/err.h>
#include <pocketsphinx.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fenla_stt/listen.h"
#include "fenla_stt/load.h"
#include "fenla_stt/segment.h"
#include "speech/control.h"
#include "speech/test_voice.h"

namespace {

namespace fs = std::filesystem;

struct Models {
  fs::path dir = fs::temp_directory_path() / ("speech-bench-" + std::to_string(::getpid()));
  Models() {
    fs::create_directories(dir);
    (void)speech::control::write_model_file((dir / "vad.gguf").string(), "silero-vad");
    (void)speech::control::write_model_file((dir / "speech.gguf").string(), "parakeet", {"en"});
  }
  ~Models() { fs::remove_all(dir); }
  fenla_stt::Config config() const {
    return {(dir / "speech.gguf").string(), (dir / "vad.gguf").string(), "en"};
  }
};

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// What transcription holds in memory (MiB of RSS): the recogniser of a first call, a second one
// while two run at once (a saved recording transcribed during a call), what stays once both have
// ended, what the next call adds, and each voice's detector; with the time each load took.
void BM_RecogniserMemory(benchmark::State& state) {
  Models models;
  for (auto _ : state) {
    speech::control::drop_idle_decoder();
    malloc_trim(0);
    const double start = rss_mib();
    const uint64_t loads = speech::control::decoder_loads();
    auto timed_load = [&](double* ms) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = fenla_stt::load(models.config());
      *ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      return r;
    };
    double first_ms = 0, second_ms = 0, next_ms = 0;
    std::optional<base::Result<fenla_stt::Recognizer>> first = timed_load(&first_ms);
    if (!first->ok()) {
      state.SkipWithError(first->error().to_string().c_str());
      return;
    }
    const double one = rss_mib();
    std::optional<base::Result<fenla_stt::Recognizer>> second = timed_load(&second_ms);
    const double two = rss_mib();
    second.reset();
    first.reset();
    const double ended = rss_mib();
    auto next = timed_load(&next_ms);
    const double next_call = rss_mib();

    constexpr int kVoices = 8;
    std::vector<transcribe_vad_session*> voices(kVoices);
    transcribe_vad_session_params params;
    transcribe_vad_session_params_init(&params);
    for (auto*& v : voices) transcribe_vad_session_init(next->vad->get(), &params, &v);
    const std::vector<float> speech = speech::test_voice::speak_16k("the quick brown fox");
    for (auto* v : voices) transcribe_vad_stream_feed(v, speech.data(), speech.size());
    const double with_voices = rss_mib();
    for (auto* v : voices) transcribe_vad_session_free(v);

    state.counters["first_MiB"] = one - start;
    state.counters["second_at_once_MiB"] = two - one;
    state.counters["kept_after_MiB"] = ended - start;
    state.counters["next_call_MiB"] = next_call - ended;
    state.counters["per_voice_MiB"] = (with_voices - next_call) / kVoices;
    state.counters["first_load_ms"] = first_ms;
    state.counters["second_load_ms"] = second_ms;
    state.counters["next_load_ms"] = next_ms;
    state.counters["decoders_loaded"] = double(speech::control::decoder_loads() - loads);
  }
}
BENCHMARK(BM_RecogniserMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Recognition(benchmark::State& state) {
  Models models;
  auto recognizer = fenla_stt::load(models.config());
  if (!recognizer.ok()) {
    state.SkipWithError(recognizer.error().to_string().c_str());
    return;
  }
  const auto samples =
      speech::test_voice::speak_16k("we will meet again on monday morning to plan the release");
  for (auto _ : state) benchmark::DoNotOptimize(recognizer->run(samples));
  // Reported per CPU second: audio seconds recognised.
  state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
      static_cast<double>(samples.size()) / 16000.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Recognition)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The recogniser alone with the settings the engine gives it (or pocketsphinx's own, untuned),
// warmed up as the engine's is.
struct Alone {
  ps_decoder_t* ps = nullptr;
  explicit Alone(bool tuned = true) {
    const std::string dir = FENLA_POCKETSPHINX_MODELDIR "/en-us";
    const std::string hmm = dir + "/en-us", lm = dir + "/en-us.lm.bin",
                      dict = dir + "/cmudict-en-us.dict";
    err_set_logfp(nullptr);
    std::vector<std::string> args = {"-hmm", hmm, "-lm", lm, "-dict", dict};
    if (tuned) {
      for (auto& setting : speech::control::search_settings()) args.push_back(std::move(setting));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    cmd_ln_t* config =
        cmd_ln_parse_r(nullptr, ps_args(), static_cast<int>(argv.size()), argv.data(), TRUE);
    ps = config ? ps_init(config) : nullptr;
    if (config) cmd_ln_free_r(config);
    if (ps) {
      std::vector<int16_t> silence(16000, 0);
      run(silence);
    }
  }
  ~Alone() {
    if (ps) ps_free(ps);
  }
  std::string run(const std::vector<int16_t>& pcm) {
    ps_start_utt(ps);
    ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE);
    ps_end_utt(ps);
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    return hyp ? hyp : "";
  }
};

std::vector<int16_t> pcm16(const std::vector<float>& samples) {
  std::vector<int16_t> pcm(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    pcm[i] = static_cast<int16_t>(std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f));
  }
  return pcm;
}

// The recogniser alone on the same samples, as 16-bit PCM made beforehand: what the wrapper
// adds is BM_Recognition less this.
void BM_RecogniserAlone(benchmark::State& state) {
  Alone alone;
  if (!alone.ps) {
    state.SkipWithError("the recogniser could not start");
    return;
  }
  const auto samples =
      speech::test_voice::speak_16k("we will meet again on monday morning to plan the release");
  const auto pcm = pcm16(samples);
  for (auto _ : state) benchmark::DoNotOptimize(alone.run(pcm));
  state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
      static_cast<double>(samples.size()) / 16000.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecogniserAlone)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The wrapper and the recogniser alone in turns on the same samples, each timed in this
// thread's CPU time (both recognise on the calling thread), so a busy machine weighs on both
// alike: real-time factors (CPU seconds per audio second), their ratio (aim: under 1.03) and
// the smallest single runs. The engine decodes as it does any utterance that may grow (its own
// pass for the cepstral mean, the lattice read while open), the recogniser alone all at once.
void BM_WrapperBesideRecogniserAlone(benchmark::State& state) {
  Models models;
  auto recognizer = fenla_stt::load(models.config());
  Alone alone;
  if (!recognizer.ok() || !alone.ps) {
    state.SkipWithError("the recogniser could not start");
    return;
  }
  const auto samples =
      speech::test_voice::speak_16k("we will meet again on monday morning to plan the release");
  const auto pcm = pcm16(samples);
  double wrapper = 0, direct = 0, wrapper_min = 1e9, direct_min = 1e9;
  bool wrapper_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool w = (turn == 0) == wrapper_first;
      const double t0 = thread_cpu_seconds();
      if (w) {
        benchmark::DoNotOptimize(recognizer->run(samples));
      } else {
        benchmark::DoNotOptimize(alone.run(pcm));
      }
      const double t = thread_cpu_seconds() - t0;
      (w ? wrapper : direct) += t;
      double& least = w ? wrapper_min : direct_min;
      least = std::min(least, t);
    }
    wrapper_first = !wrapper_first;
  }
  const double audio = static_cast<double>(samples.size()) / 16000.0 *
                       static_cast<double>(state.iterations());
  state.counters["rtf_wrapper"] = wrapper / audio;
  state.counters["rtf_alone"] = direct / audio;
  state.counters["ratio"] = direct > 0 ? wrapper / direct : 0;
  state.counters["min_wrapper_ms"] = wrapper_min * 1000;
  state.counters["min_alone_ms"] = direct_min * 1000;
}
BENCHMARK(BM_WrapperBesideRecogniserAlone)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(std::getenv("FENLA_BENCH_SHORT") ? 1 : 12);

// What the talker says: the full call's bench plays the first three; the rest make a talk long
// enough to tell word errors apart.
constexpr const char* kTalk[] = {
    "Good morning everyone, can you all hear me?",
    "The quarterly numbers are in, and they look better than we hoped.",
    "Let us go through them one at a time.",
    "The meeting starts at nine.",
    "Please send me the report before lunch.",
    "We need more time for testing the new release.",
    "The weather is nice today, so we could walk to the station.",
    "Let us talk about the budget for next year.",
    "Can you hear me now?",
    "I will call you back in ten minutes.",
    "I will write it down and share it with the team.",
    "Our customers asked for a simpler way to pay.",
    "The train was late again this morning.",
    "Who is going to present the results on Friday?",
    "We should hire two more engineers this summer.",
    "The office will be closed on Monday.",
    "Thank you all for coming, and see you next week.",
    "My phone battery is almost empty.",
    "Could you open the window, please?",
    "The price of coffee went up last month.",
};

// A talker who keeps talking, as the full call's bench plays one: `state.range(2)` sentences of
// kTalk, each followed by a second of quiet, then `state.range(0)` seconds more, over and over.
// Every 10 ms block goes through the listening thread's filter, voice detector and segmenter,
// and every utterance it gives (the partials about once a second, then the final) is
// recognised, as the recognising thread does when it keeps up. Counted: the recogniser's CPU
// time per second of the talk and talker, i.e. the share of a core the recognising thread takes
// for one talker (aim: at most 0.25), and the word error rate of the finals' words against the
// talk's, over the last time through.
// `state.range(1)` 0 recognises with pocketsphinx's own search settings instead of the engine's.
// `state.range(3)` 2 has a second talker say the same from 1.5 s later, so that two voices'
// utterances take turns on the one recogniser, as when two people talk at once.
void BM_TalkerRecognised(benchmark::State& state) {
  Models models;
  auto recognizer = fenla_stt::load(models.config());
  if (!recognizer.ok()) {
    state.SkipWithError(recognizer.error().to_string().c_str());
    return;
  }
  std::vector<float> talk;
  std::vector<std::string> said;
  for (int64_t i = 0; i < state.range(2); ++i) {
    const auto voice = speech::test_voice::speak_48k(kTalk[i]);
    talk.insert(talk.end(), voice.begin(), voice.end());
    talk.resize(talk.size() + 48000, 0.0f);
    for (auto& w : speech::test_voice::words(kTalk[i])) said.push_back(std::move(w));
  }
  talk.resize(talk.size() + static_cast<size_t>(state.range(0)) * 48000, 0.0f);
  talk.resize(talk.size() / 480 * 480);

  // Each talker's own listening: filter, detector, segmenter, and the words of its finals.
  struct Talker {
    std::vector<float> talk;
    transcribe_vad_session* vad = nullptr;
    fenla_stt::Resampler resampler;
    fenla_stt::segment::Segmenter segmenter{true};
    std::vector<float> out;
    std::vector<std::string> heard;
  };
  std::vector<std::unique_ptr<Talker>> talkers;
  for (int64_t i = 0; i < state.range(3); ++i) {
    auto& t = *talkers.emplace_back(std::make_unique<Talker>());
    t.talk.assign(static_cast<size_t>(i) * 72000, 0.0f);  // 1.5 s later each
    t.talk.insert(t.talk.end(), talk.begin(), talk.end());
    t.talk.resize(talk.size() + static_cast<size_t>(state.range(3) - 1) * 72000, 0.0f);
    transcribe_vad_session_params params;
    transcribe_vad_session_params_init(&params);
    transcribe_vad_session_init(recognizer->vad->get(), &params, &t.vad);
  }
  uint64_t ids = 0;
  const fenla_stt::segment::IdSource next_id = [&ids] { return ++ids; };
  double recognising = 0, seconds = 0;
  uint64_t partials = 0, finals = 0;
  std::optional<Alone> untuned;
  if (state.range(1) == 0) untuned.emplace(false);
  auto recognise = [&](Talker& t, const fenla_stt::segment::Utterance& u) {
    const auto pcm = untuned ? pcm16(u.samples) : std::vector<int16_t>{};
    std::string text;
    const double t0 = thread_cpu_seconds();
    if (untuned) {
      text = untuned->run(pcm);
    } else if (auto r = recognizer->run(u.samples); r.ok()) {
      text = std::move(*r);
    }
    recognising += thread_cpu_seconds() - t0;
    ++(u.done ? finals : partials);
    if (u.done) {
      for (auto& w : speech::test_voice::words(text)) t.heard.push_back(std::move(w));
    }
  };
  fenla_stt::segment::Instant at{};
  const size_t length = talkers.front()->talk.size();
  for (auto _ : state) {
    for (auto& t : talkers) t->heard.clear();
    for (size_t block = 0; block < length; block += 480) {
      for (auto& tp : talkers) {
        Talker& t = *tp;
        t.resampler.push(std::span<const float>(t.talk.data() + block, 480), t.out);
        size_t used = 0;
        for (; t.out.size() - used >= fenla_stt::segment::kChunk;
             used += fenla_stt::segment::kChunk) {
          std::span<const float> chunk(t.out.data() + used, fenla_stt::segment::kChunk);
          const float p = fenla_stt::chunk_probability(t.vad, chunk);
          if (auto u = t.segmenter.push(chunk, p, at, next_id)) recognise(t, *u);
        }
        t.out.erase(t.out.begin(), t.out.begin() + static_cast<std::ptrdiff_t>(used));
      }
      at += std::chrono::milliseconds(10);
    }
    seconds += static_cast<double>(length) / 48000.0;
  }
  double errors = 0;
  for (auto& t : talkers) {
    if (auto u = t->segmenter.finish()) recognise(*t, *u);
    transcribe_vad_session_free(t->vad);
    errors += speech::test_voice::word_error_rate(said, t->heard);
  }
  state.counters["core_share"] = recognising / seconds / static_cast<double>(talkers.size());
  state.counters["partials_per_final"] = finals ? double(partials) / double(finals) : 0;
  state.counters["talk_s"] = seconds;
  state.counters["word_errors"] = errors / static_cast<double>(talkers.size());
}
BENCHMARK(BM_TalkerRecognised)
    ->ArgNames({"pause_s", "tuned", "sentences", "voices"})
    ->ArgsProduct({{0, 4}, {1, 0}, {3}, {1}})
    ->ArgsProduct({{0}, {1, 0}, {std::size(kTalk)}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(std::getenv("FENLA_BENCH_SHORT") ? 1 : 3);

// One 10 ms block (480 samples at 48 kHz) through the filter, as the listening thread does it.
void BM_FilterPerBlock(benchmark::State& state) {
  const auto speech = speech::test_voice::speak_48k("the quick brown fox jumps over the dog");
  fenla_stt::Resampler resampler;
  std::vector<float> out;
  out.reserve(4096);
  size_t at = 0;
  for (auto _ : state) {
    if (at + 480 > speech.size()) at = 0;
    resampler.push(std::span<const float>(speech.data() + at, 480), out);
    at += 480;
    if (out.size() > 2048) out.clear();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FilterPerBlock);

// One 512-sample chunk through the energy gate and the voice detector.
void BM_VadPerChunk(benchmark::State& state) {
  Models models;
  auto recognizer = fenla_stt::load(models.config());
  if (!recognizer.ok()) {
    state.SkipWithError(recognizer.error().to_string().c_str());
    return;
  }
  transcribe_vad_session_params params;
  transcribe_vad_session_params_init(&params);
  transcribe_vad_session* vad = nullptr;
  transcribe_vad_session_init(recognizer->vad->get(), &params, &vad);
  const auto speech = speech::test_voice::speak_16k("the quick brown fox jumps over the dog");
  size_t at = 0;
  for (auto _ : state) {
    if (at + 512 > speech.size()) at = 0;
    benchmark::DoNotOptimize(
        fenla_stt::chunk_probability(vad, std::span<const float>(speech.data() + at, 512)));
    at += 512;
  }
  transcribe_vad_session_free(vad);
}
BENCHMARK(BM_VadPerChunk);

}  // namespace
