add_executable(app_kit_bench ${CMAKE_CURRENT_SOURCE_DIR}/app_kit_bench.cpp)
target_link_libraries(app_kit_bench PRIVATE sim_apple benchmark::benchmark
                                            benchmark::benchmark_main)
fenla_warnings(app_kit_bench)
