#include "tray/status_actions.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostics.hpp"
#include "state/requests.hpp"
#include "support/async.hpp"
#include "tray/labels.hpp"
#include "tray/notices.hpp"

namespace brisel::tray {

namespace {

namespace asio = boost::asio;
using auth::StatusWriteOutcome;
using auth::StatusWriteResult;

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

// The service may have carried these out although no answer said so.
bool is_doubtful(StatusWriteOutcome outcome) {
  return outcome == StatusWriteOutcome::Unconfirmed || outcome == StatusWriteOutcome::Lost;
}

std::string_view outcome_word(StatusWriteOutcome outcome) {
  switch (outcome) {
    case StatusWriteOutcome::Written:
      return "written";
    case StatusWriteOutcome::NotAllowed:
      return "not_allowed";
    case StatusWriteOutcome::SignedOut:
      return "signed_out";
    case StatusWriteOutcome::Failed:
      return "failed";
    case StatusWriteOutcome::Unconfirmed:
      return "unconfirmed";
    case StatusWriteOutcome::Refused:
      return "refused";
    case StatusWriteOutcome::Lost:
      return "lost";
  }
  return "unknown";
}

bool signed_out_by_person(const auth::AuthManager& auth) {
  return auth.state() == auth::SessionState::SignedOut && auth.sign_out_reason() == auth::reason::kUserLogout;
}

// One write, shared by the writer (which waits for it at most the answer limit) and the
// task that sends it (which hears its answer whenever it comes).
struct PendingWrite {
  std::mutex mutex;
  bool given_up = false;  // the writer stopped waiting
  std::optional<StatusWriteResult> result;
};

// Sends one write and hands its result to the writer; a result that comes after the writer
// stopped waiting is a late one: the service may have carried out an older choice after a
// newer one, so the writer is asked to look again.
asio::awaitable<void> send_write(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                 std::shared_ptr<StatusWrites> writes, StatusChoice choice, std::uint64_t number,
                                 std::shared_ptr<PendingWrite> pending,
                                 std::function<void(StatusWriteResult)> hand_over) {
  StatusWriteResult result;
  try {
    auto written = auth->status_write_result(std::move(choice));
    result = co_await std::move(written);
  } catch (const std::exception&) {
    result = StatusWriteResult{StatusWriteOutcome::Unconfirmed};
  }
  bool late = false;
  {
    std::lock_guard lock(pending->mutex);
    late = pending->given_up;
    pending->result = result;
  }
  if (!late) {
    hand_over(result);
    co_return;
  }
  if (result.outcome == StatusWriteOutcome::Written) writes->landed(number);
  diagnostics::record_app(app, "tray.status_write_late",
                          DiagnosticFields{}.with("outcome", std::string(outcome_word(result.outcome))));
  if (writes->late_write_ended()) app.spawn(write_status(app, std::move(auth), std::move(writes)), "tray.status_write");
}

// The result of the write of `job`, or Unconfirmed once the answer limit has passed without
// one (the request then goes on listening).
asio::awaitable<StatusWriteResult> write_within_limit(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                                      std::shared_ptr<StatusWrites> writes, StatusWrites::Job job) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingWrite>();
  support::Handoff<StatusWriteResult> answer(executor);
  auto sending = send_write(app, auth, std::move(writes), std::move(job.choice), job.number, pending, answer.sender());
  app.spawn(std::move(sending), "tray.status_write_request");

  asio::steady_timer timer(executor, auth->answer_limit());
  auto received = answer.receive();
  auto expired = timer.async_wait(asio::use_awaitable);
  auto first = std::move(received) || std::move(expired);
  std::variant<StatusWriteResult, std::monostate> outcome = co_await std::move(first);
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  std::lock_guard lock(pending->mutex);
  if (pending->result) co_return *pending->result;
  pending->given_up = true;
  co_return StatusWriteResult{StatusWriteOutcome::Unconfirmed};
}

}  // namespace

bool StatusWrites::offer(StatusChoice choice) {
  std::lock_guard lock(mutex_);
  newest_ = choice;
  newest_landed_ = false;
  ++clicks_;
  next_ = std::move(choice);
  if (running_) return false;
  running_ = true;
  return true;
}

std::optional<StatusWrites::Job> StatusWrites::take() {
  std::lock_guard lock(mutex_);
  if (next_) {
    Job job{false, std::move(*next_), clicks_};
    next_.reset();
    return job;
  }
  if (recheck_) {
    recheck_ = false;
    return Job{true, std::nullopt, clicks_};
  }
  running_ = false;
  return std::nullopt;
}

bool StatusWrites::newer_waiting() const {
  std::lock_guard lock(mutex_);
  return next_.has_value();
}

void StatusWrites::landed(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  if (number == clicks_) newest_landed_ = true;
}

bool StatusWrites::late_write_ended() {
  std::lock_guard lock(mutex_);
  recheck_ = true;
  if (running_) return false;
  running_ = true;
  return true;
}

bool StatusWrites::resend_if_overridden(const auth::DesktopState& state) {
  std::lock_guard lock(mutex_);
  if (next_ || !newest_landed_ || !std::holds_alternative<auth::DesktopStateReady>(state)) return false;
  if (state_holds(state, newest_)) return false;
  // Written once more under the same click: a late end of this write asks for no further one.
  newest_landed_ = false;
  next_ = newest_;
  return true;
}

void StatusWrites::abandon() {
  std::lock_guard lock(mutex_);
  running_ = false;
  next_.reset();
  recheck_ = false;
}

void set_status_from_tray(const platform::AppHandle& app, std::string_view status_key) {
  spawn_write(app, std::string(status_key));
}

void clear_status_from_tray(const platform::AppHandle& app) {
  spawn_write(app, std::nullopt);
}

std::optional<std::string_view> status_write_failure_text(StatusWriteOutcome outcome) noexcept {
  switch (outcome) {
    case StatusWriteOutcome::Written:
      return std::nullopt;
    case StatusWriteOutcome::SignedOut:
      return "Sign in to Brisel Work to change your status.";
    case StatusWriteOutcome::Failed:
      return "Couldn't reach Brisel Work. Your status was not changed.";
    case StatusWriteOutcome::Unconfirmed:
      return "Brisel Work did not answer in time. Your status may not have been changed.";
    case StatusWriteOutcome::Refused:
      return "Brisel Work refused the change. Your status was not changed.";
    case StatusWriteOutcome::Lost:
      return "The connection to Brisel Work was lost. Your status may not have been changed.";
    case StatusWriteOutcome::NotAllowed:
      break;
  }
  return "This desktop session isn't allowed to change status.";
}

void report_status_write(const platform::AppHandle& app, const StatusWriteResult& result) {
  if (result.outcome == StatusWriteOutcome::Refused) {
    auto fields = DiagnosticFields{};
    if (result.http_status) fields = std::move(fields).with("status", std::to_string(*result.http_status));
    diagnostics::record_app(app, "tray.status_write_refused", std::move(fields));
  }
  report_status_write(app, result.outcome);
}

void report_status_write(const platform::AppHandle& app, StatusWriteOutcome outcome) {
  if (const auto body = status_write_failure_text(outcome)) notify_user(app, kStatusNotUpdatedTitle, *body);
}

bool state_holds(const auth::DesktopState& state, const StatusChoice& choice) {
  const auto* ready = std::get_if<auth::DesktopStateReady>(&state);
  if (ready == nullptr) return false;
  if (!choice) return !ready->override_active;
  return ready->override_active && labels::status_item_key(ready->status_key) == *choice;
}

asio::awaitable<void> write_status(platform::AppHandle app, std::shared_ptr<auth::AuthManager> auth,
                                   std::shared_ptr<StatusWrites> writes) {
  WriterEnd end{writes};
  for (;;) {
    auto job = writes->take();
    if (!job) {
      end.ended = true;
      co_return;
    }
    if (job->recheck) {
      // A write the writer had stopped waiting for has ended: the service may have carried
      // out an older choice over the newest one.
      auto now = co_await auth->fetch_state();
      if (writes->resend_if_overridden(now)) {
        diagnostics::record_app(app, "tray.status_write_resent");
        continue;
      }
      if (!writes->newer_waiting()) state::request_reconcile(app, state::ReconcileTrigger::Manual);
      continue;
    }
    auto written = write_within_limit(app, auth, writes, *job);
    auto result = co_await std::move(written);
    if (writes->newer_waiting()) {
      diagnostics::record_app(app, "tray.status_write_overtaken");
      continue;
    }
    if (is_doubtful(result.outcome)) {
      // The request may have reached the service all the same (an answer lost on the way,
      // or one that has not come in the time allowed): ask the service what it holds now.
      auto now = co_await auth->fetch_state();
      // A newer click came while the service was asked: this write is old news.
      if (writes->newer_waiting()) {
        diagnostics::record_app(app, "tray.status_write_overtaken");
        continue;
      }
      if (state_holds(now, job->choice)) {
        diagnostics::record_app(app, "tray.status_write_confirmed");
        result = StatusWriteResult{StatusWriteOutcome::Written};
      }
    }
    // The person signed out while the write was out: nothing to tell about their status.
    if (result.outcome != StatusWriteOutcome::Written && signed_out_by_person(*auth)) {
      diagnostics::record_app(app, "tray.status_write_ended_by_sign_out");
      state::request_reconcile(app, state::ReconcileTrigger::Manual);
      continue;
    }
    if (result.outcome == StatusWriteOutcome::Written) writes->landed(job->number);
    report_status_write(app, result);
    state::request_reconcile(app, state::ReconcileTrigger::Manual);
  }
}

}  // namespace brisel::tray
