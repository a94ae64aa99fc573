/*
 * Builds, as strings, the JavaScript for the main page and reduces paths to fixed label words;
 * nothing here evaluates a script. Values from outside are inserted through JSON quoting, so they
 * land in the script as string literals and not as code. Both label functions consult one shared
 * table, and the navigation one adds rows of its own before and after it.
 */
#include "bridge/webview_scripts.hpp"

#include "config/app_context.hpp"
#include "support/json.hpp"

namespace brisel::webview_events {

std::string desktop_flag_script() {
  // A value that cannot be quoted becomes an empty JavaScript literal, so the object expression
  // still parses.
  const std::string platform = support::json::quote(config::kPlatformWord).value_or("\"\"");
  const std::string version = support::json::quote(config::kAppVersion).value_or("\"\"");
  return "\nif (!window.__BRISEL_DESKTOP__) { Object.defineProperty(window, '__BRISEL_DESKTOP__', { value: "
         "Object.freeze({ platform: " +
         platform + ", appVersion: " + version +
         ", nativeNotifications: true }), writable: false, configurable: false, enumerable: true }); }\n";
}

std::optional<std::string> navigation_script(std::string_view target, bool notification) {
  auto path = support::json::quote(target);
  if (!path) return std::nullopt;
  std::string script = "(function() {\n";
  script += "  var path = " + *path + ";\n";
  script += std::string("  var notification = ") + (notification ? "true" : "false") + ";\n";
  // Storage access can throw, so it is caught and the event still goes out. dispatchEvent returns
  // false once a listener has called preventDefault, which leaves the move to the page.
  script +=
      "  if (notification) {\n"
      "    try { window.sessionStorage.setItem(\"pendingNotifNav\", path); } catch (_) {}\n"
      "  }\n"
      "  var event = new CustomEvent(\"brisel:desktop-navigate\", { cancelable: true, detail: { path: path, "
      "notification: notification } });\n"
      "  if (window.dispatchEvent(event)) {\n"
      "    window.location.assign(path);\n"
      "  }\n"
      "})();";
  return script;
}

std::string web_logout_script() {
  // keepalive lets the request outlive the page, and finally changes the page even when the
  // request failed.
  return "fetch(\"/api/v1/auth/logout\", { method: \"POST\", credentials: \"include\", keepalive: true })\n"
         "  .finally(function() { window.location.replace(\"/login?desktop_signed_out=1\"); });";
}

namespace {

// The slash test keeps to whole segments: "/messages/42" matches "/messages", "/messagesold" does
// not. The size test must precede the index.
bool is_or_under(std::string_view text, std::string_view base) {
  if (text == base) return true;
  return text.size() > base.size() && text.starts_with(base) && text[base.size()] == '/';
}

// The rows both label tables share; none when no row matches.
std::optional<std::string_view> common_route_label(std::string_view path) noexcept {
  if (is_or_under(path, "/messages")) return "messages";
  if (is_or_under(path, "/calls")) return "calls";
  if (path == "/schedule") return "schedule";
  if (path == "/team/day") return "team_today";
  if (path == "/dashboard") return "dashboard";
  if (path == "/profile") return "profile";
  return std::nullopt;
}

}  // namespace

std::string_view navigation_label(std::string_view target) noexcept {
  // Searched anywhere in the text and tested first, so a full address with this path matches too.
  if (target.find("/desktop/authorize") != std::string_view::npos) return "desktop_authorize";
  if (auto label = common_route_label(target)) return *label;
  if (target.starts_with("/login")) return "login";
  if (target.starts_with("/desktop/auth-error")) return "desktop_auth_error";
  return "other";
}

}  // namespace brisel::webview_events

namespace brisel {

std::string_view route_label(std::optional<std::string_view> path) noexcept {
  if (!path) return "default";
  return webview_events::common_route_label(*path).value_or("other");
}

}  // namespace brisel
