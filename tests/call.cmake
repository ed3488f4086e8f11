# The call window against the product-server stand-in and the in-process media server, with a
# second participant on a headless engine.
fenla_test(call_scenarios
  SOURCES call/join_leave_test.cpp
  DEPS fenla_desktop fenla_core sim_product sim_livekit_server sim_apple)
target_include_directories(call_scenarios PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
