// The menu's texts and switches for one desktop state: the summary line, the messages line,
// the session item, which presence status carries the mark and what may be clicked. Pure:
// no menu, session or clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/manager.hpp"

namespace brisel::tray {

// What the menu's session item does when clicked.
enum class TraySessionAction : std::uint8_t { SignIn = 0, SignOut = 1, Unavailable = 2 };

struct TrayLabels {
  std::string summary_text;
  std::string messages_text;
  std::string session_action_text;
  // "open", "protected", "reachable" or "off": the status item that carries the mark.
  std::optional<std::string> selected_status;
  bool clear_enabled = false;  // applies only together with status_enabled
  bool session_action_enabled = true;
  bool status_enabled = false;
  TraySessionAction session_action_kind = TraySessionAction::SignIn;

  [[nodiscard]] static TrayLabels from_state(const auth::DesktopState& state);

  friend bool operator==(const TrayLabels&, const TrayLabels&) = default;
};

namespace labels {

// The menu before the first desktop state is applied, while the stored session (if any) is
// still being checked with the service: not "Signed out", which it may well not be, and no
// sign-in offered that would start a second one beside it.
inline constexpr std::string_view kCheckingSummary = "Checking sign-in...";

// The status's display name: the server's label when it has more than white space (trimmed),
// else the name of a known key, else the key itself.
[[nodiscard]] std::string backend_label_or_fallback(std::string_view key, const std::optional<std::string>& label);

// The status item a status key marks: none for a key outside the known ones.
[[nodiscard]] std::optional<std::string> status_item_key(std::string_view key);

// "Next: …" for a schedule and its current block index.
[[nodiscard]] std::string next_block_text(const api::dto::DesktopStateSchedule& schedule);

}  // namespace labels
}  // namespace brisel::tray
