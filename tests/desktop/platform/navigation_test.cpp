// Top-level navigations, new-window requests and sub-frames on the GTK backend: the
// navigation hook governs the top frame only, no window ever opens, and the page's own
// iframes load untouched.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <future>

#include "gtk_harness.hpp"
#include "loopback_server.hpp"
#include "shell/navigation_hooks.hpp"

namespace brisel::test {
namespace {

using support::json::Json;

int toplevel_count() {
  GList* list = gtk_window_list_toplevels();
  int count = 0;
  for (GList* l = list; l != nullptr; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++count;
  g_list_free(list);
  return count;
}

TEST(Navigation, NewWindowsAndOffOriginLinksOpenNoWindowAndReachOpen) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  LoopbackServer off;
  off.fallback("<!doctype html><p>outside</p>");
  web.page("/links", std::string("<!doctype html><meta charset=utf-8>") + kReportScript + R"(
<a id="blank" target="_blank" href=")" + off.origin() + R"(/blank-target">new window</a>
<a id="same-blank" target="_blank" href="/in-app?x=1">in-app new window</a>
<a id="inplace" href=")" + off.origin() + R"(/in-place">elsewhere</a>
<a id="mail" href="mailto:someone@example.com">mail</a>
<script>report('ready', location.href);</script>)");
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_main_window(recording_builder(recorder, "links"), recorder, web.origin() + "/links", web.origin());

  run_gtk_app(std::move(builder), recording_options(recorder, "links"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("ready").has_value(); }));
    auto main = app.window("main");
    main->evaluate_script("document.getElementById('blank').click();");
    main->evaluate_script("window.open('" + off.origin() + "/opened', '_blank', 'width=300');");
    main->evaluate_script("document.getElementById('same-blank').click();");
    main->evaluate_script("document.getElementById('mail').click();");
    main->evaluate_script("document.getElementById('inplace').click();");
    const std::vector<std::string> expected = {off.origin() + "/blank-target", off.origin() + "/opened",
                                               web.origin() + "/in-app?x=1", "mailto:someone@example.com",
                                               off.origin() + "/in-place"};
    ASSERT_TRUE(wait_for([&] { return recorder->opens().size() >= expected.size(); })) << recorder->opens().size();
    auto opened = recorder->opens();
    std::sort(opened.begin(), opened.end());
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(opened, sorted);

    // The page stayed where it was and no other window exists.
    main->evaluate_script("report('still', location.href);");
    ASSERT_TRUE(wait_for([&] { return recorder->value("still").has_value(); }));
    EXPECT_EQ(recorder->value("still"), Json(web.origin() + "/links"));
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
    std::promise<int> count;
    app.post_main([&] { count.set_value(toplevel_count()); });
    EXPECT_EQ(count.get_future().get(), 1);
  });
}

TEST(Navigation, TheTopLevelHookNeverSeesSubFramesAndCrossOriginFramesLoad) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  LoopbackServer video;
  web.page("/embed", std::string("<!doctype html><meta charset=utf-8>") + kReportScript + R"(
<iframe id="video" src=")" + video.origin() + R"(/player" width="320" height="180"></iframe>
<iframe id="blank" src="about:blank"></iframe>
<iframe id="data" src="data:text/html,<p>inline</p>"></iframe>
<script>report('ready', 1);</script>)");
  // The embedded player moves itself on to another page of its origin, as players do.
  video.page("/player", R"(<!doctype html><script>
var i = new Image(); i.src = '/log?player=1';
setTimeout(function () { location.href = '/player-next'; }, 10);
</script><p>player</p>)");
  video.page("/player-next", R"(<!doctype html><script>var i = new Image(); i.src = '/log?next=1';</script>)");
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_main_window(recording_builder(recorder, "embed"), recorder, web.origin() + "/embed", web.origin());

  run_gtk_app(std::move(builder), recording_options(recorder, "embed"), [&](const platform::AppHandle&) {
    ASSERT_TRUE(wait_for([&] { return !video.targets("/log?next").empty(); }));
    EXPECT_EQ(video.targets("/log?player").size(), 1u);
    EXPECT_TRUE(recorder->opens().empty()) << recorder->opens().front();
    // Only the top-level document was asked about.
    EXPECT_EQ(recorder->asked(), std::vector<std::string>{web.origin() + "/embed"});
  });
}

TEST(Navigation, ARedirectLeavingTheOriginIsJudgedWhereItLands) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  LoopbackServer off;
  off.fallback("<!doctype html><p>outside</p>");
  web.redirect("/out", off.origin() + "/landing");
  web.page("/start", std::string("<!doctype html><meta charset=utf-8>") + kReportScript +
                         "<a id=out href='/out'>out</a><script>report('ready', 1);</script>");
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_main_window(recording_builder(recorder, "redirect"), recorder, web.origin() + "/start",
                                  web.origin());
  run_gtk_app(std::move(builder), recording_options(recorder, "redirect"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("ready").has_value(); }));
    app.window("main")->evaluate_script("document.getElementById('out').click();");
    ASSERT_TRUE(wait_for([&] { return !recorder->opens().empty(); }));
    EXPECT_EQ(recorder->opens(), std::vector<std::string>{off.origin() + "/landing"});
    app.window("main")->evaluate_script("report('still', location.pathname);");
    ASSERT_TRUE(wait_for([&] { return recorder->value("still").has_value(); }));
    EXPECT_EQ(recorder->value("still"), Json("/start"));
  });
}

TEST(Navigation, PageLoadsAreReportedWithTheirUrl) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  web.page("/one", std::string("<!doctype html><meta charset=utf-8>") + kReportScript +
                       "<script>report('one', 1);</script><a id=next href='/two'>two</a>");
  web.page("/two", std::string("<!doctype html><meta charset=utf-8>") + kReportScript +
                       "<script>report('two', 1);</script>");
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_main_window(recording_builder(recorder, "loads"), recorder, web.origin() + "/one", web.origin());
  run_gtk_app(std::move(builder), recording_options(recorder, "loads"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("one").has_value(); }));
    app.window("main")->evaluate_script("document.getElementById('next').click();");
    const std::string finished = "finished " + web.origin() + "/two";
    ASSERT_TRUE(wait_for([&] {
      auto loads = recorder->loads();
      return std::find(loads.begin(), loads.end(), finished) != loads.end();
    }));
    const auto loads = recorder->loads();
    const std::vector<std::string> expected = {"started " + web.origin() + "/one", "finished " + web.origin() + "/one",
                                               "started " + web.origin() + "/two", finished};
    EXPECT_EQ(loads, expected);
  });
}

}  // namespace
}  // namespace brisel::test
