// In-app routes of alerts: relative paths into the web application, built only from ids,
// each id percent-encoded so that none can change the path's structure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel::notifications::routing {

// Every byte outside A-Z, a-z, 0-9, "-", ".", "_", "~" as "%XX" (upper-case hex).
[[nodiscard]] std::string encode_route_component(std::string_view text);

// "/calls/<channel>?callId=<call>"; empty ids are used as they are.
[[nodiscard]] std::string route_for_call(std::string_view channel_id, std::string_view call_id);

// The conversation route of a message-like notification; none without a channel id or for
// target types other than "thread", "message", "channel" and "message_ping".
[[nodiscard]] std::optional<std::string> route_for_notification(std::string_view target_type,
                                                                const std::optional<std::string>& channel_id,
                                                                const std::optional<std::string>& message_id,
                                                                const std::optional<std::string>& thread_parent_id);

}  // namespace brisel::notifications::routing
