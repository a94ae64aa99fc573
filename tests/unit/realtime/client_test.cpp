/*
 * Exercises the realtime client without a network: its timing rules, its outgoing queue, the
 * address it connects to, and the guards that keep a stopped connection from disturbing a newer
 * one. Those guards rest on a generation number that starts at 0 and goes up with stop(); a
 * connection hands in the generation it began with and is refused once that is out of date. Time
 * is passed in as values or read through a clock that a test can move. The last tests run a real
 * watch in the background and wait for its reports.
 */
#include "realtime/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace brisel::realtime {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Gives the same answer on every call; nullopt plays a source that failed.
RandomSource fixed(std::optional<std::uint64_t> value) {
  return [value] { return value; };
}

TEST(Jittered, AddsUpToHalfOfTheDurationByTheRandomNumber) {
  struct Case {
    milliseconds in;
    std::optional<std::uint64_t> random;
    milliseconds out;
  };
  // The results fit in + in/2 * (random % 1000) / 1000, cut to whole milliseconds. For 1s and 1999
  // the remainder is 999, so 499.5 ms is added as 499. For 30s and 999 it is 15000 * 999 / 1000 =
  // 14985 ms. A failed source adds nothing.
  const std::vector<Case> cases = {
      {1s, 0, 1000ms},
      {1s, 999, 1499ms},
      {1s, 1999, 1499ms},
      {1s, 500, 1250ms},
      {30s, 999, 44985ms},
      {30s, 0, 30000ms},
      {1s, std::nullopt, 1000ms},  // the source failed
      {30s, std::nullopt, 30000ms},
      {0ms, 999, 0ms},
      {1s, UINT64_MAX, 1307ms},  // 615/1000 of 500 ms
  };
  for (const auto& c : cases) EXPECT_EQ(client::jittered(c.in, fixed(c.random)), c.out) << c.in.count();
}

// 16s doubled would be 32s, so the limit cuts it to 30s, and from there the value stays put.
TEST(Backoff, DoublesFromOneSecondAndStopsAtThirty) {
  std::vector<milliseconds> sleeps;
  milliseconds backoff = 1s;
  for (int i = 0; i < 8; ++i) {
    sleeps.push_back(backoff);
    backoff = client::next_backoff(backoff, 30s);
  }
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // Doubling the largest count would overflow a signed number, so the limit has to hold here
  // without relying on that product.
  EXPECT_EQ(client::next_backoff(milliseconds::max(), 30s), 30s);
}

TEST(MaxConnectionAge, LiesBetweenFortyAndFortyFiveMinutes) {
  const RealtimeTimings timings;
  EXPECT_EQ(client::max_connection_age(timings, fixed(0)), 2400s);
  // The random part is 999/1000 of the five minutes between the two bounds: 300 s * 0.999 = 299.7
  // s. A failed source falls back to the lower bound, 40 minutes.
  EXPECT_EQ(client::max_connection_age(timings, fixed(999)), 2400s + 299700ms);
  EXPECT_EQ(client::max_connection_age(timings, fixed(std::nullopt)), 2400s);
}

TEST(WakeWatchdog, ReportsForwardJumpsOfTwentySecondsOrMore) {
  using wall = std::chrono::system_clock;
  const wall::time_point t0{std::chrono::hours(500000)};
  struct Case {
    wall::duration step;
    std::optional<milliseconds> gap;
    wall::time_point kept;
  };
  // The limit itself counts as a jump: 19s is quiet, 20s is reported. The reported gap is cut to
  // whole milliseconds, but the kept reading retains its microseconds, so the cut does not add up
  // over later checks.
  const std::vector<Case> cases = {
      {3s, std::nullopt, t0 + 3s}, {19s, std::nullopt, t0 + 19s},
      {20s, 20000ms, t0 + 20s},    {60s + 1500us, 60001ms, t0 + 60s + 1500us},  // whole milliseconds
      {-1h, std::nullopt, t0},                                                  // backwards: keep the last reading
      {0s, std::nullopt, t0},
  };
  for (const auto& c : cases) {
    const auto check = client::check_wake(t0, t0 + c.step, 20s);
    EXPECT_EQ(check.gap, c.gap);
    EXPECT_EQ(check.last_wall, c.kept);
  }
}

TEST(WakeWatchdog, StaysQuietAfterTheClockWentBackUntilItPassesTheLastReadingAgain) {
  using wall = std::chrono::system_clock;
  const wall::time_point t0{std::chrono::hours(500000)};
  auto last = t0;
  // The last reading is almost 30 minutes ahead of the one before it, yet it is no jump: each is
  // compared with t0, the furthest reading so far, and all three lie before it.
  for (const auto now : {t0 - 1h, t0 - 1h + 3s, t0 - 30min}) {
    const auto check = client::check_wake(last, now, 20s);
    EXPECT_FALSE(check.gap);
    last = check.last_wall;
  }
  EXPECT_EQ(last, t0);
  // Only the 3 s past t0 count, not the half hour regained since the last reading.
  EXPECT_FALSE(client::check_wake(last, t0 + 3s, 20s).gap);
}

TEST(OutboundQueue, HoldsSixtyFourTextsAndRefusesTheRest) {
  std::atomic<int> rings{0};
  OutboundQueue queue([&] { ++rings; });
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(queue.try_push(std::to_string(i)));
  EXPECT_FALSE(queue.try_push("65"));
  // The refused 65th text did not ring: the callback runs for accepted texts only.
  EXPECT_EQ(rings.load(), 64);
  EXPECT_EQ(queue.pop(), "0");
  // The pop freed one place, so the queue is full again with 64 texts when it is closed.
  EXPECT_TRUE(queue.try_push("again"));
  queue.close();
  EXPECT_FALSE(queue.try_push("after close"));
  // Closing drops what was still queued, so a reader gets nothing more even though 64 texts were
  // waiting.
  EXPECT_FALSE(queue.pop());
  EXPECT_TRUE(queue.empty());
}

AppConfig config(std::string api) {
  return AppConfig{std::move(api), "https://app.brisel.test", {}};
}

TEST(WsUrl, FollowsTheApiBaseAndFormEncodesTheTicket) {
  struct Case {
    std::string api;
    std::string ticket;
    std::string url;
  };
  // http becomes ws and https becomes wss. The ticket is form-encoded, so a space turns into `+`
  // and a real plus into `%2B`; `&` and `=` are escaped too, or they would split the query.
  const std::vector<Case> cases = {
      {"https://api.brisel.test", "abc", "wss://api.brisel.test/api/v1/realtime/ws?ticket=abc"},
      {"http://127.0.0.1:27820", "abc", "ws://127.0.0.1:27820/api/v1/realtime/ws?ticket=abc"},
      {"http://h:1", "a b+c&d=e", "ws://h:1/api/v1/realtime/ws?ticket=a+b%2Bc%26d%3De"},
      {"wss://already.test", "t", "wss://already.test/api/v1/realtime/ws?ticket=t"},  // used unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(RealtimeClient(config(c.api)).ws_url(c.ticket), c.url) << c.api;
  // A base that is no URL gives no address at all, so the caller has to check the result before
  // connecting.
  EXPECT_FALSE(RealtimeClient(config("not a url")).ws_url("t"));
  EXPECT_FALSE(RealtimeClient(config("")).ws_url("t"));
}

TEST(RealtimeClientState, SendTextNeedsAnOpenConnection) {
  RealtimeClient client(config("https://api.brisel.test"));
  EXPECT_FALSE(client.send_text("before any connection"));

  // A queue may be built without a callback; pushing to it must still work.
  auto queue = std::make_shared<OutboundQueue>(nullptr);
  // 0 is the generation of a client that has not been stopped yet.
  ASSERT_TRUE(client.set_outbound_if_current(0, queue));
  EXPECT_TRUE(client.send_text("one"));
  EXPECT_EQ(queue->pop(), "one");

  // Raises the generation to 1 and detaches the queue, so a text sent now is refused instead of
  // being left in a queue nobody reads.
  client.stop();
  EXPECT_FALSE(client.send_text("after stop"));
  // The stopped connection can no longer install its queue, nor clear a newer one.
  EXPECT_FALSE(client.set_outbound_if_current(0, queue));
  auto newer = std::make_shared<OutboundQueue>(nullptr);
  ASSERT_TRUE(client.set_outbound_if_current(1, newer));
  // Clearing goes by the identity of the queue: the old one is not installed any more, so the
  // newer one stays.
  client.clear_outbound_if(queue);
  EXPECT_TRUE(client.send_text("to the newer connection"));
  client.clear_outbound_if(newer);
  EXPECT_FALSE(client.send_text("between connections"));
}

TEST(RealtimeClientState, AStoppedGenerationNoLongerWritesTheState) {
  RealtimeClient client(config("https://api.brisel.test"));
  EXPECT_EQ(client.state(), ConnectionState::Disconnected);
  EXPECT_TRUE(client.set_state_if_current(0, ConnectionState::Connected));
  EXPECT_EQ(client.state(), ConnectionState::Connected);
  client.stop();
  EXPECT_EQ(client.generation(), 1u);
  EXPECT_EQ(client.state(), ConnectionState::Disconnected);
  // A late report from the stopped connection carries generation 0 while the client is at 1. Were
  // it accepted, the client would show Connected with no connection behind it.
  EXPECT_FALSE(client.set_state_if_current(0, ConnectionState::Connected));
  EXPECT_EQ(client.state(), ConnectionState::Disconnected);
}

TEST(RealtimeClientState, AckSequenceStartsAtZero) {
  RealtimeClient client(config("https://api.brisel.test"));
  EXPECT_EQ(client.next_ack_sequence(), 0u);
  EXPECT_EQ(client.next_ack_sequence(), 1u);
}

// The window is 5 s from the last accepted call, and refusals do not extend it. After t0, 3 s and
// 4 s are refused and 5 s passes; 9 s is then only 4 s later, and 10 s passes again.
TEST(RealtimeClientState, WakeReconcileIsDebouncedFromTheLastOneThatRan) {
  RealtimeClient client(config("https://api.brisel.test"));
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  EXPECT_TRUE(client.mark_wake_reconcile(t0));
  EXPECT_FALSE(client.mark_wake_reconcile(t0 + 3s));
  EXPECT_FALSE(client.mark_wake_reconcile(t0 + 4s));
  EXPECT_TRUE(client.mark_wake_reconcile(t0 + 5s));
  EXPECT_FALSE(client.mark_wake_reconcile(t0 + 9s));
  EXPECT_TRUE(client.mark_wake_reconcile(t0 + 10s));
}

TEST(RealtimeClientState, OneRunAtATimeAndAnOldRunsEndLeavesTheNewOneRunning) {
  boost::asio::io_context io;
  RealtimeClient client(config("https://api.brisel.test"));
  std::vector<std::uint64_t> launched;
  // Only notes the generation and starts no work, so a run counts as running until end_run() or
  // stop() says otherwise.
  auto launch = [&](const std::shared_ptr<RunTask>&, std::uint64_t generation) { launched.push_back(generation); };

  EXPECT_TRUE(client.begin_run(io.get_executor(), launch));
  EXPECT_FALSE(client.begin_run(io.get_executor(), launch));
  EXPECT_TRUE(client.running());

  client.stop();
  EXPECT_FALSE(client.running());
  EXPECT_TRUE(client.begin_run(io.get_executor(), launch));
  // The stopped run ends late: the new one keeps its flag.
  client.end_run(0);
  EXPECT_TRUE(client.running());
  EXPECT_FALSE(client.begin_run(io.get_executor(), launch));
  // The new run ends by itself: a later start begins again.
  client.end_run(1);
  EXPECT_FALSE(client.running());
  EXPECT_TRUE(client.begin_run(io.get_executor(), launch));
  // The third launch shares generation 1 with the second, because end_run() frees the flag without
  // raising the number; only stop() does that.
  EXPECT_EQ(launched, (std::vector<std::uint64_t>{0, 1, 1}));
  client.stop();
  io.run();  // the stop's cancellation runs on the task's strand
}

// No run ends by itself here, so a second launch can follow only after a stop, which has raised
// the generation.
TEST(RealtimeClientState, StartAndStopFromManyThreadsLeaveAtMostOneRun) {
  boost::asio::io_context io;
  RealtimeClient client(config("https://api.brisel.test"));
  std::mutex runs_mutex;
  std::vector<std::uint64_t> runs;
  auto launch = [&](const std::shared_ptr<RunTask>&, std::uint64_t generation) {
    std::lock_guard lock(runs_mutex);
    runs.push_back(generation);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // A third of the steps are stops. Adding the thread's index shifts them, so the threads do
        // not all stop at the same step.
        if ((i + t) % 3 == 0) {
          client.stop();
        } else {
          (void)client.begin_run(io.get_executor(), launch);
        }
      }
    });
  }
  // Joined before anything is read or destroyed, since the threads use the client, the context and
  // the launcher by reference.
  for (auto& thread : threads) thread.join();
  // Every launched run has its own generation: two never share one, so a run's end can
  // only clear the flag of its own.
  std::lock_guard lock(runs_mutex);
  // Strictly rising also fixes the order: launches must reach the list in the order of their
  // generations, not just with different ones. Starting at 1 keeps an empty list valid.
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_LT(runs[i - 1], runs[i]);
  client.stop();
  io.run();
}

}  // namespace
}  // namespace brisel::realtime

namespace brisel::realtime {
namespace {

using namespace std::chrono_literals;

// The real clock plus an offset in seconds. The offset is atomic because the test moves it while
// the watch reads it, and shared so that a clock handed out keeps it alive.
struct MovableClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  [[nodiscard]] WakeWatchdog::WallClock clock() const {
    return [s = seconds] { return std::chrono::system_clock::now() + std::chrono::seconds(s->load()); };
  }
};

struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::milliseconds> gaps;
  WakeWatchdog::Report report() {
    return [this](std::chrono::milliseconds gap) {
      std::lock_guard lock(mutex);
      gaps.push_back(gap);
      changed.notify_all();
    };
  }
  // True as soon as `count` gaps have arrived, including those that came before the call; false
  // when the limit runs out. Tests that expect silence pass a short limit, as they always wait it
  // out.
  bool wait(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return gaps.size() >= count; });
  }
};

TEST(WakeWatchdog, ReportsAForwardJumpOnceAndIgnoresAClockSetBack) {
  WakeWatchdog watchdog;
  MovableClock wall;
  Reports reports;
  (void)watchdog.watch(wall.clock(), 10ms, 20s, reports.report());
  *wall.seconds = -3600;
  // 80 ms leaves room for several checks at the 10 ms interval.
  EXPECT_FALSE(reports.wait(1, 80ms));
  *wall.seconds = 60;  // 60 s past the last forward reading
  ASSERT_TRUE(reports.wait(1));
  // The gap is the 60 s offset plus the little real time that has passed. Measured from the
  // reading set back by an hour, it would be about 3660 s, which the upper bound rules out.
  EXPECT_GE(reports.gaps.front(), 60s);
  EXPECT_LT(reports.gaps.front(), 61s);
  *wall.seconds = 200;  // the watch ended with its report
  // A further jump of 140 s goes unreported; another watch() call would be needed to see it.
  EXPECT_FALSE(reports.wait(2, 80ms));
}

TEST(WakeWatchdog, AnEndedOrReplacedWatchReportsNothing) {
  WakeWatchdog watchdog;
  MovableClock wall;
  Reports first;
  Reports second;
  const auto old = watchdog.watch(wall.clock(), 10ms, 20s, first.report());
  // Ended before the clock moves, so the jump that follows has no watch to notice it.
  watchdog.unwatch(old);
  *wall.seconds = 60;
  EXPECT_FALSE(first.wait(1, 80ms));

  const auto replaced = watchdog.watch(wall.clock(), 10ms, 20s, first.report());
  (void)watchdog.watch(wall.clock(), 10ms, 20s, second.report());
  // Had the old handle ended whichever watch is current, the second one would miss the next jump.
  watchdog.unwatch(replaced);  // no longer the current one: changes nothing
  *wall.seconds = 120;
  // The second watch began at an offset of 60 s, so moving to 120 s is a 60 s jump, well past the
  // 20 s limit.
  ASSERT_TRUE(second.wait(1));
  EXPECT_FALSE(first.wait(1, 30ms));
}

}  // namespace
}  // namespace brisel::realtime
