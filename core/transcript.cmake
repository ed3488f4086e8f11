# Who transcribes a call, and the lines it keeps and hands on.
list(APPEND FENLA_CORE_SOURCES
  fenla_core/claims.cpp
  fenla_core/lines.cpp)
list(APPEND FENLA_CORE_TESTS
  tests/claims_test.cpp
  tests/lines_test.cpp)
