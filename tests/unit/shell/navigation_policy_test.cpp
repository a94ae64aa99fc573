/*
 * Runs addresses through navigation_policy and compares the answer with the expected Allow,
 * OpenExternal, DeepLink or Deny. The decide helper parses the address, works out whether it
 * shares the fixed web origin, and hands both facts to the policy with an issuer. The tables keep
 * the web origin constant and vary either the address or the issuer, so a changed result points to
 * one input. The last test leaves the fixed origin aside and checks the one that AppConfig
 * resolves.
 */
#include "shell/navigation_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/app_config.hpp"

namespace brisel {
namespace {

constexpr const char* kPolicyWeb = "https://app.example";
constexpr const char* kPolicyIssuer = "https://id.example";

// The policy as the hooks use it, with the web origin given explicitly.
NavigationDecision decide(const std::string& url, const std::string& issuer = kPolicyIssuer) {
  // An address the parser rejects ends as Deny before the policy is asked, so a Deny row can come
  // from either step.
  auto parsed = support::parse_url(url);
  if (!parsed) return NavigationDecision::Deny;
  auto web = support::parse_url(kPolicyWeb);
  return navigation_policy(*parsed, is_same_origin(*parsed, *web), issuer);
}

TEST(NavigationPolicy, DecisionTable) {
  using D = NavigationDecision;
  // For the web origin, scheme, host and port decide: port 443 equals none given and upper case is
  // the same host, while 8443 or plain http is another origin. The issuer's pages also need a path
  // under /oauth/ or /account/, slash included, so /oauth and /accounts/x go outside. The row with
  // /oauth/../admin expects the answer for /admin, not for the prefix it is written with.
  const std::pair<const char*, D> cases[] = {
      {"https://app.example/", D::Allow},
      {"https://app.example:443/messages", D::Allow},
      {"HTTPS://APP.EXAMPLE/x", D::Allow},
      {"https://app.example/a?b#c", D::Allow},
      {"http://app.example/", D::OpenExternal},
      {"https://app.example:8443/", D::OpenExternal},
      {"https://app.example./", D::OpenExternal},           // trailing dot is another host
      {"https://app.example.evil.test/", D::OpenExternal},  // look-alike suffix
      {"https://evilapp.example/", D::OpenExternal},
      {"https://other.example/", D::OpenExternal},           // another host of the same site
      {"https://app.example@evil.test/", D::OpenExternal},   // user info, host is evil.test
      {"https://user:pw@app.example/", D::Allow},            // same origin despite user info
      {"https://id.example/oauth/authorize?x=1", D::Allow},
      {"https://id.example/account/profile", D::Allow},
      {"https://ID.example/oauth/", D::Allow},
      {"https://id.example/oauth", D::OpenExternal},
      {"https://id.example/account", D::OpenExternal},
      {"https://id.example/accounts/x", D::OpenExternal},
      {"https://id.example/other", D::OpenExternal},
      {"https://id.example:444/oauth/authorize", D::OpenExternal},
      {"http://id.example/oauth/authorize", D::OpenExternal},
      {"https://id.example/oauth/../admin", D::OpenExternal},
      {"mailto:someone@example.com", D::OpenExternal},
      {"tel:+123", D::OpenExternal},
      {"brisel-work://auth/callback?grant=g&state=s", D::DeepLink},
      {"brisel-work://anything/else", D::DeepLink},
      {"BRISEL-WORK://x", D::DeepLink},
      {"about:blank", D::Deny},
      {"javascript:alert(1)", D::Deny},
      {"data:text/html,hi", D::Deny},
      {"blob:https://app.example/uuid", D::Deny},
      {"file:///etc/passwd", D::Deny},
      {"ftp://app.example/", D::Deny},
      {"ws://app.example/", D::Deny},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(decide(url), expected) << url;
}

TEST(NavigationPolicy, MalformedIssuersTrustNoPage) {
  // With the well-formed issuer this page would be allowed, so each OpenExternal below is due to
  // the issuer's own form: a path, a query or fragment even when empty, user info, another scheme,
  // or no address at all.
  const std::string page = "https://id.example/oauth/authorize";
  for (const char* issuer : {"https://id.example/tenant", "https://id.example/?", "https://id.example/#",
                             "https://id.example/?x=1", "https://u@id.example", "https://u:p@id.example",
                             "ftp://id.example", "", "not a url", "id.example"}) {
    EXPECT_EQ(decide(page, issuer), NavigationDecision::OpenExternal) << issuer;
  }
}

TEST(NavigationPolicy, PlainHttpIssuersOnlyOnLocalHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:8080", true},   {"http://auth.localhost", true}, {"http://127.0.0.1:47812", true},
      {"http://127.9.8.7", true},        {"http://128.0.0.1", false},     {"http://id.example", false},
      {"http://localhost.evil.test", false}, {"http://[::1]:8080", false},
  };
  for (const auto& [issuer, trusted] : cases) {
    const std::string base = issuer;
    // The page is built on the issuer's own origin, so a mismatch between the two can't be the
    // cause of a refusal.
    EXPECT_EQ(decide(base + "/oauth/authorize", issuer),
              trusted ? NavigationDecision::Allow : NavigationDecision::OpenExternal)
        << issuer;
  }
}

TEST(NavigationPolicy, ConfiguredWebOriginIsTheFrontEndLocation) {
  const std::string web = AppConfig::resolve().web_app_url;
  // Path, query and fragment are added to show that they play no part in the origin comparison.
  EXPECT_TRUE(is_configured_web_app_origin(*support::parse_url(web + "/any?x#y")));
  EXPECT_FALSE(is_configured_web_app_origin(*support::parse_url("https://elsewhere.example/")));
}

}  // namespace
}  // namespace brisel
