/*
 * Runs a table of links through parse_auth_callback and compares each optional result with the
 * expected grant and state. Anything that is not a complete callback, even a program path or empty
 * text, gives nullopt.
 */
#include "core/deep_link.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisel::deep_link {
namespace {

struct Case {
  std::string link;
  std::optional<AuthCallback> expected;
};

// Segments are split at "&" and each at its first "=", so "state=x=y" gives "x=y". The last of two
// equal keys wins, values stay undecoded, and "#frag" remains part of the state. Both keys must be
// present, though their values may be empty.
TEST(AuthCallbackLink, ParsesExactlyTheCallbackShape) {
  // The "?" belongs to the prefix, so a link with "/" in its place is refused, as is one with an
  // upper-case scheme.
  const std::string p = "brisel-work://auth/callback?";
  const Case cases[] = {
      {p + "grant=g1&state=s1", AuthCallback{"g1", "s1"}},
      {p + "state=s1&grant=g1", AuthCallback{"g1", "s1"}},
      {p + "grant=g1&state=s1&", std::nullopt},                     // trailing "&": empty segment
      {p + "&grant=g1&state=s1", std::nullopt},                     // leading "&"
      {p + "grant=g1&&state=s1", std::nullopt},                     // two "&" in a row
      {p + "grant=g1&state=s1&flag", std::nullopt},                 // a segment without "="
      {p + "grant=g1&state=s1&other=x", AuthCallback{"g1", "s1"}},  // other keys skipped
      {p + "grant=old&state=s&grant=new", AuthCallback{"new", "s"}},
      {p + "grant=&state=", AuthCallback{"", ""}},
      {p + "grant=a%2Fb+c&state=x=y", AuthCallback{"a%2Fb+c", "x=y"}},
      {p + "grant=g&state=s#frag", AuthCallback{"g", "s#frag"}},
      {p + "grant=g", std::nullopt},
      {p + "Grant=g&state=s", std::nullopt},
      {p, std::nullopt},
      {"brisel-work://auth/callback", std::nullopt},
      {"brisel-work://auth/callback/grant=g&state=s", std::nullopt},
      {"brisel-work://other?grant=g&state=s", std::nullopt},
      {"BRISEL-WORK://auth/callback?grant=g&state=s", std::nullopt},
      {"/usr/bin/brisel_work_desktop", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_auth_callback(c.link), c.expected) << c.link;
}

}  // namespace
}  // namespace brisel::deep_link
