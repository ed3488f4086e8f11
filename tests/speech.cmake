# The voice trial on a WAV and on the microphone stand-in, and calls transcribed by the
# speech-to-text component on real speech (Flite's voice) between engines in one room.
fenla_test(speech_scenarios SERIAL
  SOURCES speech/call_speech_test.cpp speech/trial_test.cpp
  DEPS fenla_core fenla_core_testing sim_livekit_server sim_apple sim_speech_voice test_support)
target_include_directories(speech_scenarios PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
