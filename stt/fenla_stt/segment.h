// Cutting one voice's 16 kHz chunks into utterances by their speech probability: pre-roll before
// an utterance, trailing silence after it, partial versions about once a second, and a forced cut
// before 25 seconds. Used by the listening thread and for saved recordings, without a thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/async.h"

namespace fenla_stt::segment {

using Instant = base::async::Instant;

inline constexpr size_t kChunk = 512;  // 32 ms at 16 kHz
inline constexpr float kOpen = 0.5f;
inline constexpr float kSpeech = 0.35f;
inline constexpr size_t kPreRoll = 10;
inline constexpr size_t kEndAfter = 18;  // more trailing non-speech chunks than this end it
inline constexpr size_t kMinSpeech = 8;
inline constexpr size_t kKeepTrailing = 6;
inline constexpr size_t kForcedCut = 781;
inline constexpr size_t kPartialEvery = 31;
inline constexpr std::chrono::nanoseconds kContinuationGap{32000002};  // 0.032 s as a float

struct Utterance {
  std::vector<float> samples;  // 16 kHz
  Instant start;
  uint64_t id = 0;
  bool done = false;  // final; false for a partial
};

// Gives the next utterance id; called once when an utterance opens.
using IdSource = std::function<uint64_t()>;

// One voice's cutter. Lives on one thread.
class Segmenter {
 public:
  explicit Segmenter(bool partials);

  // Takes one chunk (copied as needed) with its speech probability and instant.
  std::optional<Utterance> push(std::span<const float> chunk, float probability, Instant at,
                                const IdSource& next_id);
  // Ends the open utterance, if any.
  std::optional<Utterance> finish();

 private:
  struct Open {
    std::vector<float> samples;
    uint64_t id = 0;
    Instant start;
    size_t speech = 0;
    size_t trailing = 0;
    size_t since_partial = 0;
    bool partial_sent = false;
  };
  struct Held {
    std::vector<float> samples;
    Instant at;
  };
  static std::optional<Utterance> close(Open open);

  std::deque<Held> pre_roll_;
  std::optional<Open> open_;
  bool partials_;
};

}  // namespace fenla_stt::segment
