# Precompiled headers: the heavy headers that nearly every translation unit includes (the
# standard library's common parts, Asio's coroutine machinery, nlohmann/json, and GoogleTest
# for the suites) are parsed once per build instead of once per file; parsing them was
# about two fifths of a typical file's compile time.
#
# A precompiled header is only used where it was made with the same code-affecting flags,
# so there is one per family, made by a host target of its own and shared by every member
# (REUSE_FROM): the static libraries (position-independent code) and the test programs
# (position-independent executables, with GoogleTest). `-Winvalid-pch` with -Werror makes
# a family member whose flags drift apart fail loudly instead of quietly parsing again.
# Targets outside brisel_flags (the web-process module, Beast's own translation unit, the
# session helpers) keep their flags and their headers to themselves.
option(BRISEL_PCH "Precompile the common headers per target family" ON)

set(BRISEL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib> <deque> <expected>
  <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <sstream> <string> <string_view>
  <thread> <utility> <variant> <vector>
  <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/experimental/concurrent_channel.hpp>)

# The host of one family: an object library whose only source is empty, compiled with the
# family's flags. FLAGS: what the members' own target type adds (CMake gives executables
# -fPIE and libraries -fPIC).
function(brisel_pch_host name)
  cmake_parse_arguments(H "" "" "LIBS;HEADERS;FLAGS" ${ARGN})
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE ${H_FLAGS})
  target_link_libraries(${name} PRIVATE brisel_flags ${H_LIBS})
  set_target_properties(${name} PROPERTIES BRISEL_PCH_LIBS "${H_LIBS}")
  target_precompile_headers(${name} PRIVATE ${BRISEL_PCH_HEADERS} ${H_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without a time stamp the header comes out the same each time, so ccache can match it.
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>)
  endif()
endfunction()

# FAMILY: lib (the static libraries) or test (the test programs).
function(brisel_use_pch target family)
  if(BRISEL_PCH AND TARGET brisel_pch_${family})
    target_precompile_headers(${target} REUSE_FROM brisel_pch_${family})
    # The header's definitions (Asio's separate compilation, GoogleTest's), for members that
    # would not otherwise have them: clang refuses a header made under a definition the file
    # lacks.
    get_target_property(libs brisel_pch_${family} BRISEL_PCH_LIBS)
    target_link_libraries(${target} PRIVATE ${libs})
  endif()
endfunction()

if(BRISEL_PCH)
  brisel_pch_host(brisel_pch_lib LIBS brisel_boost nlohmann_json::nlohmann_json FLAGS -fPIC)
endif()
