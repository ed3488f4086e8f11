# The shell: program start, room tasks and updates (the Keychain, AppKit and updater stand-ins)
# and the fenla-desktop program.
# Only the program links the macOS back end; the fenla_desktop library stays on kiln alone.
list(APPEND FENLA_DESKTOP_DEPS sim_apple)

add_executable(fenla-desktop ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(fenla-desktop PRIVATE fenla_desktop kiln_macos)
fenla_warnings(fenla-desktop)
# The system's "open" command on Linux comes with the program.
add_dependencies(fenla-desktop sim_apple_open)

# The program run as a child process, as a user would start it.
fenla_test(fenla_desktop_program_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/program/program_test.cpp
  DEPS base)
target_compile_definitions(fenla_desktop_program_tests
  PRIVATE FENLA_DESKTOP_PROGRAM="$<TARGET_FILE:fenla-desktop>")
add_dependencies(fenla_desktop_program_tests fenla-desktop)

# The application's windows on the macOS back end over the AppKit stand-ins, in process (headless,
# or as real windows of an X server of the test's own, driven through it) and, under Xvfb, as the
# real program.
pkg_check_modules(FENLA_X_TESTS REQUIRED IMPORTED_TARGET x11 xext xtst)
fenla_test(fenla_desktop_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/program/first_window_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/menu_bar_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/text_input_mac_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/capsule_mac_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/capsule_screens_mac_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/fullscreen_mac_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/capsule_on_x_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/capsule_menu_on_x_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/windows_on_x_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/share_picker_on_x_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/window_move_on_x_test.cpp
  DEPS fenla_desktop kiln_macos test_support PkgConfig::FENLA_X_TESTS fenla_sdl)
target_compile_definitions(fenla_desktop_window_tests
  PRIVATE FENLA_DESKTOP_PROGRAM="$<TARGET_FILE:fenla-desktop>")
add_dependencies(fenla_desktop_window_tests fenla-desktop)
# The real windows again under a window manager, and with a compositing manager too.
fenla_x_desktops(fenla_desktop_window_tests FILTER "*OnX*-FirstWindowOnX.*")

# Update archives are checked with OpenSSL; the tests run the loopback product server.
list(APPEND FENLA_DESKTOP_PRIVATE_DEPS fenla_openssl)
list(APPEND FENLA_DESKTOP_TEST_DEPS test_support)

# The updater framework's stand-in, beside the other AppKit stand-ins.
add_library(sim_sparkle STATIC ${CMAKE_SOURCE_DIR}/sim/apple/apple/sparkle.cpp)
target_link_libraries(sim_sparkle PUBLIC sim_apple)
fenla_warnings(sim_sparkle)
list(APPEND FENLA_DESKTOP_DEPS sim_sparkle)
