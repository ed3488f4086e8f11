# The shell's room tasks and updates: update archives are checked with OpenSSL; the tests run the
# loopback product server.
list(APPEND FENLA_DESKTOP_PRIVATE_DEPS OpenSSL::Crypto)
list(APPEND FENLA_DESKTOP_TEST_DEPS test_support)

# The updater framework's stand-in, beside the other AppKit stand-ins.
add_library(sim_sparkle STATIC ${CMAKE_SOURCE_DIR}/sim/apple/apple/sparkle.cpp)
target_link_libraries(sim_sparkle PUBLIC sim_apple)
fenla_warnings(sim_sparkle)
list(APPEND FENLA_DESKTOP_DEPS sim_sparkle)

# The icon tests draw every embedded icon with librsvg.
pkg_check_modules(FENLA_SHELL_RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
list(APPEND FENLA_DESKTOP_TEST_DEPS PkgConfig::FENLA_SHELL_RSVG)
# Where the icon set lies, for the tests that compare the embedded icons with it.
add_compile_definitions(FENLA_ICON_SET_DIR="${CMAKE_SOURCE_DIR}/node_modules/lucide-static/icons")
