add_executable(sim_apple_bench ${CMAKE_CURRENT_SOURCE_DIR}/sim_apple_bench.cpp)
pkg_check_modules(SIM_APPLE_BENCH_CAIRO REQUIRED IMPORTED_TARGET cairo)
target_link_libraries(sim_apple_bench PRIVATE sim_apple PkgConfig::SIM_APPLE_BENCH_CAIRO
                                               benchmark::benchmark benchmark::benchmark_main)
fenla_warnings(sim_apple_bench)
