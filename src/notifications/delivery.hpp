// The diagnostic fields of one chime decision and of one playback report.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/diagnostics.hpp"
#include "notifications/native.hpp"
#include "notifications/playback.hpp"

namespace brisel::notifications {

struct AudioDecision {
  // The chime was asked for; the report of the attempt, if one came back.
  struct Chime {
    std::optional<PlaybackReport> report;
    friend bool operator==(const Chime&, const Chime&) = default;
  };
  // No chime by policy; the reason is a fixed word.
  struct Suppressed {
    std::string reason;
    friend bool operator==(const Suppressed&, const Suppressed&) = default;
  };
  // No chime: this notification already chimed.
  struct Rejected {
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<Chime, Suppressed, Rejected> value;
  friend bool operator==(const AudioDecision&, const AudioDecision&) = default;
};

namespace delivery {

// The notification's fields, then "decision", "reason" and, where known, "status",
// "renderer" and "platformReason".
[[nodiscard]] DiagnosticFields audio_fields(const DesktopNotification& notification, const AudioDecision& decision);

[[nodiscard]] DiagnosticFields report_fields(DiagnosticFields fields, const PlaybackReport& report);

}  // namespace delivery
}  // namespace brisel::notifications
