# The voice trial: the microphone, or a WAV played as one, transcribed for up to 30 seconds.
list(APPEND FENLA_CORE_SOURCES fenla_core/trial.cpp)
