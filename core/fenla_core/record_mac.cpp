/*
 * Encodes mono audio to AAC, with an optional H.264 screen track, through one AVAssetWriter.
 * Creation sets up the inputs, starts writing and opens the session at time zero; audio and frames
 * may then be appended until finish closes the file. Audio is placed by a running sample count and
 * frames by microsecond times from the caller, both measured from that same zero. A slow encoder
 * costs a chunk or a frame and not the recording, whereas a failed writer is reported as an error.
 */
#include "fenla_core/record_mac.h"

#include <sys/stat.h>

#include <any>
#include <cstdio>
#include <filesystem>

#include "apple/foundation.h"
#include "base/log.h"

namespace fenla_core::record_mac {

using namespace std::chrono_literals;
namespace async = base::async;

namespace {

base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_core::record_mac");
  return l;
}

apple::NSDictionary audio_settings() {
  return {
      {"AVFormatIDKey", apple::NSNumber::numberWithUnsignedInt(1633772320)},  // 'aac '
      {"AVSampleRateKey", apple::NSNumber::numberWithDouble(48000.0)},
      {"AVNumberOfChannelsKey", apple::NSNumber::numberWithUnsignedInt(1)},
      {"AVEncoderBitRateKey", apple::NSNumber::numberWithUnsignedInt(64000)},
  };
}

// The key constants can be null here, so all of them are checked before any goes into a dictionary
// or an NSString.
base::Result<apple::NSDictionary> video_settings(const VideoSettings& v) {
  using namespace apple;
  for (const char* key : {AVVideoCodecKey, AVVideoCodecTypeH264, AVVideoWidthKey,
                          AVVideoHeightKey, AVVideoCompressionPropertiesKey,
                          AVVideoAverageBitRateKey, AVVideoExpectedSourceFrameRateKey,
                          AVVideoMaxKeyFrameIntervalDurationKey, AVVideoProfileLevelKey,
                          AVVideoProfileLevelH264HighAutoLevel}) {
    if (!key) return base::Error("missing AVFoundation key");
  }
  // A frame rate of 0 is passed on as 1. Key frames are at most 2 seconds apart, which at 30 fps
  // means no more than 60 frames from one to the next.
  NSDictionary compression{
      {AVVideoAverageBitRateKey, NSNumber::numberWithUnsignedInt(v.bit_rate)},
      {AVVideoExpectedSourceFrameRateKey, NSNumber::numberWithUnsignedInt(v.fps ? v.fps : 1)},
      {AVVideoMaxKeyFrameIntervalDurationKey, NSNumber::numberWithDouble(2.0)},
      {AVVideoProfileLevelKey, NSString(AVVideoProfileLevelH264HighAutoLevel)},
  };
  return NSDictionary{
      {AVVideoCodecKey, NSString(AVVideoCodecTypeH264)},
      {AVVideoWidthKey, NSNumber::numberWithUnsignedInt(v.width)},
      {AVVideoHeightKey, NSNumber::numberWithUnsignedInt(v.height)},
      {AVVideoCompressionPropertiesKey, std::move(compression)},
  };
}

// Both states are final: an input of such a writer won't become ready again, so waiting for it is
// pointless.
bool failed_or_cancelled(const apple::AVAssetWriter& w) {
  const auto s = w.status();
  return s == apple::AVAssetWriterStatusFailed || s == apple::AVAssetWriterStatusCancelled;
}

}  // namespace

std::string writer_failure(const apple::AVAssetWriter& writer) {
  auto e = writer.error();
  if (!e) return "the encoder failed";
  std::string underlying = "none";
  if (auto it = e->userInfo.find(apple::NSUnderlyingErrorKey); it != e->userInfo.end()) {
    // The pointer form of any_cast gives null for a value of another type, so an unexpected entry
    // leaves the text at "none" and doesn't throw.
    if (const auto* u = std::any_cast<apple::NSError>(&it->second)) {
      underlying = fmt::format("{} {} ({})", u->domain.str(), u->code,
                               u->localizedDescription.str());
    }
  }
  const std::string reason =
      e->localizedFailureReason ? e->localizedFailureReason->str() : std::string();
  log().warn("AVAssetWriter failed: {} {} underlying={} reason={}", e->error.domain.str(),
             e->error.code, underlying, reason);
  return fmt::format("the encoder failed ({} {})", e->error.domain.str(), e->error.code);
}

base::Result<MediaWriter> MediaWriter::create(const std::string& path,
                                              std::optional<VideoSettings> video) {
  struct stat st;
  // lstat doesn't follow links, so even a symbolic link whose target is missing counts as an
  // existing file.
  if (::lstat(path.c_str(), &st) == 0) return base::Error(fmt::format("{} already exists", path));
  if (!apple::is_utf8(path)) return base::Error("the path isn't UTF-8");
  const apple::NSURL url = apple::NSURL::fileURLWithPath(apple::NSString(path));
  const apple::AVFileType type = video ? apple::AVFileTypeMPEG4 : apple::AVFileTypeAppleM4A;
  if (!type) return base::Error(video ? "no MPEG-4 file type" : "no M4A file type");

  MediaWriter w;
  w.path_ = path;
  apple::NSError err;
  w.writer_ = apple::AVAssetWriter::assetWriterWithURL_fileType_error(url, type, &err);
  if (!w.writer_) return base::Error(err.localizedDescription.str());
  // Every 5 seconds of media a fragment is written out, which keeps the file playable up to the
  // last fragment if finish is never reached.
  w.writer_->setMovieFragmentInterval(apple::CMTimeMake(5, 1));

  w.audio_input_ = apple::AVAssetWriterInput::assetWriterInputWithMediaType_outputSettings(
      apple::AVMediaTypeAudio, audio_settings());
  w.audio_input_->setExpectsMediaDataInRealTime(true);
  if (!w.writer_->canAddInput(w.audio_input_)) {
    return base::Error("the recording can't take audio");
  }
  // AVAssetWriter takes inputs only before startWriting, so the audio and the screen input are
  // both added ahead of it.
  w.writer_->addInput(w.audio_input_);

  if (video) {
    auto settings = TRY(video_settings(*video));
    Video v;
    v.input = apple::AVAssetWriterInput::assetWriterInputWithMediaType_outputSettings(
        apple::AVMediaTypeVideo, std::move(settings));
    v.input->setExpectsMediaDataInRealTime(true);
    if (!w.writer_->canAddInput(v.input)) {
      return base::Error(
          fmt::format("the recording can't take the screen at {}x{}", video->width, video->height));
    }
    w.writer_->addInput(v.input);
    // No source attributes are given because the pixel buffers come from the caller and not from a
    // pool of the adaptor.
    v.adaptor = apple::AVAssetWriterInputPixelBufferAdaptor::
        assetWriterInputPixelBufferAdaptorWithAssetWriterInput_sourcePixelBufferAttributes(
            v.input, nullptr);
    w.video_ = std::move(v);
  }

  if (!w.writer_->startWriting()) return base::Error(writer_failure(*w.writer_));
  // The session can start only once writing has started. Zero here is what both sample 0 and a
  // frame time of 0 refer to.
  w.writer_->startSessionAtSourceTime(apple::CMTimeMake(0, kRate));

  // This describes the input of append_audio, not the encoded track: one 4-byte float per channel
  // and one channel make 4 bytes per frame, and uncompressed audio has one frame per packet.
  apple::AudioStreamBasicDescription asbd;
  asbd.mSampleRate = 48000.0;
  asbd.mFormatID = apple::kAudioFormatLinearPCMID;
  asbd.mFormatFlags = 9;  // float, packed
  asbd.mBytesPerPacket = 4;
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = 4;
  asbd.mChannelsPerFrame = 1;
  asbd.mBitsPerChannel = 32;
  apple::CMAudioFormatDescriptionRef desc = nullptr;
  const apple::OSStatus status = apple::CMAudioFormatDescriptionCreate(
      nullptr, &asbd, 0, nullptr, 0, nullptr, nullptr, &desc);
  if (status != 0 || !desc) return base::Error(fmt::format("audio format: {}", status));
  // Create hands over one reference; the deleter gives it back when the last owner goes, so moving
  // the writer neither leaks nor releases it twice.
  w.audio_format_.reset(desc, [](apple::CMAudioFormatDescriptionRef d) { apple::CFRelease(d); });
  return w;
}

// Copies the samples into a sample buffer stamped samples_ / 48000, then polls until the input
// takes it. After 48000 samples, a chunk of 480 is stamped 1.00 s and the one after it 1.01 s. The
// calling thread is blocked meanwhile.
base::Result<void> MediaWriter::append_audio(const float* samples, std::size_t n) {
  const std::size_t bytes = n * sizeof(float);
  apple::CMBlockBufferRef block = nullptr;
  // With no memory passed in, the block allocates its own at once, so the caller's samples aren't
  // referenced after the copy.
  apple::OSStatus s = apple::CMBlockBufferCreateWithMemoryBlock(
      nullptr, nullptr, bytes, nullptr, nullptr, 0, bytes, apple::kCMBlockBufferAssureMemoryNowFlag,
      &block);
  if (s != 0 || !block) return base::Error(fmt::format("audio buffer: {}", s));
  std::unique_ptr<apple::OpaqueCMBlockBuffer, void (*)(apple::CMBlockBufferRef)> block_ref(
      block, [](apple::CMBlockBufferRef b) { apple::CFRelease(b); });
  if ((s = apple::CMBlockBufferReplaceDataBytes(samples, block, 0, bytes)) != 0) {
    return base::Error(fmt::format("copying audio: {}", s));
  }
  apple::CMSampleBufferRef sample = nullptr;
  s = apple::CMAudioSampleBufferCreateReadyWithPacketDescriptions(
      nullptr, block, audio_format_.get(), apple::CMItemCount(n),
      apple::CMTimeMake(apple::CMTimeValue(samples_), kRate), nullptr, &sample);
  if (s != 0 || !sample) return base::Error(fmt::format("audio sample: {}", s));
  std::unique_ptr<apple::opaqueCMSampleBuffer, void (*)(apple::CMSampleBufferRef)> sample_ref(
      sample, [](apple::CMSampleBufferRef b) { apple::CFRelease(b); });

  const async::Instant began = async::clock::now();
  // Readiness is tested before the time limit, so an input that becomes ready during the last
  // sleep still gets the chunk.
  for (;;) {
    if (audio_input_->isReadyForMoreMediaData()) {
      if (!audio_input_->appendSampleBuffer(sample)) return base::Error(writer_failure(*writer_));
      samples_ += n;
      return base::ok();
    }
    // Without this test a dead writer would look like a slow one, and each chunk would cost the
    // full wait and count as skipped.
    if (failed_or_cancelled(*writer_)) return base::Error(writer_failure(*writer_));
    if (async::clock::now() - began > 500ms) {
      log().warn("recording: the encoder fell behind, skipping a chunk");
      // The skipped samples still count, so later audio keeps its place: losing 4800 samples
      // leaves a gap of 0.1 s and doesn't pull what follows forward.
      samples_ += n;
      fell_behind_ = true;
      return base::ok();
    }
    async::block_on(async::sleep(2ms));
  }
}

base::Result<void> append_frame(MediaWriter& w, apple::CVPixelBufferRef buffer,
                                std::int64_t pts_us) {
  // Presentation times must rise strictly. A frame at or before the last one is dropped with
  // success and isn't counted in skipped_frames_.
  if (!w.video_ || (w.video_->last_us && pts_us <= *w.video_->last_us)) return base::ok();
  apple::AutoreleasePool pool;
  if (w.video_->input->isReadyForMoreMediaData()) {
    if (!w.video_->adaptor->appendPixelBuffer_withPresentationTime(
            buffer, apple::CMTimeMake(pts_us, 1000000))) {
      return base::Error(writer_failure(*w.writer_));
    }
    // Moves only after a successful append, because finish takes it as the end of the video.
    w.video_->last_us = pts_us;
  } else if (failed_or_cancelled(*w.writer_)) {
    return base::Error(writer_failure(*w.writer_));
  } else {
    // Frames aren't waited for as audio is: each carries its own time, so leaving one out shifts
    // nothing after it.
    ++w.skipped_frames_;
  }
  return base::ok();
}

base::Result<std::uint64_t> MediaWriter::finish() && {
  if (video_ && skipped_frames_ != 0) {
    log().info("recording: screen frames the encoder couldn't take skipped={}", skipped_frames_);
  }
  apple::AutoreleasePool pool;
  // Audio decides whether there is a recording: with no samples the file is removed even if frames
  // were appended. The removal error is ignored, since cancelling may already have deleted the
  // file.
  if (samples_ == 0) {
    writer_->cancelWriting();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    return base::Error("nothing was recorded");
  }
  audio_input_->markAsFinished();
  if (video_) video_->input->markAsFinished();
  // Multiplying first keeps the fraction: 72000 samples give 1500000 µs, while dividing first
  // would give a whole second.
  const std::int64_t audio_end = std::int64_t(samples_ * 1000000 / kRate);
  const std::int64_t video_end = video_ && video_->last_us ? *video_->last_us : 0;
  // The session ends at the later track, so neither is cut: audio to 1500000 µs and a last frame
  // at 1560000 µs end it at 1560000.
  writer_->endSessionAtSourceTime(apple::CMTimeMake(std::max(audio_end, video_end), 1000000));

  auto [tx, rx] = async::oneshot::channel<async::Unit>();
  // The handler shares ownership of the sender and touches nothing else, so it may still run after
  // a timeout has made this method return.
  auto shared_tx = std::make_shared<decltype(tx)>(std::move(tx));
  writer_->finishWritingWithCompletionHandler([shared_tx] { shared_tx->send(async::Unit{}); });
  auto signalled = async::block_on(async::timeout(10s, std::move(rx)));
  if (!signalled) {
    return base::Error("timed out after 10 s").context("finishing the file took too long");
  }
  // The outer result tells whether the wait ran out; this inner one is empty when the sender was
  // dropped without sending.
  if (!*signalled) {
    return base::Error("the writer let go of its completion")
        .context("finishing the file took too long");
  }
  // The completion handler also runs when writing failed, so the status has to be read before the
  // file counts as complete.
  if (writer_->status() != apple::AVAssetWriterStatusCompleted) {
    return base::Error(writer_failure(*writer_));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec) return base::Error(fmt::format("{}: {}", path_, ec.message()));
  return std::uint64_t(size);
}

}  // namespace fenla_core::record_mac

namespace fenla_core::record {

base::Result<void> append_newest_frame(FrameReceiver* frames, record_mac::MediaWriter& writer,
                                       base::async::Instant start) {
  if (!frames) return base::ok();
  std::optional<FrameMessage> newest;
  while (auto m = frames->try_recv()) newest = std::move(m);  // older ones are released here
  if (!newest) return base::ok();
  // A frame taken before the start counts as taken at the start. Two such frames in successive
  // calls both get 60000 µs, and append_frame drops the second.
  const auto since = newest->at > start ? newest->at - start : base::async::Duration::zero();
  // A frame 100 ms after the start is stamped 160000 µs.
  const std::int64_t pts_us =
      std::chrono::duration_cast<std::chrono::microseconds>(since).count() + 60000;
  // The buffer is only lent to append_frame; newest keeps its reference until this function
  // returns.
  return record_mac::append_frame(writer, newest->pixels.get(), pts_us);
}

}  // namespace fenla_core::record
