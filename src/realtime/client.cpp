/*
 * Keeps the realtime link's shared state consistent while runs start, stop and replace one
 * another, and computes its delays. A run carries the generation it was launched under; stop()
 * advances the number, so conditional writes from an older run are refused. Text goes from
 * send_text() into the installed OutboundQueue, whose doorbell signals the consumer that pops it.
 * begin_run() and end_run() bracket a run under the same lock as stop().
 */
#include "realtime/client.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "support/crypto.hpp"
#include "support/url.hpp"

namespace brisel::realtime {

std::optional<std::uint64_t> system_random_u64() {
  auto bytes = support::random_bytes(sizeof(std::uint64_t));
  // A result of the wrong size counts as failure, so the copy below never reads past the buffer.
  if (!bytes || bytes->size() != sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t value = 0;
  std::memcpy(&value, bytes->data(), sizeof value);
  return value;
}

namespace client {
namespace {

// (r mod 1000) / 1000 of `span`, in whole milliseconds; zero without a random number.
std::chrono::milliseconds random_share(std::chrono::milliseconds span, const RandomSource& random) {
  const auto r = random ? random() : std::nullopt;
  if (!r || span <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  // With r = 2250 the share is 0.25, so a span of 500 ms gives 125 ms; the cast drops fractions.
  const double share = static_cast<double>(*r % 1000) / 1000.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(share * static_cast<double>(span.count())));
}

}  // namespace

std::chrono::milliseconds jittered(std::chrono::milliseconds d, const RandomSource& random) {
  return d + random_share(d / 2, random);
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::chrono::milliseconds longest) noexcept {
  // Testing against half first means the doubling cannot overflow: with a longest of 30 s, 8 s
  // becomes 16 s, and 16 s goes straight to 30 s.
  if (current >= longest / 2) return longest;
  return std::min(current * 2, longest);
}

std::chrono::milliseconds max_connection_age(const RealtimeTimings& timings, const RandomSource& random) {
  return timings.max_age + random_share(timings.max_age_spread, random);
}

WakeCheck check_wake(std::chrono::system_clock::time_point last_wall, std::chrono::system_clock::time_point now,
                     std::chrono::milliseconds limit) noexcept {
  // Keeping the later reading stops a clock set back and then corrected from looking like sleep:
  // readings of 100 s, 40 s and 103 s give a gap of 3 s, not 63 s.
  if (now < last_wall) return {std::nullopt, last_wall};
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_wall);
  if (gap >= limit) return {gap, now};
  return {std::nullopt, now};
}

}  // namespace client

// ---- the outbound queue

bool OutboundQueue::try_push(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || texts_.size() >= capacity_) return false;
    texts_.push_back(std::move(text));
  }
  // Rung after the lock is released, so a doorbell that calls pop() or empty() does not deadlock
  // on this queue.
  if (doorbell_) doorbell_();
  return true;
}

std::optional<std::string> OutboundQueue::pop() {
  std::lock_guard lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  auto text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

bool OutboundQueue::empty() const {
  std::lock_guard lock(mutex_);
  return texts_.empty();
}

void OutboundQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  texts_.clear();
}

// ---- the client's state

std::expected<std::string, std::string> RealtimeClient::ws_url(std::string_view ticket) const {
  const std::string base = config_.ws_base_url() + std::string(client::kRealtimePath);
  const auto parsed = support::parse_url(base);
  if (!parsed) return std::unexpected(std::string("the realtime URL does not parse"));
  // A query appended after a fragment would become part of the fragment, and the ticket would not
  // be sent.
  if (parsed->fragment) return std::unexpected(std::string("the realtime URL carries a fragment"));
  return base + (parsed->query ? "&" : "?") + "ticket=" + support::form_encode(ticket);
}

void RealtimeClient::stop() {
  std::lock_guard lock(lifecycle_mutex_);
  // Advanced before the state and queue are reset: a conditional write that passed its check
  // earlier is overwritten below, and a later one fails its check.
  generation_.fetch_add(1);
  running_.store(false);
  set_outbound(nullptr);
  if (auto task = std::exchange(run_task_, nullptr)) {
    // The signal belongs to the task's strand: emitting it from here would race with the
    // task installing its handlers.
    asio::post(task->strand, [task] {
      // Emitting does nothing while no handler is installed, so the flag keeps the request for a
      // task that has not got that far.
      task->cancel_requested = true;
      if (!task->finished) task->signal.emit(asio::cancellation_type::terminal);
    });
  }
  set_state(ConnectionState::Disconnected);
}

ConnectionState RealtimeClient::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void RealtimeClient::set_state(ConnectionState state) {
  std::lock_guard lock(state_mutex_);
  state_ = state;
}

bool RealtimeClient::set_state_if_current(std::uint64_t generation, ConnectionState state) {
  std::lock_guard lock(state_mutex_);
  if (generation_.load() != generation) return false;
  state_ = state;
  return true;
}

bool RealtimeClient::set_outbound_if_current(std::uint64_t generation, std::shared_ptr<OutboundQueue> queue) {
  std::lock_guard lock(outbound_mutex_);
  if (generation_.load() != generation) return false;
  outbound_ = std::move(queue);
  return true;
}

void RealtimeClient::clear_outbound_if(const std::shared_ptr<OutboundQueue>& queue) {
  std::lock_guard lock(outbound_mutex_);
  // A connection that ends late must not remove the queue its successor has installed.
  if (outbound_ == queue) outbound_.reset();
}

void RealtimeClient::set_outbound(std::shared_ptr<OutboundQueue> queue) {
  // Holds the old queue past the inner scope, so if this is the last reference, its destructor and
  // whatever the doorbell captured run without the lock.
  std::shared_ptr<OutboundQueue> released;
  {
    std::lock_guard lock(outbound_mutex_);
    released = std::exchange(outbound_, std::move(queue));
  }
}

bool RealtimeClient::send_text(std::string text) {
  std::lock_guard lock(outbound_mutex_);
  if (!outbound_) return false;
  // The doorbell rings with `outbound_mutex_` held, so it must not call back into the client's
  // queue methods.
  return outbound_->try_push(std::move(text));
}

bool RealtimeClient::mark_wake_reconcile(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(wake_mutex_);
  // A refused call leaves the noted time alone, so repeated calls cannot postpone the next run: at
  // 5 s, calls at 0, 4 and 5 s give true, false, true.
  if (last_wake_reconcile_ && now - *last_wake_reconcile_ < options_.timings.wake_debounce) return false;
  last_wake_reconcile_ = now;
  return true;
}

bool RealtimeClient::begin_run(
    const asio::any_io_executor& executor,
    const std::function<void(const std::shared_ptr<RunTask>&, std::uint64_t generation)>& launch) {
  std::lock_guard lock(lifecycle_mutex_);
  if (running_.exchange(true)) return false;
  // The handle is stored before the task can run a single step, so a stop that follows at
  // once always finds it and cancels it.
  run_task_ = std::make_shared<RunTask>(asio::make_strand(executor));
  // Runs under the lifecycle lock: `launch` must not call stop(), begin_run() or end_run()
  // directly.
  launch(run_task_, generation_.load());
  return true;
}

void RealtimeClient::end_run(std::uint64_t generation) {
  std::lock_guard lock(lifecycle_mutex_);
  // If stop() moved generation 3 to 4 and a new run began, the end of run 3 must leave the new
  // run's flag and handle alone.
  if (generation_.load() == generation) {
    running_.store(false);
    run_task_.reset();
  }
}

}  // namespace brisel::realtime
