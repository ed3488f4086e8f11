// The running speech-to-text component: blocks of any number of voices go in through feed(),
// recognised lines come out through the line callback, on two threads ("stt-listen",
// "stt-transcribe") joined by the intake and the utterance queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "fenla_stt/listen.h"
#include "fenla_stt/load.h"
#include "fenla_stt/queue.h"

namespace fenla_stt {

// A recognised line; every version of an utterance carries the same id.
struct Line {
  std::string speaker;                // the voice id it was fed under
  std::string text;                   // trimmed of Unicode white space; may be empty for a final
  std::chrono::nanoseconds start{0};  // from the transcriber's start
  std::chrono::system_clock::time_point at;  // wall-clock time of the start
  std::chrono::nanoseconds end{0};
  uint64_t id = 0;
  bool done = false;
};

// Called on the recognition thread for every line; must not block for long.
using OnLine = std::function<void(Line)>;

// The handle on the two threads. feed() from any thread; stop() (or the destructor) blocks until
// both threads end, so never on the interface thread or an async task's thread.
class Transcriber {
 public:
  static base::Result<std::unique_ptr<Transcriber>> start(Recognizer recognizer, OnLine on_line);
  ~Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // Never waits: a full intake (1000 blocks) or a stopped transcriber drops the block.
  void feed(const std::string& voice, std::vector<float> samples);
  // Finishes what was fed, delivers its last lines and ends both threads.
  void stop();
  // Blocks the listening thread has dealt with so far.
  uint64_t handled() const { return intake_->handled(); }
  // Utterances finished and handed to the recognition thread so far.
  uint64_t finished() const { return intake_->finished(); }

 private:
  Transcriber() = default;
  std::shared_ptr<Intake> intake_;
  std::thread listening_;
  std::thread recognising_;
};

// The recognition loop: until the queue closes, recognises each job and delivers what is worth
// showing.
void transcribe(Recognizer recognizer, std::shared_ptr<Queue> queue,
                std::chrono::system_clock::time_point started, OnLine on_line);

// Loads the models and starts a transcriber; the first error. Blocks while loading.
base::Result<std::unique_ptr<Transcriber>> start(Config config, OnLine on_line);

// `text` without leading and trailing Unicode white space.
std::string trim(std::string_view text);

}  // namespace fenla_stt
