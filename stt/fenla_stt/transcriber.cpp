/*
 * Runs speech recognition as a two-stage pipeline. feed() stamps each block with the async clock
 * and offers it to the intake; one thread runs listen() on the intake's receiver, and the other
 * runs transcribe(), which pops jobs from the shared queue, recognises them and calls the line
 * callback. Both threads own what they use, through moved values and shared pointers, so neither
 * refers back to the Transcriber. Stopping starts at the intake: it is closed first, and the
 * threads are then joined in pipeline order.
 */
#include "fenla_stt/transcriber.h"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <unordered_set>

#include "base/async.h"
#include "base/log.h"

namespace fenla_stt {

namespace {

base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_stt");
  return l;
}

bool white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point starting at `i` and its length; a stray byte counts as itself.
std::pair<uint32_t, size_t> decode(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, so the loop below stays
  // inside the string.
  if (i + len > s.size()) len = 1;
  if (len == 1) return {c, 1};
  // The mask keeps the payload bits of the lead byte. For E3 80 80, len is 3 and the mask 0x0F,
  // leaving 3; two shifts by six give 0x3000, the ideographic space.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

}  // namespace

std::string trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode(text, begin);
    if (!white_space(cp)) break;
    begin += len;
  }
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    auto [cp, len] = decode(text, i);
    i += len;
    // The end moves only past visible characters, so inner white space is kept and a trailing run
    // is left out, without decoding backwards.
    if (!white_space(cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

void transcribe(Recognizer recognizer, std::shared_ptr<Queue> queue,
                std::chrono::system_clock::time_point started, OnLine on_line) {
  std::unordered_set<uint64_t> shown;  // utterances whose partial was delivered
  while (auto job = queue->pop()) {
    std::string text;
    if (!job->samples.empty()) {
      auto heard = recognizer.run(job->samples);
      if (heard.ok()) {
        text = trim(*heard);
      } else {
        log().warn("transcribing {:.1f} s: {}", static_cast<double>(job->samples.size()) / 16000.0,
                   heard.error().to_string());
        // A failed final goes on with empty text, because a partial already shown under its id
        // still has to be withdrawn.
        if (!job->done) continue;
      }
    } else if (!job->done) {
      continue;
    }
    if (!job->done) {
      if (text.empty()) continue;
      shown.insert(job->id);
    } else {
      // erase() both answers whether a partial was shown and forgets the id, so the set does not
      // keep finished utterances.
      const bool was_shown = shown.erase(job->id) > 0;
      if (!was_shown && text.empty()) continue;
    }
    Line line;
    line.speaker = *job->voice;
    line.text = std::move(text);
    line.start = job->offset;
    line.at =
        started + std::chrono::duration_cast<std::chrono::system_clock::duration>(job->offset);
    line.end = job->offset +
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<float>(
                   static_cast<float>(job->samples.size()) / 16000.0f));
    line.id = job->id;
    line.done = job->done;
    on_line(std::move(line));
  }
}

base::Result<std::unique_ptr<Transcriber>> Transcriber::start(Recognizer recognizer,
                                                              OnLine on_line) {
  auto queue = std::make_shared<Queue>();
  std::unique_ptr<Transcriber> t(new Transcriber);
  t->intake_ = std::make_shared<Intake>();
  // The two clocks are read together: offsets count from base, and adding one to started gives a
  // line's wall-clock time.
  const auto base = base::async::clock::now();
  const auto started = std::chrono::system_clock::now();
  try {
    t->listening_ = std::thread(
        [rx = t->intake_->take_receiver(), vad = recognizer.vad, queue, base]() mutable {
          pthread_setname_np(pthread_self(), "stt-listen");
          listen(std::move(rx), std::move(vad), std::move(queue), base);
        });
  } catch (const std::system_error& e) {
    return base::Error(e.what());
  }
  // The listening thread has its own copy; dropping this one keeps the recognition thread from
  // holding the VAD as well.
  recognizer.vad.reset();
  try {
    t->recognising_ = std::thread([recognizer = std::move(recognizer), queue, started,
                                   on_line = std::move(on_line)]() mutable {
      pthread_setname_np(pthread_self(), "stt-transcribe");
      transcribe(std::move(recognizer), std::move(queue), started, std::move(on_line));
    });
  } catch (const std::system_error& e) {
    // The listening thread ends by itself once its intake is closed.
    t->intake_->close();
    // Detached so that destroying t on return, which calls stop(), does not join it.
    t->listening_.detach();
    return base::Error(e.what());
  }
  return t;
}

Transcriber::~Transcriber() { stop(); }

void Transcriber::feed(const std::string& voice, std::vector<float> samples) {
  intake_->offer(Block{voice, std::move(samples), base::async::clock::now()});
}

void Transcriber::stop() {
  intake_->close();
  // The joinable() checks let the destructor run stop() again after an explicit call.
  if (listening_.joinable()) listening_.join();
  if (recognising_.joinable()) recognising_.join();
}

base::Result<std::unique_ptr<Transcriber>> start(Config config, OnLine on_line) {
  auto recognizer = TRY(load(std::move(config)));
  return Transcriber::start(std::move(recognizer), std::move(on_line));
}

}  // namespace fenla_stt
