# The engine's recogniser is the speech-to-text component.
list(APPEND FENLA_CORE_SOURCES fenla_core/transcribe.cpp)
cmake_language(DEFER CALL target_link_libraries fenla_core PUBLIC fenla_stt)
