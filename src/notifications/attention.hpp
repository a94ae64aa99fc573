// What the desktop knows about its user's attention: main-window focus, the conversation the
// page shows, and the last interaction. The service uses it to pick which device chimes.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace brisel::notifications {

struct AttentionSnapshot {
  std::optional<std::string> active_conversation_id;
  std::optional<std::chrono::steady_clock::duration> interacted_ago;
  bool focused = false;
};

class DesktopAttention {
 public:
  using Clock = std::chrono::steady_clock;

  // Gaining focus counts as an interaction; losing it leaves the last interaction alone.
  void set_focused(bool focused, Clock::time_point now);

  // False, changing nothing, when an id is given that is not a hyphenated UUID. Otherwise
  // stores the id (none clears it) and moves the last interaction forward to now - ago
  // (never backwards).
  [[nodiscard]] bool report_renderer(std::optional<std::string> active_conversation_id,
                                     std::optional<Clock::duration> interacted_ago, Clock::time_point now);

  [[nodiscard]] AttentionSnapshot snapshot(Clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> active_conversation_id_;
  std::optional<Clock::time_point> last_interaction_;
  bool focused_ = false;
};

}  // namespace brisel::notifications
