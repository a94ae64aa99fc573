#include "shell/startup.hpp"

#include "realtime/client.hpp"
#include "shell/reconcile.hpp"
#include "shell/sign_in.hpp"

namespace brisel::shell {

boost::asio::awaitable<void> startup_task(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth) {
  auto refreshed = co_await auth->refresh_access_token(false);
  // Only a session that is really gone opens the sign-in page: an unreachable service or an
  // unusable keychain leaves the page alone and lets the reconcile and its retries decide.
  if (!refreshed && refreshed.error().kind == auth::RefreshOutcome::Kind::SignedOut)
    navigate_to_sign_in(app, *auth, std::nullopt);
  else
    hand_over_a_waiting_login_page(app, *auth);
  reconcile::reconcile_desktop_state(app, state::ReconcileTrigger::Startup);
  if (auto link = app.state<realtime::RealtimeClient>()) realtime::RealtimeClient::start(link, app, std::move(auth));
}

}  // namespace brisel::shell
