# The shell: program start (the Keychain and AppKit stand-ins) and the fenla-desktop program.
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

# The application's windows on the macOS back end over the AppKit stand-ins, in process and, under
# Xvfb, as the real program.
fenla_test(fenla_desktop_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/program/first_window_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/menu_bar_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/text_input_mac_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/program/capsule_mac_test.cpp
  DEPS fenla_desktop kiln_macos test_support)
target_compile_definitions(fenla_desktop_window_tests
  PRIVATE FENLA_DESKTOP_PROGRAM="$<TARGET_FILE:fenla-desktop>")
add_dependencies(fenla_desktop_window_tests fenla-desktop)
