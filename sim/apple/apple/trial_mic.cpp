/*
 * Simulates one microphone's capture chain: samples from speak() or a live microphone are cut into
 * buffers, queued in the session's Impl and handed to the delegate on a thread that stands for the
 * output's serial queue. Faults, the last output's settings and a weak link to the latest session
 * sit in one process-wide record, which the control functions set and read. That record and each
 * Impl have their own mutex, and no function here takes one while holding the other. An input and
 * an output must be added before startRunning(), or no thread starts.
 */
#include "apple/trial_mic.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace apple {

namespace {

// Process-wide record behind the control functions, guarded by its own m. The link to the session
// is weak, so it does not keep a dropped session alive.
struct Mic {
  std::mutex m;
  control::MicFault fault = control::MicFault::kNone;
  std::optional<AudioSettings> settings;
  std::string queue;
  std::string delegate_class;
  std::weak_ptr<AVCaptureSession::Impl> running;
  std::optional<control::LiveMic> live;
  int dropped = 0;
};
Mic& mic() {
  static Mic m;
  return m;
}

}  // namespace

// A live microphone's backlog past which its oldest blocks go: two seconds.
constexpr std::size_t kMaxPending = 200;

// The part of a session that its threads share. Here m guards pending, running, stopping and
// stop_live; input and output are set without it.
struct AVCaptureSession::Impl {
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<AVCaptureDeviceInput> input;
  std::shared_ptr<AVCaptureAudioDataOutput> output;
  std::deque<CMSampleBuffer> pending;
  bool running = false;
  bool stopping = false;
  std::thread queue;  // the output's serial queue
  std::function<void()> stop_live;  // set while the machine's microphone feeds this session

  // From the live microphone's thread.
  void heard(const float* mono, std::size_t n) {
    CMSampleBuffer b;
    b.bytes.resize(n * sizeof(float));
    std::memcpy(b.bytes.data(), mono, b.bytes.size());
    bool dropped = false;
    {
      std::lock_guard lock(m);
      // A block that arrives before the start or after the stop is discarded and not counted as
      // dropped.
      if (!running) return;
      // At 480 samples a block, 200 blocks are 96,000 samples, two seconds at 48 kHz. Block 201
      // pushes out block 1, so a slow delegate loses the oldest sound.
      if (pending.size() >= kMaxPending) {
        pending.pop_front();
        dropped = true;
      }
      pending.push_back(std::move(b));
    }
    cv.notify_all();
    if (dropped) {
      std::lock_guard lock(mic().m);
      ++mic().dropped;
    }
  }

  void serve(AVCaptureAudioDataOutput* output, Ref<NSObject> delegate, std::string label) {
    // Linux takes at most 15 characters plus the terminator for a thread name and rejects a longer
    // one outright, hence the cut.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    static const SEL kDeliver =
        sel_registerName("captureOutput:didOutputSampleBuffer:fromConnection:");
    // The delegate must both answer the selector in the class registry and implement the C++
    // interface. Otherwise receiver is null and buffers are still taken off the queue, but go
    // nowhere.
    auto* receiver =
        delegate && class_respondsToSelector(object_getClass(delegate.get()), kDeliver)
            ? dynamic_cast<AVCaptureAudioDataOutputSampleBufferDelegate*>(delegate.get())
            : nullptr;
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !pending.empty(); });
      // Stopping wins over a backlog: the thread leaves without delivering what is still pending.
      if (stopping) return;
      CMSampleBuffer b = std::move(pending.front());
      pending.pop_front();
      // The delegate runs with m free, so new blocks can queue up and isRunning() can be asked
      // meanwhile. It must not stop the session from inside this call, as stop() joins this very
      // thread.
      lock.unlock();
      if (receiver)
        receiver->captureOutput_didOutputSampleBuffer_fromConnection(output, b, nullptr);
      lock.lock();
    }
  }
  void stop() {
    std::function<void()> live;
    {
      std::lock_guard lock(m);
      if (!running) return;
      running = false;
      stopping = true;
      // Moved out so that it can be called without m, which heard() needs on the microphone's
      // thread.
      live = std::move(stop_live);
    }
    if (live) live();  // before the queue goes: no block arrives after this
    cv.notify_all();
    if (queue.joinable()) queue.join();
  }
};

std::shared_ptr<AVCaptureAudioDevice> AVCaptureAudioDevice::defaultDeviceWithMediaType(
    AVMediaType type) {
  std::lock_guard lock(mic().m);
  if (type != AVMediaTypeAudio || mic().fault == control::MicFault::kNoDevice) return nullptr;
  return std::make_shared<AVCaptureAudioDevice>();
}

std::shared_ptr<AVCaptureDeviceInput> AVCaptureDeviceInput::deviceInputWithDevice(
    const std::shared_ptr<AVCaptureAudioDevice>& device, std::string* error) {
  std::lock_guard lock(mic().m);
  if (!device || mic().fault == control::MicFault::kInputError) {
    if (error) *error = "The operation couldn’t be completed. (OSStatus error -10851.)";
    return nullptr;
  }
  return std::make_shared<AVCaptureDeviceInput>();
}

std::shared_ptr<AVCaptureAudioDataOutput> AVCaptureAudioDataOutput::make() {
  return std::make_shared<AVCaptureAudioDataOutput>();
}

void AVCaptureAudioDataOutput::setAudioSettings(const AudioSettings& settings) {
  settings_ = settings;
}

void AVCaptureAudioDataOutput::setSampleBufferDelegate_queue(NSObject* delegate,
                                                             std::string queue) {
  delegate_ = Ref<NSObject>(delegate);
  queue_ = std::move(queue);
}

std::shared_ptr<AVCaptureSession> AVCaptureSession::make() {
  auto s = std::make_shared<AVCaptureSession>();
  s->impl_ = std::make_shared<Impl>();
  return s;
}

// The thread uses Impl through a raw pointer and must be joined before Impl goes; destroying a
// joinable std::thread would end the process. impl_ is set by make(), so sessions must come from
// there.
AVCaptureSession::~AVCaptureSession() { impl_->stop(); }
void AVCaptureSession::beginConfiguration() {}

bool AVCaptureSession::canAddInput(const std::shared_ptr<AVCaptureDeviceInput>& input) const {
  std::lock_guard lock(mic().m);
  return input && mic().fault != control::MicFault::kInputRejected;
}

void AVCaptureSession::addInput(std::shared_ptr<AVCaptureDeviceInput> input) {
  impl_->input = std::move(input);
}

bool AVCaptureSession::canAddOutput(const std::shared_ptr<AVCaptureAudioDataOutput>& output) const {
  std::lock_guard lock(mic().m);
  return output && mic().fault != control::MicFault::kOutputRejected;
}

void AVCaptureSession::addOutput(std::shared_ptr<AVCaptureAudioDataOutput> output) {
  impl_->output = std::move(output);
}

void AVCaptureSession::commitConfiguration() {}

void AVCaptureSession::startRunning() {
  std::optional<control::LiveMic> live;
  {
    std::lock_guard lock(mic().m);
    // Returns before anything is recorded, so the session stays stopped and mic_settings() keeps
    // its earlier value.
    if (mic().fault == control::MicFault::kNotRunning) return;
    if (impl_->output) {
      mic().settings = impl_->output->settings_;
      mic().queue = impl_->output->queue_;
      mic().delegate_class =
          impl_->output->delegate_ ? impl_->output->delegate_->className() : std::string();
    }
    mic().running = impl_;
    // Copied so that start runs without the record's lock, which heard() takes when it counts a
    // dropped block.
    live = mic().live;
  }
  if (!impl_->input || !impl_->output) return;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->running) return;
    // Set before the live microphone starts, because heard() discards blocks while running is
    // false.
    impl_->running = true;
    impl_->stopping = false;
    impl_->queue = std::thread(&Impl::serve, impl_.get(), impl_->output.get(),
                               impl_->output->delegate_, impl_->output->queue_);
  }
  if (!live || !live->start) return;
  std::weak_ptr<Impl> weak = impl_;
  // The weak pointer lets a block that comes after the session is gone do nothing, and keeps Impl
  // alive while heard() runs.
  const bool started = live->start([weak](const float* mono, std::size_t n) {
    if (auto s = weak.lock()) s->heard(mono, n);
  });
  if (!started) return;  // runs silent, as with no microphone behind it
  std::lock_guard lock(impl_->m);
  if (impl_->running) {
    impl_->stop_live = live->stop;
  } else if (live->stop) {
    live->stop();  // stopped meanwhile
  }
}

bool AVCaptureSession::isRunning() const {
  std::lock_guard lock(impl_->m);
  return impl_->running;
}

void AVCaptureSession::stopRunning() { impl_->stop(); }

namespace control {

void set_mic_fault(MicFault fault) {
  std::lock_guard lock(mic().m);
  mic().fault = fault;
}

bool speak(const std::vector<float>& samples) {
  std::shared_ptr<AVCaptureSession::Impl> s;
  {
    std::lock_guard lock(mic().m);
    s = mic().running.lock();
  }
  if (!s) return false;
  {
    std::lock_guard lock(s->m);
    if (!s->running) return false;
    // 1000 samples become buffers of 480, 480 and 40, or 1920, 1920 and 160 bytes. The backlog
    // limit does not apply here, and true means queued, not yet delivered.
    for (size_t at = 0; at < samples.size(); at += 480) {
      const size_t n = std::min<size_t>(480, samples.size() - at);
      CMSampleBuffer b;
      b.bytes.resize(n * sizeof(float));
      std::memcpy(b.bytes.data(), samples.data() + at, b.bytes.size());
      s->pending.push_back(std::move(b));
    }
  }
  s->cv.notify_all();
  return true;
}

std::optional<AudioSettings> mic_settings() {
  std::lock_guard lock(mic().m);
  return mic().settings;
}

std::string mic_queue() {
  std::lock_guard lock(mic().m);
  return mic().queue;
}

std::string mic_delegate_class() {
  std::lock_guard lock(mic().m);
  return mic().delegate_class;
}

bool mic_running() {
  std::shared_ptr<AVCaptureSession::Impl> s;
  {
    std::lock_guard lock(mic().m);
    s = mic().running.lock();
  }
  if (!s) return false;
  std::lock_guard lock(s->m);
  return s->running;
}

// Takes effect at the next startRunning(); a session already running keeps the microphone it
// started with.
void use_live_mic(std::optional<LiveMic> live) {
  std::lock_guard lock(mic().m);
  mic().live = std::move(live);
}

int live_mic_dropped() {
  std::lock_guard lock(mic().m);
  return mic().dropped;
}

// Does not stop a running session, but unlinks it, so speak() and mic_running() answer false until
// another start.
void reset_mic() {
  std::lock_guard lock(mic().m);
  mic().live.reset();
  mic().dropped = 0;
  mic().fault = MicFault::kNone;
  mic().settings.reset();
  mic().queue.clear();
  mic().delegate_class.clear();
  mic().running.reset();
}

}  // namespace control

}  // namespace apple
