#include "fenla_core/trial.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "apple/trial_mic.h"
#include "base/async.h"
#include "fenla_core/permissions.h"

namespace fenla_core::trial {

namespace fs = std::filesystem;
namespace async = base::async;
using namespace std::chrono_literals;
using Block = std::vector<float>;

// The microphone's sample-buffer delegate: hands each captured buffer to the microphone channel,
// never waiting. Called on the "fenla.trial-mic" queue.
class FenlaTrialMicDelegate final : public apple::NSObject,
                                    public apple::AVCaptureAudioDataOutputSampleBufferDelegate {
  APPLE_CLASS(FenlaTrialMicDelegate)
 public:
  void init_sender(async::mpsc::Sender<Block> mic) {
    mic_.emplace(std::move(mic));
    drop_ = true;
  }
  void captureOutput_didOutputSampleBuffer_fromConnection(
      apple::AVCaptureAudioDataOutput*, const apple::CMSampleBuffer& buffer,
      apple::AVCaptureAudioConnection*) override {
    if (!mic_) return;
    Block block(buffer.bytes.size() / sizeof(float));
    std::memcpy(block.data(), buffer.bytes.data(), block.size() * sizeof(float));
    // The output's own queue, not an audio thread: it may wait out the reader's brief hold of
    // the channel (a lock only tried lost a block now and then); full or closed, it is lost.
    (void)mic_->try_send(block);
  }

 protected:
  void dealloc() override {
    if (drop_) mic_.reset();  // the last sender closes the channel
    apple::NSObject::dealloc();
  }

 private:
  std::optional<async::mpsc::Sender<Block>> mic_;
  bool drop_ = false;
};
APPLE_DEFINE_CLASS(FenlaTrialMicDelegate, apple::NSObject,
                   "captureOutput:didOutputSampleBuffer:fromConnection:")

namespace {

constexpr auto kLimit = 30s;
constexpr uint64_t kLimitSamples = 30 * 48000;
constexpr auto kWait = 100ms;
constexpr size_t kMicCapacity = 64;
constexpr size_t kFakeBlock = 480;
constexpr const char* kVoice = "you";

const char* env_either(const char* first, const char* second) {
  const char* v = std::getenv(first);
  return v ? v : std::getenv(second);
}

// Plays `samples` as a microphone: 10 ms blocks, one every 10 ms of the async clock. A task
// rather than a thread of its own, so a paused clock waits for it from the moment it exists.
async::Task<async::Unit> fake_mic(std::vector<float> samples, async::mpsc::Sender<Block> mic) {
  for (size_t at = 0; at < samples.size(); at += kFakeBlock) {
    const size_t n = std::min(kFakeBlock, samples.size() - at);
    if (!co_await mic.send_async(Block(samples.begin() + at, samples.begin() + at + n))) break;
    co_await async::sleep(10ms);
  }
  co_return async::Unit{};
}

struct RealMic {
  std::shared_ptr<apple::AVCaptureSession> session;
  std::shared_ptr<apple::AVCaptureAudioDataOutput> output;
};

base::Result<RealMic> open_microphone(async::mpsc::Sender<Block> mic) {
  const apple::AVMediaType* audio = apple::AVMediaTypeAudioSymbol();
  if (!audio) return base::Error("AVMediaTypeAudio");
  auto device = apple::AVCaptureAudioDevice::defaultDeviceWithMediaType(*audio);
  if (!device) return base::Error("no microphone found");
  std::string why;
  auto input = apple::AVCaptureDeviceInput::deviceInputWithDevice(device, &why);
  if (!input) return base::Error("open microphone: " + why);
  RealMic out;
  out.output = apple::AVCaptureAudioDataOutput::make();
  out.output->setAudioSettings(
      apple::AudioSettings{apple::kAudioFormatLinearPCM, 48000, 1, 32, true, false, false});
  auto delegate = apple::make<FenlaTrialMicDelegate>();
  delegate->init_sender(std::move(mic));
  out.output->setSampleBufferDelegate_queue(delegate.get(), "fenla.trial-mic");
  out.session = apple::AVCaptureSession::make();
  out.session->beginConfiguration();
  if (!out.session->canAddInput(input)) return base::Error("microphone input rejected");
  out.session->addInput(input);
  if (!out.session->canAddOutput(out.output)) return base::Error("microphone output rejected");
  out.session->addOutput(out.output);
  out.session->commitConfiguration();
  out.session->startRunning();
  if (!out.session->isRunning()) return base::Error("the microphone did not start");
  return out;
}

}  // namespace

base::Result<std::vector<float>> wav_samples(std::string_view bytes) {
  const size_t tag = bytes.find("data");
  // The tag needs its 4-byte size field after it, or it is not a WAV we can read.
  if (tag == std::string_view::npos || bytes.size() - tag < 8) return base::Error("not a WAV");
  std::string_view body = bytes.substr(tag + 8);
  std::vector<float> out(body.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t v = static_cast<uint8_t>(body[4 * i]) | static_cast<uint8_t>(body[4 * i + 1]) << 8 |
                 static_cast<uint8_t>(body[4 * i + 2]) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(body[4 * i + 3])) << 24;
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}

base::Result<void> run(std::string_view model_file, const fs::path& dir,
                       std::optional<std::string> language, const std::atomic<bool>& stop,
                       async::mpsc::Sender<TrialEvent> events, std::atomic<uint64_t>* heard) {
  const bool fake = env_either("FENLA_NO_MIC", "LARKMOOT_NO_MIC") != nullptr;
  if (!fake) {
    if (stop) return base::ok();
    auto rt = TRY(async::Runtime::build({.name = "trial-permission", .workers = 1}));
    auto granted = rt->block_on(permissions::request_access(permissions::Device::Microphone));
    rt.reset();
    if (!granted.ok() || !*granted) {
      return base::Error(
          "microphone access is off. Allow it in System Settings → Privacy & Security → "
          "Microphone");
    }
  }
  if (stop) return base::ok();
  auto recognizer = TRY(fenla_stt::load(fenla_stt::Config{
      (dir / std::string(model_file)).string(),
      (dir / std::string(fenla_stt::catalog::kVadFile)).string(), std::move(language)}));
  auto transcriber =
      TRY(fenla_stt::Transcriber::start(std::move(recognizer), [events](fenla_stt::Line line) {
        events.send(event::Line{std::move(line)});
      }));
  // Halves named as references, not a structured binding: clang 14 cannot capture one.
  auto mic = async::mpsc::bounded<Block>(kMicCapacity);
  auto& mic_tx = mic.first;
  auto& mic_rx = mic.second;
  if (stop) {
    transcriber->stop();
    return base::ok();
  }

  std::optional<RealMic> real;
  std::optional<async::JoinHandle<async::Unit>> playing;  // the fake microphone
  // The loop below and the fake microphone run as tasks, so a paused clock in tests waits for
  // their work: a plain thread is not seen between two waits.
  auto built = async::Runtime::build({.name = "voice-trial", .workers = 1});
  if (!built.ok()) {
    transcriber->stop();
    return std::move(built).error().context("trial runtime");
  }
  std::unique_ptr<async::Runtime> runtime = std::move(*built);
  if (fake) {
    auto opened = [&]() -> base::Result<void> {
      const char* path = env_either("FENLA_FAKE_MIC", "LARKMOOT_FAKE_MIC");
      if (!path) return base::Error("FENLA_FAKE_MIC: a WAV to speak");
      std::ifstream in(path, std::ios::binary);
      if (!in) return base::Error(std::strerror(errno)).context(path);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (in.bad()) return base::Error("read error").context(path);
      auto samples = TRY(wav_samples(bytes));
      playing = runtime->spawn(fake_mic(std::move(samples), std::move(mic_tx)));
      return base::ok();
    }();
    if (!opened.ok()) {
      transcriber->stop();
      return opened;
    }
  } else {
    auto opened = open_microphone(std::move(mic_tx));
    if (!opened.ok()) {
      transcriber->stop();
      return std::move(opened).error();
    }
    real = std::move(*opened);
  }

  events.send(event::Started{});
  // The limit counts the samples heard, so a clock that runs ahead of the work (a paused one in
  // tests) cannot cut the speech short; a microphone that falls silent still ends on the clock.
  auto listen = [](const std::atomic<bool>& stop, async::mpsc::Receiver<Block>& mic,
                   fenla_stt::Transcriber& transcriber, std::atomic<uint64_t>* heard,
                   bool fake) -> async::Task<async::Unit> {
    const auto began = async::clock::now();
    uint64_t samples = 0;
    while (!stop && samples < kLimitSamples) {
      if (!fake && async::clock::now() - began >= kLimit) break;
      auto next = co_await async::timeout(kWait, mic.recv());
      if (!next) continue;
      if (!*next) break;  // the fake microphone ran out
      samples += (*next)->size();
      transcriber.feed(kVoice, std::move(**next));
      if (heard) ++*heard;
    }
    co_return async::Unit{};
  };
  (void)runtime->block_on(listen(stop, mic_rx, *transcriber, heard, fake));

  if (real) {
    real->session->stopRunning();
    real.reset();
  }
  mic_rx.close();
  // A fake microphone still playing sees the closed channel at its next block and ends; it is
  // waited for rather than dropped in the middle of a step.
  if (playing) (void)async::block_on(std::move(*playing));
  runtime.reset();
  transcriber->stop();
  return base::ok();
}

Trial start(const fenla_stt::catalog::Model& model, fs::path models_dir,
            std::optional<std::string> language) {
  // Halves named as references, not a structured binding: clang 14 cannot capture one.
  auto events = async::mpsc::unbounded<TrialEvent>();
  auto& tx = events.first;
  auto& rx = events.second;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto heard = std::make_shared<std::atomic<uint64_t>>(0);
  try {
    std::thread([file = std::string(model.file), dir = std::move(models_dir),
                 language = std::move(language), stop, heard, tx]() mutable {
      pthread_setname_np(pthread_self(), "voice-trial");
      auto r = run(file, dir, std::move(language), *stop, tx, heard.get());
      if (r.ok()) {
        tx.send(event::Ended{});
      } else {
        tx.send(event::Failed{r.error().to_string()});
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Told as a failed trial rather than ending the program.
    tx.send(event::Failed{base::Error(e.code().message()).context("trial thread").to_string()});
  }
  return Trial{std::move(rx), std::move(stop), std::move(heard)};
}

}  // namespace fenla_core::trial
