# One side of a call on the real engine, as a library for benchmarks and as a program driven
# line by line, and the tests that run two of them as processes holding a call.
find_package(nlohmann_json REQUIRED)

fenla_library(sim_webrtc_engine_peer
  SOURCES
    tools/engine_peer.cpp
  DEPS sim_webrtc)
target_include_directories(sim_webrtc_engine_peer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tools)

add_executable(fenla-sim-engine-peer tools/engine_peer_main.cpp)
target_link_libraries(fenla-sim-engine-peer PRIVATE sim_webrtc_engine_peer)
fenla_warnings(fenla-sim-engine-peer)

fenla_test(sim_webrtc_engine_tests SERIAL
  SOURCES
    tests/engine/two_processes_test.cpp
  DEPS sim_webrtc_engine_peer sim_webrtc_net test_support nlohmann_json::nlohmann_json)
target_compile_definitions(sim_webrtc_engine_tests PRIVATE
  FENLA_ENGINE_PEER="$<TARGET_FILE:fenla-sim-engine-peer>")
add_dependencies(sim_webrtc_engine_tests fenla-sim-engine-peer)
