# kiln: laying out and painting a window's frame, and rasterising it with Cairo.
add_executable(kiln_bench ${CMAKE_CURRENT_LIST_DIR}/kiln_bench.cpp)
target_link_libraries(kiln_bench PRIVATE kiln benchmark::benchmark benchmark::benchmark_main)
fenla_warnings(kiln_bench)
