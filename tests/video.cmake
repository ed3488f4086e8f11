# Video across a call: the camera, remote video and its quality, screen sharing.
fenla_test(video_scenarios
  SOURCES video/camera_call_test.cpp video/screen_share_test.cpp
  DEPS fenla_core sim_livekit_server sim_apple)
target_include_directories(video_scenarios PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
