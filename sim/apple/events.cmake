# Event-source readings, screen-capture access and system sounds, with their tests.
target_sources(sim_apple PRIVATE apple/event_source.cpp)
target_sources(sim_apple_tests PRIVATE tests/event_source_test.cpp)
