# Calls over real peer connections with the media server in its own process: a 10-person call,
# and 2 or 50 participants sending audio to one listener.
if(TARGET fenla-sim-media-server AND TARGET test_support)
  add_executable(call_load_bench ${CMAKE_CURRENT_LIST_DIR}/call_load_bench.cpp)
  target_link_libraries(call_load_bench PRIVATE sim_livekit sim_livekit_server test_support
                                                benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(call_load_bench PRIVATE
    FENLA_SIM_MEDIA_SERVER="$<TARGET_FILE:fenla-sim-media-server>")
  add_dependencies(call_load_bench fenla-sim-media-server)
  fenla_warnings(call_load_bench)
endif()
