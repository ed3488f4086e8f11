add_executable(sctp_bench ${CMAKE_CURRENT_SOURCE_DIR}/sctp_bench.cpp)
target_include_directories(sctp_bench PRIVATE ${CMAKE_SOURCE_DIR}/sim/webrtc/tests/sctp)
target_link_libraries(sctp_bench PRIVATE sim_webrtc_sctp benchmark::benchmark
                                         benchmark::benchmark_main)
fenla_warnings(sctp_bench)
