// The proxy chosen for the service's URL, by libcurl's rules: which variable wins, how a
// setting reads and which hosts no_proxy sends direct.
#include <gtest/gtest.h>

#include <map>

#include "support/proxy.hpp"

namespace brisel::support {
namespace {

// The lambda owns its map, so it can outlive the caller's. Names match by exact case, and a
// variable set to "" is returned as an empty string, not as nullopt, which lets the cases tell
// unset from empty.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Flattens the three outcomes into one comparable string. The outer result holds a problem or an
// answer, and the answer is itself empty when the connection goes direct, so the two checks must
// run in this order.
std::string chosen(std::string_view scheme, std::string_view host, std::map<std::string, std::string> values) {
  const auto proxy = proxy_for(scheme, host, environment(std::move(values)));
  if (!proxy) return "problem:" + proxy.error().scheme;
  if (!*proxy) return "direct";
  return (*proxy)->scheme + "://" + (*proxy)->host + ":" + std::to_string((*proxy)->port);
}

TEST(SystemProxy, TheVariableLibcurlReadsWins) {
  struct Case {
    std::string scheme;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // Lower case beats upper case, and the scheme's own variable beats all_proxy unless it is empty.
  // A setting without a scheme means http, and a missing port comes from the scheme, as in 1080
  // for socks5h. A bad setting is reported as a problem instead of falling back to direct, with
  // the scheme named for ftp and left blank for a missing host or port 99999. In the last case
  // no_proxy hides the "*" in NO_PROXY.
  const std::vector<Case> cases = {
      {"https", {}, "direct"},
      {"https", {{"https_proxy", "p1:3128"}}, "http://p1:3128"},
      {"https", {{"HTTPS_PROXY", "p1:3128"}}, "http://p1:3128"},
      {"https", {{"https_proxy", "p1:1"}, {"HTTPS_PROXY", "p2:2"}}, "http://p1:1"},
      {"https", {{"http_proxy", "p1:1"}}, "direct"},
      {"https", {{"https_proxy", ""}, {"all_proxy", "p3:3"}}, "http://p3:3"},
      {"https", {{"ALL_PROXY", "socks5h://p4"}}, "socks5h://p4:1080"},
      {"https", {{"all_proxy", "p3:3"}, {"ALL_PROXY", "p4:4"}}, "http://p3:3"},
      {"http", {{"http_proxy", "p1:1"}}, "http://p1:1"},
      // Never HTTP_PROXY: under CGI that name carries a request header.
      {"http", {{"HTTP_PROXY", "p1:1"}}, "direct"},
      {"http", {{"HTTP_PROXY", "p1:1"}, {"ALL_PROXY", "p2:2"}}, "http://p2:2"},
      {"https", {{"https_proxy", "https://secure"}}, "https://secure:443"},
      {"https", {{"https_proxy", "ftp://p1"}}, "problem:ftp"},
      {"https", {{"https_proxy", "http://:8080"}}, "problem:"},
      {"https", {{"https_proxy", "p1:99999"}}, "problem:"},
      {"https", {{"https_proxy", "p1:3128"}, {"no_proxy", "api.brisel.test"}}, "direct"},
      {"https", {{"https_proxy", "p1:3128"}, {"NO_PROXY", "*"}}, "direct"},
      {"https", {{"https_proxy", "p1:3128"}, {"no_proxy", "other.test"}, {"NO_PROXY", "*"}}, "http://p1:3128"},
  };
  for (const auto& c : cases) {
    std::string described;
    for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
    EXPECT_EQ(chosen(c.scheme, "api.brisel.test", c.env), c.expected) << c.scheme << " " << described;
  }
}

TEST(SystemProxy, ASettingReadsWithCredentialsAndAddresses) {
  // The scheme is lowered, the brackets and path are dropped, and %40 and %3A are decoded to '@'
  // and ':' without being taken for separators.
  const auto full = parse_proxy("HTTP://ad%40a:p%3Ass@[::1]:3128/ignored");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ProxyServer{"http", "::1", 3128, "ad@a", "p:ss"}));
  const auto user_only = parse_proxy("socks5://ada@proxy.test");
  ASSERT_TRUE(user_only);
  // A missing password stays nullopt, which is distinct from an empty one.
  EXPECT_EQ(*user_only, (ProxyServer{"socks5", "proxy.test", 1080, "ada", std::nullopt}));
  EXPECT_FALSE(parse_proxy("[::1"));
  EXPECT_FALSE(parse_proxy("proxy:port"));
  EXPECT_FALSE(parse_proxy("proxy:0"));
}

TEST(SystemProxy, NoProxyNamesHostsAsLibcurlDoes) {
  struct Case {
    std::string list;
    std::string host;
    bool direct;
  };
  // A name covers itself and its subdomains, but only at a dot, so notbrisel.test does not match.
  // Case and a leading or trailing dot are ignored, and commas or spaces separate entries. The "*"
  // works when it is the entire list, not as one entry among others. With /8 the first eight bits
  // decide: fd12::5 is inside fd00::/8 and fe12::5 is not. A prefix of 33 is too long for IPv4 and
  // matches nothing, and localhost is not resolved to an address.
  const std::vector<Case> cases = {
      {"brisel.test", "brisel.test", true},
      {"brisel.test", "api.brisel.test", true},
      {".brisel.test", "api.brisel.test", true},
      {"brisel.test.", "API.Brisel.Test", true},
      {"brisel.test", "notbrisel.test", false},
      {"api.brisel.test", "brisel.test", false},
      {"brisel.test", "api.brisel.test.", true},
      {"a.test, b.test ,brisel.test", "api.brisel.test", true},
      {",,brisel.test", "brisel.test", true},
      {"a.test brisel.test", "brisel.test", true},
      {"*", "anything.test", true},
      {"*,a.test", "anything.test", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.1.2.3", true},
      {"10.0.0.0/8", "127.1.2.3", false},
      {"127.0.0.1/33", "127.0.0.1", false},
      {"127.0.0.2", "127.0.0.1", false},
      {"::1", "[::1]", true},
      {"::1", "::1", true},
      {"fd00::/8", "[fd12::5]", true},
      {"fd00::/8", "[fe12::5]", false},
      {"localhost", "127.0.0.1", false},
      {"", "brisel.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(no_proxy_matches(c.list, c.host), c.direct) << c.list << " / " << c.host;
}

}  // namespace
}  // namespace brisel::support
