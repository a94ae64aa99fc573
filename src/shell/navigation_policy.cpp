/*
 * Decides where a URL goes by its scheme first, and by its origin only for http and https. The
 * caller works out whether the URL is on the web application's origin and passes the answer in, so
 * the policy itself does not resolve any configuration. An http(s) page on neither that origin nor
 * an accepted issuer page goes to the system's opener.
 */
#include "shell/navigation_policy.hpp"

#include <charconv>

#include "config/app_config.hpp"
#include "config/app_context.hpp"

namespace brisel {

std::string_view to_string(NavigationDecision decision) noexcept {
  switch (decision) {
    case NavigationDecision::Allow: return "allow";
    case NavigationDecision::DeepLink: return "deep_link";
    case NavigationDecision::OpenExternal: return "open_external";
    case NavigationDecision::Deny: return "deny";
  }
  return "deny";
}

bool is_configured_web_app_origin(const support::ParsedUrl& url) {
  // The configured web_app_url is consulted only when the front-end location does not parse as a
  // URL.
  if (auto frontend = support::parse_url(config::app_context().frontend_location))
    return is_same_origin(url, *frontend);
  auto web = support::parse_url(AppConfig::resolve().web_app_url);
  return web && is_same_origin(url, *web);
}

namespace {

// "localhost", "*.localhost", or a dotted IPv4 address whose first number is 127.
bool is_local_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  int parts = 0;
  int first = -1;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    const std::size_t dot = host.find('.', pos);
    const std::string_view part = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    int value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255)
      return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool is_trusted_oidc_account_navigation(const support::ParsedUrl& url, std::string_view issuer_text) {
  const auto issuer = support::parse_url(issuer_text);
  if (!issuer || !issuer->host) return false;
  if (issuer->scheme == "http") {
    if (!is_local_host(*issuer->host)) return false;
  } else if (issuer->scheme != "https") {
    return false;
  }
  if (!issuer->user.empty() || issuer->password) return false;
  // With the issuer held to the root path, the same-origin test and the two path prefixes are
  // enough to place the URL under it.
  if (issuer->path != "/" || issuer->query || issuer->fragment) return false;
  if (!is_same_origin(url, *issuer)) return false;
  return url.path.starts_with("/oauth/") || url.path.starts_with("/account/");
}

NavigationDecision navigation_policy(const support::ParsedUrl& url, bool on_web_app_origin, std::string_view issuer) {
  const std::string_view scheme = url.scheme;
  if (scheme.empty()) return NavigationDecision::Deny;
  if (scheme == config::kUrlScheme) return NavigationDecision::DeepLink;
  if (scheme == "tel" || scheme == "mailto") return NavigationDecision::OpenExternal;
  if (scheme == "http" || scheme == "https") {
    if (on_web_app_origin) return NavigationDecision::Allow;
    if (is_trusted_oidc_account_navigation(url, issuer)) return NavigationDecision::Allow;
    return NavigationDecision::OpenExternal;
  }
  // Whatever is left, such as "file" or "data", is refused by default.
  return NavigationDecision::Deny;
}

}  // namespace brisel
