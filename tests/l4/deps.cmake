include(${CMAKE_CURRENT_SOURCE_DIR}/ingress_mesh/fixture.cmake)
set(KAVREN_TEST_DEPS nlohmann_json::nlohmann_json kavren_test_mesh_fixture)
