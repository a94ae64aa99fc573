// The dock of the desktop: the badge on the application's launcher icon and the request for
// the user's attention when an important message arrives. Both go through the main window;
// their outcomes are recorded as diagnostics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/app.hpp"

namespace brisel::dock {

// The largest count the badge shows; larger counts show as this.
inline constexpr std::int64_t kBadgeCap = 2'147'483'647;
inline constexpr std::chrono::seconds kAttentionCooldown{30};

// What the launcher is asked to show for a count: nothing for 0, else the count up to the cap.
[[nodiscard]] std::optional<std::int64_t> badge_shown(std::uint32_t count) noexcept;

// Sets the badge (0 removes it) and records "dock.badge_updated" or "dock.badge_failed" with
// the count as given. Runs under the session lock: it hands the request to the desktop and
// returns, never waiting for it.
void set_badge_count(const platform::AppHandle& app, std::uint32_t count);

// The time of the last granted attention request: one request per cooldown.
class DockAttentionState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DockAttentionState(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // True, and the cooldown starts again, when no request was granted in the last 30 s.
  // The test and the stamp are one step: two messages arriving together ask once.
  [[nodiscard]] bool should_request();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The main window asks for the user's attention, unless the cooldown holds; records
// "dock.attention_requested", "dock.attention_skipped" (reason "state_unavailable" or
// "cooldown") or "dock.attention_failed".
void request_attention_for_important_message(const platform::AppHandle& app);

}  // namespace brisel::dock
