#include "tray/status_actions.hpp"

#include "core/diagnostics.hpp"
#include "state/requests.hpp"
#include "tray/labels.hpp"
#include "tray/notices.hpp"

namespace brisel::tray {

namespace {

void spawn_write(const platform::AppHandle& app, StatusChoice choice) {
  auto auth = app.state<auth::AuthManager>();
  if (!auth) return;
  (void)app.manage(std::make_shared<StatusWrites>());  // the first click's; later ones find it
  auto writes = app.state<StatusWrites>();
  if (!writes || !writes->offer(std::move(choice))) return;
  app.spawn(write_status(app, std::move(auth), std::move(writes)), "tray.status_write");
}

// Hands the queue back when the writer ends by an exception, so that later clicks still write.
struct WriterEnd {
  std::shared_ptr<StatusWrites> writes;
  bool ended = false;
  ~WriterEnd() {
    if (!ended) writes->abandon();
  }
};

bool is_doubtful(auth::StatusWriteOutcome outcome) {
  return outcome == auth::StatusWriteOutcome::Failed || outcome == auth::StatusWriteOutcome::Unconfirmed;
}

}  // namespace

bool StatusWrites::offer(StatusChoice choice) {
  std::lock_guard lock(mutex_);
  next_ = std::move(choice);
  if (running_) return false;
  running_ = true;
  return true;
}

std::optional<StatusChoice> StatusWrites::take() {
  std::lock_guard lock(mutex_);
  if (!next_) {
    running_ = false;
    return std::nullopt;
  }
  auto choice = std::move(next_);
  next_.reset();
  return choice;
}

bool StatusWrites::newer_waiting() const {
  std::lock_guard lock(mutex_);
  return next_.has_value();
}

void StatusWrites::abandon() {
  std::lock_guard lock(mutex_);
  running_ = false;
  next_.reset();
}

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
    case auth::StatusWriteOutcome::Unconfirmed:
      return "Brisel Work did not answer in time. Your status may not have been changed.";
    case auth::StatusWriteOutcome::NotAllowed:
      break;
  }
  return "This desktop session isn't allowed to change status.";
}

void report_status_write(const platform::AppHandle& app, auth::StatusWriteOutcome outcome) {
  if (const auto body = status_write_failure_text(outcome)) notify_user(app, kStatusNotUpdatedTitle, *body);
}

bool state_holds(const auth::DesktopState& state, const StatusChoice& choice) {
  const auto* ready = std::get_if<auth::DesktopStateReady>(&state);
  if (ready == nullptr) return false;
  if (!choice) return !ready->override_active;
  return ready->override_active && labels::status_item_key(ready->status_key) == *choice;
}

boost::asio::awaitable<void> write_status(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                          std::shared_ptr<StatusWrites> writes) {
  WriterEnd end{writes};
  for (;;) {
    auto choice = writes->take();
    if (!choice) {
      end.ended = true;
      co_return;
    }
    auto key = *choice;
    auto outcome = co_await auth->status_write(std::move(key));
    if (writes->newer_waiting()) {
      diagnostics::record_app(app, "tray.status_write_overtaken");
      continue;
    }
    if (is_doubtful(outcome)) {
      // The request may have reached the service all the same (an answer lost on the way,
      // or one that came after the time allowed): ask the service what it holds now.
      auto now = co_await auth->fetch_state();
      if (writes->newer_waiting()) continue;
      if (state_holds(now, *choice)) {
        diagnostics::record_app(app, "tray.status_write_confirmed");
        outcome = auth::StatusWriteOutcome::Written;
      }
    }
    report_status_write(app, outcome);
    state::request_reconcile(app, state::ReconcileTrigger::Manual);
  }
}

}  // namespace brisel::tray
