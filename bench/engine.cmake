# The engine end to end: wire rates, capture-to-sink latency, packets per second.
if(TARGET sim_webrtc_engine_peer)
  add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
  target_include_directories(engine_bench PRIVATE ${CMAKE_SOURCE_DIR}/sim/webrtc/tests/net)
  target_link_libraries(engine_bench PRIVATE sim_webrtc_engine_peer sim_webrtc_net
                                             nlohmann_json::nlohmann_json benchmark::benchmark
                                             benchmark::benchmark_main)
  fenla_warnings(engine_bench)
endif()
