# The shell: program start (the Keychain and AppKit stand-ins) and the fenla-desktop program.
list(APPEND FENLA_DESKTOP_DEPS sim_apple)

add_executable(fenla-desktop ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(fenla-desktop PRIVATE fenla_desktop)
fenla_warnings(fenla-desktop)
