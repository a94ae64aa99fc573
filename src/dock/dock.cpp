/*
 * Passes badge counts and attention requests to the main window and records how each one ended. A
 * badge count goes to the window on every call, while an attention request must first pass the
 * cooldown in DockAttentionState, which is looked up through the app handle and may be absent.
 */
#include "dock/dock.hpp"

#include <algorithm>
#include <string>

#include "config/app_context.hpp"
#include "core/diagnostics.hpp"

namespace brisel::dock {

std::optional<std::int64_t> badge_shown(std::uint32_t count) noexcept {
  if (count == 0) return std::nullopt;
  // Compared as 64-bit values, so 3,000,000,000 becomes 2,147,483,647 instead of wrapping to a
  // negative number.
  return std::min<std::int64_t>(count, kBadgeCap);
}

void set_badge_count(const platform::AppHandle& app, std::uint32_t count) {
  auto main = app.window(config::kMainWindowLabel);
  if (!main) {
    diagnostics::record_app(app, "dock.badge_failed", DiagnosticFields().with("reason", "window_unavailable"));
    return;
  }
  const bool accepted = main->set_badge_count(badge_shown(count));
  diagnostics::record_app(app, accepted ? "dock.badge_updated" : "dock.badge_failed",
                          DiagnosticFields().with("count", std::to_string(count)));
}

DockAttentionState::DockAttentionState(Clock clock) : clock_(std::move(clock)) {}

bool DockAttentionState::should_request() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // A refusal leaves the stamp alone: after a grant at 0 s, a call at 29 s is refused without
  // extending the wait, and one at 30 s passes.
  if (last_ && now - *last_ < kAttentionCooldown) return false;
  last_ = now;
  return true;
}

void request_attention_for_important_message(const platform::AppHandle& app) {
  auto state = app.state<DockAttentionState>();
  if (!state) {
    diagnostics::record_app(app, "dock.attention_skipped", DiagnosticFields().with("reason", "state_unavailable"));
    return;
  }
  // A grant starts the cooldown before the window is looked up, so it runs whether or not the
  // request then succeeds.
  if (!state->should_request()) {
    diagnostics::record_app(app, "dock.attention_skipped", DiagnosticFields().with("reason", "cooldown"));
    return;
  }
  auto main = app.window(config::kMainWindowLabel);
  if (!main) {
    diagnostics::record_app(app, "dock.attention_failed", DiagnosticFields().with("reason", "window_unavailable"));
    return;
  }
  // The desktop's single, informational attention request: the taskbar marks the window, or
  // the launcher while the window is hidden, until the user comes to it.
  const bool asked = main->set_urgent(true);
  diagnostics::record_app(app, asked ? "dock.attention_requested" : "dock.attention_failed");
}

}  // namespace brisel::dock
