// Deep-link intake from all three sources, the single-instance order, and the shell's
// application as assembled: plugin order, the main window, close hides it.
#include "shell/deep_links.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/app_builder.hpp"
#include "shell_harness.hpp"

namespace brisel {
namespace {

using test::ShellHarness;

const std::vector<std::string> kFocus = {"unminimize", "show", "set_focus"};

TEST(DeepLinks, OnlyASignInCallbackReachesTheCompletion) {
  ShellHarness h;
  ASSERT_TRUE(h.runner->started());
  for (const char* ignored : {"", "brisel-work://auth/callback", "brisel-work://auth/callback?grant=a&state=b&",
                              "BRISEL-WORK://auth/callback?grant=a&state=b", "brisel-work://auth/other?grant=a&state=b",
                              "https://example.com/?grant=a&state=b"})
    handle_deep_link_url(h.app(), ignored);
  handle_deep_link_url(h.app(), "brisel-work://auth/callback?grant=%2F&state=x#frag");
  const auto callbacks = h.callbacks(1);
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0], (deep_link::AuthCallback{"%2F", "x#frag"}));
  EXPECT_TRUE(h.events().empty());
}

TEST(DeepLinks, ACallbackBeforeTheCompletionIsManagedIsDropped) {
  ShellHarness h({"brisel-work-desktop"}, /*with_completion=*/false);
  ASSERT_TRUE(h.runner->started());
  handle_deep_link_url(h.app(), "brisel-work://auth/callback?grant=a&state=b");
  h.backend().sync();
  EXPECT_TRUE(h.callbacks().empty());
}

TEST(DeepLinks, LinksOfTheFirstLaunchReachTheCompletion) {
  ShellHarness h({"/usr/bin/brisel-work-desktop", "brisel-work://auth/callback?grant=g&state=s"});
  ASSERT_TRUE(h.runner->started());
  const auto callbacks = h.callbacks(1);
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0], (deep_link::AuthCallback{"g", "s"}));
}

TEST(SecondLaunch, FocusesTheMainWindowFirstThenHandsEveryArgumentOver) {
  ShellHarness h;
  ASSERT_TRUE(h.runner->started());
  h.backend().minimize("main");
  h.backend().second_launch({"/usr/bin/brisel-work-desktop", "--verbose",
                             "brisel-work://auth/callback?grant=g1&state=s1", "BRISEL-WORK://auth/callback?grant=x&state=y",
                             "brisel-work://auth/callback?grant=g2&state=s2"},
                            "/home/someone");
  // One completion task per link; the tasks run side by side, in no fixed order.
  std::vector<std::string> grants;
  for (const auto& c : h.callbacks(2)) grants.push_back(c.grant);
  std::sort(grants.begin(), grants.end());
  EXPECT_EQ(grants, (std::vector<std::string>{"g1", "g2"}));
  std::lock_guard lock(h.completed->mutex);
  for (const auto& ops : h.completed->main_ops_at_completion) EXPECT_EQ(ops, kFocus) << "handled before focusing";
  EXPECT_FALSE(h.backend().window("main")->minimized());
}

TEST(SecondLaunch, WithoutALinkStillBringsTheMainWindowForward) {
  ShellHarness h;
  ASSERT_TRUE(h.runner->started());
  h.app().window("main")->hide();
  h.backend().second_launch({"/usr/bin/brisel-work-desktop"}, "/");
  EXPECT_EQ(h.main_ops(), (std::vector<std::string>{"hide", "unminimize", "show", "set_focus"}));
  EXPECT_TRUE(h.app().window("main")->is_visible());
}

}  // namespace
}  // namespace brisel
