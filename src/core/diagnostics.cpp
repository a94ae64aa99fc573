#include "core/diagnostics.hpp"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include "core/atomic_fs.hpp"
#include "core/user_folders.hpp"
#include "support/text.hpp"

namespace brisel {

DiagnosticFields DiagnosticFields::with(std::string_view key, std::string_view value) && {
  return std::move(*this).with(key, std::string(value));
}

DiagnosticFields DiagnosticFields::with(std::string_view key, std::string value) && {
  if (support::is_blank(value)) return std::move(*this);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace(std::string(key), std::move(value));
  }
  return std::move(*this);
}

const std::string* DiagnosticFields::find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

namespace diagnostics {

std::uint64_t epoch_millis(std::chrono::system_clock::time_point now) noexcept {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto sub_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (s > (kMax - static_cast<std::uint64_t>(sub_ms)) / 1000) return kMax;
  return s * 1000 + static_cast<std::uint64_t>(sub_ms);
}

namespace {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string event_line(const DiagnosticEvent& event) {
  std::string line = "{\"tsMs\":" + std::to_string(event.timestamp_ms) + ",\"event\":";
  append_json_string(line, event.event);
  if (!event.fields.empty()) {
    line += ",\"fields\":{";
    bool first = true;
    for (const auto& [key, value] : event.fields.entries()) {
      if (!first) line.push_back(',');
      first = false;
      append_json_string(line, key);
      line.push_back(':');
      append_json_string(line, value);
    }
    line.push_back('}');
  }
  line.push_back('}');
  return line;
}

}  // namespace diagnostics

DesktopDiagnostics::DesktopDiagnostics(std::optional<std::filesystem::path> path, WallClock clock, FileWriter writer)
    : path_(std::move(path)), clock_(std::move(clock)), writer_(std::move(writer)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (path_ && !path_->parent_path().empty()) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "brisel-diag");
      run_writer();
    });
  }
}

DesktopDiagnostics::~DesktopDiagnostics() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DesktopDiagnostics::record(std::string_view event, DiagnosticFields fields) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(DiagnosticEvent{std::string(event), diagnostics::epoch_millis(clock_()), std::move(fields)});
    while (events_.size() > kMaxEvents) events_.pop_front();
    ++recorded_;
    if (!thread_.joinable()) written_ = recorded_;
  }
  changed_.notify_one();
}

void DesktopDiagnostics::flush() const {
  std::unique_lock lock(mutex_);
  const auto target = recorded_;
  written_cv_.wait(lock, [&] { return written_ >= target; });
}

// Every write is the whole bounded log as it stands, so events recorded while a write was
// under way are never lost, only folded into the next one. Each event is turned into its
// line once, outside the lock: a burst of events must not hold every recording thread behind
// the formatting of the whole log.
void DesktopDiagnostics::run_writer() {
  std::deque<std::string> lines;
  std::uint64_t formatted = 0;  // events recorded so far that have their line in `lines`
  std::vector<DiagnosticEvent> fresh;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || written_ != recorded_; });
    if (written_ == recorded_) return;  // stopping, and the file is up to date
    const auto target = recorded_;
    // Events dropped from memory before their line was made are not in the file either.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(target - formatted, events_.size()));
    fresh.assign(events_.end() - static_cast<std::ptrdiff_t>(count), events_.end());
    lock.unlock();
    for (const auto& e : fresh) lines.push_back(diagnostics::event_line(e));
    fresh.clear();
    while (lines.size() > kMaxEvents) lines.pop_front();
    formatted = target;
    std::string content;
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size() + 1;
    content.reserve(size);
    for (const auto& line : lines) {
      content += line;
      content.push_back('\n');
    }
    write_file(content);
    lock.lock();
    written_ = target;
    written_cv_.notify_all();
  }
}

void DesktopDiagnostics::write_file(const std::string& content) const {
  try {
    if (writer_) {
      writer_(*path_, content);
      return;
    }
    std::error_code ec;
    // The log's folder is the user's alone, also when it was removed while running.
    const bool made = !std::filesystem::is_directory(path_->parent_path(), ec);
    if (user_folders::make_folders(path_->parent_path())) return;
    if (made) std::filesystem::permissions(path_->parent_path(), std::filesystem::perms::owner_all, ec);
    (void)atomic_fs::write_atomic(*path_, content);
  } catch (...) {
    // Write errors are ignored; the next event writes the whole log again.
  }
}

std::optional<std::filesystem::path> DesktopDiagnostics::directory() const {
  std::lock_guard lock(mutex_);
  if (!path_) return std::nullopt;
  auto parent = path_->parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::deque<DiagnosticEvent> DesktopDiagnostics::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace brisel
