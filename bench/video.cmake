add_executable(video_bench ${CMAKE_CURRENT_SOURCE_DIR}/video_bench.cpp)
find_library(VIDEO_BENCH_YUV yuv REQUIRED)
target_link_libraries(video_bench PRIVATE fenla_core ${VIDEO_BENCH_YUV} benchmark::benchmark
                                          benchmark::benchmark_main)
fenla_warnings(video_bench)
