#include "shell/sign_in.hpp"

#include "bridge/webview_events.hpp"
#include "calls/commands.hpp"
#include "config/app_context.hpp"
#include "core/diagnostics.hpp"
#include "notifications/plain_notifier.hpp"
#include "realtime/client.hpp"
#include "shell/login_handoff.hpp"
#include "shell/reconcile.hpp"
#include "state/boundary.hpp"
#include "state/coordinator.hpp"
#include "support/url.hpp"

namespace brisel::shell {

namespace {

// Posting never waits on the notification server (the notifier hands it to its own worker);
// its failure is not the user's concern beyond the page that follows.
// Under one key: a second notice takes the first one's place, and the one on the desktop is
// withdrawn once the keyring works again.
void post_sign_in_unavailable(const platform::AppHandle& app, std::string_view body) {
  auto notifier = app.state<notifications::PlainNotifier>();
  if (!notifier) return;
  if (auto notice = app.state<SignInNotice>()) notice->up.store(true);
  (void)notifier->post_keyed(kSignInUnavailableTitle, body, kSignInUnavailableKey);
}

boost::asio::awaitable<void> read_keyring_again(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                                std::shared_ptr<StorageRetry> retry) {
  struct Done {
    std::shared_ptr<StorageRetry> retry;
    ~Done() { retry->running.store(false); }
  } done{std::move(retry)};
  // A keyring that answers again takes its notice down through the session's own report.
  (void)co_await auth->refresh_access_token(false);
  hand_over_a_waiting_login_page(app, *auth);
  reconcile::reconcile_desktop_state(app, state::ReconcileTrigger::Recovery);
}

}  // namespace

void tell_storage_unavailable(const platform::AppHandle& app) {
  post_sign_in_unavailable(app, kStorageUnavailableBody);
}

void withdraw_sign_in_unavailable(const platform::AppHandle& app) {
  auto notifier = app.state<notifications::PlainNotifier>();
  if (!notifier) return;
  // Several paths find the keyring usable again at about the same time: the notice goes once.
  if (auto notice = app.state<SignInNotice>(); notice && !notice->up.exchange(false)) return;
  notifier->withdraw(kSignInUnavailableKey);
}

void retry_unavailable_storage(const platform::AppHandle& app) {
  auto auth = app.state<auth::AuthManager>();
  auto retry = app.state<StorageRetry>();
  if (!auth || !retry || auth->state() != auth::SessionState::StorageUnavailable) return;
  if (retry->running.exchange(true)) return;
  diagnostics::record_app(app, "auth.storage_retry");
  app.spawn(read_keyring_again(app, std::move(auth), std::move(retry)), "auth.storage_retry");
}

boost::asio::awaitable<void> complete_sign_in(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                              deep_link::AuthCallback callback) {
  auto result = co_await auth->handle_callback(std::move(callback));
  if (result) {
    const std::string& return_path = *result;
    withdraw_sign_in_unavailable(app);  // the keyring kept the new session
    auto link = app.state<realtime::RealtimeClient>();
    if (link) link->stop();
    calls::end_all_ringing(app);  // the stopped link no longer stands behind them
    if (auto coordinator = app.state<state::StateCoordinator>()) coordinator->invalidate();
    if (auto boundary = app.state<state::BoundaryScheduler>()) boundary->invalidate();
    diagnostics::record_app(app, "auth.callback_completed",
                            DiagnosticFields{}.with("returnPath", route_label(std::string_view(return_path))));
    webview_events::navigate_main_window(app, return_path, true);
    reconcile::reconcile_desktop_state(app, state::ReconcileTrigger::Authority);
    if (link) realtime::RealtimeClient::start(link, app, auth);
    co_return;
  }
  // A link of the application's scheme can come from any page or mail. One that finds no
  // sign-in waiting fails nothing the person started: a signed-in window stays on its page.
  if (std::holds_alternative<auth::AuthError::NoPendingLogin>(result.error().value) &&
      auth->state() == auth::SessionState::SignedIn) {
    diagnostics::record_app(app, "auth.callback_ignored", DiagnosticFields{}.with("reason", "no_pending_login"));
    webview_events::focus_main_window(app);
    co_return;
  }
  std::string_view target = kCallbackFailedPath;
  if (std::holds_alternative<auth::AuthError::SecureStore>(result.error().value)) {
    post_sign_in_unavailable(app, kSignInUnavailableBody);
    target = kSecureStorageErrorPath;
  }
  webview_events::navigate_main_window(app, target, true);
  webview_events::focus_main_window(app);
}

void navigate_to_sign_in(const platform::AppHandle& app, auth::AuthManager& auth,
                         std::optional<std::string_view> return_path) {
  auto url = auth.begin_login_for_path(return_path);
  if (url) webview_events::navigate_main_window(app, *url, true);
}

namespace {

void start_hand_off(const platform::AppHandle& app, auth::AuthManager& auth, std::optional<std::string_view> next) {
  const auto return_path = auth::manager::normalize_after_auth_path(next);
  diagnostics::record_app(
      app, "auth.handoff_started",
      DiagnosticFields{}.with("returnPath",
                              route_label(return_path ? std::optional<std::string_view>(*return_path) : std::nullopt)));
  navigate_to_sign_in(app, auth, return_path ? std::optional<std::string_view>(*return_path) : std::nullopt);
}

// After the user's own sign-out the main window rests on the web login page, which starts
// nothing by itself. A page of the web application that then finishes loading in the main
// window means the person signed in there: the desktop follows, through its own sign-in,
// which the web session lets through to the authorisation page at once.
void follow_sign_in_through_the_window(const platform::AppHandle& app, const platform::PageLoad& load) {
  if (load.window_label != config::kMainWindowLabel || load.written_by_app) return;
  auto auth = app.state<auth::AuthManager>();
  if (!auth || auth->state() != auth::SessionState::SignedOut ||
      auth->sign_out_reason() != std::optional<std::string>(auth::reason::kUserLogout))
    return;
  const auto page = support::parse_url(load.url);
  const auto web_app = support::parse_url(auth->config().web_app_url);
  if (!page || !web_app || !support::is_same_origin(*page, *web_app)) return;
  if (page->path.starts_with("/login") || page->path.starts_with("/desktop/authorize")) return;
  const std::string here = page->path + (page->query ? "?" + *page->query : "");
  start_hand_off(app, *auth, here);
}

}  // namespace

void hand_over_a_waiting_login_page(const platform::AppHandle& app, auth::AuthManager& auth) {
  auto waiting = app.state<WaitingLoginPage>();
  if (!waiting || !auth.sign_in_may_start() || !waiting->waiting.exchange(false)) return;
  auto main = app.window(config::kMainWindowLabel);
  if (!main) return;
  // The page may have moved on since; only the login page itself is handed over.
  const auto page = inspect_login_page(main->url());
  if (page.check == LoginPageCheck::HandOff)
    start_hand_off(app, auth, page.next ? std::optional<std::string_view>(*page.next) : std::nullopt);
}

void on_page_load(const platform::AppHandle& app, const platform::PageLoad& load) {
  if (auto main = app.window(config::kMainWindowLabel)) main->evaluate_script(webview_events::desktop_flag_script());
  if (load.phase != platform::PageLoadPhase::Finished) return;
  const auto page = inspect_login_page(load.url);
  if (page.check == LoginPageCheck::NotLoginPage) {
    follow_sign_in_through_the_window(app, load);
    return;
  }
  if (page.signed_out && load.window_label == config::kMainWindowLabel) webview_events::web_logout_page_loaded(app);
  if (page.check != LoginPageCheck::HandOff) return;
  auto auth = app.state<auth::AuthManager>();
  if (!auth) return;
  // Marked before the state is read: a session settling in between then finds the mark and
  // hands the page over itself, and exactly one of the two takes it.
  auto waiting = load.window_label == config::kMainWindowLabel ? app.state<WaitingLoginPage>()
                                                               : std::shared_ptr<WaitingLoginPage>();
  if (waiting) waiting->waiting.store(true);
  if (!auth->sign_in_may_start()) {
    diagnostics::record_app(app, "auth.handoff_skipped", DiagnosticFields{}.with("reason", "cannot_start_login"));
    return;
  }
  if (waiting && !waiting->waiting.exchange(false)) return;
  start_hand_off(app, *auth, page.next ? std::optional<std::string_view>(*page.next) : std::nullopt);
}

}  // namespace brisel::shell
