// The main window when its page cannot be fetched: instead of the engine's raw error text
// it shows a page of the application's own that says what failed and offers "Try again",
// and it loads the page again by itself, with back-off, and at once when the window gains
// focus or the machine wakes, until the web application loads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/app.hpp"

namespace brisel::shell {

struct PageRecoveryOptions {
  std::chrono::milliseconds first_retry{std::chrono::seconds(2)};
  std::chrono::milliseconds longest_retry{std::chrono::seconds(60)};
};

namespace page_recovery {

// The wait before the next attempt after `failures` failed loads in a row (at least one):
// the first delay (1 ms at least), doubled per failure, never beyond the longest.
[[nodiscard]] std::chrono::milliseconds retry_delay(unsigned failures, const PageRecoveryOptions& options) noexcept;

// Whether focus or a wake may start an attempt now: not sooner than the first delay after
// the previous attempt (none yet: at once), so a burst of focus changes does not hammer
// the service.
[[nodiscard]] bool may_retry_on_wake(std::optional<std::chrono::steady_clock::time_point> last_attempt,
                                     std::chrono::steady_clock::time_point now,
                                     const PageRecoveryOptions& options) noexcept;

// The failure as a sentence for the user: what could not be reached and why, in words.
[[nodiscard]] std::string failure_sentence(platform::LoadFailure failure, std::string_view url);

// The page shown in place of the one that failed. Its "Try again" loads `url`; relative
// addresses in it resolve against `web_origin`, so in-app navigations still work from it.
[[nodiscard]] std::string failure_page(platform::LoadFailure failure, std::string_view url,
                                       std::string_view web_origin);

// The diagnostic word of a failure ("connection_refused", "host_not_found", ...).
[[nodiscard]] std::string_view failure_word(platform::LoadFailure failure) noexcept;

}  // namespace page_recovery

// Managed state; every member may be called from any thread.
class MainPageRecovery : public std::enable_shared_from_this<MainPageRecovery> {
 public:
  explicit MainPageRecovery(PageRecoveryOptions options = {}) : options_(options) {}

  // A load in the main window: a network failure shows the failure page and schedules the
  // next attempt; an http(s) document that commits or finishes ends the recovery.
  void on_page_load(const platform::AppHandle& app, const platform::PageLoad& load);

  // Focus gained, wake or reopen: try again now while the failure page shows.
  void retry_now(const platform::AppHandle& app, std::string_view trigger);

  // The address being recovered; none while the page is fine.
  [[nodiscard]] std::optional<std::string> failed_url() const;

 private:
  // With mutex_ held: loads the failed address again and schedules the attempt after it.
  void attempt_locked(const platform::AppHandle& app, std::string_view trigger);
  void schedule_locked(const platform::AppHandle& app, std::chrono::milliseconds delay);
  void on_timer(const platform::AppHandle& app, std::uint64_t generation);
  static boost::asio::awaitable<void> wake_after(std::weak_ptr<MainPageRecovery> recovery, platform::AppHandle app,
                                                 std::chrono::milliseconds delay, std::uint64_t generation);

  const PageRecoveryOptions options_;
  mutable std::mutex mutex_;
  std::optional<std::string> failed_url_;
  unsigned failures_ = 0;
  std::uint64_t generation_ = 0;  // moves on with every schedule; older timers do nothing
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;
};

}  // namespace brisel::shell
