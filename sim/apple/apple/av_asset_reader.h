// AVFoundation's media-file reader as a saved recording is read back: an asset on a file URL, its
// audio tracks and duration, and a reader with one track output that hands out linear PCM sample
// buffers. Behind it libavformat demuxes, libavcodec decodes (the encoder's priming samples
// trimmed as the file says) and libswresample converts to the output's rate and channel count as
// 32-bit floats. The control face makes the next copy of a buffer's bytes fail
// (control::fail_next_block_copy in core_media.h) or a reader stop early.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "apple/av_foundation.h"
#include "apple/core_media.h"
#include "apple/foundation.h"

namespace apple {

enum AVAssetReaderStatus : NSInteger {
  AVAssetReaderStatusUnknown = 0,
  AVAssetReaderStatusReading = 1,
  AVAssetReaderStatusCompleted = 2,
  AVAssetReaderStatusFailed = 3,
  AVAssetReaderStatusCancelled = 4,
};

class AVAssetTrack {
 public:
  AVMediaType mediaType() const { return type_; }
  int trackID() const { return index_; }

 private:
  friend class AVURLAsset;
  AVMediaType type_ = AVMediaTypeAudio;
  int index_ = 0;
};

class AVURLAsset {
 public:
  // Options are not modelled (pass null). Never fails; an unreadable file has no tracks and an
  // indefinite duration.
  static std::shared_ptr<AVURLAsset> URLAssetWithURL_options(const NSURL& url,
                                                            const NSDictionary* options);
  std::vector<std::shared_ptr<AVAssetTrack>> tracksWithMediaType(AVMediaType type) const;
  CMTime duration() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::shared_ptr<AVAssetTrack>> tracks_;
  CMTime duration_ = kCMTimeIndefinite;
};

class AVAssetReader;

class AVAssetReaderTrackOutput {
 public:
  // Settings: "AVFormatIDKey" ('lpcm'), "AVSampleRateKey", "AVNumberOfChannelsKey",
  // "AVLinearPCMBitDepthKey" (32), "AVLinearPCMIsFloatKey" (YES), "AVLinearPCMIsBigEndianKey"
  // (NO), "AVLinearPCMIsNonInterleaved" (NO).
  static std::shared_ptr<AVAssetReaderTrackOutput> assetReaderTrackOutputWithTrack_outputSettings(
      std::shared_ptr<AVAssetTrack> track, NSDictionary settings);
  void setAlwaysCopiesSampleData(bool v) { copies_ = v; }
  // +1 retained (CFRelease it); null when the track is done or the reader failed.
  CMSampleBufferRef copyNextSampleBuffer();

  struct Impl;
  std::shared_ptr<Impl> impl_;

 private:
  friend class AVAssetReader;
  std::shared_ptr<AVAssetTrack> track_;
  NSDictionary settings_;
  bool copies_ = true;
};

class AVAssetReader {
 public:
  // Null with `error` set when the asset's file cannot be opened.
  static std::shared_ptr<AVAssetReader> assetReaderWithAsset_error(
      std::shared_ptr<AVURLAsset> asset, NSError* error);
  ~AVAssetReader();
  bool canAddOutput(const std::shared_ptr<AVAssetReaderTrackOutput>& output) const;
  void addOutput(std::shared_ptr<AVAssetReaderTrackOutput> output);
  bool startReading();
  void cancelReading();
  AVAssetReaderStatus status() const;
  std::optional<NSError> error() const;

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

namespace control {
// The next reader started stops after handing out `buffers` sample buffers: copyNextSampleBuffer
// answers null and the status is failed with `error` (or with no error when none is given).
void end_next_reader_early(int buffers, std::optional<NSError> error);
void reset_readers();
}  // namespace control

}  // namespace apple
