# The edge tests' captured logger, shared rather than copied, and the fake coordinator for /v1/relays.
if(NOT TARGET kavren_test_captured_log)
  add_library(kavren_test_captured_log STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ingress/captured_log.cpp)
  target_link_libraries(kavren_test_captured_log PUBLIC kavren_server nlohmann_json::nlohmann_json)
endif()
set(KAVREN_TEST_DEPS kavren_test_captured_log kavren_fake_coordinator kavren_agent kavren_mesh_fake_process)
