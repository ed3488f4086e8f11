// CoreMedia as recordings use it: times, block buffers, audio format descriptions and sample
// buffers. Buffers are real memory with CoreFoundation-style reference counting (CFRetain and
// CFRelease overloads below).
//
// Threads: any; reference counts are atomic, the bytes are the owner's to guard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apple/foundation.h"

namespace apple {

using CMTimeValue = std::int64_t;
using CMTimeScale = std::int32_t;
using CMTimeEpoch = std::int64_t;
using CMTimeFlags = std::uint32_t;
using CMItemCount = std::int64_t;
using AudioFormatID = std::uint32_t;
using AudioFormatFlags = std::uint32_t;

enum : CMTimeFlags {
  kCMTimeFlags_Valid = 1u << 0,
  kCMTimeFlags_HasBeenRounded = 1u << 1,
  kCMTimeFlags_PositiveInfinity = 1u << 2,
  kCMTimeFlags_NegativeInfinity = 1u << 3,
  kCMTimeFlags_Indefinite = 1u << 4,
};

struct CMTime {
  CMTimeValue value = 0;
  CMTimeScale timescale = 0;
  CMTimeFlags flags = 0;
  CMTimeEpoch epoch = 0;
};

inline constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};
inline constexpr CMTime kCMTimeZero{0, 1, kCMTimeFlags_Valid, 0};
inline constexpr CMTime kCMTimeIndefinite{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};
inline constexpr CMTime kCMTimePositiveInfinity{0, 0,
                                                kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity,
                                                0};

CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale);
CMTime CMTimeMakeWithSeconds(double seconds, CMTimeScale timescale);
// NaN for an invalid or indefinite time, ±infinity for the infinities.
double CMTimeGetSeconds(CMTime time);

inline constexpr const char* AVFoundationErrorDomain = "AVFoundationErrorDomain";

inline constexpr OSStatus kCMBlockBufferNoErr = 0;
inline constexpr OSStatus kCMBlockBufferBadCustomBlockSourceErr = -12702;
inline constexpr OSStatus kCMBlockBufferBadOffsetParameterErr = -12703;
inline constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
inline constexpr OSStatus kCMBlockBufferBlockAllocationFailedErr = -12701;
inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;
inline constexpr std::uint32_t kCMBlockBufferAssureMemoryNowFlag = 1;

struct OpaqueCMBlockBuffer;
using CMBlockBufferRef = OpaqueCMBlockBuffer*;
struct opaqueCMFormatDescription;
using CMAudioFormatDescriptionRef = opaqueCMFormatDescription*;
struct opaqueCMSampleBuffer;
using CMSampleBufferRef = opaqueCMSampleBuffer*;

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
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef buffer);
CMAudioFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef buffer);
CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef buffer);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef buffer);

void CFRetain(CMBlockBufferRef cf);
void CFRelease(CMBlockBufferRef cf);
void CFRetain(CMAudioFormatDescriptionRef cf);
void CFRelease(CMAudioFormatDescriptionRef cf);
void CFRetain(CMSampleBufferRef cf);
void CFRelease(CMSampleBufferRef cf);

namespace control {
// The next CMBlockBufferCopyDataBytes answers `status` and copies nothing (a reader's copy
// failure).
void fail_next_block_copy(OSStatus status);
// Block buffers, format descriptions and sample buffers alive now, for leak checks.
std::int64_t live_core_media_objects();
}  // namespace control

}  // namespace apple
