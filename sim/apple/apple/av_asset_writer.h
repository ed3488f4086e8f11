// AVFoundation's media-file writer: AVAssetWriter with its inputs and the pixel-buffer adaptor.
// Behind it FFmpeg writes real files: the "ipod" muxer for Apple M4A, "mp4" for MPEG-4; AAC
// (64 kbit/s as configured) for sound and libx264 High for pictures. Movies are fragmented
// (every 5 s, the movie written with the first fragment, I/O flushed after each write), so a
// killed process loses at most the fragment it was filling. Each writer encodes on a thread of its
// own behind a bounded queue: while the queue is full its inputs are not ready for more data.
// x264 encodes a picture in one slice, two from 720p up; its threads end with the file.
//
// Threads: one owner thread at a time calls the writer and its inputs; the finish handler runs on
// the writer's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apple/av_foundation.h"
#include "apple/core_media.h"
#include "apple/foundation.h"
#include "apple/pixel_buffer.h"

namespace apple {

using AVFileType = const char*;
extern const AVFileType AVFileTypeMPEG4;
extern const AVFileType AVFileTypeAppleM4A;

// Keys of the output settings dictionaries (values are NSNumber, NSString or NSDictionary).
extern const char* const AVVideoCodecKey;
extern const char* const AVVideoCodecTypeH264;
extern const char* const AVVideoWidthKey;
extern const char* const AVVideoHeightKey;
extern const char* const AVVideoCompressionPropertiesKey;
extern const char* const AVVideoAverageBitRateKey;
extern const char* const AVVideoExpectedSourceFrameRateKey;
extern const char* const AVVideoMaxKeyFrameIntervalDurationKey;
extern const char* const AVVideoProfileLevelKey;
extern const char* const AVVideoProfileLevelH264HighAutoLevel;
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";

enum AVAssetWriterStatus : NSInteger {
  AVAssetWriterStatusUnknown = 0,
  AVAssetWriterStatusWriting = 1,
  AVAssetWriterStatusCompleted = 2,
  AVAssetWriterStatusFailed = 3,
  AVAssetWriterStatusCancelled = 4,
};

// An NSError with what AVFoundation puts in its user info.
struct AVError {
  NSError error;
  NSDictionary userInfo;  // NSUnderlyingErrorKey: an NSError, when there is one
  std::optional<NSString> localizedFailureReason;
};

class AVAssetWriter;

class AVAssetWriterInput {
 public:
  // Audio settings: "AVFormatIDKey", "AVSampleRateKey", "AVNumberOfChannelsKey",
  // "AVEncoderBitRateKey"; video settings: the AVVideo... keys above.
  static std::shared_ptr<AVAssetWriterInput> assetWriterInputWithMediaType_outputSettings(
      AVMediaType type, NSDictionary settings);
  AVMediaType mediaType() const { return type_; }
  const NSDictionary& outputSettings() const { return settings_; }
  void setExpectsMediaDataInRealTime(bool v) { realtime_ = v; }
  bool expectsMediaDataInRealTime() const { return realtime_; }
  bool isReadyForMoreMediaData() const;
  // Float mono (or packed multi-channel) PCM sample buffers.
  bool appendSampleBuffer(CMSampleBufferRef buffer);
  void markAsFinished();

  struct Impl;
  std::shared_ptr<Impl> impl_;

 private:
  AVMediaType type_ = AVMediaTypeAudio;
  NSDictionary settings_;
  bool realtime_ = false;
};

class AVAssetWriterInputPixelBufferAdaptor {
 public:
  static std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor>
  assetWriterInputPixelBufferAdaptorWithAssetWriterInput_sourcePixelBufferAttributes(
      std::shared_ptr<AVAssetWriterInput> input, const NSDictionary* attributes);
  // 420f/420v buffers of the input's size; the writer keeps its own reference until encoded.
  bool appendPixelBuffer_withPresentationTime(CVPixelBufferRef buffer, CMTime time);
  const std::shared_ptr<AVAssetWriterInput>& assetWriterInput() const { return input_; }

 private:
  std::shared_ptr<AVAssetWriterInput> input_;
};

class AVAssetWriter {
 public:
  // Null with `error` set when the URL is no file URL or the type unknown.
  static std::shared_ptr<AVAssetWriter> assetWriterWithURL_fileType_error(const NSURL& url,
                                                                          AVFileType type,
                                                                          NSError* error);
  ~AVAssetWriter();
  void setMovieFragmentInterval(CMTime interval);
  bool canAddInput(const std::shared_ptr<AVAssetWriterInput>& input) const;
  void addInput(std::shared_ptr<AVAssetWriterInput> input);
  bool startWriting();
  void startSessionAtSourceTime(CMTime time);
  void endSessionAtSourceTime(CMTime time);
  // The handler runs once, on the writer's thread, when the file is complete or has failed.
  void finishWritingWithCompletionHandler(std::function<void()> handler);
  void cancelWriting();
  AVAssetWriterStatus status() const;
  std::optional<AVError> error() const;
  NSURL outputURL() const;

  struct Impl;
  std::shared_ptr<Impl> impl_;

  // Control face.
  // While held, no input is ready for more data.
  void control_hold_ready(bool held);
  // The writer fails: status failed, error (domain, code) with an underlying NSError when given.
  void control_fail(NSString domain, NSInteger code, std::optional<NSError> underlying = {},
                    std::optional<NSString> reason = {});
  // finishWriting never completes and never calls its handler.
  void control_never_finish();
  // While held, the writer's thread takes no queued sample, frame or finish.
  void control_hold_jobs(bool held);
  // Blocks until every queued sample and frame has been encoded and written.
  void control_wait_idle();
  // Frames given to the encoder and written, audio samples encoded.
  std::int64_t control_frames_written() const;
};

namespace control {
// The writers made so far that are still alive, oldest first.
std::vector<std::shared_ptr<AVAssetWriter>> asset_writers();
// The most recently made writer still alive.
std::shared_ptr<AVAssetWriter> last_asset_writer();
// Whether FFmpeg's libraries are in the process: they are loaded by the first media file
// written or read, not at start.
bool ffmpeg_loaded();
}  // namespace control

}  // namespace apple
