# AVFoundation's media files and player as stand-ins: FFmpeg writes, reads and measures real
# MPEG-4 and M4A files.
pkg_check_modules(SIM_APPLE_MEDIA REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil
                  libswresample)

target_sources(sim_apple PRIVATE
  apple/core_media.cpp
  apple/av_asset_writer.cpp
  apple/av_asset_reader.cpp
  apple/av_player.cpp)
target_link_libraries(sim_apple PRIVATE PkgConfig::SIM_APPLE_MEDIA)
