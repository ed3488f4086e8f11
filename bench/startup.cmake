# Start-up: process start to the first window, headless and under Xvfb, beside an empty program
# linked with the same libraries.
if(TARGET fenla-desktop)
  add_executable(startup_empty ${CMAKE_CURRENT_LIST_DIR}/startup_empty.cpp)
  target_link_libraries(startup_empty PRIVATE fenla_desktop kiln_macos)
  # Each library on the program's link line is loaded, used or not (the toolchain drops unused
  # ones by default, which would leave an empty program next to nothing).
  target_link_options(startup_empty PRIVATE -Wl,--no-as-needed)

  add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
  target_link_libraries(startup_bench PRIVATE test_support benchmark::benchmark
                                              benchmark::benchmark_main)
  target_compile_definitions(startup_bench PRIVATE
    FENLA_DESKTOP_PROGRAM="$<TARGET_FILE:fenla-desktop>"
    FENLA_EMPTY_PROGRAM="$<TARGET_FILE:startup_empty>")
  add_dependencies(startup_bench fenla-desktop startup_empty)
  fenla_warnings(startup_bench)
endif()
