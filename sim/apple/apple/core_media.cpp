/*
 * Keeps CoreMedia's objects as counted memory. Sound travels from a block buffer that is created
 * zeroed and then filled, together with a format description, into a sample buffer, and is read
 * back through getters and CMBlockBufferCopyDataBytes. The sample buffer holds its own references
 * to both parts until dealloc, so the creator may release its own once it is made. The create
 * functions with an out pointer check their arguments before allocating, so a refused call leaves
 * that pointer untouched.
 */
#include "apple/core_media.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace apple {

namespace {

std::atomic<std::int64_t> g_live_media{0};
std::atomic<OSStatus> g_fail_copy{0};

// CoreFoundation-style counting shared by the three kinds.
struct Counted {
  std::atomic<int> refs{1};
  Counted() { g_live_media.fetch_add(1); }
  // Virtual because release deletes through a Counted pointer and the derived members must be
  // destroyed too.
  virtual ~Counted() { g_live_media.fetch_sub(1); }
  // Relaxed is enough: the caller already holds a reference, so the object cannot go away
  // meanwhile.
  void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    // fetch_sub gives the count before the drop, so 1 marks the last owner; acquire-release
    // ordering makes other owners' earlier writes visible before the delete.
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

}  // namespace

struct OpaqueCMBlockBuffer : Counted {
  std::vector<std::uint8_t> bytes;
};
struct opaqueCMFormatDescription : Counted {
  AudioStreamBasicDescription asbd;
};
APPLE_DEFINE_CLASS(opaqueCMSampleBuffer, NSObject)

opaqueCMSampleBuffer::opaqueCMSampleBuffer(CVImageBufferRef image, CMTime presentation)
    : image_(CVPixelBufferRetain(image)), presentation_(presentation) {}

opaqueCMSampleBuffer::opaqueCMSampleBuffer(CMBlockBufferRef data,
                                           CMAudioFormatDescriptionRef format,
                                           CMItemCount samples, CMTime presentation)
    : data_(data), format_(format), samples_(samples), presentation_(presentation) {
  data_->retain();
  format_->retain();
}

void opaqueCMSampleBuffer::dealloc() {
  CVPixelBufferRelease(image_);
  image_ = nullptr;
  if (data_) data_->release();
  if (format_) format_->release();
  data_ = nullptr;
  format_ = nullptr;
  NSObject::dealloc();
}

CMSampleBufferRef CMSampleBufferCreateReadyWithImageBuffer(CVImageBufferRef image,
                                                           CMTime presentation) {
  return new opaqueCMSampleBuffer(image, presentation);
}

CVImageBufferRef CMSampleBufferGetImageBuffer(const opaqueCMSampleBuffer* b) {
  return b ? b->image_ : nullptr;
}

CMTime CMTimeMakeWithSeconds(double seconds, CMTimeScale timescale) {
  // NaN and the infinities are handled first because llround has no defined result for them.
  // Halves round away from zero: 0.25 s at timescale 10 is 2.5 and becomes 3/10.
  if (std::isnan(seconds)) return kCMTimeInvalid;
  if (std::isinf(seconds)) return seconds > 0 ? kCMTimePositiveInfinity : CMTime{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0};
  return CMTimeMake(CMTimeValue(std::llround(seconds * timescale)), timescale);
}

double CMTimeGetSeconds(CMTime t) {
  if (!(t.flags & kCMTimeFlags_Valid)) return 0;
  // The flags are read before the timescale, as the indefinite and infinite constants have
  // timescale 0 and would otherwise come out as 0 seconds.
  if (t.flags & kCMTimeFlags_Indefinite) return std::numeric_limits<double>::quiet_NaN();
  if (t.flags & kCMTimeFlags_PositiveInfinity) return std::numeric_limits<double>::infinity();
  if (t.flags & kCMTimeFlags_NegativeInfinity) return -std::numeric_limits<double>::infinity();
  if (t.timescale == 0) return 0;
  return double(t.value) / double(t.timescale);
}

OSStatus CMBlockBufferCreateWithMemoryBlock(const void*, void* memory_block,
                                            std::size_t block_length, const void*,
                                            const void* custom_block_source,
                                            std::size_t offset_to_data, std::size_t data_length,
                                            std::uint32_t, CMBlockBufferRef* out) {
  if (!out) return kCMBlockBufferBadLengthParameterErr;
  if (memory_block || custom_block_source) return kCMBlockBufferBadCustomBlockSourceErr;
  if (offset_to_data + data_length > block_length) return kCMBlockBufferBadLengthParameterErr;
  auto* b = new OpaqueCMBlockBuffer;
  // Only the data part is stored and its offset is dropped: a block of 100 with offset 20 and
  // length 80 becomes 80 zero bytes addressed from 0.
  b->bytes.assign(data_length, 0);
  *out = b;
  return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferReplaceDataBytes(const void* source, CMBlockBufferRef destination,
                                       std::size_t offset, std::size_t length) {
  if (!source || !destination) return kCMBlockBufferBadLengthParameterErr;
  if (offset + length > destination->bytes.size()) return kCMBlockBufferBadOffsetParameterErr;
  std::memcpy(destination->bytes.data() + offset, source, length);
  return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef source, std::size_t offset,
                                    std::size_t length, void* destination) {
  // Taking and clearing in one atomic step lets a scripted failure hit a single call. It comes
  // before the argument checks, so a call with null pointers uses it up too.
  if (OSStatus fail = g_fail_copy.exchange(0)) return fail;
  if (!source || !destination) return kCMBlockBufferBadLengthParameterErr;
  if (offset + length > source->bytes.size()) return kCMBlockBufferBadOffsetParameterErr;
  std::memcpy(destination, source->bytes.data() + offset, length);
  return kCMBlockBufferNoErr;
}

std::size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer) {
  return buffer ? buffer->bytes.size() : 0;
}

OSStatus CMAudioFormatDescriptionCreate(const void*, const AudioStreamBasicDescription* asbd,
                                        std::size_t, const void*, std::size_t, const void*,
                                        const void*, CMAudioFormatDescriptionRef* out) {
  // mBytesPerFrame may be 0; that switches off the size check when a sample buffer is made.
  if (!asbd || !out || asbd->mSampleRate <= 0 || asbd->mChannelsPerFrame == 0) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  auto* d = new opaqueCMFormatDescription;
  d->asbd = *asbd;
  *out = d;
  return 0;
}

const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef desc) {
  return desc ? &desc->asbd : nullptr;
}

OSStatus CMAudioSampleBufferCreateReadyWithPacketDescriptions(
    const void*, CMBlockBufferRef data, CMAudioFormatDescriptionRef format,
    CMItemCount num_samples, CMTime presentation_time, const void*, CMSampleBufferRef* out) {
  if (!data || !format || !out) return kCMSampleBufferError_RequiredParameterMissing;
  const auto bytes_per_frame = format->asbd.mBytesPerFrame;
  // The sign is tested first, since a negative count would turn into a huge size_t. At 8 bytes per
  // frame, 480 frames need 3840 bytes; surplus data is accepted.
  if (num_samples < 0 || (bytes_per_frame &&
                          std::size_t(num_samples) * bytes_per_frame > data->bytes.size())) {
    return kCMSampleBufferError_InvalidMediaFormat;
  }
  auto* s = new opaqueCMSampleBuffer(data, format, num_samples, presentation_time);
  *out = s;
  return 0;
}

CMBlockBufferRef CMSampleBufferGetDataBuffer(const opaqueCMSampleBuffer* b) {
  return b ? b->data_ : nullptr;
}
CMAudioFormatDescriptionRef CMSampleBufferGetFormatDescription(const opaqueCMSampleBuffer* b) {
  return b ? b->format_ : nullptr;
}
CMItemCount CMSampleBufferGetNumSamples(const opaqueCMSampleBuffer* b) {
  return b ? b->samples_ : 0;
}
CMTime CMSampleBufferGetPresentationTimeStamp(const opaqueCMSampleBuffer* b) {
  // The default CMTime has no valid flag, so a null buffer yields an invalid time.
  return b ? b->presentation_ : CMTime{};
}

// Overloads are needed because Counted does not derive from NSObject, which the general CFRetain
// takes.
void CFRetain(CMBlockBufferRef cf) {
  if (cf) cf->retain();
}
void CFRelease(CMBlockBufferRef cf) {
  if (cf) cf->release();
}
void CFRetain(CMAudioFormatDescriptionRef cf) {
  if (cf) cf->retain();
}
void CFRelease(CMAudioFormatDescriptionRef cf) {
  if (cf) cf->release();
}

namespace control {
void fail_next_block_copy(OSStatus status) { g_fail_copy.store(status); }
std::int64_t live_core_media_objects() { return g_live_media.load(); }
}  // namespace control

}  // namespace apple
