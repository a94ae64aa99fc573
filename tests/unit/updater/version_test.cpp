// Only a strictly newer semantic version is an update; anything that is not a semantic
// version is never one.
#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace brisel::updater {
namespace {

TEST(SemanticVersion, ParsesOnlyStrictVersions) {
  // Each number must fit in 64 unsigned bits: 18446744073709551615 passes and one more is refused.
  // Leading zeros are refused in the core numbers and in a numeric pre-release part such as "01".
  // Hyphens may appear inside a pre-release part, even alone, but an empty part may not.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"0.1.6", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"", false},
      {"1", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {"1.2.3-a_b", false},
      {"1.2.3 ", false},
      {"-1.2.3", false},
      {"18446744073709551616.0.0", false},
      {"../1.2.3", false},
      {"1.2.3/x", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(SemanticVersion::parse(text).has_value(), ok) << text;
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each sorts strictly before the next (the order given as an example of precedence).
  const std::vector<const char*> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                              "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0",
                                              "10.0.0"};
  // Stops one short of the end because each step reads a pair. Numbers compare as numbers, so
  // beta.2 comes before beta.11 and 1.1.0 before 1.10.0.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = SemanticVersion::parse(ascending[i]);
    const auto b = SemanticVersion::parse(ascending[i + 1]);
    // Both must have parsed before they are dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
  }
  // Build metadata takes no part in equality either.
  EXPECT_EQ(*SemanticVersion::parse("1.0.0+a"), *SemanticVersion::parse("1.0.0+b"));
}

TEST(SemanticVersion, OnlyAStrictlyNewerVersionIsAnUpdate) {
  // A pre-release can be an update: 0.1.7-rc.1 is newer than 0.1.6, but 0.1.6-rc.1 comes before
  // it. The last three rows show that text which does not parse, on either side, gives false and
  // not an error.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"0.2.0", "0.1.6", true},       {"0.1.7", "0.1.6", true},      {"1.0.0", "0.1.6", true},
      {"0.1.6", "0.1.6", false},      {"0.1.5", "0.1.6", false},     {"0.1.6+build.2", "0.1.6", false},
      {"0.1.6-rc.1", "0.1.6", false}, {"0.1.7-rc.1", "0.1.6", true}, {"0.1.10", "0.1.9", true},
      {"v0.2.0", "0.1.6", false},     {"0.2", "0.1.6", false},       {"0.2.0", "garbage", false},
  };
  for (const auto& [offered, running, newer] : cases)
    EXPECT_EQ(is_newer(offered, running), newer) << offered << " vs " << running;
}

}  // namespace
}  // namespace brisel::updater
