/*
 * Turns recordings into one time-ordered transcript on a detached thread and reports through a
 * channel. The job opens its inputs before it loads the recognizer, then takes them one after
 * another: decoded buffers are cut into 512-sample chunks, each chunk gets a speech probability,
 * the segmenter groups chunks into utterances, and finished utterances are recognised and
 * collected. Progress events come along the way and a single Done or Failed ends the job, except
 * that a stop seen before its turn comes ends it without an event. The stop flag is polled, so
 * stopping takes effect at the next check.
 */
#include "fenla_core/recorded.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <thread>

#include "apple/foundation.h"
#include "base/async.h"
#include "base/log.h"
#include "fenla_core/internal/thread_seams.h"
#include "fenla_stt/load.h"
#include "fenla_stt/segment.h"

namespace fenla_core::recorded {

namespace async = base::async;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 16000.0;
constexpr std::size_t kChunk = 512;
// Compared with a chunk's mean square, so it corresponds to an RMS level of about 0.001 of full
// scale.
constexpr float kSilence = 1.0000001e-6f;
constexpr float kStep = 0.01f;

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string reader_failure(const apple::AVAssetReader& reader) {
  auto e = reader.error();
  if (!e) return "reading the recording failed";
  return e->localizedDescription.str();
}

std::string with_causes(const base::Error& e) { return e.to_string(); }

// Owns the engine's session, which is filled in through &s. Not copyable, so it is freed once;
// reset clears the pointer first, and calling it again does nothing.
struct VadSession {
  transcribe_vad_session* s = nullptr;
  VadSession() = default;
  VadSession(const VadSession&) = delete;
  VadSession& operator=(const VadSession&) = delete;
  ~VadSession() { reset(); }
  void reset() {
    if (s) transcribe_vad_session_free(std::exchange(s, nullptr));
  }
};

}  // namespace

std::mutex& job_lock() {
  static std::mutex m;
  return m;
}

namespace decode {

base::Result<Decoder> open(const std::string& path) {
  auto fail = [&](std::string why) {
    return base::Error(std::move(why)).context(fmt::format("reading {}", path));
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("it was moved or deleted");
  if (!apple::is_utf8(path)) return fail("the path isn't UTF-8");
  auto asset = apple::AVURLAsset::URLAssetWithURL_options(
      apple::NSURL::fileURLWithPath(apple::NSString(path)), nullptr);
  auto tracks = asset->tracksWithMediaType(apple::AVMediaTypeAudio);
  if (tracks.empty()) return fail("no sound in it");
  // run copies the data out as 4-byte floats and counts time at kRate, so the sample format, rate
  // and channel count here must change together with it.
  apple::NSDictionary settings{
      {"AVFormatIDKey", apple::NSNumber::numberWithUnsignedInt(1819304813)},  // 'lpcm'
      {"AVSampleRateKey", apple::NSNumber::numberWithDouble(16000.0)},
      {"AVNumberOfChannelsKey", apple::NSNumber::numberWithUnsignedInt(1)},
      {"AVLinearPCMBitDepthKey", apple::NSNumber::numberWithUnsignedInt(32)},
      {"AVLinearPCMIsFloatKey", apple::NSNumber::numberWithBool(true)},
      {"AVLinearPCMIsBigEndianKey", apple::NSNumber::numberWithBool(false)},
      {"AVLinearPCMIsNonInterleaved", apple::NSNumber::numberWithBool(false)},
  };
  Decoder d;
  d.output = apple::AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack_outputSettings(
      tracks.front(), std::move(settings));
  d.output->setAlwaysCopiesSampleData(false);
  apple::NSError err;
  d.reader = apple::AVAssetReader::assetReaderWithAsset_error(asset, &err);
  if (!d.reader) return fail(err.localizedDescription.str());
  if (!d.reader->canAddOutput(d.output)) return fail("its sound can't be read");
  d.reader->addOutput(d.output);
  if (!d.reader->startReading()) return fail(reader_failure(*d.reader));
  const double secs = apple::CMTimeGetSeconds(asset->duration());
  // An unknown duration comes back as a non-finite number, which would spoil the sum that progress
  // is divided by.
  d.duration = std::isfinite(secs) ? secs : 0.0;
  return d;
}

}  // namespace decode

void run(std::string model_file, std::string models_dir, std::optional<std::string> language,
         std::vector<Voice> voices, std::shared_ptr<std::atomic<bool>> stop,
         async::mpsc::Sender<RecordedEvent> events) {
  if (stop->load()) return;
  // Polled every 250 ms instead of blocking on the mutex, so a job that waits can still notice its
  // stop flag. Once taken, the lock is held until run returns.
  std::unique_lock<std::mutex> held(job_lock(), std::try_to_lock);
  while (!held.owns_lock()) {
    async::block_on(async::sleep(250ms));
    if (stop->load()) return;
    held.try_lock();
  }
  auto failed = [&](const base::Error& e) { events.send(event::Failed{with_causes(e)}); };

  // The files are all opened first: a bad path fails before the recognizer is loaded, and progress
  // needs the total length before the first sample. Files of 60 s and 30 s give 90, so 45 decoded
  // seconds are 0.5.
  std::vector<decode::Decoder> files;
  double total = 0;
  for (const auto& v : voices) {
    auto d = decode::open(v.path);
    if (!d.ok()) return failed(d.error());
    total += d->duration;
    files.push_back(std::move(*d));
  }
  // Keeps the division below from hitting zero when no file states its length.
  total = std::max(total, 1.0);

  const auto dir = std::filesystem::path(models_dir);
  auto recognizer = fenla_stt::load(fenla_stt::Config{(dir / model_file).string(),
                                                      (dir / "silero-vad-v6.2-F32.gguf").string(),
                                                      language});
  if (!recognizer.ok()) return failed(recognizer.error());

  std::vector<Said> said;
  double decoded = 0;
  float last = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const Voice& voice = voices[f];
    decode::Decoder& file = files[f];
    // A new session and segmenter for each file, so speech at the end of one voice can't run into
    // the next.
    transcribe_vad_session_params params;
    transcribe_vad_session_params_init(&params);
    VadSession vad;
    if (int s = transcribe_vad_session_init(recognizer->vad->get(), &params, &vad.s); s != 0) {
      return failed(fenla_stt::engine_error("vad session init", s));
    }
    fenla_stt::segment::Segmenter segmenter(false);
    std::uint64_t next = 0;
    fenla_stt::segment::IdSource ids = [&next] { return ++next; };
    std::deque<float> queue;
    std::uint64_t chunk_index = 0;
    // Just an origin for the segmenter's clock: chunk 100 is placed at start + 3.2 s however fast
    // the file decodes, and recognise subtracts start again.
    const async::Instant start = async::clock::now();
    std::optional<base::Error> recognition;

    // Takes finished utterances and ignores partial or empty ones. A start before the file's
    // origin counts as 0; an utterance 3200 ms in, with an offset of 1500, is listed at 4700. The
    // lambda can't return from run, so it keeps the first error in recognition for the loop to
    // check.
    auto recognise = [&](std::optional<fenla_stt::segment::Utterance> u) {
      if (!u || !u->done || u->samples.empty()) return;
      const auto since = u->start > start ? u->start - start : async::Duration::zero();
      auto text = recognizer->run(u->samples);
      if (!text.ok()) {
        if (!recognition) {
          recognition = base::Error(fmt::format("transcribing {:.1f} s: {}",
                                                double(u->samples.size()) / kRate,
                                                text.error().to_string()));
        }
        return;
      }
      std::string t = trim(*text);
      if (t.empty()) return;
      said.push_back(Said{voice.who, std::move(t),
                          std::chrono::duration_cast<std::chrono::milliseconds>(since).count() +
                              voice.offset_ms});
    };

    while (!stop->load()) {
      apple::CMSampleBufferRef buffer = file.output->copyNextSampleBuffer();
      if (!buffer) break;
      std::unique_ptr<apple::opaqueCMSampleBuffer, void (*)(apple::CMSampleBufferRef)> owned(
          buffer, [](apple::CMSampleBufferRef b) { apple::CFRelease(b); });
      apple::CMBlockBufferRef data = apple::CMSampleBufferGetDataBuffer(buffer);
      const std::size_t bytes = apple::CMBlockBufferGetDataLength(data);
      if (!data || bytes < 4) continue;
      std::vector<float> samples(bytes / 4);
      if (auto s = apple::CMBlockBufferCopyDataBytes(data, 0, samples.size() * 4, samples.data());
          s != 0) {
        file.copy_failure = s;
        break;
      }
      decoded += double(samples.size());
      const float fraction = float(decoded / kRate / total);
      // fraction spans all files, so last isn't reset between them; the clamp covers durations
      // that were unknown or too short.
      if (fraction - last >= kStep) {
        events.send(event::Progress{std::min(fraction, 1.0f)});
        last = fraction;
      }
      queue.insert(queue.end(), samples.begin(), samples.end());
      // A remainder waits for the next buffer: 1200 queued samples give two chunks and leave 176.
      while (queue.size() >= kChunk) {
        std::vector<float> chunk(queue.begin(), queue.begin() + kChunk);
        queue.erase(queue.begin(), queue.begin() + kChunk);
        double sum = 0;
        for (float v : chunk) sum += double(v) * v;
        const float mean_square = float(sum / kChunk);
        float probability = 0;
        // Near-silent chunks skip the VAD and count as probability 0, but still go to the
        // segmenter, which would otherwise miss the pause.
        if (mean_square >= kSilence) {
          int s = transcribe_vad_stream_feed(vad.s, chunk.data(), chunk.size());
          const transcribe_vad_result* result = nullptr;
          if (s == 0) s = transcribe_vad_get_result(vad.s, &result);
          if (s != 0) return failed(base::Error(fmt::format("VAD: {}",
                                                            fenla_stt::engine_error(s).to_string())));
          std::size_t n = 0;
          const float* probs = transcribe_vad_probs(result, &n);
          if (probs && n > 0) probability = probs[n - 1];
        }
        const auto at = start + std::chrono::duration_cast<async::Duration>(
                                    std::chrono::duration<double>(double(chunk_index) * kChunk /
                                                                  kRate));
        ++chunk_index;
        recognise(segmenter.push(chunk, probability, at, ids));
      }
      if (recognition) return failed(*recognition);
    }
    recognise(segmenter.finish());
    vad.reset();
    if (recognition) return failed(*recognition);
    // Tested before the reader's status, since a reader abandoned midway isn't Completed and a
    // stop would be reported as a read failure.
    if (stop->load()) return failed(base::Error("stopped"));
    if (file.copy_failure) {
      return failed(base::Error(
          fmt::format("its sound couldn't be copied out (error {})", *file.copy_failure)));
    }
    // copyNextSampleBuffer returns null at the end and on an error alike; the status tells which.
    if (file.reader->status() != apple::AVAssetReaderStatusCompleted) {
      return failed(base::Error(reader_failure(*file.reader)));
    }
  }
  // Stable, so lines with equal times keep the order of the voices passed in.
  std::stable_sort(said.begin(), said.end(),
                   [](const Said& a, const Said& b) { return a.at_ms < b.at_ms; });
  events.send(event::Done{std::move(said)});
}

std::pair<async::mpsc::Receiver<RecordedEvent>, std::shared_ptr<std::atomic<bool>>> transcribe(
    const fenla_stt::catalog::Model& model, std::string models_dir,
    std::optional<std::string> language, std::vector<Voice> voices) {
  auto [tx, rx] = async::mpsc::unbounded<RecordedEvent>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    if (internal::refused_recorded_thread.exchange(false))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    // tx is copied, not moved, into the thread's lambda, because the catch below still needs it to
    // send Failed.
    std::thread([file = std::string(model.file), models_dir = std::move(models_dir),
                 language = std::move(language), voices = std::move(voices), stop,
                 tx = tx]() mutable {  // named: clang 14 cannot capture a structured binding
      pthread_setname_np(pthread_self(), "stt-recorded");
      run(std::move(file), std::move(models_dir), std::move(language), std::move(voices),
          std::move(stop), std::move(tx));
    }).detach();
  } catch (const std::system_error& e) {
    // Nothing to wait for: the failure is the job's one event.
    tx.send(event::Failed{fmt::format("couldn't start transcribing: {}", e.what())});
  }
  return {std::move(rx), std::move(stop)};
}

}  // namespace fenla_core::recorded
