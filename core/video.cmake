# Video: pixel buffers and synthetic sources, the camera, screens and windows (listing,
# capture, sharing), and remote video with its quality.
list(APPEND FENLA_CORE_SOURCES
  fenla_core/camera.cpp
  fenla_core/pixel_buffer.cpp
  fenla_core/video.cpp
  fenla_core/screen.cpp
  fenla_core/screen_mac.cpp
  fenla_core/screen_capture.cpp
  fenla_core/screen_list.cpp)
list(APPEND FENLA_CORE_TESTS
  tests/pixel_buffer_test.cpp)
