# The transport of the media engine: SRTP, STUN, and RTP through two transports over loopback.
if(TARGET sim_webrtc_net)
  add_executable(net_bench ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
  target_include_directories(net_bench PRIVATE ${PROJECT_SOURCE_DIR}/sim/webrtc/tests/net)
  target_link_libraries(net_bench PRIVATE sim_webrtc_net sim_webrtc benchmark::benchmark
                                          benchmark::benchmark_main)
  fenla_warnings(net_bench)
endif()
