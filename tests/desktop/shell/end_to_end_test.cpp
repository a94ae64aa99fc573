// The product on the GTK backend against the local service on the ports of the build's
// service settings: an empty keyring, the web application's login page, the hand-off to
// the desktop sign-in, completion from the page's callback link, and a restart that is
// signed in from the keyring alone.
#include <gtest/gtest.h>

#include <string>

#include "auth/keyring_store.hpp"
#include "auth/manager.hpp"
#include "product_harness.hpp"
#include "shell/run_events.hpp"

namespace brisel::test {
namespace {

TEST(EndToEnd, SignInThroughThePageThenStartSignedInFromTheKeyring) {
  BRISEL_REQUIRE_TEST_SESSION();
  devservice::Service service(service_at_build_ports());
  ASSERT_EQ(service.web_app_url(), AppConfig::resolve().web_app_url)
      << "the local service must stand where the build points";

  auth::KeyringSecureStore keyring({std::chrono::seconds(5)});
  (void)keyring.remove(kRefreshKey);
  // Both runs share the data folder and the web view's cookies, as two starts of the
  // product do: the second finds the web application's own session still there. (A second
  // run without them lands on the web login page, which rightly hands over to the desktop
  // sign-in once the keyring refresh has signed the application in.)
  const std::string profile = "e2e";
  std::filesystem::remove_all(temp_dir(profile));

  run_gtk_app(
      product("e2e-first", profile), product_gtk_options(profile),
      [&](const platform::AppHandle& app) {
        // The desktop sign-in starts; the web application first asks the user to sign in on the
        // web, which keeps the page on its login form.
        auto auth = app.state<auth::AuthManager>();
        ASSERT_TRUE(auth);
        // The start-up opens the sign-in page, and the first reconcile, finding no session,
        // opens it again with fresh proofs: wait for the page of the proofs that stay pending.
        ASSERT_TRUE(wait_for(
            [&] {
              const auto path = page_path(app);
              const auto pending = auth->pending_login();
              return has_event(app,
                               "auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out") &&
                     pending && path.starts_with("/login?next=") && path.find(pending->state) != std::string::npos;
            },
            30s))
            << page_path(app);
        EXPECT_EQ(auth->state(), auth::SessionState::SignedOut);
        EXPECT_TRUE(has_event(app, "webview.navigate target=desktop_authorize"));

        ASSERT_TRUE(act_until(app, "/login", "document.querySelector('form').submit()", [&] {
          return page_path(app).starts_with("/desktop/authorize?");
        })) << page_path(app);
        // The page approves and leads to the callback link, which the web view hands over.
        ASSERT_TRUE(act_until(app, "/desktop/authorize", "document.getElementById('approve').click()",
                              [&] { return auth->state() == auth::SessionState::SignedIn; }));
        EXPECT_TRUE(wait_for([&] { return has_event(app, "auth.callback_completed returnPath=dashboard"); }));
        EXPECT_TRUE(wait_for([&] { return page_path(app) == "/dashboard"; })) << page_path(app);
        EXPECT_TRUE(keyring.load(kRefreshKey).has_value());
      },
      shell::handle_run_event);

  const auto refreshes_before = service.requests_to("POST", "/api/v1/auth/desktop/refresh").size();
  const auto states_before = service.requests_to("GET", "/api/v1/me/desktop-state").size();
  run_gtk_app(
      product("e2e-second", profile), product_gtk_options(profile),
      [&](const platform::AppHandle& app) {
        auto auth = app.state<auth::AuthManager>();
        ASSERT_TRUE(auth);
        ASSERT_TRUE(wait_for([&] { return auth->state() == auth::SessionState::SignedIn; }, 20s));
        // Wait for what would lead to the sign-in page if anything did: the start-up's
        // reconcile has fetched the state, and the page has loaded the web application.
        ASSERT_TRUE(wait_for(
            [&] { return service.requests_to("GET", "/api/v1/me/desktop-state").size() > states_before; }, 20s));
        // The home page itself, loaded in full, tells the service so (the address alone shows
        // "/" while the request may still be redirected to the login page).
        ASSERT_TRUE(act_until(app, "/", "fetch('/e2e-home-loaded')", [&] {
          return !service.requests_to("GET", "/e2e-home-loaded").empty();
        })) << page_path(app);
        EXPECT_TRUE(has_event(app, "power.activity_held platform=linux"));
        EXPECT_EQ(auth->state(), auth::SessionState::SignedIn);
        EXPECT_FALSE(has_event(app, "auth.handoff_started returnPath=default")) << page_path(app);
        EXPECT_FALSE(has_event(app, "webview.navigate target=desktop_authorize"));
      },
      shell::handle_run_event);
  EXPECT_EQ(service.requests_to("POST", "/api/v1/auth/desktop/refresh").size(), refreshes_before + 1);
  (void)keyring.remove(kRefreshKey);
}

}  // namespace
}  // namespace brisel::test
