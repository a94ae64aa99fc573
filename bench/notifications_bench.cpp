// What one notification costs the notification manager: recording a shown id with a full
// store (the whole file is rewritten under the store's lock, on the delivering task's
// thread), the store's write with and without its syncs, reading a full store at start, and
// one whole delivery (duplicate check, display
// and chime side by side, records) with the desktop and the chime answering at once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace
