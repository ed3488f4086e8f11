# kiln_macos: one mouse event translated and handed to a window's input callback, and one key
# event through the view's key handler, on the AppKit stand-ins, headless.
add_executable(kiln_macos_events_bench ${CMAKE_CURRENT_LIST_DIR}/kiln_macos_events_bench.cpp)
target_link_libraries(kiln_macos_events_bench PRIVATE kiln_macos benchmark::benchmark
                                                      benchmark::benchmark_main)
fenla_warnings(kiln_macos_events_bench)
