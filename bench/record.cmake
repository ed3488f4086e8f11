# Recording: an hour of four voices against the ffmpeg program, and the mixer per block.
add_executable(record_bench ${CMAKE_CURRENT_SOURCE_DIR}/record_bench.cpp)
target_link_libraries(record_bench PRIVATE fenla_core benchmark::benchmark
                                           benchmark::benchmark_main)
fenla_warnings(record_bench)
