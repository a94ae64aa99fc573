// Start, the run loop with its back-off, the wake reconcile and the attention report.
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "calls/commands.hpp"
#include "calls/overlay.hpp"
#include "notifications/attention.hpp"
#include "notifications/ownership.hpp"
#include "notifications/ring.hpp"
#include "realtime/client.hpp"
#include "realtime/link/link.hpp"
#include "state/coordinator.hpp"
#include "state/requests.hpp"

namespace brisel::realtime {

namespace {

using client::bounded_catch_up_notifications;
using client::request_desktop_reauth;
using state::ReconcileTrigger;

// Runs on the task's strand, where its cancellation signal lives: the handlers the run
// installs in it and a stop's emission never meet on two threads.
asio::awaitable<void> run_on_strand(std::shared_ptr<RealtimeClient> self, platform::AppHandle app,
                                    std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<RunTask> task,
                                    std::uint64_t generation) {
  // Marks the task finished on each way out: the early return, a normal end, an exception, or the
  // coroutine being destroyed while suspended.
  struct Finish {
    RunTask& task;
    ~Finish() { task.finished = true; }
  } finish{*task};
  // An emission into a slot that has no handler yet is lost, so a cancel requested before the
  // spawn below can be noticed only through this flag.
  if (task->cancel_requested) co_return;
  try {
    // Each awaitable named first (the rule in support/async.hpp).
    auto body = RealtimeClient::run(self, std::move(app), std::move(auth), generation);
    // run gets a spawn of its own because the slot is bound to that spawn's completion: emitting
    // the task's signal then cancels run and whatever it is waiting on. An exception from it comes
    // out at the co_await.
    auto on_strand = asio::co_spawn(task->strand, std::move(body),
                                    asio::bind_cancellation_slot(task->signal.slot(), asio::use_awaitable));
    co_await std::move(on_strand);
  } catch (...) {
    // A stop cancelled it (the pump's sources each report their cancellation, so it can
    // come as several exceptions at once): that is its end, with none of its end steps.
    if (!task->cancel_requested) throw;
  }
}

asio::awaitable<void> run_task(std::shared_ptr<RealtimeClient> self, platform::AppHandle app,
                               std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<RunTask> task,
                               std::uint64_t generation) {
  // Also when the runtime destroys the task unfinished at exit.
  struct EndRun {
    // Shared ownership keeps the client alive until end_run has been called on it.
    std::shared_ptr<RealtimeClient> client;
    std::uint64_t generation;
    ~EndRun() { client->end_run(generation); }
  } end_run{self, generation};
  // Copied out first, because task is moved into run_on_strand before co_spawn needs the strand.
  auto strand = task->strand;
  auto body = run_on_strand(self, std::move(app), std::move(auth), std::move(task), generation);
  auto on_strand = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_await std::move(on_strand);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  // The timer uses the executor of the awaiting coroutine, which for run is the task's strand. A
  // cancelled wait leaves as an exception, so the loop does not go on to another attempt.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

void RealtimeClient::start(const std::shared_ptr<RealtimeClient>& self, const platform::AppHandle& app,
                           std::shared_ptr<auth::AuthManager> auth) {
  if (!self || !auth || !app.valid()) return;
  // Calls ring only over the link: their window's web process is started with it, once
  // signed in, and kept from then on.
  calls::prepare_call_window(app);
  // begin_run decides whether a run may begin and hands the callback its task and generation. The
  // callback captures by reference, so it has to be called before start returns and must not be
  // stored.
  const bool started =
      self->begin_run(app.executor(), [&](const std::shared_ptr<RunTask>& task, std::uint64_t generation) {
        diagnostics::record_app(app, "realtime.start_requested");
        app.spawn(run_task(self, app, std::move(auth), task, generation), "realtime.run");
      });
  if (!started)
    diagnostics::record_app(app, "realtime.start_skipped", DiagnosticFields{}.with("reason", "already_running"));
}

// Connects again and again until the session is signed out or the generation moves on. After each
// wait the generation is compared again: once it differs, the state belongs to someone else and
// this run leaves without touching it.
asio::awaitable<void> RealtimeClient::run(std::shared_ptr<RealtimeClient> self, platform::AppHandle app,
                                          std::shared_ptr<auth::AuthManager> auth, std::uint64_t generation) {
  const auto& timings = self->options().timings;
  auto backoff = timings.first_backoff;
  for (;;) {
    if (!self->set_state_if_current(generation, ConnectionState::Connecting)) co_return;
    const auto outcome = co_await connect_and_pump(self, app, auth, generation);
    if (self->generation() != generation) co_return;

    switch (outcome) {
      case ConnectionOutcome::Dropped:
        // Starts the back-off over, whereas a transient failure keeps the step reached so far, so
        // repeated failures are spaced further apart up to longest_backoff.
        backoff = timings.first_backoff;
        break;
      case ConnectionOutcome::TransientFailure: {
        diagnostics::record_app(app, "realtime.fallback_catch_up");
        state::request_reconcile(app, ReconcileTrigger::OfflineFallback);
        // Missed notifications are fetched even though the link could not be made. The result also
        // shows whether the session has ended, in which case trying again is pointless and the
        // loop stops.
        const auto caught = co_await bounded_catch_up_notifications(app, auth);
        if (self->generation() != generation) co_return;
        if (caught == CatchUpOutcome::SignedOut) {
          self->set_state_if_current(generation, ConnectionState::Disconnected);
          request_desktop_reauth(app, *auth, client::reauth_trigger::kOfflineCatchUpSignedOut);
          co_return;
        }
        break;
      }
      case ConnectionOutcome::SignedOut:
        // This run makes no further connection, so no later frame of it could end a ring that is
        // still going.
        calls::end_all_ringing(app);
        self->set_state_if_current(generation, ConnectionState::Disconnected);
        request_desktop_reauth(app, *auth, client::reauth_trigger::kRealtimeSignedOut);
        co_return;
    }

    // Reached after a drop or a transient failure; both signed-out paths have returned above.
    if (!self->set_state_if_current(generation, ConnectionState::Disconnected)) co_return;
    // Jitter goes into this sleep alone. The next step grows from the plain back-off, so the
    // random part does not build up over the attempts, and the first retry uses the first step
    // because growth comes after the sleep.
    co_await sleep_for(client::jittered(backoff, self->options().random));
    backoff = client::next_backoff(backoff, timings.longest_backoff);
  }
}

void RealtimeClient::reconcile_after_wake(const std::shared_ptr<RealtimeClient>& self, const platform::AppHandle& app,
                                          std::shared_ptr<auth::AuthManager> auth) {
  if (!self || !auth) return;
  // A connection that slept with the machine is replaced at once, not at the next tick.
  self->watchdog().check_now();
  const auto now = std::chrono::steady_clock::now();
  // Debounces the start, the reconcile and the catch-up, but not the watchdog check, which has
  // already run on each wake.
  if (!self->mark_wake_reconcile(now)) {
    diagnostics::record_app(app, "realtime.reconcile_after_wake_skipped",
                            DiagnosticFields{}.with("reason", "debounced"));
    return;
  }
  diagnostics::record_app(app, "realtime.reconcile_after_wake");
  // While a run is in place this just records start_skipped. auth is copied here because it is
  // still needed below.
  start(self, app, auth);

  const bool connected = self->state() == ConnectionState::Connected;
  bool fresh = false;
  // Freshness is looked up on a live link only; without one, fresh stays false and the catch-up
  // below runs.
  if (connected) {
    auto coordinator = app.state<state::StateCoordinator>();
    fresh = coordinator && coordinator->has_fresh_state(auth->scope(), self->options().timings.fresh_state, now);
  }
  // Asked for whether or not the state is fresh; freshness saves the catch-up, not the reconcile.
  state::request_reconcile(app, ReconcileTrigger::Recovery);
  // Connected with fresh state stops here. Connected with old state, or not connected at all, goes
  // on to fetch what was missed.
  if (connected && fresh) return;
  app.spawn(client::catch_up_task(app, std::move(auth), client::reauth_trigger::kWakeCatchUpSignedOut),
            "realtime.wake_catch_up");
}

void RealtimeClient::catch_up_after_display_reopened(const std::shared_ptr<RealtimeClient>& self,
                                                     const platform::AppHandle& app,
                                                     std::shared_ptr<auth::AuthManager> auth) {
  // Nothing is fetched while the link is not connected; run does a catch-up of its own after a
  // transient failure.
  if (!self || !auth || self->state() != ConnectionState::Connected) return;
  app.spawn(client::catch_up_task(app, std::move(auth), client::reauth_trigger::kCatchUpSignedOut),
            "realtime.display_reopened_catch_up");
}

void RealtimeClient::send_attention(const platform::AppHandle& app) {
  auto manager = app.state<notifications::NotificationManager>();
  // The attention report is tied to the ownership flag that the ready frame sets, so a device
  // without sound ownership stays quiet.
  if (!manager || !manager->sound_ownership()) return;
  auto attention = app.state<notifications::DesktopAttention>();
  if (!attention) return;
  (void)send_text(notifications::ownership::attention_command(attention->snapshot(std::chrono::steady_clock::now())));
}

namespace client {

asio::awaitable<CatchUpOutcome> bounded_catch_up_notifications(platform::AppHandle app,
                                                               std::shared_ptr<auth::AuthManager> auth) {
  co_return co_await notifications::bounded_catch_up_notifications(std::move(app), std::move(auth));
}

// auth must not be null, as it is dereferenced after the wait; the callers in this namespace's
// client class check it before spawning. trigger is a view held across that wait, so it needs
// storage that outlives the task, as the reauth_trigger constants have.
asio::awaitable<void> catch_up_task(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                    std::string_view trigger) {
  // app and auth are passed as copies, since both are used again once the catch-up returns.
  const auto outcome = co_await bounded_catch_up_notifications(app, auth);
  if (outcome == CatchUpOutcome::SignedOut) request_desktop_reauth(app, *auth, trigger);
}

void request_desktop_reauth(const platform::AppHandle& app, auth::AuthManager& auth, std::string_view trigger) {
  state::request_reauth(app, auth, trigger);
}

DiagnosticFields ticket_diagnostic_fields(auth::TicketFailure failure, const auth::AuthManager& auth) {
  // Any failure other than SignedOut yields no fields, including a kind added later.
  if (failure != auth::TicketFailure::SignedOut) return {};
  return DiagnosticFields{}.with("authReason", auth.auth_reason_word());
}

}  // namespace client
}  // namespace brisel::realtime
