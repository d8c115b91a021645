# Extra libraries of the WAF unit tests: the net test support (libcurl as an HTTP/1.1 and HTTP/2 client,
# OpenSSL for hashes and TLS) for the body capture run through the real server, and the fake coordinator for
# the rule sync and the reports.
include(${CMAKE_CURRENT_SOURCE_DIR}/net/deps.cmake)
set(KAVREN_TEST_DEPS kavren_net_testsupport kavren_fake_coordinator)

# The challenge behind our HTTP server, for the headless-browser test (tests/e2e/test_browser_challenge.py).
if(NOT TARGET kavren-waf-challenge-server)
  add_executable(kavren-waf-challenge-server ${CMAKE_CURRENT_SOURCE_DIR}/waf/tools/challenge_server.cpp)
  target_link_libraries(kavren-waf-challenge-server PRIVATE kavren_waf kavren_net_testsupport)
  target_include_directories(kavren-waf-challenge-server PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(kavren-waf-challenge-server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
