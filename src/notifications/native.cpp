/*
 * Turns pushed payloads, listed summaries and ringing calls into one DesktopNotification shape,
 * and reduces classification strings to fixed words for diagnostics. Pushed and listed records
 * share message_notification, which empties its source by moving from it, so anything needed from
 * the record is worked out first. A ringing call is built field by field, mostly from constants.
 * Body text and sound are decided separately by tables of kinds, so a kind can get a message body
 * and still be silent.
 */
#include "notifications/native.hpp"

#include <algorithm>
#include <array>

#include "notifications/routing.hpp"
#include "support/text.hpp"

namespace brisel::notifications {

namespace {

// The size must match the number of words: a larger one leaves empty entries at the end, and an
// empty kind would then count as listed instead of giving "other".
constexpr std::array<std::string_view, 23> kKindWords = {"unknown",
                                                         "dm_received",
                                                         "channel_mention",
                                                         "channel_message",
                                                         "standalone_thread",
                                                         "thread_reply",
                                                         "group_message",
                                                         "message_ping",
                                                         "channel_member_joined",
                                                         "scheduled_message_failed",
                                                         "scheduled_message_delivered",
                                                         "reaction_received",
                                                         "missed_call",
                                                         "call_knock",
                                                         "call_knock_joined",
                                                         "call_room_joined",
                                                         "call_knock_deferred",
                                                         "thread_stale",
                                                         "dm_reminder",
                                                         "block_end_reminder",
                                                         "call_ringing",
                                                         "catch_up_summary",
                                                         "system"};

// "unknown" is itself a listed word, so a priority sent as "unknown" and an absent one look the
// same in diagnostics.
constexpr std::array<std::string_view, 4> kPriorityWords = {"low", "normal", "high", "unknown"};

constexpr std::array<std::string_view, 12> kTargetTypeWords = {
    "call",     "thread",    "system",     "unknown",     "message",      "channel",
    "schedule", "call_room", "call_knock", "integration", "message_ping", "notification_summary"};

template <std::size_t N>
std::string_view listed_or_other(std::string_view value, const std::array<std::string_view, N>& words) {
  const auto it = std::find(words.begin(), words.end(), value);
  // Returns the table's own view or a literal, not a view of the argument, so the result stays
  // valid after the caller's string is gone.
  return it == words.end() ? std::string_view("other") : *it;
}

template <std::size_t N>
bool one_of(const std::optional<std::string>& value, const std::array<std::string_view, N>& words) {
  // An absent value is in no table, so callers need no check of their own before asking.
  return value && std::find(words.begin(), words.end(), *value) != words.end();
}

// These chime whatever the priority or target: a "thread_reply" of "low" priority is still
// audible.
constexpr std::array<std::string_view, 6> kChimingKinds = {"dm_received",   "thread_reply",    "message_ping",
                                                           "group_message", "channel_mention", "standalone_thread"};
// Listing a kind here differs from leaving it out of both tables: a "channel_message" with "high"
// priority and target "message" stays silent, while an unlisted kind with those values chimes.
constexpr std::array<std::string_view, 4> kSilentKinds = {"channel_member_joined", "scheduled_message_failed",
                                                          "scheduled_message_delivered", "channel_message"};
// Used for the fallback body only. "channel_message" is here though it is silent, and
// "dm_received" is not because it has a line of its own.
constexpr std::array<std::string_view, 6> kMessageKinds = {"thread_reply",    "message_ping",    "group_message",
                                                           "channel_mention", "channel_message", "standalone_thread"};

DiagnosticFields classification_fields(const std::optional<std::string>& kind,
                                       const std::optional<std::string>& priority,
                                       const std::optional<std::string>& target_type) {
  return DiagnosticFields{}
      .with("kind", native::kind_word(kind))
      .with("priority", native::priority_word(priority))
      .with("targetType", native::target_type_word(target_type));
}

// What pushed and listed notifications share: everything but the two flags.
template <class Source>
DesktopNotification message_notification(Source& source, std::string& id) {
  // The body and the route read the kind and target type, so both are made before those strings
  // are moved out below. The two flags keep their false defaults until the caller sets them.
  DesktopNotification out;
  out.body = native::notification_body_preview(source.kind, source.target_type, source.body_preview);
  out.route = routing::route_for_notification(source.target_type, source.target_channel_id, source.target_message_id,
                                              source.thread_parent_message_id);
  // The id comes as its own argument because the two sources name that field differently; it is a
  // reference into the source and is emptied too.
  out.id = std::move(id);
  out.title = support::isolate_bidi(source.title);
  out.target_type = std::move(source.target_type);
  out.kind = std::move(source.kind);
  out.priority = std::move(source.priority);
  return out;
}

}  // namespace

DesktopNotification DesktopNotification::from_payload(wire::NotificationCreatedPayload payload) {
  // Must come before message_notification, which moves the kind, priority and target type out of
  // the payload; afterwards the policy would judge moved-from strings.
  const bool audible = native::alert_audio_for_notification(payload.kind, payload.priority, payload.target_type);
  DesktopNotification out = message_notification(payload, payload.notification_id);
  out.audible = audible;
  out.catch_up = false;
  return out;
}

DesktopNotification DesktopNotification::from_summary(api::dto::NotificationSummary summary) {
  // The kind and priority are kept as they came, so a listed "dm_received" reports that kind in
  // diagnostics together with "silent".
  DesktopNotification out = message_notification(summary, summary.id);
  out.audible = false;  // catch-up notifications never chime
  out.catch_up = true;
  return out;
}

std::string DesktopNotification::call_ringing_id(std::string_view call_id) {
  return "call.ringing:" + std::string(call_id);
}

// Only this path fills call_id and channel_id. The sound policy is not consulted, though it would
// agree: "call_ringing" is in neither sound table and the target is "call", not "message".
DesktopNotification DesktopNotification::from_call_ringing(wire::CallRingingPayload payload) {
  DesktopNotification out;
  out.id = call_ringing_id(payload.call_id);
  // The caller's name cannot turn " is calling" around.
  out.title = support::isolate_bidi(native::caller_name(payload)) + " is calling";
  out.target_type = "call";
  // Any mode other than exactly "video" is announced as an audio call.
  out.body = payload.mode == "video" ? "Video call" : "Audio call";
  out.route = routing::route_for_call(payload.channel_id, payload.call_id);
  out.call_id = payload.call_id;
  out.channel_id = payload.channel_id;
  out.kind = "call_ringing";
  out.priority = "high";
  out.audible = false;
  out.catch_up = false;
  return out;
}

DiagnosticFields DesktopNotification::diagnostic_fields() const {
  // The target type is a plain string here, so it is never absent: an empty one is reported as
  // "other", not "unknown".
  return classification_fields(kind, priority, target_type).with("audioPolicy", audible ? "message_chime" : "silent");
}

namespace native {

std::string caller_name(const wire::CallRingingPayload& payload) {
  if (payload.caller) {
    const std::string_view trimmed = support::trim_unicode(payload.caller->display_name);
    // The name is cut before from_call_ringing isolates it, so the cut cannot remove what the
    // isolation adds. A name of nothing but whitespace falls through to "Someone".
    if (!trimmed.empty()) return support::truncate_characters(trimmed, kMaxCallerNameCharacters);
  }
  return "Someone";
}

std::optional<std::string> notification_body_preview(const std::optional<std::string>& kind,
                                                     std::string_view target_type,
                                                     const std::optional<std::string>& preview) {
  if (preview) {
    const std::string_view trimmed = support::trim_unicode(*preview);
    // The sender's words, set beside others on one line by some servers.
    if (!trimmed.empty()) return support::isolate_bidi(trimmed);
  }
  // Comes before the target test, which would otherwise give a direct message with target
  // "message" the general line. A "dm_received" with a blank preview gives "New direct message";
  // an absent kind with target "channel" gives no body.
  if (kind == "dm_received") return "New direct message";
  if (one_of(kind, kMessageKinds)) return "New message";
  if (target_type == "thread" || target_type == "message") return "New message";
  return std::nullopt;
}

bool alert_audio_for_notification(const std::optional<std::string>& kind, const std::optional<std::string>& priority,
                                  std::string_view target_type) {
  // The kind tables are asked first, so priority matters only for kinds in neither.
  // "reaction_received" on a "message" chimes at "high" and is silent at "normal".
  if (one_of(kind, kChimingKinds)) return true;
  if (one_of(kind, kSilentKinds)) return false;
  return target_type == "message" && priority == "high";
}

DiagnosticFields assignment_diagnostic_fields(const wire::SoundAssignment& assignment) {
  return classification_fields(assignment.kind, assignment.priority, assignment.target_type);
}

std::string_view kind_word(const std::optional<std::string>& kind) {
  // Absent and unrecognised stay apart: no kind gives "unknown", while "DM_Received" gives "other"
  // because case counts.
  return kind ? listed_or_other(*kind, kKindWords) : "unknown";
}

std::string_view priority_word(const std::optional<std::string>& priority) {
  return priority ? listed_or_other(*priority, kPriorityWords) : "unknown";
}

std::string_view target_type_word(const std::optional<std::string>& target_type) {
  return target_type ? listed_or_other(*target_type, kTargetTypeWords) : "unknown";
}

}  // namespace native
}  // namespace brisel::notifications
