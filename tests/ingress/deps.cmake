include(${CMAKE_CURRENT_SOURCE_DIR}/ingress_mesh/fixture.cmake)
set(KAVREN_TEST_DEPS PkgConfig::RE2 kavren_agent kavren_fake_coordinator kavren_test_mesh_fixture kavren_mesh_certs)
