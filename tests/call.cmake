# The call window and the capsule against the product-server stand-in and the in-process media
# server, with other participants on headless engines.
fenla_test(call_scenarios
  SOURCES call/join_leave_test.cpp call/capsule_call_test.cpp call/secrets_test.cpp
  DEPS fenla_desktop fenla_core sim_product sim_livekit_server sim_apple sim_speech_voice
       test_support)
target_include_directories(call_scenarios PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
