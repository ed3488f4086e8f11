# The engine handle, the call task and its event loop, attributes, pokes, leaving.
list(APPEND FENLA_CORE_SOURCES
  fenla_core/attributes.cpp
  fenla_core/call_transcript.cpp
  fenla_core/engine.cpp
  fenla_core/permissions.cpp
  fenla_core/poke.cpp)
list(APPEND FENLA_CORE_TESTS
  tests/attributes_test.cpp
  tests/connect_failure_test.cpp
  tests/engine_join_test.cpp
  tests/permissions_test.cpp)
list(APPEND FENLA_CORE_TEST_DEPS sim_apple)
