# The media bridge: the frame-metadata trailer and AES-GCM frame encryption.
if(TARGET fenla_rtc)
  add_executable(bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
  target_link_libraries(bridge_bench PRIVATE fenla_rtc benchmark::benchmark
                                             benchmark::benchmark_main)
  fenla_warnings(bridge_bench)
endif()
