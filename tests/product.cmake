# Engines that join their calls through the product-server stand-in.
fenla_test(product_scenarios
  SOURCES product/poke_test.cpp
  DEPS fenla_core sim_product sim_livekit_server sim_apple)
target_include_directories(product_scenarios PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
