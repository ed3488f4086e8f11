# The cost of sharing the X screen: one frame of a 1080p monitor and of a 720p window, read from
# an Xvfb of the benchmark's own and turned into the frames a share sends; and both streamed at
# 30 frames a second, with the CPU of this process and of the X server.
pkg_check_modules(BENCH_X11 REQUIRED IMPORTED_TARGET x11)
add_executable(x_screen_bench ${CMAKE_CURRENT_SOURCE_DIR}/x_screen_bench.cpp)
target_include_directories(x_screen_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(x_screen_bench PRIVATE sim_apple PkgConfig::BENCH_X11 benchmark::benchmark
                                              benchmark::benchmark_main)
fenla_warnings(x_screen_bench)
