find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Depend mode takes the included files from the compiler's own -MD output, so a miss no longer runs the
  # preprocessor a second time (that run was about 5% of a cold build). pch_defines,time_macros: what ccache
  # needs to cache a translation unit that uses a precompiled header (without it each such compile misses).
  set(_kavren_ccache env CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_DEPEND=true ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_kavren_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_kavren_ccache})
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "" FORCE)
endif()

option(KAVREN_WERROR "Treat warnings as errors (CI and development builds)" ON)
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(KAVREN_WERROR)
  add_compile_options(-Werror)
endif()
# g++ 12 at -O2 reports operator new/delete of Asio coroutine frames as mismatched and raises -Wrestrict inside
# them, both wrongly; and after inlining std::string's short-string copies it reports -Warray-bounds and
# -Wstringop-overflow/-overread on objects the copy never leaves (url.cpp, x25519.cpp, builtin_rules.cpp in
# the Release build). Silence exactly those there so that every build type keeps -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete> $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>
                        $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overread>)
  endif()
endif()
# GCC collects its garbage each time its heap grows 30% past a few tens of MiB; a translation unit of
# coroutines and templates at -O0 collects again and again. Collecting only past 512 MiB, and then at each
# doubling, cut a test's compile by about 15% for some 150 MiB more memory per compile.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-expand=100>
                      $<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=524288>)
endif()
# -pthread on every compile line, not only on those whose pkg-config flags carry it (RE2's): it defines
# _REENTRANT, which Asio's headers test, and GCC accepts a precompiled header only where that is the same.
add_compile_options(-pthread)
# lld links the sanitizer builds' programs in about half ld.bfd's time (all links: 87 -> 52 CPU seconds);
# scripts/bootstrap installs it.
find_program(KAVREN_LLD ld.lld)
if(KAVREN_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Coroutine frames make -g expensive; -g1 keeps line tables for sanitizer reports.
set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g1")
set(CMAKE_C_FLAGS_DEBUG "-O0 -g1")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g -DNDEBUG")

if(KAVREN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# ThreadSanitizer cannot share a build with ASan; its own tree runs the tests that stress shared state.
option(KAVREN_TSAN "Build with ThreadSanitizer" OFF)
if(KAVREN_TSAN)
  if(KAVREN_SANITIZE)
    message(FATAL_ERROR "KAVREN_TSAN and KAVREN_SANITIZE cannot be combined")
  endif()
  # Asio's fenced blocks use atomic_thread_fence, which TSan only warns about (it does not model fences).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# kavren_component(name DEPS ... PRIVATE_DEPS ...): the library from every .cpp in this directory.
macro(kavren_component name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  kavren_library(${name} SOURCES ${_srcs} ${ARGN})
endmacro()

# One place for every component library: kavren_library(name SOURCES ... DEPS ...)
function(kavren_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A component whose sources are not written yet still links.
    set(ARG_SOURCES ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(kavren_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kavren_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kavren_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kavren_use_pch(kavren_${name})
endfunction()
