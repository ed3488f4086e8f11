# This Mac transcribing a call for everyone: starting with a claim, sending lines, asking,
# handing over and stopping.
list(APPEND FENLA_CORE_SOURCES fenla_core/transcribe_ops.cpp)
list(APPEND FENLA_CORE_TESTS tests/transcribe_ops_test.cpp)
