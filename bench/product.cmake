add_executable(product_bench ${CMAKE_CURRENT_SOURCE_DIR}/product_bench.cpp)
target_link_libraries(product_bench PRIVATE sim_product sim_livekit_server Boost::headers
                                            benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(product_bench PRIVATE BOOST_ASIO_NO_DEPRECATED)
fenla_warnings(product_bench)
