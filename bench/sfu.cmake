# The media server's forwarding core: one 720p simulcast publisher to many subscribers.
if(TARGET sim_livekit_forwarder)
  add_executable(sfu_bench ${CMAKE_CURRENT_LIST_DIR}/sfu_bench.cpp)
  target_link_libraries(sfu_bench PRIVATE sim_livekit_forwarder sim_webrtc_rtp
                                          benchmark::benchmark benchmark::benchmark_main)
  fenla_warnings(sfu_bench)
endif()
