# The call's transcript window on real speech: the app transcribes the call with the speech
# stand-in's models while another participant's engine speaks Flite sentences.
fenla_test(transcript_scenarios
  SOURCES call/transcript_speech_test.cpp
  DEPS fenla_desktop fenla_core sim_product sim_livekit_server sim_apple sim_speech_voice)
target_include_directories(transcript_scenarios PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
