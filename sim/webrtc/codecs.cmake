# The codecs: Opus through libopus, VP8 and VP9 through libvpx, H.264 encoded by x264 and decoded
# by FFmpeg, behind the library's VideoEncoder and VideoDecoder. FFmpeg comes through
# fenla_ffmpeg, so the program loads it only when a call first decodes H.264.

fenla_library(sim_webrtc_codecs UNITY 8
  SOURCES
    webrtc/codecs/codec_base.cpp
    webrtc/codecs/opus.cpp
    webrtc/codecs/vpx.cpp
    webrtc/codecs/h264.cpp
  DEPS base
  PRIVATE_DEPS sim_webrtc_media fenla_ffmpeg ${SIM_WEBRTC_YUV})
# The codecs implement the library's video interfaces and the library's factories make codecs:
# the two static libraries name each other (sim_webrtc is defined after this file is read).
target_link_libraries(sim_webrtc_codecs PUBLIC sim_webrtc)
cmake_language(DEFER CALL target_link_libraries sim_webrtc PRIVATE sim_webrtc_codecs)

fenla_test(sim_webrtc_codecs_tests
  SOURCES
    tests/codecs/opus_test.cpp
    tests/codecs/video_codecs_test.cpp
    tests/codecs/factories_test.cpp
  DEPS sim_webrtc_codecs sim_webrtc ${SIM_WEBRTC_YUV})
