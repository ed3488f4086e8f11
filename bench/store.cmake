# The local store's save and load on a history of 200 calls.
if(TARGET fenla_desktop)
  add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
  target_link_libraries(store_bench PRIVATE fenla_desktop benchmark::benchmark
                                            benchmark::benchmark_main)
  fenla_warnings(store_bench)
endif()
