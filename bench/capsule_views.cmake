# The capsule's views: seat rules over a big call, the caption cut, and capsule and regular
# window frames of a call of ten.
add_executable(capsule_views_bench ${CMAKE_CURRENT_LIST_DIR}/capsule_views_bench.cpp)
target_link_libraries(capsule_views_bench PRIVATE fenla_desktop benchmark::benchmark
                                                  benchmark::benchmark_main)
fenla_warnings(capsule_views_bench)
