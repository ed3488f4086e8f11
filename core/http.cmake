# Requests to the product's server, joining, and failover between its origins.
list(APPEND FENLA_CORE_SOURCES fenla_core/http.cpp fenla_core/failover.cpp)
list(APPEND FENLA_CORE_TESTS tests/http_test.cpp tests/failover_test.cpp)
list(APPEND FENLA_CORE_TEST_DEPS test_support)
