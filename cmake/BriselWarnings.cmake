# Common compile flags for every target of the project (not for third-party code).
add_library(brisel_flags INTERFACE)
target_compile_options(brisel_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough
  # Both are false positives of g++ 12: Asio's awaitable frames, and std::string
  # concatenation at -O2 and above (GCC bug 105651).
  -Wno-mismatched-new-delete $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  # Every target is compiled as threaded code (-pthread defines _REENTRANT), whether or not
  # a library's pkg-config flags say so: a precompiled header is only used under the same
  # definitions it was made with.
  -pthread)
# Optimised builds put each function and object in a section of its own, so that the
# program's link can drop what nothing calls (see src/CMakeLists.txt).
target_compile_options(brisel_flags INTERFACE
  $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-ffunction-sections -fdata-sections>)
# g++ collects its garbage whenever its heap has grown past a floor that it caps at 128 MiB
# whatever the machine's memory: a unity batch or one of the heavy session files (most of a
# GiB at its peak) spent 5 to 13 % of its compile collecting. With a 1 GiB floor such a unit
# collects about once, for about a tenth more memory at its peak. Measured on Debug builds.
target_compile_options(brisel_flags INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Debug>>:--param=ggc-min-heapsize=1048576>)
if(BRISEL_WERROR)
  target_compile_options(brisel_flags INTERFACE -Werror)
endif()
if(BRISEL_SANITIZE)
  target_compile_options(brisel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/sanitizer-ignorelist.txt)
  target_link_options(brisel_flags INTERFACE -fsanitize=address,undefined)
endif()
if(BRISEL_FUZZ)
  # Every target of the project is instrumented for the fuzzer's coverage and checked by the
  # sanitizers; only the fuzz programs link the fuzzer's own main.
  target_compile_options(brisel_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)
  target_link_options(brisel_flags INTERFACE -fsanitize=address,undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers std::expected only where __cpp_concepts says 202002L; clang from 16
  # on implements what it needs (conditionally trivial special members) but still says
  # 201907L. Older clang cannot build this code at all.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile std::expected of libstdc++; use clang 16 or later")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
