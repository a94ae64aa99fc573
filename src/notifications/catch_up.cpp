#include "notifications/catch_up.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostics.hpp"
#include "notifications/manager.hpp"
#include "notifications/native.hpp"

namespace brisel::notifications {

namespace asio = boost::asio;

namespace {

// A page whose oldest unread item this device has not shown, with more behind it: what it
// missed may reach further back than the page. Pushes written into a socket that was going
// away are never pushed again, and a burst of them can be longer than a page; a run that
// failed or was cut off leaves them behind the pushes shown since. Without a look further
// back the older ones would never be shown, not even within a summary. The first run of a
// process keeps the page: it only sets the baseline, and nothing was pushed to it before.
bool page_may_hide_missed(const auth::CatchUpPage& page, const NotificationManager& manager) {
  if (!page.has_more || page.items.empty() || !manager.catch_up_primed()) return false;
  return !manager.is_seen(page.items.back().id);
}

}  // namespace

asio::awaitable<CatchUpOutcome> catch_up_notifications(platform::AppHandle app,
                                                       std::shared_ptr<auth::AuthManager> auth) {
  auto fetch = auth->fetch_notification_catch_up();
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    const bool signed_out = fetched.error() == auth::CatchUpFetchFailure::SignedOut;
    auto fields = DiagnosticFields{}.with("reason", signed_out ? "signed_out" : "transient");
    if (signed_out) fields = std::move(fields).with("authReason", auth->auth_reason_word());
    diagnostics::record_app(app, "notification.catch_up_failed", std::move(fields));
    co_return signed_out ? CatchUpOutcome::SignedOut : CatchUpOutcome::Transient;
  }
  const std::string count = std::to_string(fetched->items.size());
  diagnostics::record_app(
      app, "notification.catch_up_fetched",
      DiagnosticFields{}.with("count", count).with("hasMore", fetched->has_more ? "true" : "false"));
  auto manager = app.state<NotificationManager>();
  if (!manager) {
    diagnostics::record_app(app, "notification.catch_up_no_manager", DiagnosticFields{}.with("count", count));
    co_return CatchUpOutcome::Completed;
  }
  if (page_may_hide_missed(*fetched, *manager)) {
    // Once, with the widest page the list gives: the run stays bounded in requests and time.
    auto wide_fetch = auth->fetch_notification_catch_up(auth::kWideCatchUpLimit);
    auto wide = co_await std::move(wide_fetch);
    if (wide) {
      diagnostics::record_app(app, "notification.catch_up_widened",
                              DiagnosticFields{}
                                  .with("count", std::to_string(wide->items.size()))
                                  .with("hasMore", wide->has_more ? "true" : "false"));
      fetched = std::move(wide);
    } else {
      // The page in hand is still shown.
      diagnostics::record_app(
          app, "notification.catch_up_widen_failed",
          DiagnosticFields{}.with("reason",
                                  wide.error() == auth::CatchUpFetchFailure::SignedOut ? "signed_out" : "transient"));
    }
  }
  std::vector<DesktopNotification> items;
  items.reserve(fetched->items.size());
  for (auto& summary : fetched->items) items.push_back(DesktopNotification::from_summary(std::move(summary)));
  auto shown = manager->show_catch_up(app, std::move(items), fetched->has_more);
  co_await std::move(shown);
  co_return CatchUpOutcome::Completed;
}

asio::awaitable<CatchUpOutcome> bounded_catch_up_notifications(platform::AppHandle app,
                                                               std::shared_ptr<auth::AuthManager> auth,
                                                               std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The timer cancels the run where it waits (the request, the display lock, the desktop's
  // answer, the chime): what it holds, the display lock above all, is released as it unwinds.
  auto run = catch_up_notifications(app, std::move(auth));
  auto expire = timer.async_wait(asio::use_awaitable);
  auto first = std::move(run) || std::move(expire);
  auto result = co_await std::move(first);
  if (result.index() == 0) co_return std::get<0>(result);
  diagnostics::record_app(app, "notification.catch_up_timeout",
                          DiagnosticFields{}.with("timeoutMs", std::to_string(limit.count())));
  co_return CatchUpOutcome::Completed;
}

}  // namespace brisel::notifications
