# The heartbeat tests make certificates with OpenSSL and read golden bodies from the source tree.
include(${CMAKE_CURRENT_SOURCE_DIR}/net/deps.cmake)
set(KAVREN_TEST_DEPS kavren_fake_coordinator nlohmann_json::nlohmann_json kavren_net_testsupport)

# What the node reports about its host, printed for the end-to-end tests (tests/e2e/test_hoststats.py).
if(NOT TARGET kavren-hostinfo)
  add_executable(kavren-hostinfo ${CMAKE_CURRENT_SOURCE_DIR}/agent/tools/hostinfo.cpp)
  target_link_libraries(kavren-hostinfo PRIVATE kavren_agent)
  set_target_properties(kavren-hostinfo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
