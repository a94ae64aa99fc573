/*
 * Checks the scripts and labels used for the main window as plain strings, with no application or
 * window running. The flag script is compared whole, the longer scripts by the fragments that
 * matter. One table sends each target through both label functions, which shows where the two
 * differ.
 */
#include "bridge/webview_scripts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisel {
namespace {

TEST(DesktopFlagScript, DefinesAFrozenReadOnlyObjectOnlyOnce) {
  // The guard matters when the script runs twice in one page: the property is not configurable, so
  // defining it again with a new object would throw. The comparison covers the whole text,
  // including the version.
  EXPECT_EQ(webview_events::desktop_flag_script(),
            "\nif (!window.__BRISEL_DESKTOP__) { Object.defineProperty(window, '__BRISEL_DESKTOP__', { value: "
            "Object.freeze({ platform: \"macos\", appVersion: \"0.1.6\", nativeNotifications: true }), writable: "
            "false, configurable: false, enumerable: true }); }\n");
}

TEST(NavigationScript, TargetIsOneJsonStringAndTheEventIsCancelable) {
  const auto script = webview_events::navigation_script("/messages/5?q=\"x\"\\y\n\u2028", true);
  ASSERT_TRUE(script);
  EXPECT_NE(script->find(R"(var path = "/messages/5?q=\"x\"\\y\n)"), std::string::npos) << *script;
  EXPECT_NE(script->find("var notification = true;"), std::string::npos);
  EXPECT_NE(script->find(R"(sessionStorage.setItem("pendingNotifNav", path))"), std::string::npos);
  EXPECT_NE(script->find(R"(new CustomEvent("brisel:desktop-navigate", { cancelable: true)"), std::string::npos);
  // dispatchEvent returns false when a listener cancelled the event, so the branch runs only if
  // the page did not take over the navigation.
  EXPECT_NE(script->find("if (window.dispatchEvent(event))"), std::string::npos);
  EXPECT_TRUE(script->starts_with("(function() {"));
  EXPECT_TRUE(script->ends_with("})();"));

  EXPECT_NE(webview_events::navigation_script("/x", false)->find("var notification = false;"), std::string::npos);
  // A target that is not valid UTF-8 gives no script at all, so callers must handle an empty
  // result.
  EXPECT_FALSE(webview_events::navigation_script("/bad\xff", false));
}

TEST(WebLogoutScript, PostsLogoutThenLandsOnTheSignedOutLogin) {
  const auto script = webview_events::web_logout_script();
  EXPECT_NE(script.find(R"(fetch("/api/v1/auth/logout", { method: "POST", credentials: "include", keepalive: true }))"),
            std::string::npos);
  // finally runs whether the request succeeded or failed, so the page reaches the signed-out
  // address either way.
  EXPECT_NE(script.find(R"(.finally(function() { window.location.replace("/login?desktop_signed_out=1"); }))"),
            std::string::npos);
}

TEST(Labels, NavigationAndRouteLabelTables) {
  // "/messages" and "/calls" match alone or followed by a slash, so a query directly after them
  // gives "other". Login matches as a bare prefix ("/loginhelp" too), but "/desktop/authorize"
  // found later in the target wins over it. The route label knows neither the login nor the
  // desktop pages.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // target, navigation_label, route_label
      {"/messages/5?x=1", "messages", "messages"},
      {"/messages/", "messages", "messages"},
      {"/messages", "messages", "messages"},
      {"/messages?x=1", "other", "other"},
      {"/messagesx", "other", "other"},
      {"/calls", "calls", "calls"},
      {"/calls/abc", "calls", "calls"},
      {"/calls?tab=1", "other", "other"},
      {"/callsx", "other", "other"},
      {"/schedule", "schedule", "schedule"},
      {"/schedule/", "other", "other"},
      {"/team/day", "team_today", "team_today"},
      {"/dashboard", "dashboard", "dashboard"},
      {"/profile", "profile", "profile"},
      {"/login", "login", "other"},
      {"/login?next=/x", "login", "other"},
      {"/loginhelp", "login", "other"},
      {"/login?next=/desktop/authorize", "desktop_authorize", "other"},
      {"https://app.example/desktop/authorize?state=x", "desktop_authorize", "other"},
      {"/desktop/auth-error?reason=x", "desktop_auth_error", "other"},
      {"/desktop/auth", "other", "other"},
      {"https://app.example/messages", "other", "other"},
      {"/Messages", "other", "other"},
      {"", "other", "other"},
  };
  for (const auto& [target, nav, route] : cases) {
    EXPECT_EQ(webview_events::navigation_label(target), nav) << target;
    EXPECT_EQ(route_label(std::string_view(target)), route) << target;
  }
  // No target at all is "default", unlike an empty one, which is "other".
  EXPECT_EQ(route_label(std::nullopt), "default");
}

}  // namespace
}  // namespace brisel
