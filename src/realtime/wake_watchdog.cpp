/*
 * Takes wall-clock readings on one background thread and reports the first gap that
 * client::check_wake() finds. The public calls change the shared state under mutex_ and then
 * signal changed_; run() waits there and works out after each wait whether the watch was replaced,
 * a reading was requested or the tick ran out. A report ends its watch, so further watching needs
 * another watch().
 */
#include "realtime/wake_watchdog.hpp"

#include <pthread.h>

#include <utility>

#include "realtime/client.hpp"

namespace brisel::realtime {

WakeWatchdog::~WakeWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t WakeWatchdog::watch(WallClock clock, std::chrono::milliseconds tick, std::chrono::milliseconds limit,
                                  Report report) {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    token = ++last_token_;
    // Read before clock is moved into the Watch. The clock runs under mutex_, so it must not call
    // back into this object.
    const auto first = clock();
    current_ = Watch{token, std::move(clock), tick, limit, std::move(report), first};
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
  return token;
}

void WakeWatchdog::unwatch(std::uint64_t token) {
  {
    std::lock_guard lock(mutex_);
    if (!current_ || current_->token != token) return;
    current_.reset();
  }
  changed_.notify_all();
}

void WakeWatchdog::check_now() {
  {
    std::lock_guard lock(mutex_);
    if (!current_) return;
    check_requested_ = true;
  }
  changed_.notify_all();
}

void WakeWatchdog::run() {
  pthread_setname_np(pthread_self(), "brisel-watchdog");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!current_) {
      changed_.wait(lock, [this] { return stopping_ || current_.has_value(); });
      continue;
    }
    const auto token = current_->token;
    const auto deadline = std::chrono::steady_clock::now() + current_->tick;
    const auto replaced = [this, token] { return stopping_ || !current_ || current_->token != token; };
    if (changed_.wait_until(lock, deadline, [&] { return replaced() || check_requested_; }) && replaced()) continue;
    if (!std::exchange(check_requested_, false) && std::chrono::steady_clock::now() < deadline) continue;

    const auto check = client::check_wake(current_->last_wall, current_->clock(), current_->limit);
    current_->last_wall = check.last_wall;
    if (!check.gap) continue;
    // The watch is cleared before the lock is released, so the report can itself call watch()
    // without its new watch being wiped afterwards.
    auto report = std::move(current_->report);
    current_.reset();
    lock.unlock();
    if (report) report(*check.gap);
    lock.lock();
  }
}

}  // namespace brisel::realtime
