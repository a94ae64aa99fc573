/*
 * A URL the main web view wants to load, in its top frame or a new window, is classified by the
 * navigation policy and then acted on. A top-frame request gets a yes or no: only Allow returns
 * true, so a link that is handed elsewhere or denied leaves the current page in place. A
 * new-window request returns nothing, and an allowed target is sent to the main window. Denials
 * and external opens leave a diagnostic record with the URL's scheme, not its address.
 */
#include "shell/navigation_hooks.hpp"

#include "bridge/webview_events.hpp"
#include "config/app_config.hpp"
#include "core/diagnostics.hpp"
#include "shell/deep_links.hpp"
#include "shell/navigation_policy.hpp"

namespace brisel {

std::string in_app_target(const support::ParsedUrl& url) {
  // The page resolves the target against its own address: a path written "//x" would be
  // read there as the host x. Behind "/." it stays this origin's path "//x".
  std::string target = url.path.starts_with("//") ? "/." + url.path : url.path;
  // Presence is tested, not content, so an empty query still writes its "?". Path "//x" with query
  // "a=1" gives "/.//x?a=1".
  if (url.query) target += "?" + *url.query;
  if (url.fragment) target += "#" + *url.fragment;
  return target;
}

namespace {

NavigationDecision decide(const support::ParsedUrl& url) {
  const AppConfig config = AppConfig::resolve();
  return navigation_policy(url, is_configured_web_app_origin(url), config.identity_issuer_url);
}

void record_denied(const platform::AppHandle& app, std::string_view context, const support::ParsedUrl& url,
                   std::string_view reason = {}) {
  diagnostics::record_app(
      app, "webview.navigation_denied",
      DiagnosticFields().with("context", context).with("scheme", url.scheme).with("reason", reason));
}

// Paths of the web origin that must never be shown through a new-window request.
bool is_refused_in_app_path(std::string_view path) {
  // These are prefix tests on the path alone, so "/login/x" is refused as well and a query has no
  // effect.
  return path.starts_with("/api/") || path.starts_with("/login") || path.starts_with("/desktop/authorize");
}

}  // namespace

bool on_main_navigation(const platform::AppHandle& app, const support::ParsedUrl& url) {
  switch (decide(url)) {
    case NavigationDecision::Allow:
      return true;
    case NavigationDecision::DeepLink:
      handle_deep_link_url(app, url.text);
      return false;
    case NavigationDecision::OpenExternal:
      open_external_or_record(app, url, "top_level");
      return false;
    case NavigationDecision::Deny:
      record_denied(app, "top_level", url);
      return false;
  }
  return false;
}

void on_main_new_window(const platform::AppHandle& app, const support::ParsedUrl& url) {
  switch (decide(url)) {
    case NavigationDecision::Allow:
      // Allow covers two origins: the web application's pages go by a relative target after the
      // path check, while the issuer's pages need their full address.
      if (is_configured_web_app_origin(url)) {
        if (is_refused_in_app_path(url.path)) {
          record_denied(app, "new_window", url, "invalid_in_app_target");
          return;
        }
        webview_events::navigate_main_window(app, in_app_target(url), true);
      } else {
        webview_events::navigate_main_window(app, url.text, true);
      }
      return;
    case NavigationDecision::DeepLink:
      handle_deep_link_url(app, url.text);
      return;
    case NavigationDecision::OpenExternal:
      open_external_or_record(app, url, "new_window");
      return;
    case NavigationDecision::Deny:
      record_denied(app, "new_window", url);
      return;
  }
}

void open_external_or_record(const platform::AppHandle& app, const support::ParsedUrl& url, std::string_view context) {
  auto fields = DiagnosticFields().with("context", context).with("scheme", url.scheme);
  // The opener may start and still find nothing to open the link with.
  auto ended = [app, fields](std::expected<void, platform::PlatformError> result) {
    if (!result)
      diagnostics::record_app(app, "webview.external_open_failed", DiagnosticFields(fields).with("stage", "exit"));
  };
  // One open can leave two records: the start noted here, and a later failure with stage "exit"
  // from the callback, which holds its own copy of the fields.
  const bool started = app.open_external(url.text, std::move(ended)).has_value();
  diagnostics::record_app(app, started ? "webview.external_opened" : "webview.external_open_failed", fields);
}

}  // namespace brisel
