// Re-authentication after a lost session: the three ways it ends and what each records
// and does to the main window.
#include "tray/session_actions.hpp"

#include <gtest/gtest.h>

#include "unit/tray/tray_harness.hpp"

namespace brisel::tray {
namespace {

using test::TrayHarness;
using test::TrayOptions;

// Passed to each request below and repeated unchanged in the trigger field of the events it
// records.
constexpr std::string_view kTrigger = "tray_state_signed_out";

TEST(TrayReauth, AUserSignOutIsRespected) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  h.auth->mark_signed_out(auth::reason::kUserLogout);
  request_desktop_reauth(h.app(), *h.auth, kTrigger);
  // The skip is the sole event. Unlike the other cases there is no auth.reauth_requested before
  // it, because the user's own sign-out is checked first.
  EXPECT_EQ(h.events(),
            std::vector<std::string>{"auth.reauth_skipped reason=user_logout trigger=tray_state_signed_out"});
  EXPECT_TRUE(h.main_ops().empty());
  EXPECT_FALSE(h.auth->pending_login().has_value());
}

TEST(TrayReauth, ALostSessionSendsTheFocusedMainWindowToTheSignInPage) {
  TrayOptions options;
  // A web address different from the harness's default, so that the script checked below shows
  // where the sign-in page's address comes from.
  options.web_app_url = "http://127.0.0.1:47999";
  TrayHarness h(options);
  ASSERT_TRUE(h.runner->started());
  h.auth->mark_signed_out(auth::reason::kState);
  request_desktop_reauth(h.app(), *h.auth, kTrigger);

  const auto events = h.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0],
            "auth.reauth_requested authReason=state_unauthorized_after_refresh trigger=tray_state_signed_out");
  EXPECT_EQ(events[1].rfind("webview.navigate target=", 0), 0U);
  // The window is brought forward twice, once before the script is evaluated and once after it,
  // which makes seven operations in all.
  EXPECT_EQ(h.main_ops(),
            (std::vector<std::string>{"unminimize", "show", "set_focus", "eval", "unminimize", "show", "set_focus"}));
  const auto pending = h.auth->pending_login();
  ASSERT_TRUE(pending.has_value());
  const auto scripts = h.main_scripts();
  ASSERT_EQ(scripts.size(), 1U);
  const auto& script = scripts[0];
  // The state in the page's address must be the one kept in the pending login; otherwise the
  // returning sign-in could not be matched to it.
  EXPECT_NE(script.find("http://127.0.0.1:47999/desktop/authorize?state=" + pending->state), std::string::npos);
}

// The sign-in page opened at start-up (or from the menu) is still the one to complete:
// a later lost-session state leaves it and its proofs alone.
TEST(TrayReauth, ASignInStillPendingKeepsItsPage) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  h.auth->mark_signed_out(auth::reason::kRefreshNotFound);
  // Makes a pending login without touching the window, so any window operation seen later would
  // come from the request under test.
  ASSERT_TRUE(h.auth->begin_login_for_path(std::nullopt));
  const auto pending = h.auth->pending_login();
  request_desktop_reauth(h.app(), *h.auth, kTrigger);
  EXPECT_EQ(h.events(), (std::vector<std::string>{
                            "auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out",
                            "auth.reauth_skipped authReason=refresh_not_found reason=sign_in_pending "
                            "trigger=tray_state_signed_out"}));
  EXPECT_TRUE(h.main_ops().empty());
  // The whole pending login is compared: starting a second one would replace its values, and the
  // page already open could no longer complete.
  EXPECT_EQ(h.auth->pending_login(), pending);
}

TEST(TrayReauth, ASessionThatCannotStartASignInIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(auth::AuthManager&)> arrange;
    const char* auth_reason;
  };
  // Neither case marks the session signed out with a reason, so both record "unknown". The request
  // is still logged first, then skipped with cannot_start_login.
  const std::vector<Case> cases = {
      {"not settled yet", [](auth::AuthManager&) {}, "unknown"},
      {"keychain unavailable", [](auth::AuthManager& a) { a.mark_storage_unavailable(); }, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayHarness h;
    ASSERT_TRUE(h.runner->started());
    c.arrange(*h.auth);
    request_desktop_reauth(h.app(), *h.auth, kTrigger);
    const std::string reason = c.auth_reason;
    EXPECT_EQ(h.events(),
              (std::vector<std::string>{"auth.reauth_requested authReason=" + reason + " trigger=tray_state_signed_out",
                                        "auth.reauth_skipped authReason=" + reason +
                                            " reason=cannot_start_login trigger=tray_state_signed_out"}));
    EXPECT_TRUE(h.main_ops().empty());
  }
}

TEST(TrayReauth, ASignInThatCannotBeMadeIsRecordedAndNavigatesNowhere) {
  TrayOptions options;
  // A random source that reports failure leaves the login without the random values it needs, so
  // it cannot begin.
  options.random = [](std::span<std::uint8_t>) { return false; };
  TrayHarness h(options);
  ASSERT_TRUE(h.runner->started());
  h.auth->mark_signed_out(auth::reason::kRefreshRejected);
  request_desktop_reauth(h.app(), *h.auth, kTrigger);
  // The session could start a sign-in here, so the second event is a failure and not a skip. No
  // webview.navigate event follows, and the window is left as it was.
  EXPECT_EQ(
      h.events(),
      (std::vector<std::string>{
          "auth.reauth_requested authReason=refresh_rejected trigger=tray_state_signed_out",
          "auth.reauth_failed authReason=refresh_rejected reason=begin_login_failed trigger=tray_state_signed_out"}));
  EXPECT_TRUE(h.main_ops().empty());
}

}  // namespace
}  // namespace brisel::tray
