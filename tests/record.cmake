# Recording a call, as the engine's scenarios.
target_sources(engine_scenarios PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine/record_test.cpp)
