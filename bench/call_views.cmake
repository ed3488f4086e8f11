# The call's video and share views: frames into the views' pixel buffers (converted and
# uncopied), the share picker with 40 sources and a full-screen share drawn into the Scene.
add_executable(call_views_bench ${CMAKE_CURRENT_LIST_DIR}/call_views_bench.cpp)
target_link_libraries(call_views_bench PRIVATE fenla_desktop benchmark::benchmark
                                               benchmark::benchmark_main)
fenla_warnings(call_views_bench)
