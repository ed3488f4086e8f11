// CoreMedia as the capture frameworks hand frames over: times and sample buffers that carry one
// image buffer.
//
// Threads: any; sample buffers are reference counted (CFRetain/CFRelease).
#pragma once

#include <cstdint>

#include "apple/core_graphics.h"
#include "apple/pixel_buffer.h"

namespace apple {

using CMTimeValue = std::int64_t;
using CMTimeScale = std::int32_t;
struct CMTime {
  CMTimeValue value = 0;
  CMTimeScale timescale = 0;
  std::uint32_t flags = 0;
  std::int64_t epoch = 0;
  bool operator==(const CMTime&) const = default;
};
inline constexpr std::uint32_t kCMTimeFlags_Valid = 1;
inline CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale) {
  return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}
// Seconds as a double; 0 for an invalid time.
double CMTimeGetSeconds(CMTime time);

class opaqueCMSampleBuffer : public NSObject {
  APPLE_CLASS(opaqueCMSampleBuffer)
 public:
  opaqueCMSampleBuffer(CVImageBufferRef image, CMTime presentation);

 protected:
  void dealloc() override;

 private:
  friend CVImageBufferRef CMSampleBufferGetImageBuffer(const opaqueCMSampleBuffer* buffer);
  friend CMTime CMSampleBufferGetPresentationTimeStamp(const opaqueCMSampleBuffer* buffer);
  CVImageBufferRef image_;
  CMTime presentation_;
};
using CMSampleBufferRef = opaqueCMSampleBuffer*;

// +1 sample buffer holding one more reference to `image` (which may be null: a sample without
// an image, as a stream's status samples are).
CMSampleBufferRef CMSampleBufferCreateReadyWithImageBuffer(CVImageBufferRef image,
                                                           CMTime presentation);
// The image, without an extra reference; null when the sample has none.
CVImageBufferRef CMSampleBufferGetImageBuffer(const opaqueCMSampleBuffer* buffer);
CMTime CMSampleBufferGetPresentationTimeStamp(const opaqueCMSampleBuffer* buffer);

}  // namespace apple
