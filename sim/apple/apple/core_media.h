// CoreMedia as the capture frameworks hand frames over and as recordings use it: times, block
// buffers, audio format descriptions and sample buffers that carry one image buffer or audio
// samples. Sample buffers are NSObjects (CFRetain/CFRelease of core_graphics.h); block buffers and
// format descriptions are counted the same way through the overloads below.
//
// Threads: any; reference counts are atomic, the bytes are the owner's to guard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apple/core_graphics.h"
#include "apple/foundation.h"
#include "apple/pixel_buffer.h"

namespace apple {

using CMTimeValue = std::int64_t;
using CMTimeScale = std::int32_t;
using CMTimeEpoch = std::int64_t;
using CMTimeFlags = std::uint32_t;
using CMItemCount = std::int64_t;
using AudioFormatID = std::uint32_t;
using AudioFormatFlags = std::uint32_t;

struct CMTime {
  CMTimeValue value = 0;
  CMTimeScale timescale = 0;
  CMTimeFlags flags = 0;
  CMTimeEpoch epoch = 0;
  bool operator==(const CMTime&) const = default;
};
inline constexpr CMTimeFlags kCMTimeFlags_Valid = 1u << 0;
inline constexpr CMTimeFlags kCMTimeFlags_HasBeenRounded = 1u << 1;
inline constexpr CMTimeFlags kCMTimeFlags_PositiveInfinity = 1u << 2;
inline constexpr CMTimeFlags kCMTimeFlags_NegativeInfinity = 1u << 3;
inline constexpr CMTimeFlags kCMTimeFlags_Indefinite = 1u << 4;

inline constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};
inline constexpr CMTime kCMTimeZero{0, 1, kCMTimeFlags_Valid, 0};
inline constexpr CMTime kCMTimeIndefinite{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};
inline constexpr CMTime kCMTimePositiveInfinity{0, 0,
                                                kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity,
                                                0};

inline CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale) {
  return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}
CMTime CMTimeMakeWithSeconds(double seconds, CMTimeScale timescale);
// Seconds as a double: 0 for an invalid time (or a timescale of 0), NaN for an indefinite one,
// ±infinity for the infinities.
double CMTimeGetSeconds(CMTime time);

inline constexpr const char* AVFoundationErrorDomain = "AVFoundationErrorDomain";

struct OpaqueCMBlockBuffer;
using CMBlockBufferRef = OpaqueCMBlockBuffer*;
struct opaqueCMFormatDescription;
using CMAudioFormatDescriptionRef = opaqueCMFormatDescription*;

// One image buffer (capture) or a run of audio samples in a block buffer (recordings).
class opaqueCMSampleBuffer : public NSObject {
  APPLE_CLASS(opaqueCMSampleBuffer)
 public:
  opaqueCMSampleBuffer(CVImageBufferRef image, CMTime presentation);
  opaqueCMSampleBuffer(CMBlockBufferRef data, CMAudioFormatDescriptionRef format,
                       CMItemCount samples, CMTime presentation);

 protected:
  void dealloc() override;

 private:
  friend CVImageBufferRef CMSampleBufferGetImageBuffer(const opaqueCMSampleBuffer* buffer);
  friend CMTime CMSampleBufferGetPresentationTimeStamp(const opaqueCMSampleBuffer* buffer);
  friend CMBlockBufferRef CMSampleBufferGetDataBuffer(const opaqueCMSampleBuffer* buffer);
  friend CMAudioFormatDescriptionRef CMSampleBufferGetFormatDescription(
      const opaqueCMSampleBuffer* buffer);
  friend CMItemCount CMSampleBufferGetNumSamples(const opaqueCMSampleBuffer* buffer);
  CVImageBufferRef image_ = nullptr;
  CMBlockBufferRef data_ = nullptr;
  CMAudioFormatDescriptionRef format_ = nullptr;
  CMItemCount samples_ = 0;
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

inline constexpr OSStatus kCMBlockBufferNoErr = 0;
inline constexpr OSStatus kCMBlockBufferBadCustomBlockSourceErr = -12702;
inline constexpr OSStatus kCMBlockBufferBadOffsetParameterErr = -12703;
inline constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
inline constexpr OSStatus kCMBlockBufferBlockAllocationFailedErr = -12701;
inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;
inline constexpr std::uint32_t kCMBlockBufferAssureMemoryNowFlag = 1;


// A block of `block_length` bytes owned by the buffer (only a null `memory_block` and no custom
// source are modelled).
OSStatus CMBlockBufferCreateWithMemoryBlock(const void* allocator, void* memory_block,
                                            std::size_t block_length,
                                            const void* block_allocator,
                                            const void* custom_block_source,
                                            std::size_t offset_to_data, std::size_t data_length,
                                            std::uint32_t flags, CMBlockBufferRef* out);
OSStatus CMBlockBufferReplaceDataBytes(const void* source, CMBlockBufferRef destination,
                                       std::size_t offset, std::size_t length);
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef source, std::size_t offset,
                                    std::size_t length, void* destination);
std::size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer);

inline constexpr AudioFormatID kAudioFormatLinearPCMID = 0x6C70636D;  // 'lpcm'
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  AudioFormatID mFormatID = 0;
  AudioFormatFlags mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};

// Channel layouts, cookies and extensions are not modelled (pass 0 and null).
OSStatus CMAudioFormatDescriptionCreate(const void* allocator,
                                        const AudioStreamBasicDescription* asbd,
                                        std::size_t layout_size, const void* layout,
                                        std::size_t cookie_size, const void* cookie,
                                        const void* extensions,
                                        CMAudioFormatDescriptionRef* out);
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef desc);

// A ready audio sample buffer of `num_samples` frames over `data` (retained by it).
OSStatus CMAudioSampleBufferCreateReadyWithPacketDescriptions(
    const void* allocator, CMBlockBufferRef data, CMAudioFormatDescriptionRef format,
    CMItemCount num_samples, CMTime presentation_time, const void* packet_descriptions,
    CMSampleBufferRef* out);
// Not retained for the caller (the Get rule).
CMBlockBufferRef CMSampleBufferGetDataBuffer(const opaqueCMSampleBuffer* buffer);
CMAudioFormatDescriptionRef CMSampleBufferGetFormatDescription(const opaqueCMSampleBuffer* buffer);
CMItemCount CMSampleBufferGetNumSamples(const opaqueCMSampleBuffer* buffer);

void CFRetain(CMBlockBufferRef cf);
void CFRelease(CMBlockBufferRef cf);
void CFRetain(CMAudioFormatDescriptionRef cf);
void CFRelease(CMAudioFormatDescriptionRef cf);

namespace control {
// The next CMBlockBufferCopyDataBytes answers `status` and copies nothing (a reader's copy
// failure).
void fail_next_block_copy(OSStatus status);
// Block buffers, format descriptions and sample buffers alive now, for leak checks.
std::int64_t live_core_media_objects();
}  // namespace control

}  // namespace apple
