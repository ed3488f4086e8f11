# The call: following speakers, a window plan with nothing to change, and the People rows.
add_executable(call_bench ${CMAKE_CURRENT_LIST_DIR}/call_bench.cpp)
target_link_libraries(call_bench PRIVATE fenla_desktop benchmark::benchmark
                                         benchmark::benchmark_main)
fenla_warnings(call_bench)
