# Summary jobs transcribe recordings: their tests speak with the synthetic test voice.
list(APPEND FENLA_DESKTOP_TEST_DEPS sim_speech_voice)
