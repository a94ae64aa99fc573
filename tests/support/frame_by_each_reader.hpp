// A received frame as the envelope and each record's own reader read it, one text pass per
// reader: what the one-pass wire::read_frame must give for the same text.
#pragma once

#include <optional>
#include <string_view>

#include "wire/records.hpp"

namespace brisel::test {

inline std::optional<wire::Frame> frame_by_each_reader(std::string_view text) {
  auto type = wire::frame_type(text);
  if (!type) return std::nullopt;
  wire::Frame frame{*type, wire::OtherFrame{}};
  if (*type == wire::kReady) {
    frame.record = wire::ReadyFrame{wire::ready_sound_ownership(text)};
  } else if (*type == wire::kNotificationCreated) {
    frame.record = wire::NotificationCreatedFrame{wire::parse_notification_created(text)};
  } else if (*type == wire::kNotificationSoundAssigned) {
    frame.record = wire::SoundAssignedFrame{wire::parse_sound_assignment(text)};
  } else if (*type == wire::kCallRinging) {
    frame.record = wire::CallRingingFrame{wire::parse_call_ringing(text)};
  } else if (*type == wire::kCallAccepted || *type == wire::kCallDeclined || *type == wire::kCallMissed ||
             *type == wire::kCallEnded) {
    frame.record = wire::CallEndFrame{wire::parse_call_id(text)};
  } else if (*type == wire::kMemberStatusUpdated) {
    frame.record = wire::MemberStatusFrame{wire::parse_member_status(text)};
  }
  return frame;
}

}  // namespace brisel::test
