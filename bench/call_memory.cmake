# Memory over three calls with camera and screen share, in one process with its media server.
add_executable(call_memory_bench ${CMAKE_CURRENT_LIST_DIR}/call_memory_bench.cpp)
target_link_libraries(call_memory_bench PRIVATE fenla_core sim_livekit_server sim_apple
                                                GTest::gtest benchmark::benchmark
                                                benchmark::benchmark_main)
target_include_directories(call_memory_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
fenla_warnings(call_memory_bench)
