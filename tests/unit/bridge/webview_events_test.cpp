// The main-window operations on the headless backend: what reaches the window, in which
// order, and what is recorded.
#include "bridge/webview_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/diagnostics.hpp"
#include "platform/headless/headless_backend.hpp"
#include "support/polling.hpp"

namespace brisel::webview_events {
namespace {

using namespace std::chrono_literals;
using platform::headless::HeadlessRunner;

// Runs the window operations against a headless application that has a "main" and an
// "incoming-call" window, so a test can see what reached the main window and that the other one
// got nothing. The flags take away the main window or the log, or add the WebLogout state. Setup
// can fail, which is why the tests assert started() before anything else.
struct Fixture {
  // Created before the runner because the setup callback hands it to the application. The fixture
  // holds it even when it is not managed, so events() can be read in every variant.
  std::shared_ptr<DesktopDiagnostics> log = std::make_shared<DesktopDiagnostics>(std::nullopt);
  std::unique_ptr<HeadlessRunner> runner;

  explicit Fixture(bool with_main = true, bool with_log = true, bool with_web_logout = false) {
    platform::AppBuilder builder;
    builder.data_dir(std::filesystem::temp_directory_path() / "brisel-bridge-test")
        .setup([this, with_main, with_log,
                with_web_logout](const platform::AppHandle& app) -> std::expected<void, std::string> {
          if (with_log) app.manage(log);
          if (with_web_logout) app.manage(std::make_shared<WebLogout>());
          for (const char* label : {"main", "incoming-call"}) {
            // Only "main" is left out; "incoming-call" is still built, so a test can show that
            // operations meant for the main window do not land on another one.
            if (!with_main && std::string_view(label) == "main") continue;
            platform::WindowSpec spec;
            spec.label = label;
            spec.url = "http://127.0.0.1:47811/";
            if (!app.build_window(spec)) return std::unexpected(std::string("window"));
          }
          return {};
        });
    runner = std::make_unique<HeadlessRunner>(std::move(builder));
  }
  platform::AppHandle app() const { return runner->app(); }
  // Syncs with the backend first, so that work already posted is counted. A missing window gives
  // an empty list, the same as a window that received nothing.
  std::vector<std::string> ops(std::string_view label = "main") const {
    runner->backend().sync();
    auto w = runner->backend().window(label);
    return w ? w->operations() : std::vector<std::string>{};
  }
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const auto& e : log->events()) names.push_back(e.event);
    return names;
  }
};

const std::vector<std::string> kFocus = {"unminimize", "show", "set_focus"};

TEST(WebviewEvents, FocusRestoresAMinimizedMainWindowAndLeavesOthersAlone) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  // Minimizing through the backend is not itself listed as an operation: the list must equal
  // kFocus exactly.
  f.runner->backend().minimize("main");
  focus_main_window(f.app());
  EXPECT_EQ(f.ops(), kFocus);
  EXPECT_FALSE(f.runner->backend().window("main")->minimized());
  EXPECT_TRUE(f.runner->backend().window("main")->focused());
  EXPECT_TRUE(f.ops("incoming-call").empty());
}

TEST(WebviewEvents, NavigateRecordsTheLabelAndEvaluatesTheScript) {
  struct Case {
    bool focus;
    bool with_script;
    std::vector<std::string> ops;
  };
  // Focus and script are independent: each adds its own operations, with the focus steps ahead of
  // the eval. With neither, the window gets nothing, but the navigation is still recorded once.
  const std::vector<Case> cases = {
      {true, true, {"unminimize", "show", "set_focus", "eval"}},
      {false, true, {"eval"}},
      {true, false, {"unminimize", "show", "set_focus"}},
      {false, false, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.runner->started());
    const std::string target = "/messages/42?x=1#top";
    navigate_main_window_with_script(f.app(), target,
                                     c.with_script ? navigation_script(target, false) : std::nullopt, c.focus);
    EXPECT_EQ(f.ops(), c.ops);
    ASSERT_EQ(f.events(), std::vector<std::string>{"webview.navigate"});
    // The log gets the label, not the path: "/messages/42?x=1#top" is recorded as "messages", so
    // the message id and the query stay out of it.
    EXPECT_EQ(*f.log->events().front().fields.find("target"), "messages");
    if (c.with_script) {
      EXPECT_EQ(f.runner->backend().window("main")->scripts().front(), *navigation_script(target, false));
    }
  }
}

TEST(WebviewEvents, WithoutAMainWindowNothingIsRecordedOrStarted) {
  Fixture f(/*with_main=*/false);
  ASSERT_TRUE(f.runner->started());
  navigate_main_window_with_script(f.app(), "/calls", navigation_script("/calls", false), true);
  reload_main_window(f.app());
  logout_web_session(f.app(), 1ms);
  // The 1ms logout delay ends well inside the 100ms watched, so delayed work started by mistake
  // would have time to show up. The other window is watched because a missing "main" reads as
  // empty anyway.
  EXPECT_TRUE(test::never_within([&] { return !f.events().empty() || !f.ops("incoming-call").empty(); }, 100ms));
}

TEST(WebviewEvents, WithoutTheLogTheNavigationStillHappens) {
  Fixture f(/*with_main=*/true, /*with_log=*/false);
  ASSERT_TRUE(f.runner->started());
  // Focus is off, so the eval is the only operation expected. The log is not managed here, and the
  // script must run regardless.
  navigate_main_window_with_script(f.app(), "/calls", navigation_script("/calls", false), false);
  EXPECT_EQ(f.ops(), std::vector<std::string>{"eval"});
}

TEST(WebviewEvents, ReloadFocusesThenReloads) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  // A reload puts the window in front before it evaluates the script, and unlike a navigation it
  // records no event.
  reload_main_window(f.app());
  auto expected = kFocus;
  expected.emplace_back("eval");
  EXPECT_EQ(f.ops(), expected);
  EXPECT_EQ(f.runner->backend().window("main")->scripts(), std::vector<std::string>{"window.location.reload();"});
  EXPECT_TRUE(f.events().empty());
}

TEST(WebviewEvents, LogoutSignsThePageOutAndClearsBrowsingDataOnceTheLogoutEnded) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  logout_web_session(f.app(), 30ms);
  auto expected = kFocus;
  expected.emplace_back("eval");
  // The clearing waits for its delay; the call itself returned at once.
  EXPECT_EQ(f.ops(), expected);
  EXPECT_EQ(f.runner->backend().window("main")->scripts(), std::vector<std::string>{web_logout_script()});

  // Past the delay, the page's logout request has not ended yet (no signed-out page): the
  // cookies it carries stay.
  EXPECT_TRUE(test::never_within([&] { return f.ops() != expected; }, 300ms));
  // The start of the signed-out page's load is enough to release the clearing; no finished load is
  // reported. The address has another port than the window's own, as only the path and query
  // identify the page.
  f.runner->backend().page_load("main", platform::PageLoadPhase::Started,
                                "http://127.0.0.1:9/login?desktop_signed_out=1");
  expected.emplace_back("clear_browsing_data");
  // The clearing follows the page load in its own time, so the test polls for up to 2s. Comparing
  // again afterwards makes a timeout print both lists.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (f.ops() != expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.ops(), expected);
}

// With the application's WebLogout the data goes when the sign-out's login page has loaded,
// once: the delay that follows clears nothing more (a person may have signed in on that page
// since). Without that page the delay still clears it; a page load owes nothing by itself.
TEST(WebviewEvents, TheSignOutsLoginPageClearsTheDataOnceAndTheDelayOnlyWithoutIt) {
  struct Case {
    const char* name;
    bool page_loads;
    const char* trigger;
  };
  for (const auto& c : {Case{"page loads", true, "signed_out_page"}, Case{"no page", false, "delay"}}) {
    SCOPED_TRACE(c.name);
    Fixture f(/*with_main=*/true, /*with_log=*/true, /*with_web_logout=*/true);
    ASSERT_TRUE(f.runner->started());
    web_logout_page_loaded(f.app());  // no sign-out yet: nothing owed
    logout_web_session(f.app(), 200ms, 100ms);  // the page never moves here
    // Counts afresh on each call, through ops() and its sync, so it can be used both at once and
    // inside the polling helpers.
    auto cleared = [&] {
      const auto ops = f.ops();
      return std::count(ops.begin(), ops.end(), "clear_browsing_data");
    };
    EXPECT_EQ(cleared(), 0);
    if (c.page_loads) {
      web_logout_page_loaded(f.app());
      // Checked without polling: when the page-loaded call returns, the clearing must already be
      // on its way to the window.
      EXPECT_EQ(cleared(), 1);
      web_logout_page_loaded(f.app());  // a reload of the page
    }
    // Without the page the clearing comes later, so wait for its event. The trigger field then
    // tells which of the two ways did it.
    ASSERT_TRUE(test::eventually([&] { return !f.log->events().empty(); }));
    EXPECT_EQ(*f.log->events().back().fields.find("trigger"), c.trigger);
    EXPECT_EQ(*f.log->events().back().fields.find("status"), "ok");
    // 400ms is longer than the delay and the settle limit together (200 + 100), so a second
    // clearing by the timer would be seen. The single event below also shows that neither the
    // reload nor the timer recorded another.
    EXPECT_TRUE(test::never_within([&] { return cleared() != 1; }, 400ms));
    EXPECT_EQ(f.events(), std::vector<std::string>{"webview.browsing_data_cleared"});
  }
}

TEST(WebviewEvents, LogoutClearsBrowsingDataAtTheSettleLimitWhenThePageNeverSignsOut) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  // No page load is reported here, so the 200ms settle limit is what ends the wait once the 10ms
  // delay is over.
  logout_web_session(f.app(), 10ms, 200ms);
  auto expected = kFocus;
  expected.emplace_back("eval");
  expected.emplace_back("clear_browsing_data");
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (f.ops() != expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.ops(), expected);
}

TEST(WebviewEvents, TheSignedOutLoginIsKnownByItsPathAndQuery) {
  // Host and port do not matter, but the path must be exactly /login, and the query must hold the
  // parameter with the whole value 1, in whatever position. So "=11" and "=true" fail, and so does
  // the text placed in the path instead of the query.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:9/login?desktop_signed_out=1", true},
      {"https://work.example/login?next=%2F&desktop_signed_out=1", true},
      {"https://work.example/login?desktop_signed_out=11", false},
      {"https://work.example/login?desktop_signed_out=true", false},
      {"https://work.example/login", false},
      {"https://work.example/login/desktop_signed_out=1", false},
      {"https://work.example/messages?desktop_signed_out=1", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(is_signed_out_login(url), expected) << url;
}

}  // namespace
}  // namespace brisel::webview_events
