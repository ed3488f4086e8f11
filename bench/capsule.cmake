# The capsule's window side: finding a drop zone, one drag tick over two screens, and a still
# drag that places its outline once.
add_executable(capsule_windows_bench ${CMAKE_CURRENT_LIST_DIR}/capsule_windows_bench.cpp)
target_link_libraries(capsule_windows_bench PRIVATE fenla_desktop benchmark::benchmark
                                                    benchmark::benchmark_main)
fenla_warnings(capsule_windows_bench)
