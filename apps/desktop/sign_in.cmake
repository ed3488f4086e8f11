# The sign-in scenarios run the product-server stand-in in-process.
list(APPEND FENLA_DESKTOP_TEST_DEPS sim_product)
