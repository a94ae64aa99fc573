// The bounded log of what the application did in the background, mirrored after every
// event into a JSON-lines file by a writer thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace brisel {

// Fields of one event, sorted by key. A value that is blank after Unicode trimming is
// never stored; stored values keep their own spaces.
class DiagnosticFields {
 public:
  DiagnosticFields() = default;

  [[nodiscard]] DiagnosticFields with(std::string_view key, std::string_view value) &&;
  [[nodiscard]] DiagnosticFields with(std::string_view key, std::string value) &&;
  [[nodiscard]] DiagnosticFields with(std::string_view key, const char* value) && {
    return std::move(*this).with(key, std::string_view(value));
  }

  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& entries() const noexcept { return entries_; }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const std::string* find(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

struct DiagnosticEvent {
  std::string event;
  std::uint64_t timestamp_ms = 0;
  DiagnosticFields fields;
};

class DesktopDiagnostics {
 public:
  static constexpr std::size_t kMaxEvents = 300;
  static constexpr std::string_view kFileName = "desktop-alert-diagnostics.jsonl";

  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // Writes the whole file content to the path; failures are the writer's to ignore.
  using FileWriter = std::function<void(const std::filesystem::path&, const std::string&)>;

  // Without a path the log lives in memory only. The file is not read: the first record
  // of a run replaces the previous run's file. With a path, a writer thread of the log's own
  // does every file write, so that no caller (the GTK main thread above all) ever waits on
  // the disk. `writer` replaces the atomic write, for tests.
  explicit DesktopDiagnostics(std::optional<std::filesystem::path> path, WallClock clock = {}, FileWriter writer = {});
  DesktopDiagnostics(const DesktopDiagnostics&) = delete;
  DesktopDiagnostics& operator=(const DesktopDiagnostics&) = delete;
  // Writes what is still pending, on the writer thread, and ends it.
  ~DesktopDiagnostics();

  // Appends one event in memory, drops the oldest beyond 300 and asks the writer thread to
  // rewrite the file. Never waits on the file and never fails towards the caller; a failed
  // write heals with the next event.
  void record(std::string_view event, DiagnosticFields fields = {});

  // Waits until the file holds every event recorded before this call (at once without a
  // path).
  void flush() const;

  // The folder that holds the log file; none without a path or parent.
  [[nodiscard]] std::optional<std::filesystem::path> directory() const;

  // A copy of the events in memory, oldest first.
  [[nodiscard]] std::deque<DiagnosticEvent> events() const;

 private:
  void write_file(const std::string& content) const;
  void run_writer();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::condition_variable written_cv_;
  std::deque<DiagnosticEvent> events_;
  std::uint64_t recorded_ = 0;  // events recorded so far
  std::uint64_t written_ = 0;   // of those, how many the file holds
  bool stopping_ = false;
  std::optional<std::filesystem::path> path_;
  WallClock clock_;
  FileWriter writer_;
  std::thread thread_;
};

namespace diagnostics {

// Milliseconds since the Unix epoch: 0 before the epoch, saturated at the u64 maximum.
[[nodiscard]] std::uint64_t epoch_millis(std::chrono::system_clock::time_point now) noexcept;

// One event as its file line (without the line feed).
[[nodiscard]] std::string event_line(const DiagnosticEvent& event);

// Records through the application's managed log; does nothing when none is managed.
template <class App>
void record_app(const App& app, std::string_view event, DiagnosticFields fields = {}) {
  if (auto log = app.template state<DesktopDiagnostics>()) log->record(event, std::move(fields));
}

}  // namespace diagnostics
}  // namespace brisel
