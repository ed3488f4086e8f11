# Settings and transcript views: a frame of the Summaries tab and of a long transcript window,
# and one ordered insert into a long transcript with its list splice.
add_executable(settings_bench ${CMAKE_CURRENT_LIST_DIR}/settings_bench.cpp)
target_link_libraries(settings_bench PRIVATE fenla_desktop benchmark::benchmark
                                             benchmark::benchmark_main)
fenla_warnings(settings_bench)
