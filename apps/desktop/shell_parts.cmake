# The shell's room tasks and updates: update archives are checked with OpenSSL; the tests run the
# loopback product server.
list(APPEND FENLA_DESKTOP_PRIVATE_DEPS OpenSSL::Crypto)
list(APPEND FENLA_DESKTOP_TEST_DEPS test_support)
