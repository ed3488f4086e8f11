# Video across a call: the camera, remote video and its quality, screen sharing (also of a real
# window on an X server of the test's own).
pkg_check_modules(VIDEO_X11 REQUIRED IMPORTED_TARGET x11)
fenla_test(video_scenarios
  SOURCES video/camera_call_test.cpp video/screen_share_test.cpp
          video/screen_sources_test.cpp video/screen_share_x_test.cpp
  DEPS fenla_core sim_livekit_server sim_apple test_support PkgConfig::VIDEO_X11)
target_include_directories(video_scenarios PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
