#include "support/url.hpp"

#include <gtest/gtest.h>

namespace brisel::support {
namespace {

TEST(ParseUrl, NormalisesLikeABrowser) {
  auto u = parse_url("HTTPS://App.Brisel.WORK:443/a/./b/../c?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "app.brisel.work");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->effective_port(), 443);
  EXPECT_EQ(u->path, "/a/c");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");

  auto bare = parse_url("https://app.brisel.work");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->port);
  EXPECT_EQ(bare->effective_port(), 443);

  auto empty_query = parse_url("https://h/?#");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query, "");
  EXPECT_EQ(empty_query->fragment, "");
}

TEST(ParseUrl, UserInfoAndOpaqueSchemes) {
  auto u = parse_url("https://user:pw@h.example/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "pw");

  auto mail = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_FALSE(mail->host);
  EXPECT_FALSE(mail->effective_port());

  EXPECT_EQ(parse_url("about:blank")->scheme, "about");
  EXPECT_EQ(parse_url("JavaScript:alert(1)")->scheme, "javascript");
  EXPECT_EQ(parse_url("ws://h")->effective_port(), 80);
  EXPECT_EQ(parse_url("ftp://h")->effective_port(), 21);
  EXPECT_FALSE(parse_url("/relative/path"));
  EXPECT_FALSE(parse_url("not a url"));
  EXPECT_FALSE(parse_url("https://h:99999/"));
}

TEST(FormQuery, DecodesPlusAndEscapesAndKeepsOrder) {
  auto pairs = parse_form_query("a=1&b=x+y%2Fz&&c&a=2&bad=%zz");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1].second, "x y/z");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].second, "2");
  EXPECT_EQ(pairs[4].second, "%zz");
  EXPECT_TRUE(parse_form_query("").empty());
}

TEST(PercentEncode, EverythingButUnreservedBecomesUpperCaseEscapes) {
  EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode(".."), "..");
  EXPECT_EQ(percent_encode("\xC3\xA9?#%+"), "%C3%A9%3F%23%25%2B");
  EXPECT_EQ(form_encode("a b&c"), "a+b%26c");
}

}  // namespace
}  // namespace brisel::support
