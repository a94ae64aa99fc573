// Helpers for tests that need the private desktop session (tests/session/run-in-session).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace brisel::test {

inline bool in_test_session() {
  return std::getenv("BRISEL_TEST_SESSION") != nullptr;
}

inline std::string test_sink() {
  const char* sink = std::getenv("BRISEL_TEST_SINK");
  return sink != nullptr ? sink : "";
}

}  // namespace brisel::test

// Desktop tests are meaningless outside the session; scripts/test always runs them inside.
#define BRISEL_REQUIRE_TEST_SESSION()                                                 \
  do {                                                                                \
    if (!::brisel::test::in_test_session()) GTEST_SKIP() << "needs the test session"; \
  } while (0)
