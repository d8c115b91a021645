# Extra libraries of the WAF unit tests: the net test support (libcurl as an HTTP/1.1 and HTTP/2 client,
# OpenSSL for hashes and TLS) for the body capture run through the real server, and the fake coordinator for
# the rule sync.
include(${CMAKE_CURRENT_SOURCE_DIR}/net/deps.cmake)
set(KAVREN_TEST_DEPS kavren_net_testsupport kavren_fake_coordinator)
