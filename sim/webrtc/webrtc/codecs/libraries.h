// The codec libraries (libopus, libvpx, x264) are loaded on first use and leave the process when
// no encoder or decoder holds them (base/lazy_link.h): every object that keeps their state holds
// a `base::lazy_link::Hold` of kCodecLibraries, declared before what it keeps.
#pragma once

namespace webrtc::codecs {

inline constexpr char kCodecLibraries[] = "the call's codecs";

}  // namespace webrtc::codecs
