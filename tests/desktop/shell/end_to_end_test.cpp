// The product on the GTK backend against the local service on the ports of the build's
// service settings: an empty keyring, the web application's login page, the hand-off to
// the desktop sign-in, completion from the page's callback link, and a restart that is
// signed in from the keyring alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "../platform/gtk_harness.hpp"
#include "auth/keyring_store.hpp"
#include "auth/manager.hpp"
#include "config/app_config.hpp"
#include "core/diagnostics.hpp"
#include "devservice/service.hpp"
#include "shell/application.hpp"
#include "shell/run_events.hpp"
#include "support/polling.hpp"
#include "support/url.hpp"

namespace brisel::test {
namespace {

constexpr std::string_view kRefreshKey = "desktop-refresh-token";

std::uint16_t port_of(const std::string& url) {
  const auto parsed = support::parse_url(url);
  return parsed ? parsed->effective_port().value_or(0) : 0;
}

bool has_event(const platform::AppHandle& app, std::string_view line) {
  auto log = app.state<DesktopDiagnostics>();
  if (!log) return false;
  for (const auto& text : event_lines(*log))
    if (text == line) return true;
  return false;
}

std::string page_path(const platform::AppHandle& app) {
  auto main = app.window("main");
  const auto url = main ? support::parse_url(main->url()) : std::nullopt;
  return url ? url->path + (url->query ? "?" + *url->query : "") : "";
}

// Runs `action` in the main page once its document at `path` has loaded, until `done`.
bool act_until(const platform::AppHandle& app, const std::string& path, const std::string& action,
               const std::function<bool()>& done) {
  const std::string script = "if (location.pathname === '" + path +
                             "' && document.readyState === 'complete' && !window.__briselTestActed) {"
                             " window.__briselTestActed = true; " +
                             action + "; }";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    app.window("main")->evaluate_script(script);
    wait_for(done, 300ms);
  }
  return true;
}

platform::AppBuilder product(const std::string& name) {
  shell::ShellOptions options;
  options.auth.api.timeout = std::chrono::seconds(5);
  auto builder = shell::make_application(std::move(options));
  builder.application_id(unique_app_id(name)).data_dir(temp_dir(name));
  return builder;
}

platform::gtk::GtkOptions gtk_options(const std::string& name) {
  platform::gtk::GtkOptions options;
  options.handle_signals = false;
  options.watch_sleep = false;
  options.web_data_dir = temp_dir(name) / "webkit";
  options.opener = [](std::string_view) -> std::expected<void, platform::PlatformError> { return {}; };
  return options;
}

TEST(EndToEnd, SignInThroughThePageThenStartSignedInFromTheKeyring) {
  BRISEL_REQUIRE_TEST_SESSION();
  const AppConfig config = AppConfig::resolve();
  devservice::Options service_options;
  service_options.api_port = port_of(config.api_base_url);
  service_options.web_port = port_of(config.web_app_url);
  service_options.seed_demo = true;
  devservice::Service service(service_options);
  ASSERT_EQ(service.web_app_url(), config.web_app_url) << "the local service must stand where the build points";

  auth::KeyringSecureStore keyring({std::chrono::seconds(5)});
  (void)keyring.remove(kRefreshKey);

  run_gtk_app(product("e2e-first"), gtk_options("e2e-first"), [&](const platform::AppHandle& app) {
    // The desktop sign-in starts; the web application first asks the user to sign in on the
    // web, which keeps the page on its login form.
    auto auth = app.state<auth::AuthManager>();
    ASSERT_TRUE(auth);
    // The start-up opens the sign-in page, and the first reconcile, finding no session,
    // opens it again with fresh proofs: wait for the page of the proofs that stay pending.
    ASSERT_TRUE(wait_for([&] {
      const auto path = page_path(app);
      const auto pending = auth->pending_login();
      return has_event(app, "auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out") &&
             pending && path.starts_with("/login?next=") && path.find(pending->state) != std::string::npos;
    }, 30s))
        << page_path(app);
    EXPECT_EQ(auth->state(), auth::SessionState::SignedOut);
    EXPECT_TRUE(has_event(app, "webview.navigate target=desktop_authorize"));

    // The web view reports a new address before the old document is gone, so a script may
    // land in the page that is leaving: act only in the right, fully loaded document, once
    // per document, and ask again until the page moves on.
    ASSERT_TRUE(act_until(app, "/login", "document.querySelector('form').submit()",
                          [&] { return page_path(app).starts_with("/desktop/authorize?"); }))
        << page_path(app);
    // The page approves and leads to the callback link, which the web view hands over.
    ASSERT_TRUE(act_until(app, "/desktop/authorize", "document.getElementById('approve').click()",
                          [&] { return auth->state() == auth::SessionState::SignedIn; }));
    EXPECT_TRUE(wait_for([&] { return has_event(app, "auth.callback_completed returnPath=dashboard"); }));
    EXPECT_TRUE(wait_for([&] { return page_path(app) == "/dashboard"; })) << page_path(app);
    EXPECT_TRUE(keyring.load(kRefreshKey).has_value());
  }, shell::handle_run_event);

  const auto refreshes_before = service.requests_to("POST", "/api/v1/auth/desktop/refresh").size();
  run_gtk_app(product("e2e-second"), gtk_options("e2e-second"), [&](const platform::AppHandle& app) {
    auto auth = app.state<auth::AuthManager>();
    ASSERT_TRUE(auth);
    ASSERT_TRUE(wait_for([&] { return auth->state() == auth::SessionState::SignedIn; }, 20s));
    // Let the start-up task finish; it must not send the page to the sign-in.
    ASSERT_TRUE(wait_for([&] { return has_event(app, "power.activity_held platform=macos"); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(has_event(app, "webview.navigate target=desktop_authorize"));
  }, shell::handle_run_event);
  EXPECT_EQ(service.requests_to("POST", "/api/v1/auth/desktop/refresh").size(), refreshes_before + 1);
  (void)keyring.remove(kRefreshKey);
}

}  // namespace
}  // namespace brisel::test
