# Sign-in and the account: a frame of the sign-in and "Your name" windows, and applying an
# account load of 200 rooms with a live answer for all of them.
if(TARGET fenla_desktop)
  add_executable(sign_in_bench ${CMAKE_CURRENT_LIST_DIR}/sign_in_bench.cpp)
  target_link_libraries(sign_in_bench PRIVATE fenla_desktop benchmark::benchmark
                                              benchmark::benchmark_main)
  fenla_warnings(sign_in_bench)
endif()
