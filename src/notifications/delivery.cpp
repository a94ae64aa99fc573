/*
 * Turns a chime decision, or a playback report alone, into diagnostic fields added to those the
 * notification already carries.
 */
#include "notifications/delivery.hpp"

namespace brisel::notifications::delivery {

DiagnosticFields audio_fields(const DesktopNotification& notification, const AudioDecision& decision) {
  DiagnosticFields fields = notification.diagnostic_fields();
  if (const auto* suppressed = std::get_if<AudioDecision::Suppressed>(&decision.value))
    return std::move(fields).with("decision", "suppressed").with("reason", suppressed->reason).with("status", "Silent");
  if (std::holds_alternative<AudioDecision::Rejected>(decision.value))
    return std::move(fields).with("decision", "rejected").with("reason", "duplicate_event");
  // Chime is the one alternative left after the two returns above; a fourth alternative would need
  // its own branch before this get.
  const auto& chime = std::get<AudioDecision::Chime>(decision.value);
  if (!chime.report) return std::move(fields).with("decision", "failed").with("reason", "worker_unavailable");
  return report_fields(std::move(fields), *chime.report);
}

// Started alone counts as played: a WorkerUnavailable report gives the decision "failed" with its
// own reason and status words. The renderer and the platform reason are left out when the report
// has none.
DiagnosticFields report_fields(DiagnosticFields fields, const PlaybackReport& report) {
  fields = std::move(fields)
               .with("decision", report.status == PlaybackStatus::Started ? "played" : "failed")
               .with("reason", reason_word(report.status))
               .with("status", status_name(report.status));
  if (report.renderer) fields = std::move(fields).with("renderer", renderer_word(*report.renderer));
  if (report.platform_reason) fields = std::move(fields).with("platformReason", reason_word(*report.platform_reason));
  return fields;
}

}  // namespace brisel::notifications::delivery
