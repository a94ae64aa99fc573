// The answer to a sound lease: whether this device plays the message chime, the chime when
// it is due, and the acknowledgement to the service.
#include <utility>

#include "notifications/attention.hpp"
#include "notifications/native.hpp"
#include "notifications/ownership.hpp"
#include "realtime/client.hpp"
#include "realtime/link/link.hpp"
#include "wire/records.hpp"

namespace brisel::realtime::sound {

namespace {

using notifications::PlaybackStatus;

// Answers one sound lease from acceptance to acknowledgement. handle_assignment has the manager
// accept the lease, gets an outcome and an optional reason from decide, records them and sends
// them with the client's next sequence number. decide runs its checks in a fixed order and the
// first that applies gives the answer; the chime is tried when none does. It can wait for the
// notification to appear and for the chime's status, so the receive time is passed in and measured
// on the steady clock.
struct LeaseAnswer {
  // A view of a string literal in each answer decide gives, so it stays valid after that coroutine
  // is gone; reason owns its text instead.
  std::string_view outcome;
  std::optional<std::string> reason;
};

asio::awaitable<LeaseAnswer> decide(platform::AppHandle app,
                                    std::shared_ptr<notifications::NotificationManager> manager,
                                    wire::SoundAssignment assignment, std::chrono::steady_clock::time_point received) {
  notifications::AttentionSnapshot snapshot;
  if (auto attention = app.state<notifications::DesktopAttention>())
    snapshot = attention->snapshot(std::chrono::steady_clock::now());
  // Both ids must be present as well as equal, so a lease without a channel does not match a
  // window without an open conversation.
  if (snapshot.focused && assignment.target_channel_id && snapshot.active_conversation_id &&
      *assignment.target_channel_id == *snapshot.active_conversation_id)
    co_return LeaseAnswer{"visibly_handled", std::nullopt};
  // Comes before the expiry test, so an ineligible kind is answered as suppressed even when its
  // lease has also run out.
  if (!notifications::native::alert_audio_for_notification(assignment.kind, assignment.priority,
                                                           assignment.target_type.value_or("")))
    co_return LeaseAnswer{"suppressed", "ineligible_kind"};
  if (lease_expired(assignment.lease_ms, received, std::chrono::steady_clock::now()))
    co_return LeaseAnswer{"playback_failed", "lease_expired"};
  // No chime for a notification that is not on the desktop (unreadable, refused, held back):
  // the sound would announce nothing the user can see.
  auto shown = manager->wait_shown(assignment.notification_id, manager->timings().display_timeout);
  if (!co_await std::move(shown)) co_return LeaseAnswer{"suppressed", "not_displayed"};
  // The short circuit matters: a notification whose audio was already seen goes on without taking
  // a chime slot, and a slot is used up just for one that was not.
  if (!manager->is_audio_seen(assignment.notification_id) &&
      !manager->take_chime_slot(notifications::ChimeKind::Message, std::chrono::steady_clock::now()))
    co_return LeaseAnswer{"suppressed", "rate_limited"};
  auto chime = manager->assigned_audio(std::make_shared<notifications::AppAlertSink>(app), assignment);
  const auto status = co_await std::move(chime);
  if (status == PlaybackStatus::Started) co_return LeaseAnswer{"playback_started", std::nullopt};
  co_return LeaseAnswer{"playback_failed", std::string(notifications::reason_word(status))};
}

}  // namespace

bool lease_expired(std::uint64_t lease_ms, std::chrono::steady_clock::time_point received,
                   std::chrono::steady_clock::time_point now) noexcept {
  // A receive time later than now counts as nothing spent. A negative value could outweigh the
  // margin and become huge in the unsigned cast below.
  const auto spent = now > received ? now - received : std::chrono::steady_clock::duration::zero();
  // The margin ends a lease 250 ms early: with a lease of 2000 ms, 1749 ms spent gives 1999 and it
  // still runs, while 1750 ms gives 2000 and it is over. A lease of 250 ms or less is over on
  // arrival.
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(spent + kLeaseMargin).count();
  return static_cast<std::uint64_t>(elapsed_ms) >= lease_ms;
}

asio::awaitable<void> handle_assignment(platform::AppHandle app, wire::SoundAssignment assignment,
                                        std::chrono::steady_clock::time_point received) {
  auto manager = app.state<notifications::NotificationManager>();
  auto client = app.state<RealtimeClient>();
  // accept_lease is tested last, so a lease is not accepted when there is no client to answer
  // through. One that is refused ends here without an acknowledgement.
  if (!manager || !client || !manager->accept_lease(assignment.lease_id)) co_return;

  const auto answer = co_await decide(app, manager, assignment, received);
  diagnostics::record_app(app, "notification.sound_lease",
                          notifications::native::assignment_diagnostic_fields(assignment)
                              .with("outcome", answer.outcome)
                              .with("reason", answer.reason ? std::string_view(*answer.reason) : "none"));
  // Drawn after the decision, so acknowledgements are numbered in the order their answers are
  // ready, not in the order the leases came. The number is used up even if the send fails.
  const auto sequence = client->next_ack_sequence();
  if (!client->send_text(notifications::ownership::ack_command(assignment, answer.outcome, answer.reason, sequence)))
    diagnostics::record_app(app, "notification.sound_ack_unsent",
                            DiagnosticFields{}.with("reason", "transport_unavailable"));
}

}  // namespace brisel::realtime::sound
