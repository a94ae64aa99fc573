/*
 * Ends, answers and times out ringing calls by keeping the ring, the call window and the
 * notification in step. The overlay manager decides which call holds the window, and the ring
 * follows its answer: the ended call's ring stops, then that of the call taking its place starts.
 * Accepting and declining ask the service first and tear the call down only on success. The
 * notification entry points run those same two coroutines as spawned tasks and, on failure, bring
 * the call window forward.
 */
#include "calls/commands.hpp"

#include "bridge/webview_events.hpp"
#include "calls/page.hpp"
#include "config/app_context.hpp"
#include "core/diagnostics.hpp"
#include "notifications/native.hpp"
#include "platform/notification_display.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisel::calls {

namespace {

// A missing player is skipped and the result of the send is dropped, so a ring that cannot be
// controlled never holds up the rest of the teardown.
void stop_ring(notifications::RingPlayer* ring, const std::string& call_id) {
  if (ring) (void)ring->send(notifications::RingCommand{notifications::RingCommand::Stop{call_id}});
}

void start_ring(notifications::RingPlayer* ring, const std::string& call_id) {
  if (ring) (void)ring->send(notifications::RingCommand{notifications::RingCommand::Start{call_id, nullptr}});
}

// A click on it later would open a call that is over.
void withdraw_notification(const platform::AppHandle& app, const std::string& call_id) {
  if (auto display = app.state<platform::NotificationDisplay>())
    display->withdraw(notifications::DesktopNotification::call_ringing_id(call_id));
}

// The stop goes out before the overlay is asked, because the overlay may name a call whose ring
// must start after it. With A and B ringing and B in the window, ending B returns A, which rings
// again; ending A returns nothing and B keeps the window.
void end_ringing_with(const platform::AppHandle& app, notifications::RingPlayer* ring, CallOverlayManager* overlay,
                      const std::string& call_id) {
  stop_ring(ring, call_id);
  // Another caller still waiting comes back to the window, ringing.
  if (overlay) {
    if (auto next = overlay->end(app, call_id)) start_ring(ring, *next);
  }
  withdraw_notification(app, call_id);
}

}  // namespace

void end_ringing(const platform::AppHandle& app, const std::string& call_id) {
  // The shared pointers returned by state() live until the end of this full expression, so the raw
  // pointers hold for the whole call.
  end_ringing_with(app, app.state<notifications::RingPlayer>().get(), app.state<CallOverlayManager>().get(), call_id);
}

bool end_ringing(const platform::AppHandle& app, const std::string& call_id, std::uint64_t ringing) {
  auto overlay = app.state<CallOverlayManager>();
  if (!overlay) return false;
  // The overlay matches id and ringing number under its own lock and goes first, so a stale number
  // touches neither ring nor notification. If a call rang as 1 and again as 2, ending 1 finds no
  // entry and returns false, and ringing 2 goes on.
  const auto ended = overlay->end_ringing(app, call_id, ringing);
  if (!ended.ended) return false;
  auto ring = app.state<notifications::RingPlayer>();
  stop_ring(ring.get(), call_id);
  if (ended.next) start_ring(ring.get(), *ended.next);
  withdraw_notification(app, call_id);
  return true;
}

void dismiss_call_window(const platform::AppHandle& app) {
  auto overlay = app.state<CallOverlayManager>();
  if (!overlay) return;
  // Empty when the window had no call to show, for instance after the application itself closed
  // it. The notification is left in place on purpose: the overlay keeps the dismissed call, which
  // can still be answered from there.
  const auto dismissal = overlay->dismiss(app);
  if (!dismissal.dismissed) return;
  auto ring = app.state<notifications::RingPlayer>();
  stop_ring(ring.get(), *dismissal.dismissed);
  if (dismissal.next) start_ring(ring.get(), *dismissal.next);
  diagnostics::record_app(app, "call.window_dismissed");
}

bool end_all_ringing(const platform::AppHandle& app) {
  // A stop without a call id is not tied to one call. It is sent before the overlay is looked up,
  // so the ring is told to stop even when there is no overlay.
  if (auto ring = app.state<notifications::RingPlayer>())
    (void)ring->send(notifications::RingCommand{notifications::RingCommand::Stop{}});
  auto overlay = app.state<CallOverlayManager>();
  if (!overlay) return false;
  const auto known = overlay->end_all(app);
  for (const auto& call_id : known) withdraw_notification(app, call_id);
  return !known.empty();
}

// The parameters are taken by value because the coroutine is suspended for the whole cap and must
// own what it uses afterwards.
boost::asio::awaitable<void> miss_after_cap(platform::AppHandle app, std::string call_id, std::uint64_t ringing,
                                            std::chrono::milliseconds cap) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, cap);
  // A cancelled wait throws here, so the call is not counted as missed in that case.
  co_await timer.async_wait(boost::asio::use_awaitable);
  // Shown or not, dismissed or not: a call nobody answered has ended here, and so has its
  // notification; the same call rung again meanwhile is another ringing, not this one.
  if (end_ringing(app, call_id, ringing)) diagnostics::record_app(app, "call.window_missed");
}

boost::asio::awaitable<CommandResult> accept_incoming_call(platform::AppHandle app,
                                                           std::shared_ptr<auth::AuthManager> auth,
                                                           std::shared_ptr<notifications::RingPlayer> ring,
                                                           std::shared_ptr<CallOverlayManager> overlay,
                                                           std::string call_id, std::string channel_id) {
  // The user has answered: the ring goes quiet now, not when a slow service has said yes.
  stop_ring(ring.get(), call_id);
  // The window, the notification and the active call stay as they are during this wait, so other
  // tasks may end or replace the call before it resumes.
  const auto outcome = co_await auth->call_action(call_id, auth::CallAction::Accept);
  if (outcome != auth::CallActionOutcome::Success) {
    // The window stays for another try, and the call rings again with it, unless it ended
    // meanwhile (a terminal frame, the cap, a dismissal).
    if (overlay && overlay->active_call() == call_id) start_ring(ring.get(), call_id);
    co_return std::unexpected(outcome == auth::CallActionOutcome::SignedOut ? kAcceptSignedOut : kAcceptFailed);
  }
  // From here the call is over locally: this also withdraws the notification and may hand the
  // window, with its ring, to another waiting caller.
  end_ringing_with(app, ring.get(), overlay.get(), call_id);
  const std::string route = call_route(channel_id, call_id);
  webview_events::navigate_main_window_with_script(app, route, webview_events::navigation_script(route, false), true);
  co_return CommandResult{};
}

boost::asio::awaitable<CommandResult> decline_incoming_call(platform::AppHandle app,
                                                            std::shared_ptr<auth::AuthManager> auth,
                                                            std::shared_ptr<notifications::RingPlayer> ring,
                                                            std::shared_ptr<CallOverlayManager> overlay,
                                                            std::string call_id) {
  // Unlike accepting, the ring is not stopped before the request, so the failure returns below
  // have nothing to restart.
  const auto outcome = co_await auth->call_action(call_id, auth::CallAction::Decline);
  if (outcome == auth::CallActionOutcome::SignedOut) co_return std::unexpected(kDeclineSignedOut);
  if (outcome != auth::CallActionOutcome::Success) co_return std::unexpected(kDeclineFailed);
  end_ringing_with(app, ring.get(), overlay.get(), call_id);
  co_return CommandResult{};
}

namespace {

// A failed answer from the notification: said in the diagnostics, and the call window
// (still showing the call, its ring back) comes forward for another try there.
void after_notification_answer(const platform::AppHandle& app, const std::string& call_id,
                               const CommandResult& result) {
  if (result) return;
  diagnostics::record_app(app, "call.notification_answer_failed",
                          DiagnosticFields{}.with("reason", std::string(result.error())));
  // Window work belongs on the main thread, while this runs in a task. The lambda owns copies of
  // both values, and the result is ignored because the call may have ended before it runs.
  app.post_main([app, call_id] { (void)present_call_window(app, call_id); });
}

boost::asio::awaitable<void> run_accept_from_notification(platform::AppHandle app, std::string call_id,
                                                          std::string channel_id) {
  auto auth = app.state<auth::AuthManager>();
  if (!auth) co_return;
  // call_id is copied into the coroutine because it is needed again after the wait; channel_id is
  // not, so it is moved.
  auto accepted = accept_incoming_call(app, std::move(auth), app.state<notifications::RingPlayer>(),
                                       app.state<CallOverlayManager>(), call_id, std::move(channel_id));
  const auto result = co_await std::move(accepted);
  after_notification_answer(app, call_id, result);
}

boost::asio::awaitable<void> run_decline_from_notification(platform::AppHandle app, std::string call_id) {
  auto auth = app.state<auth::AuthManager>();
  if (!auth) co_return;
  auto declined = decline_incoming_call(app, std::move(auth), app.state<notifications::RingPlayer>(),
                                        app.state<CallOverlayManager>(), call_id);
  const auto result = co_await std::move(declined);
  after_notification_answer(app, call_id, result);
}

}  // namespace

void accept_from_notification(const platform::AppHandle& app, const std::string& call_id,
                              const std::string& channel_id) {
  // The task's coroutine takes its strings by value, so it does not depend on the caller's
  // references once this returns.
  app.spawn(run_accept_from_notification(app, call_id, channel_id), "notification.accept_incoming_call");
}

void decline_from_notification(const platform::AppHandle& app, const std::string& call_id) {
  app.spawn(run_decline_from_notification(app, call_id), "notification.decline_incoming_call");
}

bool present_call_window(const platform::AppHandle& app, const std::string& call_id) {
  auto overlay = app.state<CallOverlayManager>();
  // An empty active call also compares unequal. If A's notification is clicked while the window
  // belongs to B, this returns false and B's window is left alone.
  if (!overlay || overlay->active_call() != call_id) return false;
  auto window = app.window(config::kCallWindowLabel);
  if (!window) return false;
  window->show();
  window->set_focus();
  return true;
}

}  // namespace brisel::calls
