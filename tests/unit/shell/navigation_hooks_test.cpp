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

TEST(InAppTarget, KeepsEmptyQueryAndFragmentMarks) {
  struct Case {
    const char* url;
    const char* target;
  };
  for (const auto& c : std::vector<Case>{{"/messages/42?x=1#top", "/messages/42?x=1#top"},
                                         {"/messages/42?#", "/messages/42?#"},
                                         {"/a%2Fb/./c?f[a]=1|2&q=%26#x%20y", "/a%2Fb/c?f[a]=1|2&q=%26#x%20y"},
                                         {"/messages/42#", "/messages/42#"},
                                         {"/", "/"}}) {
    auto parsed = support::parse_url(kWeb + c.url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(in_app_target(*parsed), c.target);
  }
}

// The page resolves the target against its own address, where "//evil.example/x" would
// name another host.
TEST(InAppTarget, APathThatReadsAsAHostStaysAPathOfTheOrigin) {
  for (const char* url : {"/.//evil.example/x?y#z", "/a/..//evil.example/x?y#z", "/\\evil.example/x?y#z"}) {
    auto parsed = support::parse_url(kWeb + url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(in_app_target(*parsed), "/.//evil.example/x?y#z") << url;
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
      {"https://example.com/page",
       false,
       {"webview.external_opened context=top_level scheme=https"},
       {"https://example.com/page"}},
      {"mailto:someone@example.com",
       false,
       {"webview.external_opened context=top_level scheme=mailto"},
       {"mailto:someone@example.com"}},
      {"ftp://example.com/file", false, {"webview.navigation_denied context=top_level scheme=ftp"}, {}},
      {"brisel-work://something/else", false, {}, {}},
      // Every top-level scheme the page cannot stay on is judged and recorded.
      {"about:blank", false, {"webview.navigation_denied context=top_level scheme=about"}, {}},
      {"data:text/html,<p>x</p>", false, {"webview.navigation_denied context=top_level scheme=data"}, {}},
      {"blob:" + kWeb + "/5f1e", false, {"webview.navigation_denied context=top_level scheme=blob"}, {}},
      {"javascript:alert(1)", false, {"webview.navigation_denied context=top_level scheme=javascript"}, {}},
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

// What reaches "open" is the web view's own text, byte for byte: escapes, characters left
// raw, user information, ports and host case are not touched.
TEST(NavigationHook, HandsTheLinkOnExactlyAsTheViewWroteIt) {
  const std::string https = "webview.external_opened context=top_level scheme=https";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/?q=c%2B%2B+rock%26roll", https},
      {"https://example.com/?to=https%3A%2F%2Fx%2F%3Fa%3D1%26b%3D2", https},
      {"https://example.com/a%2Fb/c", https},
      {"https://example.com/s?f[a]=1|2&b={c}^`d`#{e}", https},
      {"https://u:p%40w@EXAMPLE.com:8443/Path/./x", https},
      {"https://xn--bcher-kva.example/", https},
      {"https://B\xC3\x9C"
       "cher.example/",
       https},
      {"https://example.com./trailing-dot", https},
      {"mailto:someone@example.com?subject=Q%26A", "webview.external_opened context=top_level scheme=mailto"},
      {"tel:+1-555-0100", "webview.external_opened context=top_level scheme=tel"},
  };
  for (const auto& [url, event] : cases) {
    SCOPED_TRACE(url);
    ShellHarness h;
    ASSERT_TRUE(h.runner->started());
    EXPECT_EQ(h.backend().navigate("main", url), false);
    EXPECT_EQ(h.events(), std::vector<std::string>{event});
    EXPECT_EQ(h.backend().opened(), std::vector<std::string>{url});
  }
}

TEST(NavigationHook, TheWebOriginLoadsWithRawCharactersAndAnyHostCase) {
  const auto web = support::parse_url(kWeb);
  ASSERT_TRUE(web && web->host);
  std::string upper = kWeb;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const std::string& url : {kWeb + "/search?filter[status]=open", kWeb + "/x?f[a]=1|2&b={c}^`d`#t",
                                 kWeb + "/a%2Fb?next=%2Fmessages%3Fa%3D1", upper + "/messages"}) {
    SCOPED_TRACE(url);
    ShellHarness h;
    ASSERT_TRUE(h.runner->started());
    EXPECT_EQ(h.backend().navigate("main", url), true);
    EXPECT_TRUE(h.events().empty());
    EXPECT_TRUE(h.backend().opened().empty());
  }
}

TEST(NavigationHook, SubFrameNavigationsNeverReachTheHook) {
  for (const std::string& url :
       {std::string("mailto:someone@example.com"), std::string("https://example.com/"),
        std::string("brisel-work://auth/callback?grant=g&state=s"), std::string("about:blank")}) {
    SCOPED_TRACE(url);
    ShellHarness h;
    ASSERT_TRUE(h.runner->started());
    EXPECT_TRUE(h.backend().navigate_frame("main", url));
    EXPECT_TRUE(h.events().empty());
    EXPECT_TRUE(h.backend().opened().empty());
    EXPECT_TRUE(h.callbacks(0).empty());
  }
}

TEST(NavigationHook, AnOpenerThatCannotStartIsRecorded) {
  ShellHarness h;
  ASSERT_TRUE(h.runner->started());
  h.backend().fail_open(true);
  EXPECT_EQ(h.backend().navigate("main", "https://example.com/"), false);
  EXPECT_EQ(h.events(), std::vector<std::string>{"webview.external_open_failed context=top_level scheme=https"});
}

// An opener that starts and then finds nothing to open the link with (xdg-open's exit 3).
TEST(NavigationHook, AnOpenerThatEndsInFailureIsRecorded) {
  ShellHarness h;
  ASSERT_TRUE(h.runner->started());
  h.backend().open_exit_status(3);
  EXPECT_EQ(h.backend().navigate("main", "https://example.com/"), false);
  const std::vector<std::string> expected = {"webview.external_opened context=top_level scheme=https",
                                             "webview.external_open_failed context=top_level scheme=https stage=exit"};
  EXPECT_TRUE(test::eventually([&] {
    h.backend().sync();
    return h.events().size() >= expected.size();
  }));
  EXPECT_EQ(h.events(), expected);
}

TEST(NavigationHook, ASignInCallbackGoesToTheCompletionAndTheViewStays) {
  ShellHarness h;
  ASSERT_TRUE(h.runner->started());
  const std::string before = h.app().window("main")->url();
  EXPECT_EQ(h.backend().navigate("main", "brisel-work://auth/callback?grant=a%2fb[1]&state=%7e|x"), false);
  const auto callbacks = h.callbacks(1);
  ASSERT_EQ(callbacks.size(), 1u);
  // Verbatim: "%2F" stays three characters.
  EXPECT_EQ(callbacks[0], (deep_link::AuthCallback{"a%2fb[1]", "%7e|x"}));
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
  const std::string refused =
      "webview.navigation_denied context=new_window reason=invalid_in_app_target scheme=" + kWebScheme;
  const std::vector<NewWindowCase> cases = {
      {kWeb + "/messages/42?x=1#top", {"webview.navigate target=messages"}, navigated, "/messages/42?x=1#top", {}},
      {kWeb + "/messages/42?#", {"webview.navigate target=messages"}, navigated, "/messages/42?#", {}},
      {kWeb + "/messages/42?f[a]=1|2&q=%26#x",
       {"webview.navigate target=messages"},
       navigated,
       "/messages/42?f[a]=1|2&q=%26#x",
       {}},
      {kWeb + "/.//evil.example/x", {"webview.navigate target=other"}, navigated, "/.//evil.example/x", {}},
      {kWeb + "/api/export", {refused}, {}, std::nullopt, {}},
      {kWeb + "/login", {refused}, {}, std::nullopt, {}},
      {kWeb + "/loginhelp", {refused}, {}, std::nullopt, {}},
      {kWeb + "/desktop/authorize?x=1", {refused}, {}, std::nullopt, {}},
      {kIssuer + "/account/security", {"webview.navigate target=other"}, navigated, kIssuer + "/account/security", {}},
      {"https://example.com/x",
       {"webview.external_opened context=new_window scheme=https"},
       {},
       std::nullopt,
       {"https://example.com/x"}},
      {"https://EXAMPLE.com/?q=c%2B%2B+rock%26roll",
       {"webview.external_opened context=new_window scheme=https"},
       {},
       std::nullopt,
       {"https://EXAMPLE.com/?q=c%2B%2B+rock%26roll"}},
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
