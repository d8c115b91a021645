# The secret-independence check of ML-KEM-768 (constant_time/mlkem_ct_check.cpp) runs under valgrind, which
# cannot host sanitizer runtimes: the program compiles the ML-KEM sources itself, optimised as in a release
# build and with every sanitizer off, rather than linking the (possibly instrumented) kavren_crypto.
find_program(KAVREN_VALGRIND valgrind REQUIRED)
add_executable(mlkem_ct_check ${CMAKE_CURRENT_SOURCE_DIR}/crypto/constant_time/mlkem_ct_check.cpp
  ${PROJECT_SOURCE_DIR}/src/crypto/mlkem.cpp ${PROJECT_SOURCE_DIR}/src/crypto/hmac.cpp
  ${PROJECT_SOURCE_DIR}/src/crypto/openssl_error.cpp ${PROJECT_SOURCE_DIR}/src/base/error.cpp)
target_include_directories(mlkem_ct_check PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(mlkem_ct_check PRIVATE -O2 -g -fno-sanitize=all)
target_link_options(mlkem_ct_check PRIVATE -fno-sanitize=all)
target_link_libraries(mlkem_ct_check PRIVATE OpenSSL::Crypto fmt::fmt)
add_test(NAME unit_mlkem_constant_time
  COMMAND ${KAVREN_VALGRIND} --error-exitcode=9 --quiet
    --suppressions=${CMAKE_CURRENT_SOURCE_DIR}/crypto/constant_time/mlkem_ct.supp $<TARGET_FILE:mlkem_ct_check>)
set_tests_properties(unit_mlkem_constant_time PROPERTIES TIMEOUT 300)
