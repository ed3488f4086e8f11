# The UI kit: a key typed into a focused text input through to the next frame, and the corner
# bands of a video tile built into surfaces.
if(TARGET fenla_desktop)
  add_executable(ui_bench ${CMAKE_CURRENT_LIST_DIR}/ui_bench.cpp)
  target_link_libraries(ui_bench PRIVATE fenla_desktop benchmark::benchmark
                                         benchmark::benchmark_main)
  fenla_warnings(ui_bench)
endif()
