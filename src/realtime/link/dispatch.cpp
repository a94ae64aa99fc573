// What one received frame does: notifications, the ring and call window of an incoming
// call, the end of a ring, sound leases, the sound-ownership flag and desktop-state
// reconciles.
#include <optional>
#include <utility>
#include <variant>

#include "calls/commands.hpp"
#include "calls/overlay.hpp"
#include "dock/dock.hpp"
#include "notifications/manager.hpp"
#include "notifications/native.hpp"
#include "notifications/playback.hpp"
#include "notifications/ring.hpp"
#include "notifications/ring_tasks.hpp"
#include "realtime/client.hpp"
#include "realtime/link/link.hpp"
#include "state/requests.hpp"
#include "wire/records.hpp"

namespace brisel::realtime::client {

namespace {

// Turns one received text frame into its effects. dispatch_frame drops a frame whose generation is
// stale, parses the text, visits the record with one handler per frame kind, and then applies the
// state signal taken from the same frame. Work that has to wait, such as showing a notification,
// the ring answer or a sound lease, is spawned as a task on the app. Services are looked up
// through app.state, and a step whose service is missing is skipped or recorded. A ringing call
// carries its generation along, so that an answer arriving late can be compared with the link that
// is current by then.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// clang 16 deduces no template arguments for an aggregate without it.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

using notifications::DesktopNotification;
using state::ReconcileTrigger;

void record(const platform::AppHandle& app, std::string_view event, DiagnosticFields fields = {}) {
  diagnostics::record_app(app, event, std::move(fields));
}

using notifications::NotificationManager;

asio::awaitable<void> notification_task(platform::AppHandle app, std::shared_ptr<NotificationManager> manager,
                                        DesktopNotification notification) {
  // Read before the move below, after which the fields of notification can no longer be relied on.
  const bool audible = notification.audible;
  const bool shown = co_await manager->show(app, std::move(notification));
  // Asked for after the display has reported back, so a notification that was not shown, or a
  // silent one, draws no attention to the dock.
  if (shown && audible) dock::request_attention_for_important_message(app);
}

asio::awaitable<void> call_notification_task(platform::AppHandle app, std::shared_ptr<NotificationManager> manager,
                                             wire::CallRingingPayload payload) {
  auto notification = DesktopNotification::from_call_ringing(std::move(payload));
  (void)co_await manager->show(app, std::move(notification));
}

void on_ready(const platform::AppHandle& app, NotificationManager* manager, bool sound_ownership) {
  if (manager) {
    // Must come before send_attention below, which reads this flag through the manager and sends
    // nothing while it is false.
    manager->set_sound_ownership(sound_ownership);
    manager->reopen_display(app, "reconnect");
  }
  if (auto client = app.state<RealtimeClient>()) client->send_attention(app);
}

// The worker's answer, recorded when it comes. When the link was stopped meanwhile (a
// sign-in completion, an organisation switch), the frame is taken back whole, as a frame
// read after the stop would have been discarded: no ring may sound for a call whose window
// and notification a stopped link no longer stands behind.
asio::awaitable<void> ring_answer_task(platform::AppHandle app,
                                       std::shared_ptr<notifications::ring::PendingStart> pending, std::string call_id,
                                       std::string_view mode, std::uint64_t generation,
                                       std::optional<std::uint64_t> ringing) {
  auto answered = pending->answer();
  const auto status = co_await std::move(answered);
  record(app, "call.ring_audio",
         DiagnosticFields{}.with("status", notifications::status_name(status)).with("mode", mode));
  // Looked up after the wait, because the client may be gone or on another generation by the time
  // the worker answers. A missing client is treated like a stale one.
  auto client = app.state<RealtimeClient>();
  if (client && client->generation() == generation) co_return;
  record(app, "realtime.frame_discarded", DiagnosticFields{}.with("reason", "stale_generation"));
  // Only this frame's ringing: the same call rung again over the new link stays.
  if (ringing) {
    (void)calls::end_ringing(app, call_id, *ringing);
  } else {
    // No overlay was managed when the call rang, so there is no ringing number to match and the
    // call id alone has to do.
    calls::end_ringing(app, call_id);
  }
}

// Nothing here waits: the ring is asked for, the window and the notification follow at
// once, and the next frame is read while the worker answers.
void on_call_ringing(const platform::AppHandle& app, const std::shared_ptr<NotificationManager>& manager,
                     wire::CallRingingPayload payload, std::uint64_t generation) {
  auto ring = app.state<notifications::RingPlayer>();
  auto pending = std::make_shared<notifications::ring::PendingStart>(ring, payload.call_id, app.executor());
  // Stays empty without an overlay; ring_answer_task then ends the ringing by call id instead of
  // by number.
  std::optional<std::uint64_t> ringing;
  if (auto overlay = app.state<calls::CallOverlayManager>()) {
    ringing = overlay->show(app, payload);
    // The player's own cap when there is a player, else the default, so the call is still given up
    // as missed after a bounded time without one.
    const auto cap = ring ? ring->ring_cap() : notifications::kRingCap;
    app.spawn(calls::miss_after_cap(app, payload.call_id, *ringing, cap), "calls.ring_cap");
  }
  app.spawn(
      ring_answer_task(app, std::move(pending), payload.call_id, call_mode_label(payload.mode), generation, ringing),
      "realtime.call_ring");
  // Kept last because it moves payload away; the steps above still read its call id and mode.
  if (manager) app.spawn(call_notification_task(app, manager, std::move(payload)), "realtime.call_notification");
}

void on_notification_created(const platform::AppHandle& app, const std::shared_ptr<NotificationManager>& manager,
                             std::optional<wire::NotificationCreatedPayload> payload) {
  if (!payload) {
    record(app, "notification.payload_parse_failed");
    return;
  }
  // Built before the manager is checked, since the no_manager record below also needs its
  // diagnostic fields.
  auto notification = DesktopNotification::from_payload(std::move(*payload));
  if (manager) {
    app.spawn(notification_task(app, manager, std::move(notification)), "realtime.notification");
  } else {
    record(app, "notification.no_manager", notification.diagnostic_fields());
  }
}

void on_terminal_call(const platform::AppHandle& app, std::string_view type,
                      const std::optional<std::string>& call_id) {
  // Without a call id there is no ringing to pick out, so nothing is ended and the event type is
  // all that gets recorded.
  if (!call_id) {
    record(app, "call.terminal_parse_failed", DiagnosticFields{}.with("eventType", type));
    return;
  }
  record(app, "call.terminal_received", DiagnosticFields{}.with("eventType", type));
  // No ringing number is passed, unlike in ring_answer_task: the frame names a call, not one of
  // its ringings.
  calls::end_ringing(app, *call_id);
}

}  // namespace

// Returns views of string literals, so ring_answer_task can hold the result across its wait. An
// unknown mode such as "screen" becomes "other", which keeps raw frame text out of the
// diagnostics.
std::string_view call_mode_label(const std::optional<std::string>& mode) noexcept {
  if (!mode || *mode == "audio") return "audio";
  if (*mode == "video") return "video";
  return "other";
}

asio::awaitable<void> dispatch_frame(platform::AppHandle app, std::string text, std::uint64_t generation) {
  auto client = app.state<RealtimeClient>();
  // Tested before parsing, so a frame from a replaced connection leaves nothing but the discard
  // record. For example, a frame of generation 3 is dropped once the client is at 4, and so is any
  // frame when no client is managed.
  if (!client || client->generation() != generation) {
    record(app, "realtime.frame_discarded", DiagnosticFields{}.with("reason", "stale_generation"));
    co_return;
  }
  auto frame = wire::read_frame(text);
  if (!frame) {
    record(app, "realtime.frame_parse_failed");
    co_return;
  }
  auto manager = app.state<NotificationManager>();
  // Taken before the visit, because the handlers move payloads out of the frame this reads.
  const auto signal = wire::state_signal(*frame);

  // The handlers take mutable references so that they can move payloads out. There is no catch-all
  // among them, so a new record kind needs its own handler here before this compiles.
  std::visit(Overloaded{
                 [](wire::OtherFrame&) {},
                 [&](wire::ReadyFrame& ready) { on_ready(app, manager.get(), ready.sound_ownership); },
                 [&](wire::NotificationCreatedFrame& created) {
                   on_notification_created(app, manager, std::move(created.payload));
                 },
                 [&](wire::SoundAssignedFrame& assigned) {
                   if (!assigned.assignment) {
                     record(app, "notification.sound_lease_parse_failed");
                     return;
                   }
                   // The receive time is fixed here, not when the task first runs, so any time the
                   // task spends queued counts against the lease.
                   app.spawn(
                       sound::handle_assignment(app, std::move(*assigned.assignment), std::chrono::steady_clock::now()),
                       "realtime.sound_lease");
                 },
                 [&](wire::CallRingingFrame& call) {
                   if (!call.payload) {
                     record(app, "call.ringing_parse_failed");
                     return;
                   }
                   on_call_ringing(app, manager, std::move(*call.payload), generation);
                 },
                 [&](wire::CallEndFrame& end) { on_terminal_call(app, frame->type, end.call_id); },
                 [](wire::MemberStatusFrame&) {},
             },
             frame->record);
  // Also reached when a handler recorded a parse failure: a return inside a lambda leaves that
  // handler, not this function.
  apply_state_signal(app, signal);
}

void apply_state_signal(const platform::AppHandle& app, const wire::StateSignal& signal) {
  if (std::holds_alternative<wire::StateSignal::Reconcile>(signal.value)) {
    state::request_reconcile(app, ReconcileTrigger::Event);
    return;
  }
  const auto* member = std::get_if<wire::StateSignal::Member>(&signal.value);
  if (!member) return;
  auto auth = app.state<auth::AuthManager>();
  if (!auth) return;
  // A signal without an organisation id is judged by the member id alone.
  bool ours = true;
  if (member->organization_id) {
    const auto scope = auth->scope();
    // With a scope of organisation A and a signal for B this is false, and also when the scope has
    // no organisation at all.
    ours = scope.organization_id && *scope.organization_id == *member->organization_id;
  }
  if (ours && auth->is_current_member(member->member_id)) {
    state::request_reconcile(app, ReconcileTrigger::Event);
    return;
  }
  // Covers both mismatches: another member, and the right member in another organisation.
  record(app, "realtime.member_status_ignored", DiagnosticFields{}.with("reason", "other_member"));
}

}  // namespace brisel::realtime::client
