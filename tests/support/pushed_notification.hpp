// A pushed direct message as the notification tests use it: from Ada, in channel-7, routed
// to message-9, chiming by policy.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "notifications/native.hpp"

namespace brisel::test {

inline notifications::DesktopNotification pushed_message(std::string id,
                                                         std::optional<std::string> body = "See you at 10") {
  wire::NotificationCreatedPayload payload;
  payload.notification_id = std::move(id);
  payload.title = "Ada Lovelace";
  payload.target_type = "message";
  payload.kind = "dm_received";
  payload.priority = "normal";
  payload.target_channel_id = "channel-7";
  payload.target_message_id = "message-9";
  payload.body_preview = std::move(body);
  return notifications::DesktopNotification::from_payload(std::move(payload));
}

}  // namespace brisel::test
