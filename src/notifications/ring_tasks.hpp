// The ring player's answers for tasks of the async runtime. No thread waits for the worker:
// its answer is handed to the task (support::Handoff) and raced with the reply time-out on
// the task's own executor, so a busy blocking pool (an update download, name lookups) never
// delays a ring or a chime.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "notifications/ring.hpp"
#include "support/async.hpp"

namespace brisel::notifications::ring {

// A ring asked for now whose answer is awaited later (the frame that asked goes on at once).
class PendingStart {
 public:
  // Posts the Start at once, in order with every other command of the caller.
  PendingStart(std::shared_ptr<RingPlayer> player, std::string label, const boost::asio::any_io_executor& executor);

  // The worker's answer; WorkerTimedOut when it did not come within the reply time-out (or
  // the worker ended first), WorkerUnavailable when no worker took the command. Writes the
  // audio-failed line when the ring did not start. Await it once.
  [[nodiscard]] boost::asio::awaitable<PlaybackStatus> answer();

 private:
  std::shared_ptr<RingPlayer> player_;
  support::Handoff<PlaybackStatus> reply_;
  bool queued_ = false;
};

// Start and await in one (for a caller that has nothing to do meanwhile).
[[nodiscard]] boost::asio::awaitable<PlaybackStatus> start_ring(std::shared_ptr<RingPlayer> player, std::string label);

[[nodiscard]] boost::asio::awaitable<PlaybackReport> play_message_chime(std::shared_ptr<RingPlayer> player);

}  // namespace brisel::notifications::ring
