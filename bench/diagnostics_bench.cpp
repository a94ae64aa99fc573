// The diagnostics log rewrites its whole file after every event, on a writer thread of its
// own; this measures what one event costs its caller once the log is full (in memory only,
// and with the file), and what a recorded event costs when the caller waits for the write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/diagnostics.hpp"

namespace {

void fill(brisel::DesktopDiagnostics& log) {
  for (std::size_t i = 0; i < brisel::DesktopDiagnostics::kMaxEvents; ++i)
    log.record("realtime.connected", brisel::DiagnosticFields{}.with("trigger", "startup").with("gapMs", "1234"));
}

void BM_RecordFullLogInMemory(benchmark::State& state) {
  brisel::DesktopDiagnostics log(std::nullopt);
  fill(log);
  for (auto _ : state) log.record("notification.audio", brisel::DiagnosticFields{}.with("outcome", "played"));
}
BENCHMARK(BM_RecordFullLogInMemory);

void BM_RecordFullLogToFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("brisel-bench-" + std::to_string(getpid()));
  {
    brisel::DesktopDiagnostics log(dir / "desktop-alert-diagnostics.jsonl");
    fill(log);
    // The writer makes the file from the log while the caller records: the slowest record
    // is the longest the caller was held by it.
    std::chrono::steady_clock::duration slowest{};
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      log.record("notification.audio", brisel::DiagnosticFields{}.with("outcome", "played"));
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    state.counters["slowest_us"] = std::chrono::duration<double, std::micro>(slowest).count();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordFullLogToFile);

void BM_RecordAndWriteFullLog(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("brisel-bench-flush-" + std::to_string(getpid()));
  {
    brisel::DesktopDiagnostics log(dir / "desktop-alert-diagnostics.jsonl");
    fill(log);
    for (auto _ : state) {
      log.record("notification.audio", brisel::DiagnosticFields{}.with("outcome", "played"));
      log.flush();
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordAndWriteFullLog);

}  // namespace
