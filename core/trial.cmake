# The voice trial: the microphone, or a WAV played as one, transcribed for up to 30 seconds.
list(APPEND FENLA_CORE_SOURCES fenla_core/trial.cpp)
list(APPEND FENLA_CORE_TESTS tests/trial_test.cpp)
list(APPEND FENLA_CORE_TEST_DEPS sim_speech_voice)
