# Extra libraries of the net unit tests: libcurl as a real HTTP/1.1 and HTTP/2 client, OpenSSL for raw TLS.
if(NOT TARGET kavren_net_testsupport)
  add_library(kavren_net_testsupport INTERFACE)
  target_compile_definitions(kavren_net_testsupport INTERFACE KAVREN_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(kavren_net_testsupport INTERFACE PkgConfig::LIBCURL OpenSSL::SSL OpenSSL::Crypto)

  # A small server for the end-to-end tests and the benchmark (tests/net/tools).
  add_executable(kavren-http-test-server ${CMAKE_CURRENT_SOURCE_DIR}/net/tools/http_test_server.cpp)
  target_link_libraries(kavren-http-test-server PRIVATE kavren_server kavren_net kavren_base)
  target_include_directories(kavren-http-test-server PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(kavren-http-test-server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
set(KAVREN_TEST_DEPS kavren_net_testsupport)
