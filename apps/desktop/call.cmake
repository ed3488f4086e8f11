# The call window: the Call entity, its reaction to engine events, controls and window plan.
file(GLOB FENLA_DESKTOP_CALL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fenla_desktop/call/*.cpp)
list(APPEND FENLA_DESKTOP_SOURCES ${FENLA_DESKTOP_CALL_SOURCES})
