# Precompiled headers: one for the component libraries and programs, one for the unit tests, each built once
# and reused by every target (a header per target would cost its own 15 s build). Only third-party and
# standard headers go in, named as system headers: the generated header then holds no path of this tree, so
# ccache (with base_dir) serves one tree's objects to another as before. A header here is seen by every
# translation unit of the build, so it is chosen by how many include it (ninja -t deps): Asio's core is in
# two thirds of them, nlohmann and gtest are parsed for the tests only. Loading the test header costs a
# translation unit about 2.5 s, parsing what it holds about 10 s; a translation unit that needs little of it
# loses a second or two, one that needs most of it gains several.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them (a missing #include then shows).
set(KAVREN_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <span> <string>
  <string_view> <unordered_map> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp>)
set(KAVREN_TEST_PCH_HEADERS ${KAVREN_PCH_HEADERS}
  <filesystem> <future> <thread> <boost/asio/use_future.hpp> <nlohmann/json.hpp> <gtest/gtest.h>)

# The target that owns a precompiled header; its flags and definitions are those of every user (options
# such as the sanitizers and -pthread are global, FMT_SHARED comes with fmt, which every target links
# through kavren_base), so GCC accepts the header for all of them (-Winvalid-pch with -Werror says when not).
function(kavren_pch_owner name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

kavren_pch_owner(kavren_pch HEADERS ${KAVREN_PCH_HEADERS} LIBS Boost::headers fmt::fmt Threads::Threads)

# kavren_use_pch(target [TEST]): the target's C++ sources use the library (or test) precompiled header.
function(kavren_use_pch target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM kavren_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM kavren_pch)
  endif()
endfunction()
