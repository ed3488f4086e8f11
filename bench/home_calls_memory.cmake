# Memory at Home over three calls made through the interface, each run a fresh process.
if(TARGET fenla_desktop)
  add_executable(home_calls_memory_bench ${CMAKE_CURRENT_LIST_DIR}/home_calls_memory_bench.cpp)
  target_link_libraries(home_calls_memory_bench PRIVATE fenla_desktop kiln_macos fenla_core
                                                        sim_product sim_livekit_server sim_apple
                                                        benchmark::benchmark)
  fenla_warnings(home_calls_memory_bench)
endif()
