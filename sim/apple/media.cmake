# AVFoundation's media files and player as stand-ins: FFmpeg writes, reads and measures real
# MPEG-4 and M4A files.
pkg_check_modules(SIM_APPLE_MEDIA REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil
                  libswresample libavdevice libswscale)

target_sources(sim_apple PRIVATE
  apple/av_asset_writer.cpp
  apple/av_asset_reader.cpp
  apple/av_player.cpp
  apple/device_camera.cpp)
# FFmpeg for the whole program, loaded on first use (apple/ffmpeg_lazy.cpp), not at start: code
# that calls FFmpeg links fenla_ffmpeg, which carries FFmpeg's headers and stubs in place of its
# libraries.
fenla_lazy_library(fenla_ffmpeg STUBS apple/ffmpeg_lazy.cpp PACKAGE PkgConfig::SIM_APPLE_MEDIA
                   LINKED apple/ffmpeg_linked.cpp)
target_link_libraries(sim_apple PRIVATE fenla_ffmpeg)
# The movie writer's encoder threads.
target_sources(sim_apple_tests PRIVATE tests/av_asset_writer_test.cpp)
