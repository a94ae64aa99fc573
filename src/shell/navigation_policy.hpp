// Which URLs the main web view may load, and where every other one goes.
#pragma once

#include <string_view>

#include "support/url.hpp"

namespace brisel {

enum class NavigationDecision { Allow, DeepLink, OpenExternal, Deny };

[[nodiscard]] std::string_view to_string(NavigationDecision decision) noexcept;

using support::is_same_origin;

// On the origin of the compiled-in front-end location (the web application's origin).
[[nodiscard]] bool is_configured_web_app_origin(const support::ParsedUrl& url);

// An "/oauth/" or "/account/" page on the origin of a well-formed issuer: https on any host,
// http only on a local host; no user info, path exactly "/", no query, no fragment.
[[nodiscard]] bool is_trusted_oidc_account_navigation(const support::ParsedUrl& url, std::string_view issuer);

[[nodiscard]] NavigationDecision navigation_policy(const support::ParsedUrl& url, bool on_web_app_origin,
                                                   std::string_view issuer);

}  // namespace brisel
