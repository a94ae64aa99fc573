/*
 * Feeds literal URLs and query strings to the URL helpers and compares the results with expected
 * values written out by hand. parse_url is covered first, by a table of accepted texts, a list of
 * refused ones and a separate check of user info. Effective ports and origin comparison then build
 * on its parsed result, so a parsing change can fail those tests too. Form decoding and the two
 * encoders work on plain strings and are checked on their own.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace brisel::support {
namespace {

struct UrlCase {
  std::string text;
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Scheme and web hosts lower-cased, default ports dropped, dot segments of paths resolved;
// every escape and every character a browser leaves raw stays exactly as written.
TEST(ParseUrl, ReadsWhatTheWebViewWritesWithoutChangingIt) {
  const std::vector<UrlCase> cases = {
      {"HTTPS://App.Brisel.WORK:443/a/./b/../c?x=1#frag", "https", "app.brisel.work", {}, "/a/c", "x=1", "frag"},
      {"https://app.brisel.work", "https", "app.brisel.work", {}, "/", {}, {}},
      {"http://h:80/", "http", "h", {}, "/", {}, {}},
      {"http://h:0080/", "http", "h", {}, "/", {}, {}},
      {"http://h:/", "http", "h", {}, "/", {}, {}},
      {"https://h:8443/", "https", "h", 8443, "/", {}, {}},
      {"https://h/?#", "https", "h", {}, "/", "", ""},
      {"https://h/search?filter[status]=open", "https", "h", {}, "/search", "filter[status]=open", {}},
      {"https://h/x?f[a]=1|2&b={c}^`d`#{e}", "https", "h", {}, "/x", "f[a]=1|2&b={c}^`d`", "{e}"},
      {"https://h/a%2Fb/c?q=c%2B%2B+rock%26roll", "https", "h", {}, "/a%2Fb/c", "q=c%2B%2B+rock%26roll", {}},
      {"https://h/?to=https%3A%2F%2Fx%2F%3Fa%3D1%26b%3D2",
       "https",
       "h",
       {},
       "/",
       "to=https%3A%2F%2Fx%2F%3Fa%3D1%26b%3D2",
       {}},
      {"https://h/%7e%41?%41#%41", "https", "h", {}, "/%7e%41", "%41", "%41"},
      {"https://h/a/%2e/b/%2E%2e/c", "https", "h", {}, "/a/c", {}, {}},
      {"https://h/a/..", "https", "h", {}, "/", {}, {}},
      {"https://h/a/b/.", "https", "h", {}, "/a/b/", {}, {}},
      {"https://h/a//b", "https", "h", {}, "/a//b", {}, {}},
      {"https:\\\\H\\a\\..\\b", "https", "h", {}, "/b", {}, {}},
      {"https://EXAMPLE.com./Path", "https", "example.com.", {}, "/Path", {}, {}},
      {"https://xn--bcher-kva.example/", "https", "xn--bcher-kva.example", {}, "/", {}, {}},
      {"https://B\xC3\x9C"
       "cher.example/",
       "https",
       "b\xC3\x9C"
       "cher.example",
       {},
       "/",
       {},
       {}},
      {"http://[::1]:8080/p", "http", "[::1]", 8080, "/p", {}, {}},
      {"http://[FE80::1]/", "http", "[fe80::1]", {}, "/", {}, {}},
      {"mailto:someone@example.com?subject=Q%26A", "mailto", {}, {}, "someone@example.com", "subject=Q%26A", {}},
      {"tel:+1-555", "tel", {}, {}, "+1-555", {}, {}},
      {"brisel-work://Auth/callback?grant=a%2fb&state=%7e",
       "brisel-work",
       "Auth",
       {},
       "/callback",
       "grant=a%2fb&state=%7e",
       {}},
      {"data:text/html,<p>x</p>", "data", {}, {}, "text/html,<p>x</p>", {}, {}},
      {"about:blank", "about", {}, {}, "blank", {}, {}},
      {"JavaScript:alert(1)", "javascript", {}, {}, "alert(1)", {}, {}},
      {"blob:https://h/5f1e", "blob", {}, {}, "https://h/5f1e", {}, {}},
      {"file:///etc/hosts", "file", "", {}, "/etc/hosts", {}, {}},
      {"file:s://app/././x/../login", "file", {}, {}, "/s://app/login", {}, {}},
      {"ws://h", "ws", "h", {}, "/", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto u = parse_url(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, c.text);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(ParseUrl, UserInfoEndsAtTheLastAt) {
  auto u = parse_url("https://user:p%40ss@x@H.example:8443/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "p%40ss@x");
  EXPECT_EQ(u->host, "h.example");
  EXPECT_EQ(u->port, 8443);
  auto no_password = parse_url("https://user@h/");
  ASSERT_TRUE(no_password);
  EXPECT_EQ(no_password->user, "user");
  // Without a colon the password is absent, not an empty string.
  EXPECT_FALSE(no_password->password);
}

TEST(ParseUrl, RefusesWhatIsNoAbsoluteUrl) {
  // Port 99999 is refused because it exceeds the 65535 a 16-bit port can hold. "|" and "^" are
  // refused in a host although the table above accepts them in a query, and spaces and control
  // characters are refused wherever they stand here, including a leading space.
  for (const char* text : {"", "/relative/path", "not a url", "1http://h/", "-x:y", ":x", "https://h:99999/",
                           "https://h:8x/", "https://", "https://h/a b", "https://h/\t", "https://a<b/", "https://a|b/",
                           "https://a^b/", "http://[::1/", "http://[::1]x/", " https://h/", "https://h/\x7F"}) {
    EXPECT_FALSE(parse_url(text)) << text;
  }
}

TEST(ParseUrl, EffectivePortsOfTheWebSchemes) {
  EXPECT_EQ(parse_url("https://h")->effective_port(), 443);
  EXPECT_EQ(parse_url("wss://h")->effective_port(), 443);
  EXPECT_EQ(parse_url("http://h")->effective_port(), 80);
  EXPECT_EQ(parse_url("ws://h")->effective_port(), 80);
  EXPECT_EQ(parse_url("ftp://h")->effective_port(), 21);
  // A scheme with neither a written port nor a known default yields no port instead of zero.
  EXPECT_FALSE(parse_url("mailto:x@y")->effective_port());
  // A written port is returned even for a scheme that is not a web one.
  EXPECT_EQ(parse_url("brisel-work://h:7/")->effective_port(), 7);
}

TEST(SameOrigin, SchemeHostAndEffectivePort) {
  // User info, path, query and fragment play no part in the result. A trailing dot makes a
  // different host, and so does letter case under a custom scheme, where the host is not folded.
  // The two mailto texts match because scheme, absent host and absent port are all equal. Both
  // texts of a new row must parse, since the results are dereferenced directly.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://app.example/a", "https://app.example:443/b?c#d", true},
      {"HTTPS://APP.example/", "https://app.example/", true},
      {"https://app.example/", "http://app.example/", false},
      {"https://app.example/", "https://app.example:8443/", false},
      {"https://app.example/", "https://app.example./", false},
      {"https://app.example/", "https://x.app.example/", false},
      {"https://user:pw@app.example/", "https://app.example/", true},
      {"mailto:a@b", "mailto:c@d", true},
      {"brisel-work://Auth/x", "brisel-work://auth/x", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(is_same_origin(*parse_url(a), *parse_url(b)), same) << a << " " << b;
}

TEST(FormQuery, DecodesEveryValueOnceAndKeepsOrder) {
  // Splitting at "&" and "=" has to come before decoding: the escaped "%26" and "%3D" inside the
  // first value would otherwise cut it into extra pairs. A raw "+" becomes a space while "%2B"
  // becomes a plus, so "c%2B%2B+rock" reads "c++ rock".
  const auto reserved = parse_form_query("next=%2Fmessages%3Fa%3D1%26b%3D2&q=c%2B%2B+rock%26roll&m=/a%26x%3D1");
  ASSERT_EQ(reserved.size(), 3u);
  EXPECT_EQ(reserved[0].second, "/messages?a=1&b=2");
  EXPECT_EQ(reserved[1].second, "c++ rock&roll");
  EXPECT_EQ(reserved[2].second, "/a&x=1");
  EXPECT_EQ(parse_form_query("f[a]=1|2")[0], (std::pair<std::string, std::string>{"f[a]", "1|2"}));
  // A second decoding pass would turn this into "/".
  EXPECT_EQ(parse_form_query("a=%252F")[0].second, "%2F");

  // The empty piece between the two "&" is skipped, leaving five pairs. The repeated "a" keeps
  // both entries in their places, "c" without "=" gets an empty value, and the malformed "%zz" is
  // passed through as written.
  auto pairs = parse_form_query("a=1&b=x+y%2Fz&&c&a=2&bad=%zz");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1].second, "x y/z");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].second, "2");
  EXPECT_EQ(pairs[4].second, "%zz");
  EXPECT_TRUE(parse_form_query("").empty());
}

// Encoding goes byte by byte, so the two UTF-8 bytes C3 A9 become two escapes. The form variant
// differs in writing a space as "+" instead of "%20".
TEST(PercentEncode, EverythingButUnreservedBecomesUpperCaseEscapes) {
  EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode(".."), "..");
  EXPECT_EQ(percent_encode("\xC3\xA9?#%+"), "%C3%A9%3F%23%25%2B");
  EXPECT_EQ(form_encode("a b&c"), "a+b%26c");
}

}  // namespace
}  // namespace brisel::support
