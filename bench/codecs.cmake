add_executable(codecs_bench ${CMAKE_CURRENT_SOURCE_DIR}/codecs_bench.cpp)
target_link_libraries(codecs_bench PRIVATE sim_webrtc_codecs sim_webrtc benchmark::benchmark
                                           benchmark::benchmark_main)
fenla_warnings(codecs_bench)
