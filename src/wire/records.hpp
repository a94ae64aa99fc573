// The realtime wire: the records read from the service's messages and the three texts the
// desktop sends. Every function is pure, thread-safe and never throws.
//
// Reading follows the wire rules of every record: keys a record does not name are skipped
// (however often they occur), a named key given twice in one object, a missing or null
// required field or a value of the wrong type fails the whole read, a missing or null
// optional field is absent, and only JSON whitespace may follow the top-level object.
// Documents nested deeper than kMaxNesting fail, so a hostile frame costs bounded work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisel::wire {

// Objects and arrays open at once, counted over the whole document (skipped values too).
inline constexpr std::size_t kMaxNesting = 64;

// The payload of "notification.created".
struct NotificationCreatedPayload {
  std::string notification_id;
  std::string title;
  std::string target_type;
  std::optional<std::string> kind;
  std::optional<std::string> priority;
  std::optional<std::string> target_channel_id;
  std::optional<std::string> target_message_id;
  std::optional<std::string> thread_parent_message_id;
  std::optional<std::string> body_preview;
  friend bool operator==(const NotificationCreatedPayload&, const NotificationCreatedPayload&) = default;
};

// The payload of "notification.sound.assigned": this device holds the lease to chime.
struct SoundAssignment {
  std::string notification_id;
  std::string lease_id;
  std::uint64_t lease_ms = 0;
  std::optional<std::string> kind;
  std::optional<std::string> priority;
  std::optional<std::string> target_channel_id;
  std::optional<std::string> target_type;
  friend bool operator==(const SoundAssignment&, const SoundAssignment&) = default;
};

struct CallRingingCaller {
  std::string display_name;
  friend bool operator==(const CallRingingCaller&, const CallRingingCaller&) = default;
};

// The payload of "call.ringing".
struct CallRingingPayload {
  std::string call_id;
  std::string channel_id;
  std::optional<CallRingingCaller> caller;
  std::optional<std::string> mode;  // "video" and "audio" are the words readers tell apart
  friend bool operator==(const CallRingingPayload&, const CallRingingPayload&) = default;
};

// The "data" of "member.status.updated".
struct MemberStatus {
  std::string member_id;
  std::optional<std::string> organization_id;
  friend bool operator==(const MemberStatus&, const MemberStatus&) = default;
};

// What a received message means for the desktop state.
struct StateSignal {
  struct Reconcile {
    friend bool operator==(const Reconcile&, const Reconcile&) = default;
  };
  struct Member {
    std::string member_id;
    std::optional<std::string> organization_id;
    friend bool operator==(const Member&, const Member&) = default;
  };
  struct Ignore {
    friend bool operator==(const Ignore&, const Ignore&) = default;
  };
  std::variant<Reconcile, Member, Ignore> value;
  friend bool operator==(const StateSignal&, const StateSignal&) = default;
};

// The attention values the report carries (a copy of the desktop's attention state).
struct AttentionReport {
  std::optional<std::string> active_conversation_id;
  std::optional<std::chrono::nanoseconds> interacted_ago;
  bool foreground = false;
};

inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kNotificationCreated = "notification.created";
inline constexpr std::string_view kNotificationSoundAssigned = "notification.sound.assigned";
inline constexpr std::string_view kCallRinging = "call.ringing";
inline constexpr std::string_view kCallAccepted = "call.accepted";
inline constexpr std::string_view kCallDeclined = "call.declined";
inline constexpr std::string_view kCallMissed = "call.missed";
inline constexpr std::string_view kCallEnded = "call.ended";
inline constexpr std::string_view kNotificationUpdated = "notification.updated";
inline constexpr std::string_view kUnreadCountsUpdated = "unread_counts.updated";
inline constexpr std::string_view kMemberStatusUpdated = "member.status.updated";

// One received frame, read in one pass: its type and the record that type names. A record
// that did not read is absent, so a reader can tell a broken frame of a known type from a
// frame it has no record for.
struct ReadyFrame {
  bool sound_ownership = false;  // as ready_sound_ownership
  friend bool operator==(const ReadyFrame&, const ReadyFrame&) = default;
};
struct NotificationCreatedFrame {
  std::optional<NotificationCreatedPayload> payload;
  friend bool operator==(const NotificationCreatedFrame&, const NotificationCreatedFrame&) = default;
};
struct SoundAssignedFrame {
  std::optional<SoundAssignment> assignment;
  friend bool operator==(const SoundAssignedFrame&, const SoundAssignedFrame&) = default;
};
struct CallRingingFrame {
  std::optional<CallRingingPayload> payload;
  friend bool operator==(const CallRingingFrame&, const CallRingingFrame&) = default;
};
// "call.accepted", "call.declined", "call.missed" and "call.ended".
struct CallEndFrame {
  std::optional<std::string> call_id;
  friend bool operator==(const CallEndFrame&, const CallEndFrame&) = default;
};
struct MemberStatusFrame {
  std::optional<MemberStatus> member;
  friend bool operator==(const MemberStatusFrame&, const MemberStatusFrame&) = default;
};
// Any other type; its meaning, if any, is in the type alone.
struct OtherFrame {
  friend bool operator==(const OtherFrame&, const OtherFrame&) = default;
};

struct Frame {
  std::string type;
  std::variant<OtherFrame, ReadyFrame, NotificationCreatedFrame, SoundAssignedFrame, CallRingingFrame, CallEndFrame,
               MemberStatusFrame>
      record;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Absent when the envelope does not read. Whatever the order of the frame's keys, the result
// is what frame_type and the record's own reader below give for the same text.
[[nodiscard]] std::optional<Frame> read_frame(std::string_view text);

// What the frame means for the desktop state; as state_signal(type, text).
[[nodiscard]] StateSignal state_signal(const Frame& frame);

// The envelope: the message's "type", compared byte for byte by the callers.
[[nodiscard]] std::optional<std::string> frame_type(std::string_view text);

// True only for a "ready" whose data grants sound ownership with a "leaseMs" other than 0.
[[nodiscard]] bool ready_sound_ownership(std::string_view text);

// Each present only when the text reads, its own "type" is the one named and "data" is there.
[[nodiscard]] std::optional<NotificationCreatedPayload> parse_notification_created(std::string_view text);
[[nodiscard]] std::optional<SoundAssignment> parse_sound_assignment(std::string_view text);
[[nodiscard]] std::optional<CallRingingPayload> parse_call_ringing(std::string_view text);
[[nodiscard]] std::optional<MemberStatus> parse_member_status(std::string_view text);

// The "callId" under "data" and "payload" of the four terminal call messages; the type is
// not looked at.
[[nodiscard]] std::optional<std::string> parse_call_id(std::string_view text);

// The type is the one the envelope read.
[[nodiscard]] StateSignal state_signal(std::string_view type, std::string_view text);

// {"type":"ping","id":"native-<count>"}
[[nodiscard]] std::string ping_text(std::uint64_t count);

// "notification.sound.ack" answering one lease; keys in ascending byte order, no reason
// key without a reason.
[[nodiscard]] std::string sound_ack_text(const SoundAssignment& assignment, std::string_view outcome,
                                         const std::optional<std::string>& reason, std::uint64_t sequence);

// "notification.attention"; whole milliseconds, the remainder dropped.
[[nodiscard]] std::string attention_text(const AttentionReport& report);

}  // namespace brisel::wire
