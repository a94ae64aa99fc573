#include "tray/status_actions.hpp"

#include "state/requests.hpp"
#include "tray/notices.hpp"

namespace brisel::tray {

namespace {

void spawn_write(const platform::AppHandle& app, std::optional<std::string> status_key) {
  auto auth = app.state<auth::AuthManager>();
  if (!auth) return;
  app.spawn(write_status(app, std::move(auth), std::move(status_key)), "tray.status_write");
}

}  // namespace

void set_status_from_tray(const platform::AppHandle& app, std::string_view status_key) {
  spawn_write(app, std::string(status_key));
}

void clear_status_from_tray(const platform::AppHandle& app) {
  spawn_write(app, std::nullopt);
}

std::optional<std::string_view> status_write_failure_text(auth::StatusWriteOutcome outcome) noexcept {
  switch (outcome) {
    case auth::StatusWriteOutcome::Written:
      return std::nullopt;
    case auth::StatusWriteOutcome::SignedOut:
      return "Sign in to Brisel Work to change your status.";
    case auth::StatusWriteOutcome::Failed:
      return "Couldn't reach Brisel Work. Your status was not changed.";
    case auth::StatusWriteOutcome::NotAllowed:
      break;
  }
  return "This desktop session isn't allowed to change status.";
}

void report_status_write(const platform::AppHandle& app, auth::StatusWriteOutcome outcome) {
  if (const auto body = status_write_failure_text(outcome)) notify_user(app, kStatusNotUpdatedTitle, *body);
}

boost::asio::awaitable<void> write_status(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                          std::optional<std::string> status_key) {
  const auto outcome = co_await auth->status_write(std::move(status_key));
  report_status_write(app, outcome);
  state::request_reconcile(app, state::ReconcileTrigger::Manual);
}

}  // namespace brisel::tray
