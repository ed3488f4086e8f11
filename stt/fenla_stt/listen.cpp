/*
 * Turns 48 kHz blocks from many voices into utterances on the recognition queue. Feeders hand
 * blocks to an Intake; the thread running listen() takes them out, resamples them, rates
 * fixed-size chunks with the voice's own VAD session and passes them to the voice's segmenter.
 * Utterances leave either while chunks arrive or when a sweep ends a quiet voice. Per-voice state
 * lives in a map local to that thread and needs no lock. What feeders and reader share is the
 * channel, whose sender the Intake's mutex guards, and two atomic counters.
 */
#include "fenla_stt/listen.h"

#include <pthread.h>

#include <cmath>
#include <numbers>
#include <unordered_map>

#include "base/log.h"

namespace fenla_stt {

namespace async = base::async;
using namespace std::chrono_literals;

namespace {

base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_stt");
  return l;
}

// Bounds the wait for a block, so that quiet voices are still swept when nothing arrives at all.
constexpr auto kWait = 200ms;
constexpr auto kSweepEvery = 200ms;
constexpr auto kQuiet = 800ms;
// A mean square, not an amplitude: an RMS level of 0.001, squared, which spares
// chunk_probability() a square root.
constexpr float kGate = 0.001f * 0.001f;

struct VadFree {
  void operator()(transcribe_vad_session* s) const { transcribe_vad_session_free(s); }
};

struct Voice {
  std::unique_ptr<transcribe_vad_session, VadFree> vad;
  std::shared_ptr<Model> model;  // the session's model, held as long as the session
  Resampler resampler;
  std::vector<float> output;
  segment::Segmenter segmenter{true};
  segment::Instant heard;
  uint64_t blocks = 0;
};

base::Result<Voice> open_voice(const std::shared_ptr<Model>& model) {
  transcribe_vad_session_params params;
  transcribe_vad_session_params_init(&params);
  params.flags = 0;
  transcribe_vad_session* handle = nullptr;
  int status = transcribe_vad_session_init(model->get(), &params, &handle);
  if (status != TRANSCRIBE_OK || !handle) return engine_error("vad session init", status);
  Voice v;
  v.vad.reset(handle);
  v.model = model;
  v.output.reserve(1024);
  return v;
}

// Gives the utterance ids their starting point; a clock set before 1970 yields 0 instead of
// wrapping to a huge unsigned value.
uint64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

}  // namespace

// --- Intake

Intake::Intake() {
  auto [tx, rx] = async::mpsc::bounded<Block>(kCapacity);
  tx_.emplace(std::move(tx));
  rx_.emplace(std::move(rx));
}

// The lock keeps close() from taking the sender away in the middle of a send. After close() the
// answer is false.
bool Intake::offer(Block block) const {
  std::lock_guard lock(m_);
  if (!tx_) return false;
  return tx_->try_send(block) == async::mpsc::TrySend::kOk;
}

// Call this once: it empties rx_, which is dereferenced here without a check. The counters are
// shared pointers, so the reader can go on counting even if the Intake is destroyed first.
Intake::Receiver Intake::take_receiver() {
  Receiver rx{std::move(*rx_), handled_, finished_};
  rx_.reset();
  return rx;
}

// The sender is swapped out under the lock but destroyed after the lock is released, so whatever
// its destructor does happens without holding up feeders.
void Intake::close() {
  std::optional<async::mpsc::Sender<Block>> tx;
  {
    std::lock_guard lock(m_);
    tx.swap(tx_);
  }
}

// --- Resampling

Resampler::Resampler() : input_(kTaps - 1, 0.0f) {
  float sum = 0;
  for (size_t n = 0; n < kTaps; ++n) {
    // 31.5 is the middle of indexes 0 to 63, which makes the taps symmetric. With a whole n, x is
    // never exactly 0; the 0.3 branch is the limit of the sinc there.
    const float x = static_cast<float>(n) - 31.5f;
    const float pi = std::numbers::pi_v<float>;
    const float h = x == 0 ? 0.3f : std::sin(0.3f * pi * x) / (pi * x);
    const float w =
        0.42f - 0.5f * std::cos(2 * pi * n / 63.0f) + 0.08f * std::cos(4 * pi * n / 63.0f);
    taps_[n] = h * w;
    sum += taps_[n];
  }
  // Scales the taps to a sum of 1, so a constant signal keeps its level.
  for (auto& t : taps_) t /= sum;
}

void Resampler::push(std::span<const float> in, std::vector<float>& out) {
  input_.insert(input_.end(), in.begin(), in.end());
  if (input_.size() < kTaps) return;
  size_t p = 0;
  const float* data = input_.data();
  // Moving three inputs per output makes 16 kHz from 48 kHz. With 63 samples kept and 480 pushed,
  // 543 are held: p runs from 0 to 477, giving 160 outputs, and ends at 480. Erasing those 480
  // leaves 63 for the next call, so block borders leave no seam.
  for (; p + kTaps <= input_.size(); p += 3) {
    // Eight partial sums let the compiler keep the multiply-adds in parallel lanes.
    float acc[8] = {};
    for (size_t k = 0; k < kTaps; k += 8) {
      for (size_t j = 0; j < 8; ++j) acc[j] += taps_[k + j] * data[p + k + j];
    }
    out.push_back(((acc[0] + acc[1]) + (acc[2] + acc[3])) +
                  ((acc[4] + acc[5]) + (acc[6] + acc[7])));
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(p));
}

// --- Chunk probability

float chunk_probability(transcribe_vad_session* vad, std::span<const float> chunk) {
  float sum = 0;
  for (float x : chunk) sum += x * x;
  // A chunk under the gate is not fed to the session either, so the VAD's stream skips it.
  if (sum * (1.0f / static_cast<float>(segment::kChunk)) < kGate) return 0.0f;
  int status = transcribe_vad_stream_feed(vad, chunk.data(), chunk.size());
  const transcribe_vad_result* result = nullptr;
  if (status == TRANSCRIBE_OK) status = transcribe_vad_get_result(vad, &result);
  if (status != TRANSCRIBE_OK) {
    log().warn("VAD: {}", engine_error(status).to_string());
    return 0.0f;
  }
  size_t n = 0;
  const float* probs = transcribe_vad_probs(result, &n);
  return n ? probs[n - 1] : 0.0f;
}

// --- The thread

void listen(Intake::Receiver intake, std::shared_ptr<Model> vad, std::shared_ptr<Queue> queue,
            segment::Instant base) {
  std::unordered_map<std::string, Voice> voices;
  uint64_t counter = wall_ms();
  // One counter serves all voices, so ids within a run are distinct and rising.
  const segment::IdSource next_id = [&counter] { return ++counter; };
  auto last_sweep = async::clock::now();

  auto deliver = [&](const std::string& voice, segment::Utterance u) {
    log().debug("utterance speaker={} utterance={} secs={} done={}", voice, u.id,
                static_cast<double>(u.samples.size()) / 16000.0, u.done);
    // Read before the move below empties u. The count rises after the push, so whoever sees it can
    // rely on the utterance having been queued.
    const bool done = u.done;
    queue->push(base, voice, std::move(u));
    if (done) ++*intake.finished;
  };
  // `now` is the instant the intake has been heard up to: the arrival of the block just taken, or
  // the clock when nothing is waiting. Judging quiet by the clock alone would end an utterance
  // whose next blocks are still queued behind a slow VAD, and cut words at the seam.
  auto sweep = [&](bool everyone, segment::Instant now) {
    last_sweep = now;
    for (auto it = voices.begin(); it != voices.end();) {
      if (everyone || now - it->second.heard >= kQuiet) {
        if (auto u = it->second.segmenter.finish()) deliver(it->first, std::move(*u));
        // Erasing drops the VAD session, the resampler's tail and any samples short of a chunk; if
        // the voice returns, it starts afresh.
        it = voices.erase(it);
      } else {
        ++it;
      }
    }
  };

  auto take = [&](Block block) {
    auto it = voices.find(block.voice);
    if (it == voices.end()) {
      auto opened = open_voice(vad);
      if (!opened.ok()) {
        // The block is lost; the voice's next block tries again.
        log().warn("no VAD for a voice: {}", opened.error().to_string());
        return;
      }
      it = voices.emplace(block.voice, std::move(*opened)).first;
    }
    Voice& v = it->second;
    v.heard = block.arrived;
    // True for a voice's first block and each 500th after it; the log shows 1, 501, 1001, since
    // blocks has already been incremented.
    if (v.blocks++ % 500 == 0) {
      float peak = 0;
      for (float x : block.samples) peak = std::max(peak, std::fabs(x));
      log().debug("voice speaker={} frames={} peak={}", block.voice, v.blocks, peak);
    }
    v.resampler.push(block.samples, v.output);
    size_t at = 0;
    while (v.output.size() - at >= segment::kChunk) {
      std::span<const float> chunk(v.output.data() + at, segment::kChunk);
      at += segment::kChunk;
      const float p = chunk_probability(v.vad.get(), chunk);
      // The block's arrival is taken as the time of its last sample, so a chunk ends earlier by
      // what follows it. With 1312 samples waiting, the first chunk leaves 800, or 50 ms before
      // arrival; the second leaves 288, or 18 ms. Those 288 stay in output for the next block.
      const float left = static_cast<float>(v.output.size() - at) / 16000.0f;
      const auto instant = block.arrived - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<float>(left));
      if (auto u = v.segmenter.push(chunk, p, instant, next_id))
        deliver(block.voice, std::move(*u));
    }
    v.output.erase(v.output.begin(), v.output.begin() + static_cast<std::ptrdiff_t>(at));
  };

  for (;;) {
    // Two layers of optional: an empty outer one means the wait timed out, an empty inner one
    // means the channel is closed and drained.
    auto next = async::block_on(async::timeout(kWait, intake.blocks.recv()));
    segment::Instant heard_to = async::clock::now();
    const bool took = next.has_value();
    if (next) {
      if (!*next) break;  // closed and drained
      heard_to = (*next)->arrived;
      take(std::move(**next));
    }
    if (heard_to - last_sweep >= kSweepEvery) sweep(false, heard_to);
    // Counted after the sweep, so a caller who sees the count sees what the block finished.
    if (took) ++*intake.handled;
  }
  // The last utterances must be queued before the close, after which the recognition thread may
  // stop as soon as it finds the queue empty.
  sweep(true, async::clock::now());
  queue->close();
}

}  // namespace fenla_stt
