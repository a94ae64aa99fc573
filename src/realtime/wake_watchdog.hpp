// The wake watchdog of the open connection: wall-clock readings a few seconds apart, and a
// report when the clock jumped ahead (as it does after the machine slept).
//
// It runs on a thread of its own, "brisel-watchdog", which sleeps on a condition variable
// between readings. Its tick comes every 3 s for as long as the application runs signed in;
// on the runtime's executor each tick woke several threads (the reactor, an idle worker,
// the reactor again for the re-armed timer), here it wakes this one thread once. Without a
// connection to watch the thread sleeps until the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace brisel::realtime {

class WakeWatchdog {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using Report = std::function<void(std::chrono::milliseconds gap)>;

  WakeWatchdog() = default;
  WakeWatchdog(const WakeWatchdog&) = delete;
  WakeWatchdog& operator=(const WakeWatchdog&) = delete;
  // Stops and joins the thread.
  ~WakeWatchdog();

  // Watches from now on, in place of whatever was watched: a reading every `tick`, and the
  // first gap of `limit` or more between two readings goes to `report` (on the watchdog's
  // thread), which ends the watch. A clock that went backwards keeps the last reading.
  // Returns the watch's token.
  std::uint64_t watch(WallClock clock, std::chrono::milliseconds tick, std::chrono::milliseconds limit, Report report);

  // Ends the watch of `token` when it is still the current one.
  void unwatch(std::uint64_t token);

  // Takes the next reading now rather than at the tick. The tick's deadline is on the
  // monotonic clock, which stands still while the machine sleeps, so after a resume the
  // jump would otherwise be seen only up to a whole tick later.
  void check_now();

 private:
  struct Watch {
    std::uint64_t token = 0;
    WallClock clock;
    std::chrono::milliseconds tick{};
    std::chrono::milliseconds limit{};
    Report report;
    std::chrono::system_clock::time_point last_wall;
  };

  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Watch> current_;
  std::uint64_t last_token_ = 0;
  bool stopping_ = false;
  bool check_requested_ = false;
  std::thread thread_;  // started with the first watch
};

}  // namespace brisel::realtime
