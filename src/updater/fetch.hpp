// Downloads for the updater: HTTPS only, redirects that never leave HTTPS, and a size cap
// that holds whatever length the server announces (or does not).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::updater {

// Set once, from any thread, to end every transfer that carries it and to refuse later
// ones: the application's end sets it so that quitting never waits on a download. A
// transfer waiting on a silent server wakes on it at once rather than at its next poll.
class TransferCancel {
 public:
  TransferCancel();
  TransferCancel(const TransferCancel&) = delete;
  TransferCancel& operator=(const TransferCancel&) = delete;
  ~TransferCancel();

  void cancel() noexcept;
  [[nodiscard]] bool cancelled() const noexcept;
  // Readable once cancelled; -1 when none could be made (transfers then notice the flag
  // within a second).
  [[nodiscard]] int wake_fd() const noexcept { return wake_fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int wake_fd_ = -1;
};

struct FetchOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The whole transfer; 0 for none (a large download on a slow line may take long).
  std::chrono::milliseconds total_timeout{std::chrono::minutes(30)};
  // A transfer slower than one byte a second for this long is given up.
  std::chrono::seconds stall_timeout{60};
  long max_redirects = 5;
  std::string user_agent;
  // Test only: trust exactly this CA (a PEM file) instead of the system store.
  std::optional<std::string> ca_file;
  std::shared_ptr<const TransferCancel> cancel;  // none: runs to its end or its time-outs
};

enum class FetchFailure {
  NotHttps,   // the URL, or a redirect, names another scheme
  TooLarge,   // announced or received beyond the cap
  Transport,  // connection, TLS, time-out, redirect limit
  Untrusted,  // the host's certificate did not verify (or the CA file to check it with is unreadable)
  Status,     // the final answer was not 200
  Storage,    // the local file could not be written
  Cancelled,  // its TransferCancel was set
};

struct FetchError {
  FetchFailure kind = FetchFailure::Transport;
  std::string text;  // libcurl's description or a fixed phrase; never a body
  long http_status = 0;  // the final answer's status, for Status
};

// True for an absolute "https://" URL (scheme compared without case).
[[nodiscard]] bool is_https_url(std::string_view url);

// The body of a 200 answer, at most `cap` bytes. Blocks: run it on the blocking pool.
[[nodiscard]] std::expected<std::string, FetchError> fetch_text(std::string_view url, std::size_t cap,
                                                                const FetchOptions& options);

// Writes the body of a 200 answer into `file`, created new (never an existing file), at
// most `cap` bytes. On failure the file may hold a part; the caller removes it. Blocks.
[[nodiscard]] std::expected<void, FetchError> fetch_to_file(std::string_view url, const std::filesystem::path& file,
                                                            std::uint64_t cap, const FetchOptions& options);

}  // namespace brisel::updater
