find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Debian's interpreter, where scripts/bootstrap installs pytest (a pyenv python on PATH has none); the build
# also runs it to generate tables.
find_program(KAVREN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KAVREN_PYTHON)
  find_program(KAVREN_PYTHON python3 REQUIRED)
endif()
# Boost.URL is not packaged as a library here; src/net/url_impl.cpp compiles it once.
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(LIBXCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)

# Asio and Beast are compiled once (src/base/asio_impl.cpp, src/net/http/beast_impl.cpp).
# Beast's string_view is boost::core::string_view, which converts to and from std::string_view.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
# Asio keeps two freed blocks per thread for coroutine frames and handlers; a request nests a dozen frames of
# differing sizes, so most of them went back to the allocator. Thirty-two slots keep most of a request's
# frames recycled (blocks above 1 KiB never are). The value shapes every thread's cache, so it is set for the whole build, never per target.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=32)
# Coroutine frames go to the process allocator (mimalloc's per-thread size classes) instead: the recycling
# cache finds a block by a linear first-fit scan of its slots on every frame's allocation and release, about
# 380 instructions a frame, and a proxied request makes some thirty frames.
add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
