// A property a fuzz target holds for every input: a failure aborts, which the fuzzer reports
// with the input that caused it (assert would vanish from an NDEBUG build).
#pragma once

#include <cstdio>
#include <cstdlib>

#define BRISEL_FUZZ_CHECK(condition)                                                        \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
