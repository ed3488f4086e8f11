# Local recording: the media writer, the mixer and the recording thread, the voices' files, a
# saved recording read back and transcribed, and the player.
list(APPEND FENLA_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fenla_core/record_mac.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fenla_core/record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fenla_core/record_voices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fenla_core/record_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fenla_core/recorded.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fenla_core/player.cpp)
list(APPEND FENLA_CORE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/record_mac_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/record_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/recorded_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/player_test.cpp)
list(APPEND FENLA_CORE_TEST_DEPS sim_speech_voice)
