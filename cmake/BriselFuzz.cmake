# brisel_fuzzer(NAME SOURCES file... LIBS target...)
#
# One fuzz target: SOURCES define LLVMFuzzerTestOneInput over the code in LIBS; its corpus
# lives in fuzz/corpus/NAME (seeds, and every input that once failed, kept there).
# - With BRISEL_FUZZ (the fuzz preset: clang with libFuzzer, ASan and UBSan) it becomes the
#   fuzzing program fuzz_NAME, which fuzz/run drives.
# - Otherwise, with the tests, fuzz_NAME replays the corpus once with the normal compiler,
#   as the test Fuzz.NAME: what was found once stays found.
function(brisel_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${name})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(BRISEL_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  elseif(BRISEL_BUILD_TESTS)
    # The replaying main() is the same for every target: compiled once.
    if(NOT TARGET brisel_fuzz_replay)
      add_library(brisel_fuzz_replay OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      target_link_libraries(brisel_fuzz_replay PRIVATE brisel_flags)
    endif()
    add_executable(${target} ${F_SOURCES})
    target_link_libraries(${target} PRIVATE brisel_fuzz_replay)
    add_test(NAME Fuzz.${name} COMMAND ${target} ${corpus})
    set_tests_properties(Fuzz.${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 120)
  else()
    return()
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(${target} PRIVATE ${F_LIBS} brisel_flags)
endfunction()
