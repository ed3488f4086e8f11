# The audio path below the engine: noise suppression, the audio tap and traffic metering.
list(APPEND FENLA_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fenla_core/audio_tap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fenla_core/denoise.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fenla_core/traffic.cpp)
list(APPEND FENLA_CORE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/audio_tap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/capture_path_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/denoise_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/traffic_test.cpp)
list(APPEND FENLA_CORE_TEST_DEPS fenla_rtc sim_denoise)

# fenla_core is defined after this file is read; link it to the bridge's capture hooks and the
# denoiser's run-time once the directory is done.
cmake_language(DEFER CALL target_link_libraries fenla_core PUBLIC fenla_rtc sim_denoise)
