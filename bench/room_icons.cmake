# Room icons: the 128 px icon from a 1024² picture, and reading a 24-megapixel JPEG.
add_executable(room_icons_bench ${CMAKE_CURRENT_LIST_DIR}/room_icons_bench.cpp)
target_link_libraries(room_icons_bench PRIVATE fenla_desktop PkgConfig::FENLA_ROOM_IMAGES
                                               benchmark::benchmark benchmark::benchmark_main)
fenla_warnings(room_icons_bench)
