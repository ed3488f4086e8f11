// Real video encoders and decoders behind the media library's VideoEncoder and VideoDecoder:
// VP8 and VP9 through libvpx in real-time mode, H.264 encoded by x264 (zero latency, no
// B-frames, Annex B with parameter sets on every key frame) and decoded by FFmpeg.
//
// Encoders take any frame buffer with pixels (converted to I420), follow the bit rate and frame
// rate of SetRates, make a key frame when the frame types ask for one, skip a frame whose types
// are all kEmptyFrame, and, where the codec settings allow frame dropping (VP8, VP9), report the
// frames their rate control skips through OnFrameDropped.
// Decoders give I420 frames and refuse a delta frame before the first key frame, or after a loss
// (Decode's missing_frames) until the next one (WEBRTC_VIDEO_CODEC_ERROR: ask for a key frame);
// bytes they cannot decode give an error code, and
// pictures larger than kMaxDecodePixels are refused before anything is allocated for them.
//
// Threads: an encoder or decoder is used by one thread at a time (its encoder or decoder
// queue); concurrent use is caught in debug builds. Creating them is safe on any thread.
#pragma once

#include <memory>
#include <string>

#include "webrtc/video_codec.h"

namespace webrtc::codecs {

constexpr int kMaxDecodePixels = 4096 * 2304;

struct VideoCodecOptions {
  // What GetEncoderInfo / ImplementationName report.
  std::string implementation_name;
  bool hardware = false;
};

std::unique_ptr<VideoEncoder> CreateVp8Encoder(VideoCodecOptions options = {"libvpx"});
std::unique_ptr<VideoEncoder> CreateVp9Encoder(VideoCodecOptions options = {"libvpx"});
// The format's "profile-level-id" picks constrained baseline (42..) or constrained high (64..);
// "packetization-mode" 0 keeps every slice small enough for one RTP packet.
std::unique_ptr<VideoEncoder> CreateH264Encoder(const SdpVideoFormat& format,
                                                VideoCodecOptions options = {"x264"});

std::unique_ptr<VideoDecoder> CreateVp8Decoder(VideoCodecOptions options = {"libvpx"});
std::unique_ptr<VideoDecoder> CreateVp9Decoder(VideoCodecOptions options = {"libvpx"});
std::unique_ptr<VideoDecoder> CreateH264Decoder(VideoCodecOptions options = {"FFmpeg"});

}  // namespace webrtc::codecs
