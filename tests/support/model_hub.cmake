# The loopback model hub (support/model_hub.h), on TestHttpServer; stamps requests with
# base::async's clock.
target_sources(test_support PRIVATE support/model_hub.cpp)
target_link_libraries(test_support PUBLIC base)
