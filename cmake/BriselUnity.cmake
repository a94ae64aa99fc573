# Unity builds: the files of one target compiled as one translation unit (CMake's
# UNITY_BUILD). At -O0 most of a file's compile time goes to instantiating and emitting the
# same templates every file uses (std::string and the containers, Asio's coroutine and
# channel machinery, nlohmann/json, GoogleTest); one unit per target does that once. The
# dev, ci and asan presets turn it on; the optimised builds (release, bench) and the fuzz
# build compile file by file.
#
# A batch is recompiled whole when one of its files changes, and a batch runs on one core.
# So the files whose own instantiations take four seconds or more (the local service's and
# the link's sessions, the local service's model, the managers' coroutines, the backends)
# stay units of their own: they gain least from a batch, an edit to one of them does not
# recompile its neighbours, and an edit next to them does not pay for them.
#
# Names in the anonymous namespaces of one target's files must differ. g++ takes the
# included files for headers and warns of their types that use the anonymous namespace
# (-Wsubobject-linkage, meant for types one header gives to several units); in a batch each
# is defined in one unit only, and the file-by-file builds still check the real headers.
option(BRISEL_UNITY "Compile each target's files as one translation unit (heavy files apart)" OFF)

# ALONE: sources (relative to the calling folder) that stay units of their own: the heavy
# ones, and any whose object a program must be able to leave out of a static library's link.
function(brisel_unity target)
  cmake_parse_arguments(U "" "" "ALONE" ${ARGN})
  if(NOT BRISEL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(U_ALONE)
    set_source_files_properties(${U_ALONE} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
