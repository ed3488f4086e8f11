# The shell: a cold start to the first window (store, Shell, keys, menus, observers, the sign-in
# window), headless.
add_executable(shell_bench ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp)
target_link_libraries(shell_bench PRIVATE fenla_desktop benchmark::benchmark
                                          benchmark::benchmark_main)
fenla_warnings(shell_bench)
