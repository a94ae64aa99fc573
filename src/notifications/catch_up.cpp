#include "notifications/catch_up.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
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

// A page full of unread items this device never showed, with more behind it: what it missed
// may reach further back than the page. Pushes written into a socket that was going away
// are never pushed again, and a burst of them can be longer than a page. A page that holds
// read or archived items, or items shown here, ends where the device already caught up. The
// first run of a process keeps its page: it only sets the baseline.
bool page_may_hide_missed(const auth::CatchUpPage& page, const NotificationManager& manager) {
  if (!page.has_more || !manager.catch_up_primed()) return false;
  if (page.listed_ids.size() < auth::kCatchUpLimit || page.items.size() != page.listed_ids.size()) return false;
  return std::ranges::none_of(page.items, [&](const auto& item) { return manager.is_seen_or_claimed(item.id); });
}

// Drops the items listed behind the last one the first run was given: those were left
// alone on purpose. A page that lists none of them is newer than all of them.
void keep_to_baseline(auth::CatchUpPage& page, const std::vector<std::string>& baseline) {
  if (baseline.empty()) return;
  const std::unordered_set<std::string> given(baseline.begin(), baseline.end());
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < page.listed_ids.size(); ++i)
    if (given.contains(page.listed_ids[i])) last = i;
  if (!last || *last + 1 >= page.listed_ids.size()) return;
  const std::unordered_set<std::string> behind(page.listed_ids.begin() + static_cast<std::ptrdiff_t>(*last + 1),
                                               page.listed_ids.end());
  std::erase_if(page.items, [&](const auto& item) { return behind.contains(item.id); });
  page.listed_ids.resize(*last + 1);
  page.has_more = true;  // what is behind is still there
}

DiagnosticFields signed_out_fields(const auth::AuthManager& auth) {
  return DiagnosticFields{}.with("reason", "signed_out").with("authReason", auth.auth_reason_word());
}

using WideResult = std::expected<auth::CatchUpPage, auth::CatchUpFetchFailure>;

// The look further back, bounded by `budget`; none when it did not come back in time.
asio::awaitable<std::optional<WideResult>> fetch_wide_within(std::shared_ptr<auth::AuthManager> auth,
                                                             std::chrono::steady_clock::duration budget) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, budget);
  auto wide = auth->fetch_notification_catch_up(auth::kWideCatchUpLimit);
  auto expire = timer.async_wait(asio::use_awaitable);
  auto first = std::move(wide) || std::move(expire);
  auto raced = co_await std::move(first);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace

asio::awaitable<CatchUpOutcome> catch_up_notifications(platform::AppHandle app,
                                                       std::shared_ptr<auth::AuthManager> auth,
                                                       std::chrono::steady_clock::time_point deadline) {
  auto fetch = auth->fetch_notification_catch_up();
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    const bool signed_out = fetched.error() == auth::CatchUpFetchFailure::SignedOut;
    const bool keyring = fetched.error() == auth::CatchUpFetchFailure::KeyringUnavailable;
    auto fields = signed_out ? signed_out_fields(*auth)
                             : DiagnosticFields{}.with("reason", keyring ? "keyring_unavailable" : "transient");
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
  if (!manager->catch_up_primed())
    manager->set_catch_up_baseline(fetched->has_more ? fetched->listed_ids : std::vector<std::string>{});
  if (page_may_hide_missed(*fetched, *manager)) {
    // Once, with the widest page the list gives, in what the time limit leaves.
    const auto budget = deadline - std::chrono::steady_clock::now() - kCatchUpShowReserve;
    std::optional<WideResult> wide;
    if (budget > std::chrono::steady_clock::duration::zero()) {
      auto look = fetch_wide_within(auth, budget);
      wide = co_await std::move(look);
    }
    if (!wide) {
      // The page in hand is still shown.
      diagnostics::record_app(app, "notification.catch_up_widen_failed", DiagnosticFields{}.with("reason", "timeout"));
    } else if (*wide) {
      keep_to_baseline(**wide, manager->catch_up_baseline());
      diagnostics::record_app(app, "notification.catch_up_widened",
                              DiagnosticFields{}
                                  .with("count", std::to_string((*wide)->items.size()))
                                  .with("hasMore", (*wide)->has_more ? "true" : "false"));
      fetched = std::move(**wide);
    } else if (wide->error() == auth::CatchUpFetchFailure::SignedOut) {
      // As when the first fetch finds it: nothing is shown and the caller asks for a sign-in.
      diagnostics::record_app(app, "notification.catch_up_widen_failed", signed_out_fields(*auth));
      co_return CatchUpOutcome::SignedOut;
    } else {
      const bool keyring = wide->error() == auth::CatchUpFetchFailure::KeyringUnavailable;
      diagnostics::record_app(app, "notification.catch_up_widen_failed",
                              DiagnosticFields{}.with("reason", keyring ? "keyring_unavailable" : "transient"));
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
  auto run = catch_up_notifications(app, std::move(auth), std::chrono::steady_clock::now() + limit);
  auto expire = timer.async_wait(asio::use_awaitable);
  auto first = std::move(run) || std::move(expire);
  auto result = co_await std::move(first);
  if (result.index() == 0) co_return std::get<0>(result);
  diagnostics::record_app(app, "notification.catch_up_timeout",
                          DiagnosticFields{}.with("timeoutMs", std::to_string(limit.count())));
  co_return CatchUpOutcome::Completed;
}

}  // namespace brisel::notifications
