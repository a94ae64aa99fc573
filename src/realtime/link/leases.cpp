// The answer to a sound lease: whether this device plays the message chime, the chime when
// it is due, and the acknowledgement to the service.
#include <utility>

#include "notifications/attention.hpp"
#include "notifications/delivery.hpp"
#include "notifications/native.hpp"
#include "notifications/ownership.hpp"
#include "notifications/ring.hpp"
#include "notifications/ring_tasks.hpp"
#include "realtime/client.hpp"
#include "realtime/link/link.hpp"

namespace brisel::realtime::sound {

namespace {

using notifications::PlaybackReport;
using notifications::PlaybackStatus;

struct LeaseAnswer {
  std::string_view outcome;
  std::optional<std::string> reason;
};

asio::awaitable<PlaybackReport> play_chime(platform::AppHandle app) {
  auto ring = app.state<notifications::RingPlayer>();
  auto pool = app.blocking_pool();
  if (!ring || !pool) co_return PlaybackReport{std::nullopt, PlaybackStatus::WorkerUnavailable, std::nullopt};
  co_return co_await notifications::ring::play_message_chime(std::move(ring), std::move(pool));
}

// The chime of an assigned notification, or Started when it already chimed here.
asio::awaitable<PlaybackStatus> assigned_audio(platform::AppHandle app, std::shared_ptr<AlertTargets> targets,
                                               SoundAssignment assignment) {
  auto fields = notifications::native::assignment_diagnostic_fields(assignment).with("source", "assignment");
  if (targets->is_audio_seen && targets->is_audio_seen(assignment.notification_id)) {
    diagnostics::record_app(app, "notification.audio",
                            std::move(fields).with("decision", "rejected").with("reason", "duplicate_event"));
    co_return PlaybackStatus::Started;
  }
  const auto report = co_await play_chime(app);
  if (report.status == PlaybackStatus::Started && targets->record_audio_seen)
    targets->record_audio_seen(assignment.notification_id);
  diagnostics::record_app(app, "notification.audio", notifications::delivery::report_fields(std::move(fields), report));
  co_return report.status;
}

asio::awaitable<LeaseAnswer> decide(platform::AppHandle app, std::shared_ptr<AlertTargets> targets,
                                    SoundAssignment assignment, std::chrono::steady_clock::time_point received) {
  notifications::AttentionSnapshot snapshot;
  if (auto attention = app.state<notifications::DesktopAttention>())
    snapshot = attention->snapshot(std::chrono::steady_clock::now());
  if (snapshot.focused && assignment.target_channel_id && snapshot.active_conversation_id &&
      *assignment.target_channel_id == *snapshot.active_conversation_id)
    co_return LeaseAnswer{"visibly_handled", std::nullopt};
  if (!notifications::native::alert_audio_for_notification(assignment.kind, assignment.priority,
                                                           assignment.target_type.value_or("")))
    co_return LeaseAnswer{"suppressed", "ineligible_kind"};
  if (lease_expired(assignment.lease_ms, received, std::chrono::steady_clock::now()))
    co_return LeaseAnswer{"playback_failed", "lease_expired"};
  const auto status = co_await assigned_audio(app, std::move(targets), assignment);
  if (status == PlaybackStatus::Started) co_return LeaseAnswer{"playback_started", std::nullopt};
  co_return LeaseAnswer{"playback_failed", std::string(notifications::reason_word(status))};
}

}  // namespace

bool lease_expired(std::uint64_t lease_ms, std::chrono::steady_clock::time_point received,
                   std::chrono::steady_clock::time_point now) noexcept {
  const auto spent = now > received ? now - received : std::chrono::steady_clock::duration::zero();
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(spent + kLeaseMargin).count();
  return static_cast<std::uint64_t>(elapsed_ms) >= lease_ms;
}

asio::awaitable<void> handle_assignment(platform::AppHandle app, SoundAssignment assignment,
                                        std::chrono::steady_clock::time_point received) {
  auto targets = app.state<AlertTargets>();
  auto client = app.state<RealtimeClient>();
  if (!targets || !targets->has_notification_manager() || !client) co_return;
  if (!targets->accept_lease || !targets->accept_lease(assignment.lease_id)) co_return;

  const auto answer = co_await decide(app, targets, assignment, received);
  diagnostics::record_app(app, "notification.sound_lease",
                          notifications::native::assignment_diagnostic_fields(assignment)
                              .with("outcome", answer.outcome)
                              .with("reason", answer.reason ? std::string_view(*answer.reason) : "none"));
  const auto sequence = client->next_ack_sequence();
  if (!client->send_text(notifications::ownership::ack_command(assignment, answer.outcome, answer.reason, sequence)))
    diagnostics::record_app(app, "notification.sound_ack_unsent",
                            DiagnosticFields{}.with("reason", "transport_unavailable"));
}

}  // namespace brisel::realtime::sound
