# The RTP layer of the media engine: packet formats, payload formats and the receive buffers.
if(TARGET sim_webrtc_rtp)
  add_executable(rtp_bench ${CMAKE_CURRENT_LIST_DIR}/rtp_bench.cpp)
  target_link_libraries(rtp_bench PRIVATE sim_webrtc_rtp benchmark::benchmark
                                          benchmark::benchmark_main)
  fenla_warnings(rtp_bench)
endif()
