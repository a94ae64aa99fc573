// What one notification costs the notification manager: recording a shown id with a full
// store (what the recording thread pays; the file is rewritten on a pool), the store's
// write with and without its syncs, reading a full store at start, one whole delivery
// (duplicate check, display and chime side by side, records) with the desktop and the chime
// answering at once, and the task thread's longest wait while a burst is shown.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/atomic_fs.hpp"
#include "notifications/manager.hpp"

namespace {

namespace asio = boost::asio;
using brisel::notifications::NotificationManager;

// A typical id: a UUID.
std::string id_of(std::size_t i) {
  std::string id = "6f1c2a4e-0b7d-4c1e-9a3f-";
  const std::string tail = std::to_string(100000000000 + i);
  return id + tail;
}

std::filesystem::path bench_dir(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
}

void BM_RecordSeenWithAFullStoreFile(benchmark::State& state) {
  const auto dir = bench_dir("brisel-bench-seen");
  asio::io_context io;
  {
    auto manager = NotificationManager::with_store_path(io.get_executor(), dir / "shown-notifications.json");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < brisel::notifications::kSeenCapacity; ++i) ids.push_back(id_of(i));
    manager->record_many_seen(ids);
    std::size_t next = ids.size();
    for (auto _ : state) manager->record_seen(id_of(next++));
    (void)manager->flush_store();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordSeenWithAFullStoreFile);

// The full store's write alone, durable (the product's: the file synced before the rename
// and the folder after it) and, for the difference, not synced: what the sync costs each
// shown notification. The temporary folder must be on a disk, not in memory, for the figure.
void BM_WriteAFullStore(benchmark::State& state, bool synced) {
  const auto dir = bench_dir(synced ? "brisel-bench-synced" : "brisel-bench-unsynced");
  std::filesystem::create_directories(dir);
  std::deque<std::string> ids;
  for (std::size_t i = 0; i < brisel::notifications::kSeenCapacity; ++i) ids.push_back(id_of(i));
  const auto text = brisel::notifications::seen_store::serialize(ids);
  const auto target = dir / "shown-notifications.json";
  for (auto _ : state) {
    const auto error = synced ? brisel::atomic_fs::write_atomic_synced(target, text)
                              : brisel::atomic_fs::write_atomic(target, text);
    if (error) state.SkipWithError(error.message().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_WriteAFullStore, synced, true);
BENCHMARK_CAPTURE(BM_WriteAFullStore, unsynced, false);

void BM_LoadAFullStoreFile(benchmark::State& state) {
  const auto dir = bench_dir("brisel-bench-load");
  std::filesystem::create_directories(dir);
  std::deque<std::string> ids;
  for (std::size_t i = 0; i < brisel::notifications::kSeenCapacity; ++i) ids.push_back(id_of(i));
  { std::ofstream(dir / "shown-notifications.json") << brisel::notifications::seen_store::serialize(ids); }
  for (auto _ : state) {
    auto seen = brisel::notifications::seen_store::load(dir / "shown-notifications.json");
    benchmark::DoNotOptimize(seen);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadAFullStoreFile);

class InstantSink final : public brisel::notifications::AlertSink {
 public:
  asio::awaitable<brisel::notifications::PlaybackReport> play_message_chime() override {
    co_return brisel::notifications::PlaybackReport{brisel::notifications::PlaybackRenderer::Platform,
                                                    brisel::notifications::PlaybackStatus::Started, std::nullopt};
  }
  void record(std::string_view, brisel::DiagnosticFields fields) override { benchmark::DoNotOptimize(fields); }
  asio::awaitable<brisel::notifications::DisplayResult> display_visual(
      brisel::notifications::DesktopNotification) override {
    co_return brisel::notifications::DisplayResult{};
  }
};

void BM_DeliverOneNotificationInMemory(benchmark::State& state) {
  asio::io_context io;
  auto manager = NotificationManager::create(io.get_executor());
  auto sink = std::make_shared<InstantSink>();
  std::size_t next = 0;
  for (auto _ : state) {
    brisel::notifications::DesktopNotification n;
    n.id = id_of(next++);
    n.title = "Ada Lovelace";
    n.target_type = "message";
    n.body = "See you at 10";
    n.route = "/messages/channel-7";
    n.kind = "dm_received";
    n.audible = true;
    asio::co_spawn(io, manager->deliver(sink, std::move(n), std::chrono::steady_clock::now()), asio::detached);
    io.restart();
    io.run();
  }
}
BENCHMARK(BM_DeliverOneNotificationInMemory);

// The instant sink that counts the notifications displayed (each recorded once its id is
// kept).
class CountingSink final : public brisel::notifications::AlertSink {
 public:
  asio::awaitable<brisel::notifications::PlaybackReport> play_message_chime() override {
    co_return brisel::notifications::PlaybackReport{brisel::notifications::PlaybackRenderer::Platform,
                                                    brisel::notifications::PlaybackStatus::Started, std::nullopt};
  }
  void record(std::string_view event, brisel::DiagnosticFields) override {
    if (event == "notification.displayed") ++displayed;
  }
  asio::awaitable<brisel::notifications::DisplayResult> display_visual(
      brisel::notifications::DesktopNotification) override {
    co_return brisel::notifications::DisplayResult{};
  }
  std::size_t displayed = 0;
};

// Until `total` are displayed and kept, a timer wanting the thread every millisecond: the
// longest it waited past its time. Then the thread's loop ends.
asio::awaitable<void> probe_task(asio::io_context& io, std::size_t total, std::shared_ptr<CountingSink> sink,
                                 std::chrono::steady_clock::duration& longest) {
  asio::steady_timer timer(io);
  while (sink->displayed < total) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    longest = std::max(longest, std::chrono::steady_clock::now() - timer.expiry());
  }
  io.stop();
}

brisel::notifications::DesktopNotification burst_note(std::string id) {
  brisel::notifications::DesktopNotification n;
  n.id = std::move(id);
  n.title = "Ada Lovelace";
  n.target_type = "message";
  n.body = "See you at 10";
  n.kind = "dm_received";
  n.audible = true;
  return n;
}

// One delivery started per turn of the thread, as frames come off the link one by one.
asio::awaitable<void> feed_task(std::shared_ptr<NotificationManager> manager, std::shared_ptr<CountingSink> sink,
                                std::vector<std::string> ids) {
  const auto executor = co_await asio::this_coro::executor;
  for (auto& id : ids) {
    asio::co_spawn(executor, manager->deliver(sink, burst_note(std::move(id)), std::chrono::steady_clock::now()),
                   asio::detached);
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// What the task thread's other work (the link's pings, the next frame, a call's ring start)
// waits while a burst of 500 notifications is shown with a full store on disk: a timer
// wanting the thread every millisecond notes how late it got it. The figure (the iteration's
// time) is the longest of those waits; "drained_ms" is how long until the last of the 500
// was shown and kept. The desktop and the chime answer at once, so the store's writes are
// all the thread could wait on. The temporary folder must be on a disk for the figure.
// Argument 0: the 500 all at once (the figure then also holds the work of starting 500
// deliveries in one go); 1: one started per turn of the thread; 2: as 1 with no store file,
// the floor the machine's own scheduling gives the figure.
void BM_TaskThreadLongestWaitWhile500Shown(benchmark::State& state) {
  const bool paced = state.range(0) >= 1;
  const bool on_disk = state.range(0) <= 1;
  constexpr std::size_t kBurst = 500;
  const auto dir = bench_dir("brisel-bench-burst");
  std::size_t next = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    asio::io_context io;
    // No display times out: the figure is the disk's alone.
    brisel::notifications::ManagerTimings timings;
    timings.display_timeout = std::chrono::hours(1);
    auto pool = std::make_shared<asio::thread_pool>(2);
    auto manager = on_disk ? NotificationManager::with_store_path(io.get_executor(),
                                                                  dir / "shown-notifications.json", timings, pool)
                           : NotificationManager::create(io.get_executor(), timings);
    std::vector<std::string> full;
    for (std::size_t i = 0; i < brisel::notifications::kSeenCapacity; ++i) full.push_back(id_of(next++));
    manager->record_many_seen(full);
    manager->flush_store();
    auto sink = std::make_shared<CountingSink>();
    std::chrono::steady_clock::duration longest{};
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, probe_task(io, kBurst, sink, longest), asio::detached);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kBurst; ++i) ids.push_back(id_of(next++));
    if (paced) {
      asio::co_spawn(io, feed_task(manager, sink, std::move(ids)), asio::detached);
    } else {
      for (auto& id : ids)
        asio::co_spawn(io, manager->deliver(sink, burst_note(std::move(id)), std::chrono::steady_clock::now()),
                       asio::detached);
    }
    io.run();
    const auto drained = std::chrono::steady_clock::now() - start;
    if (manager->seen_ids().size() != brisel::notifications::kSeenCapacity) state.SkipWithError("ids lost");
    const auto kept = brisel::notifications::seen_store::load(dir / "shown-notifications.json").shown.order();
    if (on_disk && !std::ranges::equal(kept, manager->seen_ids()))
      state.SkipWithError("the file lags");
    state.SetIterationTime(std::chrono::duration<double>(longest).count());
    state.counters["drained_ms"] = std::chrono::duration<double, std::milli>(drained).count();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TaskThreadLongestWaitWhile500Shown)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
