add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_link_libraries(json_bench PRIVATE base benchmark::benchmark benchmark::benchmark_main)
fenla_warnings(json_bench)
