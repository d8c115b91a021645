# The bundle tests make their certificates with the openssl CLI from a script in the source tree.
include(${CMAKE_CURRENT_SOURCE_DIR}/net/deps.cmake)
set(KAVREN_TEST_DEPS kavren_net_testsupport)
