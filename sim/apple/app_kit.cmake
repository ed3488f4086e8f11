# AppKit stand-ins, the SDL presenter and their tests, added to the sim_apple library and its
# test program.
target_sources(sim_apple PRIVATE
  apple/app_kit.cpp
  apple/app_kit_window.cpp
  apple/app_kit_app.cpp
  apple/app_kit_control.cpp)

target_sources(sim_apple_tests PRIVATE
  tests/app_kit_window_test.cpp
  tests/app_kit_events_test.cpp
  tests/app_kit_services_test.cpp)
