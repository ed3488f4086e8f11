# Call summaries by the user's LLM provider: providers and models, the provider connection with
# its errors and model lists, and the summary request. Unicode white space and lengths by ICU.
find_package(ICU REQUIRED COMPONENTS uc)
list(APPEND FENLA_CORE_SOURCES fenla_core/summarize.cpp fenla_core/summarize_request.cpp
     fenla_core/summarize_text.cpp)
list(APPEND FENLA_CORE_TESTS tests/summarize_test.cpp tests/summarize_request_test.cpp)
list(APPEND FENLA_CORE_TEST_DEPS test_support)
cmake_language(DEFER CALL target_link_libraries fenla_core PRIVATE Boost::headers ICU::uc)
