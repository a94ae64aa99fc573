/*
 * Covers the diagnostics log from single fields to the file on disk. Fields are collected into
 * events, events become JSON lines, and the log keeps the newest 300 in memory while its own
 * thread writes them out. Since that thread works behind the caller, tests call flush() or let the
 * log go out of scope before reading the file. A fixed clock makes the timestamps predictable, and
 * a replaceable writer lets one test hold the disk side still.
 */
#include "core/diagnostics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"

namespace brisel {
namespace {

using std::chrono::system_clock;

// A file that cannot be opened gives no lines, just like an empty one, and a final newline adds no
// extra line.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

DesktopDiagnostics::WallClock fixed_clock(std::int64_t ms) {
  return [ms] { return system_clock::time_point(std::chrono::milliseconds(ms)); };
}

// A blank value neither overwrites "first" nor creates "other", so one entry remains. Blank
// includes Unicode spaces: the byte sequences are a no-break space, an ideographic space and a
// line separator.
TEST(DiagnosticFields, BlankValuesNeverReplaceOrAdd) {
  auto fields = DiagnosticFields{}.with("reason", "first");
  for (const char* blank : {"", "   ", "\t\r\n", "\xC2\xA0", "\xE3\x80\x80 \xE2\x80\xA8"})
    fields = std::move(fields).with("reason", blank).with("other", blank);
  ASSERT_EQ(fields.entries().size(), 1u);
  EXPECT_EQ(*fields.find("reason"), "first");

  // Trimming only decides whether a value is blank; a value that is kept retains its padding.
  fields = std::move(fields).with("reason", std::string(" padded ")).with("reason", "second");
  EXPECT_EQ(*fields.find("reason"), "second");
  EXPECT_EQ(*DiagnosticFields{}.with("k", " padded ").find("k"), " padded ");
}

// Keys come out sorted, not in the order added: "version" goes in first but "platform" is written
// first. An event without fields has no "fields" key at all.
TEST(DiagnosticLines, CompactSortedAndEscaped) {
  DiagnosticEvent event{"app.started", 1700000000123,
                        DiagnosticFields{}.with("version", "0.1.6").with("platform", "macos")};
  EXPECT_EQ(diagnostics::event_line(event),
            R"({"tsMs":1700000000123,"event":"app.started","fields":{"platform":"macos","version":"0.1.6"}})");
  EXPECT_EQ(diagnostics::event_line({"e", 0, {}}), R"({"tsMs":0,"event":"e"})");

  DiagnosticEvent escaped{"x", 1, DiagnosticFields{}.with("v", "q\"b\\t\tn\nc\x01\x1f/\x7f\xC3\xA9\b\f\r")};
  EXPECT_EQ(diagnostics::event_line(escaped),
            "{\"tsMs\":1,\"event\":\"x\",\"fields\":{\"v\":\"q\\\"b\\\\t\\tn\\nc\\u0001\\u001f/\x7f\xC3\xA9\\b\\f\\r\"}}");
}

// Times before the epoch become 0 because the result is unsigned, and parts of a millisecond are
// cut off, not rounded: 1'999'999 ns gives 1.
TEST(DiagnosticLines, TimestampsSaturate) {
  EXPECT_EQ(diagnostics::epoch_millis(system_clock::time_point(std::chrono::milliseconds(-5))), 0u);
  EXPECT_EQ(diagnostics::epoch_millis(system_clock::time_point(std::chrono::nanoseconds(1'999'999))), 1u);
  EXPECT_EQ(diagnostics::epoch_millis(system_clock::time_point::max()),
            static_cast<std::uint64_t>(system_clock::time_point::max().time_since_epoch().count() / 1'000'000));
}

TEST(DesktopDiagnostics, FileMirrorsTheNewest300EventsAndStartsFresh) {
  test::TempDir dir;
  const auto path = dir.path() / "data" / "desktop-alert-diagnostics.jsonl";
  {
    // The inner scope ends the first run, so its event is recorded before the second log opens the
    // same path and must drop it.
    DesktopDiagnostics old_run(path, fixed_clock(5));
    old_run.record("old.event");
  }
  DesktopDiagnostics log(path, fixed_clock(42));
  log.record("app.started");
  log.flush();
  EXPECT_EQ(lines_of(path), std::vector<std::string>{R"({"tsMs":42,"event":"app.started"})"});

  // Together with "app.started" this makes 301 events, one above the limit, so the oldest falls
  // out and "e.1" leads the file.
  for (int i = 1; i <= 300; ++i) log.record("e." + std::to_string(i));
  log.flush();
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), R"({"tsMs":42,"event":"e.1"})");
  EXPECT_EQ(lines.back(), R"({"tsMs":42,"event":"e.300"})");
  EXPECT_EQ(log.events().size(), 300u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"data"});
}

TEST(DesktopDiagnostics, WithoutAPathEventsStayInMemory) {
  DesktopDiagnostics log(std::nullopt);
  log.record("x", DiagnosticFields{}.with("a", "b"));
  EXPECT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.directory(), std::nullopt);
  // A bare file name has no folder to report, while a full path reports its parent even before
  // that folder exists.
  EXPECT_EQ(DesktopDiagnostics(std::filesystem::path("file.jsonl")).directory(), std::nullopt);
  EXPECT_EQ(DesktopDiagnostics(std::filesystem::path("/not/yet/desktop-alert-diagnostics.jsonl")).directory(),
            std::filesystem::path("/not/yet"));
}

TEST(DesktopDiagnostics, AnUnwritableFolderLosesNoEventAndHealsLater) {
  test::TempDir dir;
  const auto folder = dir.path() / "blocked";
  // A plain file in the folder's place makes every attempt to create the folder or open the log
  // fail.
  std::ofstream(folder) << "a file where the folder should be";
  DesktopDiagnostics log(folder / "desktop-alert-diagnostics.jsonl", fixed_clock(1));
  log.record("lost.on.disk");
  log.flush();
  EXPECT_EQ(log.events().size(), 1u);
  std::filesystem::remove(folder);
  log.record("second");
  log.flush();
  // Each write carries the whole log, so the first success also brings the event that failed to
  // reach the disk before.
  EXPECT_EQ(lines_of(folder / "desktop-alert-diagnostics.jsonl").size(), 2u);
}

// Recording never waits on the disk: a writer that is stuck does not hold up the caller,
// and every write happens on the log's own thread, with the whole bounded log in order.
TEST(DesktopDiagnostics, RecordingNeverWaitsOnTheFile) {
  // A gate for the writer and a record of what it did. The mutex guards all of it, since the test
  // and the log's thread both use it.
  struct Writes {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::thread::id> threads;
    std::string last;
  };
  auto writes = std::make_shared<Writes>();
  DesktopDiagnostics log(std::filesystem::path("/unused/desktop-alert-diagnostics.jsonl"), fixed_clock(7),
                         [writes](const std::filesystem::path&, const std::string& content) {
                           std::unique_lock lock(writes->mutex);
                           // Waiting releases the mutex, so the test can take it below to open the
                           // gate.
                           writes->cv.wait(lock, [&] { return writes->open; });
                           writes->threads.push_back(std::this_thread::get_id());
                           writes->last = content;
                         });
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= 320; ++i) log.record("e." + std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "recording waited on the writer";
  EXPECT_EQ(log.events().size(), 300u);
  {
    std::lock_guard lock(writes->mutex);
    writes->open = true;
  }
  writes->cv.notify_all();
  // Must come after the gate is opened: with the writer still held, flush would wait for ever.
  log.flush();

  std::lock_guard lock(writes->mutex);
  ASSERT_FALSE(writes->threads.empty());
  // The number of writes is left open, but none may run on the recording thread.
  for (const auto& id : writes->threads) EXPECT_NE(id, std::this_thread::get_id());
  std::vector<std::string> lines;
  std::istringstream in(writes->last);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 300u);
  // 320 events against a limit of 300 drop the first 20, so the last write starts at "e.21".
  EXPECT_EQ(lines.front(), R"({"tsMs":7,"event":"e.21"})");
  EXPECT_EQ(lines.back(), R"({"tsMs":7,"event":"e.320"})");
}

TEST(DesktopDiagnostics, EventsRecordedJustBeforeTheEndReachTheFile) {
  test::TempDir dir;
  const auto path = dir.path() / "desktop-alert-diagnostics.jsonl";
  {
    // No flush here on purpose: the destructor itself has to write what is pending before the file
    // is read.
    DesktopDiagnostics log(path, fixed_clock(3));
    for (int i = 0; i < 50; ++i) log.record("burst");
  }
  EXPECT_EQ(lines_of(path).size(), 50u);
}

// Stands in for the application handle: state() hands back the log, or null when none is managed.
struct FakeApp {
  std::shared_ptr<DesktopDiagnostics> log;
  template <class T>
  std::shared_ptr<T> state() const {
    return log;
  }
};

TEST(DesktopDiagnostics, RecordAppSkipsSilentlyWithoutAManagedLog) {
  FakeApp without{};
  diagnostics::record_app(without, "nothing.happens");
  FakeApp with{std::make_shared<DesktopDiagnostics>(std::nullopt)};
  diagnostics::record_app(with, "recorded", DiagnosticFields{}.with("k", "v"));
  ASSERT_EQ(with.log->events().size(), 1u);
  EXPECT_EQ(with.log->events()[0].event, "recorded");
}

// Named, so that what wakes an idle application can be told apart by thread.
TEST(DesktopDiagnostics, WriterThreadCarriesItsName) {
  test::TempDir dir;
  auto count = [] {
    const auto names = test::thread_names();
    return std::count(names.begin(), names.end(), "brisel-diag");
  };
  const auto before = count();
  {
    DesktopDiagnostics diagnostics(dir.path() / "desktop-alert-diagnostics.jsonl");
    // The name may show up a moment after the constructor returns, so the count is polled.
    EXPECT_TRUE(test::eventually([&] { return count() == before + 1; }));
  }
  // Not polled: the thread must be gone by the time the destructor returns.
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace brisel
