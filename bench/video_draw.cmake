# Drawing video: a 720p frame into a bubble and a tile, kept pictures against Cairo scaling and
# libyuv alone.
add_executable(video_draw_bench ${CMAKE_CURRENT_LIST_DIR}/video_draw_bench.cpp)
pkg_check_modules(VIDEO_DRAW_CAIRO REQUIRED IMPORTED_TARGET cairo)
find_library(VIDEO_DRAW_YUV yuv REQUIRED)
target_link_libraries(video_draw_bench PRIVATE kiln PkgConfig::VIDEO_DRAW_CAIRO ${VIDEO_DRAW_YUV}
                                               benchmark::benchmark benchmark::benchmark_main)
fenla_warnings(video_draw_bench)
