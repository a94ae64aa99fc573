/*
 * Turns each trigger into a coordinator request and, when that is granted, a coroutine that
 * fetches the session's state and applies it to the desktop. The scope read at request time
 * travels in the grant and is compared with the session's scope after the fetch and after each
 * follow-up wait, so work for a replaced session ends or is discarded. Small pure functions
 * translate between fetched states, coordinator outcomes and follow-ups. Follow-ups pass through
 * the coordinator again, so it can still refuse them.
 */
#include "shell/reconcile.hpp"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/webview_events.hpp"
#include "core/diagnostics.hpp"
#include "shell/reconcile_steps.hpp"
#include "state/boundary.hpp"
#include "state/requests.hpp"
#include "tray/session_actions.hpp"

namespace brisel::shell {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<bool> ORG_SELECTION_ROUTED{false};

void reset_org_selection_routed() noexcept {
  ORG_SELECTION_ROUTED.store(false);
}

namespace reconcile {
namespace {

namespace asio = boost::asio;
namespace ds = auth::desktop_state;

// The pointer is held by value, so the timings outlive the suspension. A null pointer or an empty
// function leaves the wait as asked; a zero or negative wait, before or after that function,
// creates no timer.
asio::awaitable<void> wait_for(std::shared_ptr<ReconcileTimings> timings, SteadyClock::duration asked) {
  if (asked <= SteadyClock::duration::zero()) co_return;
  const auto wait = timings && timings->wait ? timings->wait(asked) : asked;
  if (wait <= SteadyClock::duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

void route_to_organization_selection(const platform::AppHandle& app) {
  webview_events::navigate_main_window(app, kSelectOrganizationPath, false);
}

}  // namespace

// Only Offline counts as a failure. A signed-out or organization-less answer is Settled, since the
// fetch did reach a conclusion.
state::StateFetchOutcome fetch_outcome(const auth::DesktopState& state) noexcept {
  if (std::holds_alternative<auth::DesktopStateReady>(state)) return state::StateFetchOutcome::Fetched;
  if (std::holds_alternative<ds::Offline>(state)) return state::StateFetchOutcome::Failed;
  return state::StateFetchOutcome::Settled;
}

bool is_signed_out_like(const auth::DesktopState& state) noexcept {
  return std::holds_alternative<ds::SignedOut>(state) || std::holds_alternative<ds::SecureStorageUnavailable>(state) ||
         std::holds_alternative<ds::OrganizationRequired>(state);
}

// Example: a task began under session A and the user has since signed out. A SignedOut result
// still applies, while a Ready result is dropped because it describes A.
bool applies_to(const auth::AuthScope& task_scope, const auth::AuthScope& current,
                const auth::DesktopState& state) noexcept {
  if (current.same_session(task_scope)) return true;
  const bool lost_session =
      std::holds_alternative<ds::SignedOut>(state) || std::holds_alternative<ds::SecureStorageUnavailable>(state);
  return current.signed_out && lost_session;
}

// Zero and nullopt differ: a signed-out-like state clears the badge, while Offline yields nullopt
// and keeps the last count on display.
std::optional<std::uint32_t> badge_count(const auth::DesktopState& state) noexcept {
  if (is_signed_out_like(state)) return 0U;
  if (const auto* ready = std::get_if<auth::DesktopStateReady>(&state)) return ready->badge_count;
  return std::nullopt;
}

std::optional<FollowUp> follow_up(const state::FinishDecision& decision) noexcept {
  switch (decision.kind) {
    case state::FinishDecision::Kind::Idle:
      return std::nullopt;
    case state::FinishDecision::Kind::RerunNow:
      return FollowUp{ReconcileTrigger::Trailing, SteadyClock::duration::zero()};
    case state::FinishDecision::Kind::RetryAfter:
      return FollowUp{ReconcileTrigger::Retry, decision.delay};
  }
  // Reached only if the kind holds a value outside its enumerators; treated like Idle.
  return std::nullopt;
}

bool socket_healthy(const platform::AppHandle& app) {
  return steps::realtime_connected(app);
}

void reconcile_desktop_state(const platform::AppHandle& app, ReconcileTrigger trigger) {
  auto auth = app.state<auth::AuthManager>();
  auto coordinator = app.state<state::StateCoordinator>();
  if (!auth || !coordinator) return;

  // Read once, so that the request and the grant name the same scope even if the session changes
  // in between.
  const auth::AuthScope scope = auth->scope();
  const bool healthy = socket_healthy(app);
  const auto decision = coordinator->request(scope, trigger, healthy, SteadyClock::now());
  if (decision.kind == state::RequestDecision::Kind::Run) {
    // The grant exists before the task does: a task the runtime refuses to start still
    // hands it back when it is destroyed.
    state::FetchGrant grant(coordinator, scope);
    app.spawn(reconciliation_loop(app, std::move(auth), std::move(coordinator), std::move(grant), decision.delay),
              "tray.reconcile");
    return;
  }
  diagnostics::record_app(
      app, "state.request_skipped",
      DiagnosticFields().with("trigger", state::trigger_word(trigger)).with("reason", state::skip_word(decision)));
}

void manage_requests(const platform::AppHandle& app) {
  app.manage(std::make_shared<state::DesktopStateRequests>(
      state::DesktopStateRequests{.reconcile = &reconcile_desktop_state, .reauth = &tray::request_desktop_reauth}));
}

void apply_desktop_state(const platform::AppHandle& app, auth::AuthManager& auth, const auth::AuthScope& scope,
                         const auth::DesktopState& state) {
  steps::update_menu(app, auth, scope, state);

  // The check and the badge change happen together under the scope, so a count belonging to a
  // session that has just ended is not shown.
  if (const auto count = badge_count(state)) {
    (void)auth.if_scope_current(scope, [&app, count] { steps::set_dock_badge(app, *count); });
  }

  // Offline matches neither branch, so a transition already scheduled stays in place.
  if (auto boundary = app.state<state::BoundaryScheduler>()) {
    if (is_signed_out_like(state)) {
      (void)auth.if_scope_current(scope, [&boundary] { boundary->invalidate(); });
    } else if (const auto* ready = std::get_if<auth::DesktopStateReady>(&state)) {
      boundary->schedule(scope, ready->next_transition);
    }
  }

  const bool organization_required = std::holds_alternative<ds::OrganizationRequired>(state);
  bool already_routed = false;
  if (organization_required) {
    // exchange sets the flag and returns its old value in one step: the first OrganizationRequired
    // gets false and routes, the next gets true and does not. Any other state, Offline included,
    // clears the flag, so a later one routes again.
    already_routed = ORG_SELECTION_ROUTED.exchange(true);
  } else {
    ORG_SELECTION_ROUTED.store(false);
  }

  // Narrower than is_signed_out_like: unavailable storage or a missing organization leaves ringing
  // and the link alone and asks for no new sign-in.
  if (std::holds_alternative<ds::SignedOut>(state)) {
    steps::stop_ringing(app);
    steps::stop_realtime(app);
    tray::request_desktop_reauth(app, auth, kReauthTrigger);
    return;
  }
  if (organization_required && !already_routed) route_to_organization_selection(app);
}

namespace {

// Takes its arguments by value because it outlives its caller, and looks up the manager only after
// the wait, so the scope it compares is the present one.
asio::awaitable<void> owed_fetch(platform::AppHandle app, auth::AuthScope scope, SteadyClock::duration wait) {
  co_await wait_for(app.state<ReconcileTimings>(), wait);
  auto auth = app.state<auth::AuthManager>();
  if (!auth || !auth->scope().same_session(scope)) co_return;
  reconcile_desktop_state(app, ReconcileTrigger::Trailing);
}

}  // namespace

void resume_abandoned(const platform::AppHandle& app, const auth::AuthScope& scope,
                      const state::FinishDecision& decision) {
  if (decision.kind == state::FinishDecision::Kind::Idle) return;
  app.spawn(owed_fetch(app, scope, decision.delay), "tray.owed_fetch");
}

asio::awaitable<void> reconciliation_loop(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                          std::shared_ptr<state::StateCoordinator> coordinator, state::FetchGrant grant,
                                          SteadyClock::duration delay) {
  const auth::AuthScope scope = grant.scope();
  const auto timings = app.state<ReconcileTimings>();
  for (;;) {
    // The wait comes before mark_started, so a grant that lapsed meanwhile ends the task without a
    // fetch.
    co_await wait_for(timings, delay);
    if (!grant.mark_started()) {
      diagnostics::record_app(app, "state.request_abandoned");
      co_return;
    }

    const auth::DesktopState fetched = co_await auth->fetch_state();
    // Read after the fetch, which may itself have changed the session. The state is then applied
    // under this scope, not the older one from the grant.
    const auth::AuthScope current = auth->scope();
    if (applies_to(scope, current, fetched)) {
      apply_desktop_state(app, *auth, current, fetched);
    } else {
      diagnostics::record_app(app, "state.response_discarded", DiagnosticFields().with("reason", "scope_changed"));
    }

    // Reported for a discarded response too, so the coordinator learns how every completed fetch
    // ended.
    const auto next = follow_up(grant.finish(fetch_outcome(fetched), SteadyClock::now()));
    if (!next) co_return;
    // With RetryAfter and a delay of 5 s, this waits 5 s and then requests with Retry; the delay
    // of that new decision is waited separately at the top of the loop.
    co_await wait_for(timings, next->wait);
    if (!auth->scope().same_session(scope)) {
      diagnostics::record_app(app, "state.request_abandoned", DiagnosticFields().with("reason", "scope_changed"));
      co_return;
    }
    const auto decision = coordinator->request(scope, next->trigger, socket_healthy(app), SteadyClock::now());
    if (decision.kind != state::RequestDecision::Kind::Run) co_return;
    // The previous grant was already finished above, so replacing it here leaves no fetch owed.
    grant = state::FetchGrant(coordinator, scope);
    delay = decision.delay;
  }
}

}  // namespace reconcile
}  // namespace brisel::shell
