# The in-process mesh peers of the transport's tests, for the edge's mesh-side tests.
if(NOT TARGET kavren_test_mesh_fixture)
  add_library(kavren_test_mesh_fixture STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ingress_mesh/mesh_fixture.cpp)
  target_include_directories(kavren_test_mesh_fixture PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(kavren_test_mesh_fixture PUBLIC kavren_ingress_mesh kavren_quic kavren_hybrid kavren_agent
    kavren_base GTest::gtest)
endif()
set(KAVREN_TEST_DEPS PkgConfig::RE2 kavren_agent kavren_fake_coordinator kavren_test_mesh_fixture)
