add_executable(sim_apple_bench ${CMAKE_CURRENT_SOURCE_DIR}/sim_apple_bench.cpp)
target_link_libraries(sim_apple_bench PRIVATE sim_apple benchmark::benchmark
                                               benchmark::benchmark_main)
fenla_warnings(sim_apple_bench)
