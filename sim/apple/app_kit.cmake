# AppKit stand-ins, real windows (SDL2; Xlib and the Shape extension where no compositor runs)
# and snapshots, added to the sim_apple library; their tests join sim_apple_tests, and the
# real-window scenario has a program of its own (it starts an X server and SDL, which the other
# tests must not share).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SIM_APPLE_VIEW REQUIRED IMPORTED_TARGET cairo x11 xext)
# SDL2 for the whole program, loaded on first use (apple/sdl_lazy.cpp), not at start: code that
# calls SDL links fenla_sdl, which carries SDL's headers and stubs in place of its library.
# Elsewhere than on x86-64 SDL is linked as usual.
pkg_check_modules(FENLA_SDL REQUIRED IMPORTED_TARGET sdl2)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_library(fenla_sdl STATIC apple/sdl_lazy.cpp)
  target_include_directories(fenla_sdl SYSTEM PUBLIC ${FENLA_SDL_INCLUDE_DIRS})
  target_compile_options(fenla_sdl PUBLIC ${FENLA_SDL_CFLAGS_OTHER})
  target_link_libraries(fenla_sdl PUBLIC base ${CMAKE_DL_LIBS})
  fenla_warnings(fenla_sdl)
else()
  add_library(fenla_sdl INTERFACE)
  target_link_libraries(fenla_sdl INTERFACE PkgConfig::FENLA_SDL)
endif()

target_sources(sim_apple PRIVATE
  apple/app_kit.cpp
  apple/app_kit_window.cpp
  apple/app_kit_app.cpp
  apple/app_kit_control.cpp
  apple/presenter.cpp
  apple/snapshots.cpp
  apple/desktop_services.cpp)
target_link_libraries(sim_apple PRIVATE PkgConfig::SIM_APPLE_VIEW fenla_sdl)
set_source_files_properties(apple/desktop_services.cpp PROPERTIES
  COMPILE_DEFINITIONS SIM_APPLE_BIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/bin")

target_sources(sim_apple_tests PRIVATE
  tests/app_kit_test_support.cpp
  tests/app_kit_window_test.cpp
  tests/app_kit_events_test.cpp
  tests/app_kit_services_test.cpp)

fenla_test(sim_apple_presenter_tests
  SOURCES
    tests/app_kit_test_support.cpp
    tests/presenter_test.cpp
  DEPS sim_apple test_support)
