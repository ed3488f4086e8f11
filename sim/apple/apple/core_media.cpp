#include "apple/core_media.h"

namespace apple {

APPLE_DEFINE_CLASS(opaqueCMSampleBuffer, NSObject)

double CMTimeGetSeconds(CMTime t) {
  if (!(t.flags & kCMTimeFlags_Valid) || t.timescale == 0) return 0;
  return double(t.value) / double(t.timescale);
}

opaqueCMSampleBuffer::opaqueCMSampleBuffer(CVImageBufferRef image, CMTime presentation)
    : image_(CVPixelBufferRetain(image)), presentation_(presentation) {}

void opaqueCMSampleBuffer::dealloc() {
  CVPixelBufferRelease(image_);
  image_ = nullptr;
  NSObject::dealloc();
}

CMSampleBufferRef CMSampleBufferCreateReadyWithImageBuffer(CVImageBufferRef image,
                                                           CMTime presentation) {
  return new opaqueCMSampleBuffer(image, presentation);
}

CVImageBufferRef CMSampleBufferGetImageBuffer(const opaqueCMSampleBuffer* b) {
  return b ? b->image_ : nullptr;
}

CMTime CMSampleBufferGetPresentationTimeStamp(const opaqueCMSampleBuffer* b) {
  return b ? b->presentation_ : CMTime{};
}

}  // namespace apple
