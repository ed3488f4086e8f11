# A call of two room clients through the media server, looked at through the media bridge: the
# negotiated descriptions, the encoder chosen, packet trailers, frame encryption, simulcast layers,
# and the engine's traffic meter reading both connections.
fenla_test(bridge_scenarios
  SOURCES bridge/bridge_call_test.cpp ${PROJECT_SOURCE_DIR}/sim/livekit/tests/fixture.cpp
  DEPS sim_livekit sim_livekit_server fenla_rtc fenla_core)
target_include_directories(bridge_scenarios PRIVATE
  ${PROJECT_SOURCE_DIR}/sim/livekit/tests ${PROJECT_SOURCE_DIR}/bridge/tests
  ${CMAKE_CURRENT_SOURCE_DIR}/support)
