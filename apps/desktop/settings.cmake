# The settings window's Summaries tab talks to the loopback providers of the test support.
list(APPEND FENLA_DESKTOP_TEST_DEPS test_support)

# Summary jobs transcribe recordings: their tests speak with the synthetic test voice.
list(APPEND FENLA_DESKTOP_TEST_DEPS sim_speech_voice)
