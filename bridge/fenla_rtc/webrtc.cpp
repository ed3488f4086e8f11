/*
 * Keeps the media library running for as long as anything uses it: each runtime starts three
 * threads, the first one sets SSL up, the last one cleans it up, and an exit handler stops the
 * threads of runtimes still alive. Two process-wide locks order this: stopping is taken before
 * runtimes_lock, and runtimes_lock is not held while threads stop. A runtime also maps library
 * tracks to wrappers through weak references, so its registry keeps no wrapper alive. The log
 * sinks and random identifiers need no runtime.
 */
#include "fenla_rtc/webrtc.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "fenla_rtc/audio_track.h"
#include "fenla_rtc/media_stream.h"
#include "webrtc/environment.h"

namespace fenla_rtc {

namespace {

std::mutex runtimes_lock;
// Counts a runtime from before its threads start until after they have stopped, so it can exceed
// the size of live. The steps from 0 and back to 0 decide when SSL is set up and cleaned up.
int runtimes = 0;
// The runtimes alive, under runtimes_lock. A runtime can outlive its call (a track wrapper held
// somewhere keeps it), and its threads would go on using OpenSSL while the process's exit frees
// it: the exit stops them first.
std::vector<RtcRuntime*>* live = nullptr;
// Held while a runtime's threads stop, so that the exit waits for one another thread is stopping.
std::mutex stopping;

[[noreturn]] void fatal(const char* message) {
  RTC_LOG(LS_ERROR) << "Check failed: " << message;
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::abort();
}

std::unique_ptr<webrtc::Thread> start_thread(std::unique_ptr<webrtc::Thread> thread,
                                             const char* name) {
  thread->SetName(name, nullptr);
  thread->Start();
  return thread;
}

}  // namespace

// The exit handler stop_runtimes_at_exit registers.
void stop_live_runtimes() {
  std::lock_guard whole(stopping);
  std::vector<RtcRuntime*> open;
  {
    // Copied so that runtimes_lock is free while the threads stop. The pointers stay valid
    // meanwhile, because a destructor needs stopping before it can go on.
    std::lock_guard lock(runtimes_lock);
    if (live) open = *live;
  }
  for (auto* runtime : open) runtime->stop_threads();
}

void stop_runtimes_at_exit() {
  static const bool registered = [] {
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(stop_live_runtimes);
    return true;
  }();
  (void)registered;
}

std::shared_ptr<RtcRuntime> RtcRuntime::create() {
  return std::shared_ptr<RtcRuntime>(new RtcRuntime());
}

RtcRuntime::RtcRuntime() {
  RTC_LOG(LS_VERBOSE) << "RtcRuntime()";
  {
    std::lock_guard lock(runtimes_lock);
    // Done under the lock, so a second runtime created meanwhile waits until SSL is ready.
    if (runtimes == 0 && !webrtc::InitializeSSL()) fatal("Failed to InitializeSSL()");
    ++runtimes;
    // Never freed: the exit handler reads it.
    if (!live) live = new std::vector<RtcRuntime*>();
  }
  stop_runtimes_at_exit();
  network_ = start_thread(webrtc::Thread::CreateWithSocketServer(), "network_thread");
  worker_ = start_thread(webrtc::Thread::Create(), "worker_thread");
  signaling_ = start_thread(webrtc::Thread::Create(), "signaling_thread");
  // Listed last, when all three thread pointers are set, because stop_threads uses them unchecked.
  std::lock_guard lock(runtimes_lock);
  live->push_back(this);
}

void RtcRuntime::stop_threads() {
  worker_->Stop();
  signaling_->Stop();
  network_->Stop();
}

RtcRuntime::~RtcRuntime() {
  RTC_LOG(LS_VERBOSE) << "~RtcRuntime()";
  {
    // Stopping the threads and leaving the list are one step to the exit handler: it finds the
    // runtime whole or not at all.
    std::lock_guard whole(stopping);
    stop_threads();
    std::lock_guard lock(runtimes_lock);
    std::erase(*live, this);
  }
  {
    std::lock_guard lock(runtimes_lock);
    // With two runtimes the count goes 2, 1, 0, and only the last step cleans up, after this
    // runtime's own threads have stopped using SSL.
    if (--runtimes == 0 && !webrtc::CleanupSSL()) fatal("Failed to CleanupSSL()");
  }
  registry_.clear();
  signaling_.reset();
  worker_.reset();
  network_.reset();
}

std::shared_ptr<MediaStreamTrack> RtcRuntime::get_or_create_media_stream_track(
    const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) {
  std::lock_guard lock(registry_lock_);
  std::shared_ptr<MediaStreamTrack> found;
  // Gone wrappers leave the registry here, so it does not grow with every track ever met.
  std::erase_if(registry_, [&](const std::weak_ptr<MediaStreamTrack>& entry) {
    auto wrapper = entry.lock();
    if (!wrapper) return true;
    // Tracks match by the address of the library object. The scan goes on after a match, so that
    // later dead entries are dropped too.
    if (!found && wrapper->get() == track) found = std::move(wrapper);
    return false;
  });
  if (found) return found;
  std::shared_ptr<MediaStreamTrack> wrapper;
  if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
    wrapper = std::make_shared<VideoTrack>(
        shared_from_this(), webrtc::scoped_refptr<webrtc::VideoTrackInterface>(
                                static_cast<webrtc::VideoTrackInterface*>(track.get())));
  } else {
    wrapper = std::make_shared<AudioTrack>(
        shared_from_this(), webrtc::scoped_refptr<webrtc::AudioTrackInterface>(
                                static_cast<webrtc::AudioTrackInterface*>(track.get())));
  }
  registry_.push_back(wrapper);
  return wrapper;
}

std::shared_ptr<AudioTrack> RtcRuntime::get_or_create_audio_track(
    const webrtc::scoped_refptr<webrtc::AudioTrackInterface>& track) {
  // Null if the wrapper found is not an AudioTrack.
  return std::dynamic_pointer_cast<AudioTrack>(get_or_create_media_stream_track(track));
}

std::shared_ptr<VideoTrack> RtcRuntime::get_or_create_video_track(
    const webrtc::scoped_refptr<webrtc::VideoTrackInterface>& track) {
  return std::dynamic_pointer_cast<VideoTrack>(get_or_create_media_stream_track(track));
}

std::size_t RtcRuntime::registry_size() const {
  std::lock_guard lock(registry_lock_);
  return registry_.size();
}

// --- log sinks and identifiers ------------------------------------------------------------------

LogSink::LogSink(Callback callback) : callback_(std::move(callback)) {
  webrtc::LogMessage::AddLogToStream(this, webrtc::LS_VERBOSE);
}

LogSink::~LogSink() { webrtc::LogMessage::RemoveLogToStream(this); }

void LogSink::OnLogMessage(const std::string& message, webrtc::LoggingSeverity severity) {
  // The cast keeps the number, so it relies on both enums being numbered alike.
  callback_(base::utf8_lossy(message), LoggingSeverity(severity));
}

std::unique_ptr<LogSink> new_log_sink(LogSink::Callback callback) {
  auto sink = std::make_unique<LogSink>(std::move(callback));
  // The sink is registered by now, so no line falls between the old outputs and the new one.
  // Destroying the sink does not turn these outputs on again.
  webrtc::LogMessage::SetLogToStderr(false);
  webrtc::LogMessage::LogToDebug(webrtc::LS_NONE);
  return sink;
}

std::string create_random_uuid() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) fatal("RAND_bytes failed");
  // A drawn 0xB7 becomes 0x47 here, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  // 32 digits, 4 hyphens and the closing zero.
  char out[37];
  std::snprintf(out, sizeof(out),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return out;
}

}  // namespace fenla_rtc
