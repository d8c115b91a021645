# The in-process mesh peers and relays of the transport's tests, as a library for the tests of the
# components that use the transport (the edge, the L4 relays).
if(NOT TARGET kavren_test_mesh_fixture)
  add_library(kavren_test_mesh_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/mesh_fixture.cpp)
  target_include_directories(kavren_test_mesh_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(kavren_test_mesh_fixture PUBLIC kavren_ingress_mesh kavren_quic kavren_hybrid kavren_agent
    kavren_base GTest::gtest)
endif()
