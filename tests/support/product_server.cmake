# The loopback product server (support/product_server.h), on TestHttpServer; it reads JSON and
# stamps requests with base::async's clock.
target_sources(test_support PRIVATE support/product_server.cpp)
target_link_libraries(test_support PUBLIC base)
