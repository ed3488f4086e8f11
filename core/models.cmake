# Speech models on disk: downloads with resume and a checksum, installed or not, removal.
list(APPEND FENLA_CORE_SOURCES fenla_core/models.cpp)
list(APPEND FENLA_CORE_TESTS tests/models_test.cpp)
list(APPEND FENLA_CORE_TEST_DEPS test_support)
cmake_language(DEFER CALL target_link_libraries fenla_core PRIVATE fenla_openssl)
