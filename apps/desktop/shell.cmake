# The shell: program start (the Keychain and AppKit stand-ins) and the fenla-desktop program.
list(APPEND FENLA_DESKTOP_DEPS sim_apple)

add_executable(fenla-desktop ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(fenla-desktop PRIVATE fenla_desktop)
fenla_warnings(fenla-desktop)

# The program run as a child process, as a user would start it.
fenla_test(fenla_desktop_program_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/program/program_test.cpp
  DEPS base)
target_compile_definitions(fenla_desktop_program_tests
  PRIVATE FENLA_DESKTOP_PROGRAM="$<TARGET_FILE:fenla-desktop>")
add_dependencies(fenla_desktop_program_tests fenla-desktop)
