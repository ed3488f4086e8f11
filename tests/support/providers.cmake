# Loopback LLM providers (support/providers.h), one per API style, on TestHttpServer.
target_sources(test_support PRIVATE support/providers.cpp)
target_link_libraries(test_support PUBLIC base)
