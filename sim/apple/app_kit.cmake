# AppKit stand-ins, real windows (SDL2; Xlib and the Shape extension where no compositor runs;
# Pango for the pop-up menus' text) and snapshots, added to the sim_apple library; their tests
# join sim_apple_tests, and the real-window scenario has a program of its own (it starts an X
# server and SDL, which the other tests must not share).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SIM_APPLE_VIEW REQUIRED IMPORTED_TARGET cairo pangocairo pangofc pango fontconfig
                  x11 xext libpng)
# SDL2 for the whole program, loaded on first use (apple/sdl_lazy.cpp), not at start: code that
# calls SDL links fenla_sdl, which carries SDL's headers and stubs in place of its library.
pkg_check_modules(FENLA_SDL REQUIRED IMPORTED_TARGET sdl2)
fenla_lazy_library(fenla_sdl STUBS apple/sdl_lazy.cpp PACKAGE PkgConfig::FENLA_SDL)

target_sources(sim_apple PRIVATE
  apple/app_kit.cpp
  apple/app_kit_window.cpp
  apple/app_kit_app.cpp
  apple/app_kit_control.cpp
  apple/presenter.cpp
  apple/popup_menu.cpp
  apple/snapshots.cpp
  apple/desktop_services.cpp)
target_link_libraries(sim_apple PRIVATE PkgConfig::SIM_APPLE_VIEW fenla_sdl)
set_source_files_properties(apple/desktop_services.cpp PROPERTIES
  COMPILE_DEFINITIONS SIM_APPLE_BIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/bin")

target_sources(sim_apple_tests PRIVATE
  tests/app_kit_test_support.cpp
  tests/app_kit_window_test.cpp
  tests/app_kit_events_test.cpp
  tests/app_kit_services_test.cpp
  tests/popup_menu_test.cpp)

fenla_test(sim_apple_presenter_tests
  SOURCES
    tests/app_kit_test_support.cpp
    tests/presenter_test.cpp
    tests/presenter_screens_test.cpp
  DEPS sim_apple test_support PkgConfig::SIM_APPLE_X11)
# Pictures the tests draw (a menu in several scripts) land beside the UI framework's.
target_compile_definitions(sim_apple_tests PRIVATE SIM_APPLE_SNAPSHOT_DIR="${CMAKE_BINARY_DIR}/snapshots")
