# AVFoundation's media files and player as stand-ins: FFmpeg writes, reads and measures real
# MPEG-4 and M4A files.
pkg_check_modules(SIM_APPLE_MEDIA REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil
                  libswresample)

target_sources(sim_apple PRIVATE
  apple/av_asset_writer.cpp
  apple/av_asset_reader.cpp
  apple/av_player.cpp)
# FFmpeg is loaded on first use (apple/ffmpeg_lazy.cpp), not at start: the program is linked
# with stubs in place of FFmpeg's libraries.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_sources(sim_apple PRIVATE apple/ffmpeg_lazy.cpp)
  target_include_directories(sim_apple SYSTEM PRIVATE ${SIM_APPLE_MEDIA_INCLUDE_DIRS})
  target_link_libraries(sim_apple PRIVATE ${CMAKE_DL_LIBS})
else()
  target_sources(sim_apple PRIVATE apple/ffmpeg_linked.cpp)
  target_link_libraries(sim_apple PRIVATE PkgConfig::SIM_APPLE_MEDIA)
endif()
