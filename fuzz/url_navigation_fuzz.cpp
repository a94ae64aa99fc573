// The URL reader and what the main web view decides with it. The input is a target URL as
// a page or the engine writes it, or, split at the first line feed (which no URL holds), the
// URL of the page the window shows and the target. The page's URL stands for the web
// application's origin and for the sign-in issuer; the compiled-in ones are asked too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "config/command_access.hpp"
#include "fuzz_check.hpp"
#include "shell/login_handoff.hpp"
#include "shell/navigation_hooks.hpp"
#include "shell/navigation_policy.hpp"
#include "support/url.hpp"

namespace {

using brisel::NavigationDecision;
using brisel::support::ParsedUrl;

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The parts written back as one URL, the way a browser writes a URL it has read: a path of
// a URL without a host that starts with "//" is written behind "/." so that it is not read
// as a host when the text is read again.
std::string url_text(const ParsedUrl& url) {
  std::string text = url.scheme + ":";
  if (url.host) {
    text += "//";
    if (!url.user.empty() || url.password) {
      text += url.user;
      if (url.password) text += ":" + *url.password;
      text += "@";
    }
    text += *url.host;
    if (url.port) text += ":" + std::to_string(*url.port);
  } else if (url.path.starts_with("//")) {
    text += "/.";
  }
  text += url.path;
  if (url.query) text += "?" + *url.query;
  if (url.fragment) text += "#" + *url.fragment;
  return text;
}

bool same_parts(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.user == b.user && a.password == b.password &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

void check_reading(std::string_view text, const ParsedUrl& url) {
  BRISEL_FUZZ_CHECK(url.text == text);
  BRISEL_FUZZ_CHECK(!url.scheme.empty());
  for (const char c : url.scheme) BRISEL_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  BRISEL_FUZZ_CHECK(!url.port || url.effective_port() == url.port);
  if (is_web_scheme(url.scheme)) {
    BRISEL_FUZZ_CHECK(url.host && !url.host->empty());
    BRISEL_FUZZ_CHECK(url.path.starts_with('/'));
    BRISEL_FUZZ_CHECK(url.path.find('\\') == std::string::npos);
    for (const char c : *url.host) BRISEL_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    // No dot segment survives in a web path.
    BRISEL_FUZZ_CHECK((url.path + "/").find("/./") == std::string::npos);
    BRISEL_FUZZ_CHECK((url.path + "/").find("/../") == std::string::npos);
  }
  BRISEL_FUZZ_CHECK(brisel::support::is_same_origin(url, url));

  // What was read once reads the same when written back.
  const auto again = brisel::support::parse_url(url_text(url));
  BRISEL_FUZZ_CHECK(again.has_value());
  BRISEL_FUZZ_CHECK(same_parts(url, *again));
}

void check_decision(const ParsedUrl& target, bool on_web_app_origin, std::string_view issuer) {
  const NavigationDecision decision = brisel::navigation_policy(target, on_web_app_origin, issuer);
  const auto value = static_cast<int>(decision);
  BRISEL_FUZZ_CHECK(value >= static_cast<int>(NavigationDecision::Allow) &&
                    value <= static_cast<int>(NavigationDecision::Deny));
  const std::string_view scheme = target.scheme;
  switch (decision) {
    case NavigationDecision::Allow:
      BRISEL_FUZZ_CHECK(scheme == "http" || scheme == "https");
      BRISEL_FUZZ_CHECK(on_web_app_origin || brisel::is_trusted_oidc_account_navigation(target, issuer));
      break;
    case NavigationDecision::DeepLink:
      BRISEL_FUZZ_CHECK(scheme == brisel::config::kUrlScheme);
      break;
    case NavigationDecision::OpenExternal:
      BRISEL_FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "tel" || scheme == "mailto");
      break;
    case NavigationDecision::Deny:
      BRISEL_FUZZ_CHECK(scheme != "http" && scheme != "https" && scheme != "tel" && scheme != "mailto" &&
                        scheme != brisel::config::kUrlScheme);
      break;
  }
  const std::string_view word = brisel::to_string(decision);
  BRISEL_FUZZ_CHECK(word == "allow" || word == "deep_link" || word == "open_external" || word == "deny");

  if (brisel::is_trusted_oidc_account_navigation(target, issuer)) {
    const auto trusted = brisel::support::parse_url(issuer);
    BRISEL_FUZZ_CHECK(trusted && brisel::support::is_same_origin(target, *trusted));
    BRISEL_FUZZ_CHECK(target.path.starts_with("/oauth/") || target.path.starts_with("/account/"));
  }
}

// What the main window is told to show of a page on its own origin stays on that origin
// however the page resolves it against its address.
void check_in_app_target(const ParsedUrl& target) {
  const std::string in_app = brisel::in_app_target(target);
  BRISEL_FUZZ_CHECK(in_app.starts_with('/'));
  BRISEL_FUZZ_CHECK(!in_app.starts_with("//"));
  std::string origin = target.scheme + "://" + *target.host;
  if (target.port) origin += ":" + std::to_string(*target.port);
  const auto resolved = brisel::support::parse_url(origin + in_app);
  BRISEL_FUZZ_CHECK(resolved && brisel::support::is_same_origin(*resolved, target));
  BRISEL_FUZZ_CHECK(resolved->path == target.path && resolved->query == target.query &&
                    resolved->fragment == target.fragment);
}

void check_login_page(std::string_view text, const std::optional<ParsedUrl>& url) {
  const auto page = brisel::shell::inspect_login_page(text);
  if (page.check == brisel::shell::LoginPageCheck::NotLoginPage) return;
  BRISEL_FUZZ_CHECK(url && url->path == "/login");
  const auto path = brisel::auth::manager::normalize_after_auth_path(page.next);
  if (!path) return;
  BRISEL_FUZZ_CHECK(path->starts_with('/') && !path->starts_with("//"));
  for (const char c : *path) BRISEL_FUZZ_CHECK(c != '\\' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

// A page command from a page the application did not write is admitted only on the
// origins of the access table.
void check_command_access(std::string_view page_url) {
  const brisel::config::CallingPage page{brisel::config::kMainWindowLabel, page_url, false};
  if (!brisel::config::command_admitted("desktop_report_attention", page)) return;
  const auto url = brisel::support::parse_url(page_url);
  BRISEL_FUZZ_CHECK(url && url->host);
  BRISEL_FUZZ_CHECK(url->scheme == "http" || url->scheme == "https");
}

void check_form_round_trip(std::string_view text) {
  const auto pairs = brisel::support::parse_form_query("k=" + brisel::support::form_encode(text));
  BRISEL_FUZZ_CHECK(pairs.size() == 1 && pairs[0].first == "k" && pairs[0].second == text);
  for (const char c : brisel::support::percent_encode(text))
    BRISEL_FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '%');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string configured_web = brisel::AppConfig::resolve().web_app_url;
  const std::string_view page_text =
      split == std::string_view::npos ? std::string_view(configured_web) : input.substr(0, split);
  const std::string_view target_text = split == std::string_view::npos ? input : input.substr(split + 1);

  const auto page = brisel::support::parse_url(page_text);
  if (page) check_reading(page_text, *page);
  check_command_access(page_text);

  const auto target = brisel::support::parse_url(target_text);
  check_login_page(target_text, target);
  check_form_round_trip(target_text);
  if (!target) return 0;
  check_reading(target_text, *target);
  if (page) {
    BRISEL_FUZZ_CHECK(brisel::support::is_same_origin(*page, *target) ==
                      brisel::support::is_same_origin(*target, *page));
  }

  const bool on_page_origin = page && brisel::support::is_same_origin(*target, *page);
  check_decision(*target, on_page_origin, page_text);
  const bool on_configured_origin = brisel::is_configured_web_app_origin(*target);
  check_decision(*target, on_configured_origin, brisel::AppConfig::resolve().identity_issuer_url);
  const bool web = target->scheme == "http" || target->scheme == "https";
  if (web && (on_page_origin || on_configured_origin)) check_in_app_target(*target);
  return 0;
}
