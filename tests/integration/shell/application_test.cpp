// The assembled application against the local service: start-up, sign-in hand-off and
// completion, page commands, the organisation switch and run events.
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "bridge/webview_events.hpp"
#include "core/deep_link.hpp"
#include "notifications/attention.hpp"
#include "realtime/client.hpp"
#include "shell/page_commands.hpp"
#include "shell/sign_in.hpp"
#include "state/coordinator.hpp"

namespace brisel::test {
namespace {

using namespace std::chrono_literals;
using auth::SessionState;
using devservice::Service;

class Application : public ::testing::Test {
 protected:
  Service service_{};
  TempDir data_;
  std::shared_ptr<auth::MemorySecureStore> keychain_ = std::make_shared<auth::MemorySecureStore>();
  devservice::SeededUser user_ = service_.add_user({"ada@brisel.test", "Ada", {"Org A", "Org B"}});

  std::unique_ptr<AppUnderTest> start(std::string api_base = {}) {
    auto app = std::make_unique<AppUnderTest>(service_, keychain_, data_.path(), std::move(api_base));
    EXPECT_TRUE(app->backend().wait_ready());
    return app;
  }

  // With no stored session the start-up opens the sign-in page once: the first reconcile,
  // finding the session signed out, leaves that page and its pending sign-in alone.
  static void wait_for_sign_in_page(const AppUnderTest& app) {
    ASSERT_TRUE(eventually([&] {
      return app.has_event(
          "auth.reauth_skipped authReason=refresh_not_found reason=sign_in_pending trigger=tray_state_signed_out");
    })) << ::testing::PrintToString(app.events());
    EXPECT_EQ(app.navigations().size(), 1u);
  }

  // The page may be sent on afterwards (a reconcile that asks for an organisation), so
  // look through every navigation, not only the last.
  static bool navigated(const AppUnderTest& app, std::string_view fragment) {
    for (const auto& script : app.navigations())
      if (script.find(fragment) != std::string::npos) return true;
    return false;
  }

  static bool settled(const AppUnderTest& app) {
    auto auth = app.auth();
    return auth && auth->state() != SessionState::Unknown;
  }

  // A stored session whose refresh the service holds, so the session stays unknown while
  // pages load (a keyring that takes its time at start).
  std::shared_ptr<devservice::Hold> hold_the_first_refresh() {
    auto gate = std::make_shared<devservice::Hold>();
    service_.script("POST", "/api/v1/auth/desktop/refresh", devservice::ScriptedAnswer::held(gate));
    keychain_->put(kRefreshKey, service_.mint_refresh_token(user_.user_id));
    return gate;
  }

  // The link the service's authorisation page leads to for the pending sign-in.
  std::string callback_link(const AppUnderTest& app) {
    auto navigations = app.navigations();
    EXPECT_FALSE(navigations.empty());
    const auto& script = navigations.back();
    const auto start = script.find("\"http");
    const auto url = script.substr(start + 1, script.find('"', start + 1) - start - 1);
    auto grant = service_.approve_authorize_url(user_.user_id, url);
    EXPECT_TRUE(grant);
    const auto state = app.auth()->pending_login()->state;
    return "brisel-work://auth/callback?grant=" + grant.value_or("") + "&state=" + state;
  }
};

TEST_F(Application, SetupOrderAndFirstStartWithoutAStoredSession) {
  auto app = start();
  ASSERT_TRUE(eventually([&] { return settled(*app); }));
  ASSERT_TRUE(eventually([&] { return app->has_event("webview.navigate target=desktop_authorize"); }));
  // The notification permission is asked in a task of its own, spawned once the main window
  // is built: its answer falls anywhere after the first event.
  ASSERT_TRUE(eventually([&] { return app->has_event("notification.permission status=granted"); }));
  auto events = app->events();
  EXPECT_NE(events.front().find("app.started"), std::string::npos);
  std::erase(events, std::string("notification.permission status=granted"));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "app.started platform=linux version=0.1.6");
  EXPECT_EQ(events[1], "power.activity_held platform=linux");
  EXPECT_EQ(events[2], "webview.navigate target=desktop_authorize");
  EXPECT_EQ(app->auth()->state(), SessionState::SignedOut);
  // No stored token: nothing is asked of the service to restore the session.
  EXPECT_TRUE(service_.requests_to("POST", "/api/v1/auth/desktop/refresh").empty());
  // Every service is there for the page from the first moment.
  EXPECT_TRUE(app->app().state<auth::AuthManager>());
  EXPECT_TRUE(app->app().state<state::StateCoordinator>());
  EXPECT_TRUE(app->app().state<notifications::DesktopAttention>());
  // The first desktop-state reconcile ran and, finding no session, asked for a sign-in.
  EXPECT_TRUE(eventually([&] {
    return app->has_event("auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out");
  })) << ::testing::PrintToString(app->events());
}

// The backend's rendering choice goes into the log once, right after the start itself.
TEST_F(Application, RecordsTheRenderingChoiceAtStart) {
  struct Case {
    platform::RenderingChoice choice;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{platform::RenderingPolicy::Never, std::nullopt, false, true},
       "webview.rendering policy=never scrollbars=classic scrolling=stepped"},
      {{platform::RenderingPolicy::Always, "amdgpu", true, false},
       "webview.rendering driver=amdgpu policy=always scrollbars=overlay scrolling=smooth"},
  };
  for (const auto& c : cases) {
    AppUnderTest app(service_, keychain_, data_.path(), {},
                     [&](shell::ShellOptions& options) { options.rendering = c.choice; });
    ASSERT_TRUE(app.backend().wait_ready());
    ASSERT_TRUE(eventually([&] { return app.has_event("power.activity_held platform=linux"); }));
    const auto events = app.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], c.line);
    EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.starts_with("webview.rendering"); }),
              1);
  }
}

TEST_F(Application, StartUpOutcomes) {
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // gives an API base override, or ""
    SessionState state;
    bool navigates;
  };
  const std::vector<Case> cases = {
      {"accepted token",
       [&] {
         keychain_->put(kRefreshKey, service_.mint_refresh_token(user_.user_id));
         return std::string();
       },
       SessionState::SignedIn, false},
      {"refused token",
       [&] {
         keychain_->put(kRefreshKey, "not-a-token");
         return std::string();
       },
       SessionState::SignedOut, true},
      {"unreachable service",
       [&] {
         keychain_->put(kRefreshKey, "kept");
         return std::string("http://127.0.0.1:9");
       },
       SessionState::Degraded, false},
      {"unusable keyring",
       [&] {
         keychain_->set_faults({.load = "keyring locked"});
         return std::string();
       },
       SessionState::StorageUnavailable, false},
  };
  for (const auto& c : cases) {
    keychain_ = std::make_shared<auth::MemorySecureStore>();
    const auto base = c.arrange();
    auto app = start(base);
    ASSERT_TRUE(eventually([&] { return settled(*app); })) << c.name;
    EXPECT_EQ(app->auth()->state(), c.state) << c.name;
    ASSERT_TRUE(eventually([&] { return app->has_event("power.activity_held platform=linux"); }));
    // The cases that navigate are the positive control of the cases that must not.
    const auto navigated = [&] { return app->has_event("webview.navigate target=desktop_authorize"); };
    if (c.navigates) {
      EXPECT_TRUE(eventually(navigated)) << c.name;
    } else {
      EXPECT_TRUE(never_within(navigated, 300ms)) << c.name;
    }
    if (std::string(c.name) == "refused token") {
      EXPECT_FALSE(keychain_->peek(kRefreshKey)) << c.name;
    }
    if (std::string(c.name) == "unreachable service") {
      EXPECT_EQ(keychain_->peek(kRefreshKey), "kept");
    }
  }
}

TEST_F(Application, SignInCompletesFromTheCallbackLinkAndSurvivesARestart) {
  {
    auto app = start();
    wait_for_sign_in_page(*app);
    const auto link = callback_link(*app);
    // A second launch carrying the link hands it over to the running copy.
    app->backend().second_launch({"brisel-work-desktop", link}, "/");
    ASSERT_TRUE(eventually([&] { return app->auth()->state() == SessionState::SignedIn; }));
    ASSERT_TRUE(eventually([&] { return app->has_event("auth.callback_completed returnPath=dashboard"); }));
    EXPECT_TRUE(keychain_->peek(kRefreshKey).has_value());
    EXPECT_TRUE(eventually([&] { return navigated(*app, R"(var path = "/dashboard";)"); }));

    // The same link again, or a stray one, finds no pending sign-in: the signed-in window is
    // brought forward and stays on its page.
    const auto stray = "brisel-work://auth/callback?grant=g&state=" + std::string(43, 'A');
    std::size_t ignored = 0;
    for (const auto& again : {link, stray}) {
      const auto focused = app->main_ops_count("set_focus");
      app->backend().second_launch({"brisel-work-desktop", again}, "/");
      ASSERT_TRUE(eventually([&] {
        return app->count_event("auth.callback_ignored reason=no_pending_login") == ignored + 1;
      })) << ::testing::PrintToString(app->events());
      ++ignored;
      EXPECT_TRUE(eventually([&] { return app->main_ops_count("set_focus") >= focused + 2; }));
    }
    // (The page may still be sent to choose an organisation: this user has two.)
    EXPECT_FALSE(navigated(*app, "desktop_error"));
    EXPECT_EQ(app->auth()->state(), SessionState::SignedIn);
    EXPECT_EQ(app->count_event("auth.callback_completed returnPath=dashboard"), 1u);
  }
  // Started again: signed in from the keychain, without the sign-in page.
  service_.clear_requests();
  auto again = start();
  ASSERT_TRUE(eventually([&] { return settled(*again); }));
  EXPECT_EQ(again->auth()->state(), SessionState::SignedIn);
  EXPECT_TRUE(never_within([&] { return again->has_event("webview.navigate target=desktop_authorize"); }, 300ms));
  EXPECT_EQ(service_.requests_to("POST", "/api/v1/auth/desktop/refresh").size(), 1u);
}

TEST_F(Application, CallbackStateMustMatchToTheLastByte) {
  auto app = start();
  wait_for_sign_in_page(*app);
  const auto link = callback_link(*app);
  auto last_byte_changed = link;
  last_byte_changed.back() = last_byte_changed.back() == 'A' ? 'B' : 'A';
  auto failure_pages = [&] {
    std::size_t n = 0;
    for (const auto& script : app->navigations())
      n += script.find("desktop_error=callback_failed") != std::string::npos;
    return n;
  };
  for (const auto& wrong : {last_byte_changed, link + "x"}) {
    const auto before = failure_pages();
    app->backend().second_launch({"brisel-work-desktop", wrong}, "/");
    ASSERT_TRUE(eventually([&] { return failure_pages() == before + 1; }));
    EXPECT_TRUE(app->auth()->pending_login().has_value()) << "a mismatch keeps the pending sign-in";
  }
  EXPECT_TRUE(service_.requests_to("POST", "/api/v1/auth/desktop/exchange").empty());
  app->backend().second_launch({"brisel-work-desktop", link}, "/");
  ASSERT_TRUE(eventually([&] { return app->auth()->state() == SessionState::SignedIn; }));
}

TEST_F(Application, AKeychainThatRefusesTheTokenShowsTheNotificationAndTheStoragePage) {
  auto app = start();
  wait_for_sign_in_page(*app);
  const auto link = callback_link(*app);
  keychain_->set_faults({.store = "keyring refused"});
  app->backend().second_launch({"brisel-work-desktop", link}, "/");
  ASSERT_TRUE(eventually([&] { return navigated(*app, "desktop_error=secure_storage"); }));
  const auto posted = app->notifier->posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, "Desktop sign-in unavailable");
  EXPECT_EQ(posted[0].second, "Brisel Work could not access secure storage for this device.");
  EXPECT_NE(app->auth()->state(), SessionState::SignedIn);
}

TEST_F(Application, LoginPageHandOff) {
  auto app = start();
  wait_for_sign_in_page(*app);
  const std::string web = service_.web_app_url();
  const auto before = app->navigations().size();

  app->backend().page_load("main", platform::PageLoadPhase::Finished, web + "/login?desktop_signed_out=1");
  app->backend().page_load("main", platform::PageLoadPhase::Started, web + "/login");
  app->backend().page_load("main", platform::PageLoadPhase::Finished, web + "/login?next=%2Fdesktop%2Fauthorize");
  app->backend().sync();
  EXPECT_EQ(app->navigations().size(), before);
  EXPECT_EQ(app->count_event("auth.handoff_started returnPath=messages"), 0u);

  app->backend().page_load("main", platform::PageLoadPhase::Finished, web + "/login?next=/messages/7");
  ASSERT_TRUE(eventually([&] { return app->navigations().size() == before + 1; }));
  EXPECT_TRUE(app->has_event("auth.handoff_started returnPath=messages"));
  EXPECT_EQ(app->auth()->after_auth_path(), "/messages/7");
  // Every page load re-injects the desktop flag.
  std::size_t flags = 0;
  for (const auto& s : app->main_scripts()) flags += s.find("__BRISEL_DESKTOP__") != std::string::npos ? 1 : 0;
  EXPECT_GE(flags, 4u);
}

TEST_F(Application, HandOffWaitsForTheSessionToSettle) {
  auto gate = hold_the_first_refresh();
  auto app = start();
  ASSERT_TRUE(gate->wait_arrived(1, 5s));
  const std::string login = service_.web_app_url() + "/login?next=/messages/7";
  app->backend().page_load("main", platform::PageLoadPhase::Started, login);
  app->backend().page_load("main", platform::PageLoadPhase::Finished, login);
  ASSERT_TRUE(eventually([&] { return app->has_event("auth.handoff_skipped reason=cannot_start_login"); }));
  app->backend().sync();
  EXPECT_FALSE(navigated(*app, "/desktop/authorize"));
  EXPECT_EQ(app->count_event("auth.handoff_started returnPath=messages"), 0u);

  // Once the session is settled, the page still resting there is handed over, once, with
  // its return path.
  gate->release();
  ASSERT_TRUE(eventually([&] { return settled(*app); }));
  EXPECT_EQ(app->auth()->state(), SessionState::SignedIn);
  ASSERT_TRUE(eventually([&] { return navigated(*app, "/desktop/authorize"); }));
  EXPECT_EQ(app->auth()->after_auth_path(), "/messages/7");
  // A later load of the same page hands over as it always did, and only that load does.
  app->backend().page_load("main", platform::PageLoadPhase::Finished, login);
  ASSERT_TRUE(eventually([&] { return app->count_event("auth.handoff_started returnPath=messages") == 2; }));
  app->backend().sync();
  EXPECT_EQ(app->count_event("auth.handoff_started returnPath=messages"), 2u);
}

TEST_F(Application, APageThatMovedOnWhileTheSessionSettledIsLeftAlone) {
  auto gate = hold_the_first_refresh();
  auto app = start();
  ASSERT_TRUE(gate->wait_arrived(1, 5s));
  const std::string web = service_.web_app_url();
  app->backend().page_load("main", platform::PageLoadPhase::Started, web + "/login");
  app->backend().page_load("main", platform::PageLoadPhase::Finished, web + "/login");
  ASSERT_TRUE(eventually([&] { return app->has_event("auth.handoff_skipped reason=cannot_start_login"); }));
  // The person signed in on the web page in the meantime.
  app->backend().page_load("main", platform::PageLoadPhase::Started, web + "/dashboard");
  app->backend().page_load("main", platform::PageLoadPhase::Finished, web + "/dashboard");
  gate->release();
  ASSERT_TRUE(eventually([&] { return settled(*app); }));
  // The start-up's reconcile follows the settling: by the time it asks for the desktop's
  // state, a hand-off would have been made.
  ASSERT_TRUE(eventually([&] { return !service_.requests_to("GET", "/api/v1/me/desktop-state").empty(); }));
  app->backend().sync();
  EXPECT_FALSE(navigated(*app, "/desktop/authorize"));
  EXPECT_FALSE(app->has_event("auth.handoff_started returnPath=default"));
}

TEST_F(Application, AttentionCommandArgumentRules) {
  auto app = start();
  const std::string url = app->backend().window("main")->url();
  auto invoke = [&](const char* args) {
    return app->backend().invoke("main", "desktop_report_attention", support::json::Json::parse(args));
  };
  auto ok = invoke(R"({"activeConversationId":"123E4567-e89b-12d3-a456-426614174000","interactedAgoMs":5000000})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok) << ok->error;
  const auto snap = app->app().state<notifications::DesktopAttention>()->snapshot(std::chrono::steady_clock::now());
  EXPECT_EQ(snap.active_conversation_id, "123E4567-e89b-12d3-a456-426614174000");
  ASSERT_TRUE(snap.interacted_ago);
  EXPECT_GE(*snap.interacted_ago, 3600s);
  EXPECT_LT(*snap.interacted_ago, 3601s);

  for (const char* bad : {R"({"interactedAgoMs":-1})", R"({"interactedAgoMs":1.5})", R"({"interactedAgoMs":"5"})"}) {
    auto answer = invoke(bad);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << bad;
    EXPECT_NE(answer->error, shell::kInvalidAttentionReport) << bad;
  }
  for (const char* bad : {R"({"activeConversationId":"{123e4567-e89b-12d3-a456-426614174000}"})",
                          R"({"activeConversationId":"urn:uuid:123e4567-e89b-12d3-a456-426614174000"})"}) {
    auto answer = invoke(bad);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, shell::kInvalidAttentionReport) << bad;
  }
  // The call commands are refused from the main window before reaching the application.
  auto refused = app->backend().invoke("main", "accept_incoming_call",
                                       support::json::Json::parse(R"({"callId":"c","channelId":"h"})"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
}

TEST_F(Application, OrganisationSwitchesRunOneAfterTheOther) {
  keychain_->put(kRefreshKey, service_.mint_refresh_token(user_.user_id));
  auto app = start();
  ASSERT_TRUE(eventually([&] { return app->auth()->state() == SessionState::SignedIn; }));
  auto gate = std::make_shared<devservice::Hold>();
  service_.script("POST", "/api/v1/auth/organization/select", devservice::ScriptedAnswer::held(gate));
  const auto generation = app->auth()->scope().generation;

  std::optional<platform::CommandAnswer> first;
  std::optional<platform::CommandAnswer> second;
  std::thread a([&] {
    first =
        app->backend().invoke("main", "desktop_select_organization", {{"organizationId", user_.organization_ids[1]}});
  });
  ASSERT_TRUE(gate->wait_arrived(1, 5s));
  std::thread b([&] {
    second =
        app->backend().invoke("main", "desktop_select_organization", {{"organizationId", user_.organization_ids[0]}});
  });
  // The second waits for the first to give up the lock: one request so far.
  EXPECT_TRUE(never_within(
      [&] { return service_.requests_to("POST", "/api/v1/auth/organization/select").size() != 1u; }, 200ms));
  gate->release();
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ok) << first->error;
  EXPECT_TRUE(second->ok) << second->error;
  EXPECT_EQ(service_.requests_to("POST", "/api/v1/auth/organization/select").size(), 2u);
  EXPECT_EQ(app->auth()->scope().organization_id, user_.organization_ids[0]);
  EXPECT_GE(app->auth()->scope().generation, generation + 2);
  EXPECT_EQ(app->count_event("auth.org_select_completed"), 2u);

  service_.script("POST", "/api/v1/auth/organization/select", devservice::ScriptedAnswer::json(401, "{}"));
  auto failed = app->backend().invoke("main", "desktop_select_organization", {{"organizationId", "x"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, shell::kOrganizationSelectionFailed);
  EXPECT_TRUE(app->has_event("auth.org_select_failed reason=api"));
  EXPECT_TRUE(keychain_->peek(kRefreshKey).has_value());
}

TEST_F(Application, TheStatusBarMenuFollowsTheSessionAndTheServiceState) {
  auto app = start();
  auto& tray = *app->tray;
  auto text = [&](std::string_view id) { return tray.entry(id).value_or(platform::MenuEntry{}).text; };
  auto marked = [&] {
    std::vector<std::string> ids;
    for (const char* id : {"status_open", "status_protected", "status_reachable", "status_off"})
      if (tray.entry(id)->checked) ids.emplace_back(id);
    return ids;
  };
  wait_for_sign_in_page(*app);
  EXPECT_TRUE(tray.shown());
  EXPECT_EQ(text("summary"), "Signed out - sign in to sync");
  EXPECT_EQ(text("session_action"), "Sign In");

  devservice::DesktopStateSeed seed;
  seed.bucket = "busy";
  seed.label = "In a meeting";
  seed.override_active = true;
  seed.unread_total = 4;
  service_.set_desktop_state(user_.user_id, seed);
  app->backend().second_launch({"brisel-work-desktop", callback_link(*app)}, "/");
  // Two organisations and none chosen yet.
  ASSERT_TRUE(eventually([&] { return text("summary") == "Select an organization"; })) << text("summary");
  app->backend().sync();
  EXPECT_EQ(text("session_action"), "Sign Out");
  EXPECT_FALSE(tray.entry("status_open")->enabled);

  auto chosen =
      app->backend().invoke("main", "desktop_select_organization", {{"organizationId", user_.organization_ids[0]}});
  ASSERT_TRUE(chosen && chosen->ok);
  ASSERT_TRUE(eventually([&] { return text("summary") == "In a meeting (manual) - Next: Focus at 13:00"; }))
      << text("summary");
  // The menu is written in one turn of the main thread, the summary first: the rest is read
  // once that turn is over.
  app->backend().sync();
  EXPECT_EQ(text("messages"), "Messages (4)");
  EXPECT_EQ(marked(), std::vector<std::string>{"status_protected"});
  EXPECT_TRUE(tray.entry("status_clear")->enabled);

  seed = {};
  seed.bucket = "reachable";
  seed.label = std::nullopt;
  service_.set_desktop_state(user_.user_id, seed);
  ASSERT_TRUE(tray.click("refresh"));
  ASSERT_TRUE(eventually([&] { return text("summary") == "Reachable - Next: Focus at 13:00"; })) << text("summary");
  app->backend().sync();
  EXPECT_EQ(text("messages"), "Messages");
  EXPECT_EQ(marked(), std::vector<std::string>{"status_reachable"});
  EXPECT_FALSE(tray.entry("status_clear")->enabled);
  EXPECT_TRUE(tray.entry("status_off")->enabled);
}

// After a sign-out from the menu the web login page starts nothing; a person who signs in
// there (the web application's next page loads in the window) is signed in on the desktop
// too: the desktop sign-in follows, and the callback completes it.
TEST_F(Application, SigningInThroughTheWindowAfterAMenuSignOutSignsTheDesktopIn) {
  keychain_->put(kRefreshKey, service_.issue_tokens(user_.user_id, user_.organization_ids[0]).refresh_token);
  auto app = start();
  auto& tray = *app->tray;
  auto text = [&](std::string_view id) { return tray.entry(id).value_or(platform::MenuEntry{}).text; };
  ASSERT_TRUE(eventually([&] { return text("session_action") == "Sign Out"; }));
  ASSERT_TRUE(tray.click("session_action"));
  ASSERT_TRUE(eventually([&] { return text("session_action") == "Sign In"; }));
  ASSERT_EQ(app->auth()->sign_out_reason(), auth::reason::kUserLogout);

  const std::string web = service_.web_app_url();
  // The page signs its web session out, then shows the sign-out's login page; its web data
  // goes once that page has loaded, before the person can sign in there again.
  ASSERT_TRUE(eventually([&] {
    const auto scripts = app->main_scripts();
    return std::ranges::find(scripts, webview_events::web_logout_script()) != scripts.end();
  }));
  EXPECT_EQ(app->main_ops_count("clear_browsing_data"), 0u);
  const auto before = app->navigations().size();
  app->backend().page_load("main", platform::PageLoadPhase::Finished, web + "/login?desktop_signed_out=1");
  app->backend().sync();
  EXPECT_EQ(app->main_ops_count("clear_browsing_data"), 1u);
  EXPECT_TRUE(
      eventually([&] { return app->has_event("webview.browsing_data_cleared status=ok trigger=signed_out_page"); }));
  // A page of another origin, or the call window's, is no sign-in of the web application.
  app->backend().page_load("main", platform::PageLoadPhase::Finished, "https://elsewhere.test/dashboard");
  app->backend().sync();
  EXPECT_EQ(app->navigations().size(), before);
  EXPECT_FALSE(app->auth()->pending_login());

  app->backend().page_load("main", platform::PageLoadPhase::Finished, web + "/dashboard");
  app->backend().sync();
  ASSERT_TRUE(app->auth()->pending_login());
  EXPECT_TRUE(app->has_event("auth.handoff_started returnPath=dashboard"));
  ASSERT_EQ(app->navigations().size(), before + 1);
  EXPECT_NE(app->navigations().back().find("/desktop/authorize?state=" + app->auth()->pending_login()->state),
            std::string::npos);

  app->backend().second_launch({"brisel-work-desktop", callback_link(*app)}, "/");
  ASSERT_TRUE(eventually([&] { return app->auth()->state() == SessionState::SignedIn; }));
  EXPECT_TRUE(keychain_->peek(kRefreshKey).has_value());
  EXPECT_TRUE(eventually([&] { return text("session_action") == "Sign Out"; }));
  EXPECT_TRUE(service_.wait_for_ws_connections(2, 5s));
  // Signed in, later pages of the window start nothing more.
  const auto signed_in = app->navigations().size();
  app->backend().page_load("main", platform::PageLoadPhase::Finished, web + "/messages");
  app->backend().sync();
  EXPECT_EQ(app->navigations().size(), signed_in);
  // Nor is the web data cleared again when the sign-out's delay runs out: that would take the
  // web session the person has just signed in with.
  EXPECT_TRUE(never_within([&] { return app->main_ops_count("clear_browsing_data") != 1; },
                           webview_events::kClearBrowsingDataDelay + 500ms));
}

// A stored session is checked with a service that takes its time: the menu says so, never
// "Signed out", until the service's state arrives; with the service out of reach after the
// check the menu ends on its offline text.
TEST_F(Application, AStoredSessionBeingCheckedIsNeverShownSignedOut) {
  for (const bool reachable_after : {true, false}) {
    SCOPED_TRACE(reachable_after ? "answers slowly" : "answers the refresh, then not at all");
    keychain_ = std::make_shared<auth::MemorySecureStore>();
    keychain_->put(kRefreshKey, service_.issue_tokens(user_.user_id, user_.organization_ids[0]).refresh_token);
    devservice::ScriptedAnswer slow;
    slow.use_model = true;
    slow.delay = 500ms;
    service_.script("POST", "/api/v1/auth/desktop/refresh", slow);
    auto state = reachable_after ? slow : devservice::ScriptedAnswer::error(503, "unavailable", "down");
    state.delay = 500ms;
    for (int i = 0; i < 6; ++i) service_.script("GET", "/api/v1/me/desktop-state", state);

    auto app = start();
    auto& tray = *app->tray;
    std::vector<std::string> shown;
    const std::string last = reachable_after ? "Open - Next: Focus at 13:00" : "Offline - schedule unavailable";
    ASSERT_TRUE(eventually(
        [&] {
          const auto summary = tray.entry("summary").value_or(platform::MenuEntry{}).text;
          if (shown.empty() || shown.back() != summary) shown.push_back(summary);
          return summary == last;
        },
        10s))
        << ::testing::PrintToString(shown);
    EXPECT_EQ(shown.front(), "Checking sign-in...");
    for (const auto& summary : shown) EXPECT_NE(summary, "Signed out - sign in to sync");
    EXPECT_EQ(app->auth()->state(), SessionState::SignedIn);
    app->app().exit(0);
    app->runner->join();
    service_.clear_scripts();
  }
}

// However the service's answer to some request ends a signed-in session, the menu, the
// badge and the link follow it within a second or so, with nothing clicked: the request
// that found out is the realtime link's (a new connection's ticket), which shows nothing.
TEST_F(Application, TheMenuBadgeAndLinkFollowASessionLostToAnyRequest) {
  struct Case {
    std::string name;
    std::function<void(Service&, auth::MemorySecureStore&, const std::string& refresh_token)> lose;
    std::string summary;
    std::string session_action;
    // A session signed out ends the link; with the keyring unusable it keeps trying, and
    // reads the keyring again each time, until the keyring answers.
    bool link_ends;
  };
  const std::vector<Case> cases = {
      {"refresh_revoked",
       [](Service& service, auth::MemorySecureStore&, const std::string& refresh_token) {
         service.revoke_refresh_token(refresh_token);
         service.expire_access_tokens();
       },
       "Signed out - sign in to sync", "Sign In", true},
      {"keyring_unusable",
       [](Service& service, auth::MemorySecureStore& keychain, const std::string&) {
         keychain.set_faults({std::nullopt, std::string("the keyring is locked"), std::nullopt});
         service.expire_access_tokens();
       },
       "Sign-in unavailable - secure storage unavailable", "Sign In Unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_ = std::make_shared<auth::MemorySecureStore>();
    const auto tokens = service_.issue_tokens(user_.user_id, user_.organization_ids[0]);
    keychain_->put(kRefreshKey, tokens.refresh_token);
    devservice::DesktopStateSeed seed;
    seed.important_total = 3;
    service_.set_desktop_state(user_.user_id, seed);
    const auto connections = service_.ws_connections().size();

    auto app = start();
    auto& tray = *app->tray;
    auto text = [&](std::string_view id) { return tray.entry(id).value_or(platform::MenuEntry{}).text; };
    ASSERT_TRUE(eventually([&] { return text("summary") == "Open - Next: Focus at 13:00"; })) << text("summary");
    ASSERT_TRUE(service_.wait_for_ws_connections(connections + 1, 10s));
    auto link = app->app().state<realtime::RealtimeClient>();
    ASSERT_TRUE(eventually([&] { return link->state() == realtime::ConnectionState::Connected; }));
    EXPECT_EQ(app->backend().badge(), 3);

    c.lose(service_, *keychain_, tokens.refresh_token);
    ASSERT_GT(service_.ws_reset_tcp(), 0u);
    // The link reconnects after its first back-off and finds the session gone.
    ASSERT_TRUE(eventually([&] { return app->auth()->state() != SessionState::SignedIn; }));
    EXPECT_TRUE(
        eventually([&] { return text("summary") == c.summary && text("session_action") == c.session_action; }, 2s))
        << text("summary") << " " << ::testing::PrintToString(app->events());
    EXPECT_TRUE(eventually([&] { return !app->backend().badge().has_value(); }));
    // With the keyring unusable the link keeps trying, and a try may connect for a moment
    // on the access token still in memory: only an ended session owes a link that is down.
    if (c.link_ends) {
      EXPECT_TRUE(eventually([&] { return !link->running(); }));
      EXPECT_NE(link->state(), realtime::ConnectionState::Connected);
    }
    app->app().exit(0);
    app->runner->join();
  }
}

// The realtime link follows the session: started after the start-up, ended by a session
// it cannot use and started again by a completed sign-in, restarted by an organisation
// switch, woken by focus, and stopped at exit.
TEST_F(Application, TheRealtimeLinkFollowsTheSession) {
  auto app = start();
  wait_for_sign_in_page(*app);
  // Without a session the link ends: its own ticket finds the session signed out, or the
  // reconcile that finds it so stops it first.
  auto link = app->app().state<realtime::RealtimeClient>();
  ASSERT_TRUE(link);
  ASSERT_TRUE(eventually([&] { return !link->running(); })) << ::testing::PrintToString(app->events());
  EXPECT_TRUE(service_.ws_connections().empty());

  app->backend().second_launch({"brisel-work-desktop", callback_link(*app)}, "/");
  ASSERT_TRUE(service_.wait_for_ws_connections(1, 5s)) << ::testing::PrintToString(app->events());
  ASSERT_TRUE(eventually([&] { return app->has_event("realtime.connected"); }));

  auto chosen =
      app->backend().invoke("main", "desktop_select_organization", {{"organizationId", user_.organization_ids[0]}});
  ASSERT_TRUE(chosen && chosen->ok);
  ASSERT_TRUE(service_.wait_for_ws_connections(2, 5s));
  EXPECT_TRUE(eventually([&] { return service_.ws_open_count() == 1; }));
  EXPECT_FALSE(service_.ws_connections().front().open);

  // Focus wakes the link (started already: only the debounce or the skip is recorded).
  ASSERT_TRUE(eventually([&] { return app->count_event("realtime.connected") == 2; }));
  app->backend().run_event(platform::FocusChanged{"main", true});
  app->backend().sync();
  EXPECT_TRUE(app->has_event("realtime.reconcile_after_wake") ||
              app->has_event("realtime.reconcile_after_wake_skipped reason=debounced"));

  app->app().exit(0);
  app->runner->join();
  EXPECT_TRUE(eventually([&] { return service_.ws_open_count() == 0; }));
}

TEST_F(Application, RunEvents) {
  auto app = start();
  wait_for_sign_in_page(*app);  // its navigations focus the window; let them pass first
  auto& backend = app->backend();
  EXPECT_TRUE(backend.run_event(platform::CloseRequested{"main"}));
  backend.sync();
  EXPECT_FALSE(backend.window("main")->is_visible());
  // Another window's close, or a label differing in case, is left to the framework.
  EXPECT_FALSE(backend.run_event(platform::CloseRequested{"Main"}));

  backend.run_event(platform::FocusChanged{"main", true});
  backend.sync();
  auto attention = app->app().state<notifications::DesktopAttention>();
  EXPECT_TRUE(attention->snapshot(std::chrono::steady_clock::now()).focused);
  backend.run_event(platform::FocusChanged{"MAIN", false});
  backend.sync();
  EXPECT_TRUE(attention->snapshot(std::chrono::steady_clock::now()).focused);
  backend.run_event(platform::FocusChanged{"main", false});
  backend.sync();
  EXPECT_FALSE(attention->snapshot(std::chrono::steady_clock::now()).focused);
  backend.run_event(platform::Resumed{});
  backend.run_event(platform::Reopen{});

  // Leaving the application stops any ring (the player is kept alive here, so only the
  // exit step can have stopped it). The wake above (its handler has run when run_event
  // returns) sets off the link, a state reconcile and a catch-up; the first two find the
  // session signed out and stop any ring, as they should. The ring starts once they are
  // through: the link and the catch-up have asked for a sign-in after it, and the
  // reconcile is idle with nothing owed (it applies a state before it finishes).
  const auto coordinator = app->app().state<state::StateCoordinator>();
  ASSERT_TRUE(coordinator);
  EXPECT_TRUE(eventually([&] {
    const auto fetch = coordinator->snapshot();
    return app->has_event("realtime.ticket_failed authReason=refresh_not_found reason=signed_out") &&
           app->has_event("auth.reauth_requested authReason=refresh_not_found trigger=realtime_signed_out") &&
           app->has_event("auth.reauth_requested authReason=refresh_not_found trigger=wake_catch_up_signed_out") &&
           fetch.phase == state::FetchPhase::Idle && !fetch.trailing;
  }));
  auto ring = app->app().state<notifications::RingPlayer>();
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->start("call-1"), notifications::PlaybackStatus::Started);
  EXPECT_EQ(app->sounds->sounding(notifications::BuiltInSound::Ringtone), 1);
  app->app().exit(0);
  app->runner->join();
  EXPECT_TRUE(eventually([&] { return app->sounds->sounding(notifications::BuiltInSound::Ringtone) == 0; }));
}

}  // namespace
}  // namespace brisel::test
