# Joining a call over peer connections until the speaker is heard, quiet and under load.
add_executable(call_setup_bench ${CMAKE_CURRENT_LIST_DIR}/call_setup_bench.cpp)
target_link_libraries(call_setup_bench PRIVATE sim_livekit sim_livekit_server benchmark::benchmark
                                               benchmark::benchmark_main)
fenla_warnings(call_setup_bench)
