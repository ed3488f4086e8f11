# kiln: a window's frame through the element tree (render, layout, prepaint, paint), hit tests,
# and the frame rasterised with Cairo.
add_executable(kiln_elements_bench ${CMAKE_CURRENT_LIST_DIR}/kiln_elements_bench.cpp)
target_link_libraries(kiln_elements_bench PRIVATE kiln benchmark::benchmark
                                                  benchmark::benchmark_main)
fenla_warnings(kiln_elements_bench)
