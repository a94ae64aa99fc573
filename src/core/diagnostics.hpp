// The bounded log of what the application did in the background, mirrored after every
// event into a JSON-lines file.
#pragma once

#include <chrono>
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

  // Without a path the log lives in memory only. The file is not read: the first record
  // of a run replaces the previous run's file.
  explicit DesktopDiagnostics(std::optional<std::filesystem::path> path, WallClock clock = {});

  // Appends one event, drops the oldest beyond 300 and rewrites the file. Never fails
  // towards the caller; a failed write heals with the next event.
  void record(std::string_view event, DiagnosticFields fields = {});

  // The folder that holds the log file; none without a path or parent.
  [[nodiscard]] std::optional<std::filesystem::path> directory() const;

  // A copy of the events in memory, oldest first.
  [[nodiscard]] std::deque<DiagnosticEvent> events() const;

 private:
  void persist() const;  // called with the lock held

  mutable std::mutex mutex_;
  std::deque<DiagnosticEvent> events_;
  std::optional<std::filesystem::path> path_;
  WallClock clock_;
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
