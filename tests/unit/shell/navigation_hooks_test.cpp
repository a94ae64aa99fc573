// The main web view's hooks on the shell's own application (headless): what loads, what
// goes to "open", what navigates the main window and what is recorded.
#include "shell/navigation_hooks.hpp"

#include <gtest/gtest.h>

#include "bridge/webview_scripts.hpp"
#include "config/app_config.hpp"
#include "shell_harness.hpp"

namespace brisel {
namespace {

using test::ShellHarness;

const std::string kWeb = AppConfig::resolve().web_app_url;
const std::string kIssuer = AppConfig::resolve().identity_issuer_url;
const std::string kWebScheme = support::parse_url(kWeb)->scheme;

TEST(UrlText, WritesTheParsedUrlBack) {
  for (const char* text : {"https://example.com/a/b?x=1#f", "https://u:p@example.com:8443/", "mailto:someone@example.com",
                           "brisel-work://auth/callback?grant=a&state=b", "https://example.com/p?#", "about:blank"}) {
    auto parsed = support::parse_url(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(url_text(*parsed), text);
  }
}

TEST(InAppTarget, KeepsEmptyQueryAndFragmentMarks) {
  struct Case {
    const char* url;
    const char* target;
  };
  for (const auto& c : std::vector<Case>{{"/messages/42?x=1#top", "/messages/42?x=1#top"},
                                         {"/messages/42?#", "/messages/42?#"},
                                         {"/messages/42#", "/messages/42#"},
                                         {"/", "/"}}) {
    auto parsed = support::parse_url(kWeb + c.url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(in_app_target(*parsed), c.target);
  }
}

struct TopLevelCase {
  std::string url;
  bool loads;
  std::vector<std::string> events;
  std::vector<std::string> opened;
};

TEST(NavigationHook, DecidesWhatLoadsAndWhereEverythingElseGoes) {
  const std::vector<TopLevelCase> cases = {
      {kWeb + "/messages/3", true, {}, {}},
      {kIssuer + "/account/security", true, {}, {}},
      {"https://example.com/page", false, {"webview.external_opened context=top_level scheme=https"},
       {"https://example.com/page"}},
      {"mailto:someone@example.com", false, {"webview.external_opened context=top_level scheme=mailto"},
       {"mailto:someone@example.com"}},
      {"ftp://example.com/file", false, {"webview.navigation_denied context=top_level scheme=ftp"}, {}},
      {"brisel-work://something/else", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ShellHarness h;
    ASSERT_TRUE(h.runner->started());
    EXPECT_EQ(h.backend().navigate("main", c.url), c.loads);
    EXPECT_EQ(h.events(), c.events);
    EXPECT_EQ(h.backend().opened(), c.opened);
  }
}

TEST(NavigationHook, AnOpenerThatCannotStartIsRecorded) {
  ShellHarness h;
  ASSERT_TRUE(h.runner->started());
  h.backend().fail_open(true);
  EXPECT_EQ(h.backend().navigate("main", "https://example.com/"), false);
  EXPECT_EQ(h.events(), std::vector<std::string>{"webview.external_open_failed context=top_level scheme=https"});
}

TEST(NavigationHook, ASignInCallbackGoesToTheCompletionAndTheViewStays) {
  ShellHarness h;
  ASSERT_TRUE(h.runner->started());
  const std::string before = h.app().window("main")->url();
  EXPECT_EQ(h.backend().navigate("main", "brisel-work://auth/callback?grant=g1&state=s1"), false);
  const auto callbacks = h.callbacks(1);
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0], (deep_link::AuthCallback{"g1", "s1"}));
  EXPECT_EQ(h.app().window("main")->url(), before);
  EXPECT_TRUE(h.events().empty()) << "links are never recorded";
}

struct NewWindowCase {
  std::string url;
  std::vector<std::string> events;
  std::vector<std::string> ops;  // of the main window
  std::optional<std::string> script_target;
  std::vector<std::string> opened;
};

TEST(NewWindowHook, NeverOpensAWindowAndShowsInAppTargetsInTheMainWindow) {
  const std::vector<std::string> navigated = {"unminimize", "show", "set_focus", "eval"};
  const std::string refused = "webview.navigation_denied context=new_window reason=invalid_in_app_target scheme=" +
                              kWebScheme;
  const std::vector<NewWindowCase> cases = {
      {kWeb + "/messages/42?x=1#top", {"webview.navigate target=messages"}, navigated, "/messages/42?x=1#top", {}},
      {kWeb + "/messages/42?#", {"webview.navigate target=messages"}, navigated, "/messages/42?#", {}},
      {kWeb + "/api/export", {refused}, {}, std::nullopt, {}},
      {kWeb + "/login", {refused}, {}, std::nullopt, {}},
      {kWeb + "/loginhelp", {refused}, {}, std::nullopt, {}},
      {kWeb + "/desktop/authorize?x=1", {refused}, {}, std::nullopt, {}},
      {kIssuer + "/account/security", {"webview.navigate target=other"}, navigated, kIssuer + "/account/security", {}},
      {"https://example.com/x", {"webview.external_opened context=new_window scheme=https"}, {}, std::nullopt,
       {"https://example.com/x"}},
      {"about:blank", {"webview.navigation_denied context=new_window scheme=about"}, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ShellHarness h;
    ASSERT_TRUE(h.runner->started());
    h.backend().request_new_window("main", c.url);
    EXPECT_EQ(h.events(), c.events);
    EXPECT_EQ(h.main_ops(), c.ops);
    EXPECT_EQ(h.backend().opened(), c.opened);
    EXPECT_EQ(h.app().window_labels(), std::vector<std::string>{"main"});
    if (c.script_target) {
      EXPECT_EQ(h.backend().window("main")->scripts(),
                std::vector<std::string>{*webview_events::navigation_script(*c.script_target, false)});
    }
  }
}

TEST(NewWindowHook, ASignInCallbackGoesToTheCompletion) {
  ShellHarness h;
  ASSERT_TRUE(h.runner->started());
  h.backend().request_new_window("main", "brisel-work://auth/callback?state=s&grant=g");
  const auto callbacks = h.callbacks(1);
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0], (deep_link::AuthCallback{"g", "s"}));
}

}  // namespace
}  // namespace brisel
