// The product started while the local service is down: the main window shows the
// application's own page instead of the engine's error text, and reaches the web
// application by itself once the service runs, or when the user presses "Try again".
#include <gtest/gtest.h>

#include <string>

#include "auth/keyring_store.hpp"
#include "product_harness.hpp"
#include "shell/page_recovery.hpp"
#include "shell/run_events.hpp"

namespace brisel::test {
namespace {

// The text of the failure page, once the main window shows it.
std::string failure_page_text(const platform::AppHandle& app, const std::shared_ptr<Recorder>& recorder) {
  const std::string script =
      "if (document.getElementById('retry')) "
      "window.__briselNative.invoke('report', {key: 'text', value: document.body.innerText});";
  const bool shown = wait_for(
      [&] {
        app.window("main")->evaluate_script(script);
        return wait_for([&] { return recorder->value("text").has_value(); }, 200ms);
      },
      20s);
  return shown ? recorder->value("text")->get<std::string>() : "";
}

struct ProductRun {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  platform::AppBuilder builder;
  std::string profile;

  ProductRun(const std::string& name, shell::PageRecoveryOptions recovery) : profile(name) {
    std::filesystem::remove_all(temp_dir(name));
    shell::ShellOptions options;
    options.page_recovery = recovery;
    builder = product(name, name, std::move(options));
    record_reports(builder, recorder);
  }
};

long count_events(const platform::AppHandle& app, std::string_view event) {
  auto log = app.state<DesktopDiagnostics>();
  if (!log) return 0;
  long count = 0;
  for (const auto& e : log->events()) count += e.event == event ? 1 : 0;
  return count;
}

bool recovered(const platform::AppHandle& app) {
  auto recovery = app.state<shell::MainPageRecovery>();
  return recovery && !recovery->failed_url() && !page_path(app).empty();
}

TEST(UnreachableService, TheMainWindowShowsItsOwnPageThenReachesTheServiceByItself) {
  BRISEL_REQUIRE_TEST_SESSION();
  auth::KeyringSecureStore keyring({std::chrono::seconds(5)});
  (void)keyring.remove(kRefreshKey);
  ProductRun run("unreachable-auto", {200ms, 400ms});
  run_gtk_app(
      std::move(run.builder), product_gtk_options(run.profile),
      [&](const platform::AppHandle& app) {
        // Nothing listens on the build's ports yet.
        ASSERT_TRUE(
            wait_for([&] { return has_event(app, "webview.load_failed attempt=1 reason=connection_refused"); }, 20s));
        const auto text = failure_page_text(app, run.recorder);
        EXPECT_NE(text.find("Brisel Work cannot reach the service"), std::string::npos) << text;
        EXPECT_NE(text.find("refused the connection"), std::string::npos) << text;
        EXPECT_NE(text.find("Try again"), std::string::npos) << text;
        EXPECT_EQ(text.find("Could not connect"), std::string::npos) << "the engine's own error text: " << text;
        ASSERT_TRUE(wait_for([&] { return has_event(app, "webview.load_retry trigger=timer"); }));

        devservice::Service service(service_at_build_ports());
        EXPECT_TRUE(wait_for([&] { return recovered(app); }, 20s)) << page_path(app);
        EXPECT_FALSE(service.requests_to("GET", "/login").empty() && service.requests_to("GET", "/").empty() &&
                     service.requests_to("GET", "/desktop/authorize").empty())
            << "the web application was not reached; the window is at " << [&] {
                 std::string all = page_path(app) + "\nthe service saw:\n";
                 for (const auto& r : service.requests()) all += r.method + " " + r.path + "\n";
                 all += "the application recorded:\n";
                 auto log = app.state<DesktopDiagnostics>();
                 if (log) for (const auto& e : event_lines(*log)) all += e + "\n";
                 return all;
               }();
      },
      shell::handle_run_event);
  (void)keyring.remove(kRefreshKey);
}

TEST(UnreachableService, TryAgainLoadsThePageAgain) {
  BRISEL_REQUIRE_TEST_SESSION();
  auth::KeyringSecureStore keyring({std::chrono::seconds(5)});
  (void)keyring.remove(kRefreshKey);
  // No attempt of its own within the test: only the button tries again.
  ProductRun run("unreachable-button", {std::chrono::minutes(10), std::chrono::minutes(10)});
  run_gtk_app(
      std::move(run.builder), product_gtk_options(run.profile),
      [&](const platform::AppHandle& app) {
        ASSERT_TRUE(
            wait_for([&] { return has_event(app, "webview.load_failed attempt=1 reason=connection_refused"); }, 20s));
        ASSERT_FALSE(failure_page_text(app, run.recorder).empty());
        const std::string press = "if (document.getElementById('retry')) document.getElementById('retry').click();";
        // Every attempt of the application's own is recorded as a retry (focus may make one);
        // a failure beyond the first load and those is the button's. A press on a failure page
        // that such an attempt is replacing, or whose load the attempt stops, ends with it:
        // the button is pressed again, as a person would, until a press has shown.
        const auto button_failed = [&] {
          return count_events(app, "webview.load_failed") - 1 - count_events(app, "webview.load_retry") >= 1;
        };
        EXPECT_TRUE(wait_for(
            [&] {
              app.window("main")->evaluate_script(press);
              return wait_for(button_failed, 1s);
            },
            20s));

        devservice::Service service(service_at_build_ports());
        EXPECT_TRUE(wait_for(
            [&] {
              app.window("main")->evaluate_script(press);
              return wait_for([&] { return recovered(app); }, 500ms);
            },
            20s))
            << page_path(app);
        EXPECT_FALSE(has_event(app, "webview.load_retry trigger=timer"));
      },
      shell::handle_run_event);
  (void)keyring.remove(kRefreshKey);
}

}  // namespace
}  // namespace brisel::test
