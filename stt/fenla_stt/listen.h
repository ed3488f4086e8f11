// The listening thread ("stt-listen"): per voice, 48 kHz blocks down to 16 kHz, 512-sample chunks
// rated by a VAD session, cut into utterances and queued for recognition; voices quiet for
// 800 ms are finished and forgotten.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "fenla_stt/load.h"
#include "fenla_stt/queue.h"

namespace fenla_stt {

// One fed block of one voice: mono 48 kHz samples and the instant it was fed.
struct Block {
  std::string voice;
  std::vector<float> samples;
  segment::Instant arrived;
};

// The transcriber's intake: at most kCapacity blocks wait; feeding never waits.
class Intake {
 public:
  static constexpr size_t kCapacity = 1000;
  // The reading end, with the count of blocks the reader has dealt with.
  struct Receiver {
    base::async::mpsc::Receiver<Block> blocks;
    std::shared_ptr<std::atomic<uint64_t>> handled;
    std::shared_ptr<std::atomic<uint64_t>> finished;
  };

  Intake();
  // False when the intake is full or its reader is gone; the block is dropped.
  bool offer(Block block) const;
  // The reading end, taken once by the listening thread.
  Receiver take_receiver();
  // Closes the feeding side; the reader drains what waits.
  void close();
  // Blocks the reader has taken and dealt with so far, the sweep each one led to included.
  uint64_t handled() const { return handled_->load(); }
  // Utterances the reader has finished and queued for recognition so far.
  uint64_t finished() const { return finished_->load(); }

 private:
  mutable std::mutex m_;  // feeders on any thread against close()
  std::optional<base::async::mpsc::Sender<Block>> tx_;
  std::optional<base::async::mpsc::Receiver<Block>> rx_;
  std::shared_ptr<std::atomic<uint64_t>> handled_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> finished_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// 48 kHz to 16 kHz through a 64-tap windowed-sinc low-pass (cut-off 0.15 of the input rate).
class Resampler {
 public:
  static constexpr size_t kTaps = 64;
  Resampler();
  // Appends the 16 kHz samples that `in` completes to `out`.
  void push(std::span<const float> in, std::vector<float>& out);
  size_t buffered() const { return input_.size(); }
  const std::array<float, kTaps>& taps() const { return taps_; }

 private:
  std::array<float, kTaps> taps_;
  std::vector<float> input_;
};

// A chunk's speech probability: 0 under the energy gate (the VAD is not run), otherwise the VAD's
// last value; a VAD error is logged as "VAD: {}" and counts as 0.
float chunk_probability(transcribe_vad_session* vad, std::span<const float> chunk);

// The thread body: runs until `intake` is closed and drained, then finishes every voice and
// closes `queue`. Waits read base::async's clock.
void listen(Intake::Receiver intake, std::shared_ptr<Model> vad, std::shared_ptr<Queue> queue,
            segment::Instant base);

}  // namespace fenla_stt
