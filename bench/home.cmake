# The home window: a whole frame over a long history with a playing call page, and building its
# elements alone.
if(TARGET fenla_desktop)
  add_executable(home_bench ${CMAKE_CURRENT_LIST_DIR}/home_bench.cpp)
  target_link_libraries(home_bench PRIVATE fenla_desktop benchmark::benchmark
                                           benchmark::benchmark_main)
  fenla_warnings(home_bench)
endif()
