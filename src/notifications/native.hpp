// One alert for the user, whether pushed, listed by a catch-up or made for a ringing call:
// its texts, its in-app route, the service's classification words and its sound policy.
// Diagnostics describe an alert only with fixed words, never with its texts or ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/dto.hpp"
#include "core/diagnostics.hpp"
#include "wire/records.hpp"

namespace brisel::notifications {

struct DesktopNotification {
  std::string id;  // "call.ringing:<call id>" for a ringing call
  std::string title;
  std::string target_type;
  std::optional<std::string> body;
  std::optional<std::string> route;
  std::optional<std::string> kind;
  std::optional<std::string> priority;
  bool audible = false;   // the message chime may play for it
  bool catch_up = false;  // it came from a catch-up list (never chimes)
  // A ringing call's ids: its notification can answer or reject the call.
  std::optional<std::string> call_id;
  std::optional<std::string> channel_id;

  [[nodiscard]] static DesktopNotification from_payload(wire::NotificationCreatedPayload payload);
  [[nodiscard]] static DesktopNotification from_summary(api::dto::NotificationSummary summary);
  [[nodiscard]] static DesktopNotification from_call_ringing(wire::CallRingingPayload payload);
  // The id (and so the desktop's key) of a ringing call's notification, by which it is
  // withdrawn when the call is over.
  [[nodiscard]] static std::string call_ringing_id(std::string_view call_id);

  // "kind", "priority", "targetType" reduced to listed words, and "audioPolicy".
  [[nodiscard]] DiagnosticFields diagnostic_fields() const;

  friend bool operator==(const DesktopNotification&, const DesktopNotification&) = default;
};

namespace native {

// A caller's name is shown in a notification's title and on the call window, whose page
// shows two lines of it: a longer one is cut, on a character boundary.
inline constexpr std::size_t kMaxCallerNameCharacters = 200;

// The caller's display name trimmed and cut, or "Someone"; as it came (directional
// controls and all).
[[nodiscard]] std::string caller_name(const wire::CallRingingPayload& payload);

// The trimmed preview, else a fallback line for message-like kinds and targets, else none.
[[nodiscard]] std::optional<std::string> notification_body_preview(const std::optional<std::string>& kind,
                                                                   std::string_view target_type,
                                                                   const std::optional<std::string>& preview);

// The sound policy: the kind decides; unknown or absent kinds chime only for high-priority
// messages. Exact, case-sensitive comparisons.
[[nodiscard]] bool alert_audio_for_notification(const std::optional<std::string>& kind,
                                                const std::optional<std::string>& priority,
                                                std::string_view target_type);

// "kind", "priority" and "targetType" of a sound lease, reduced like a notification's.
[[nodiscard]] DiagnosticFields assignment_diagnostic_fields(const wire::SoundAssignment& assignment);

// The listed word itself, "unknown" for none, "other" for anything not listed.
[[nodiscard]] std::string_view kind_word(const std::optional<std::string>& kind);
[[nodiscard]] std::string_view priority_word(const std::optional<std::string>& priority);
[[nodiscard]] std::string_view target_type_word(const std::optional<std::string>& target_type);

}  // namespace native
}  // namespace brisel::notifications
