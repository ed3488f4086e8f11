# kiln_macos: a window from open_window to its first presented frame, and one frame of kiln's
# list window drawn through MacWindow (kiln's part, Cairo at scale 2, present) on the AppKit
# stand-ins, headless.
add_executable(kiln_macos_frame_bench ${CMAKE_CURRENT_LIST_DIR}/kiln_macos_frame_bench.cpp)
target_link_libraries(kiln_macos_frame_bench PRIVATE kiln_macos benchmark::benchmark
                                                     benchmark::benchmark_main)
fenla_warnings(kiln_macos_frame_bench)
