/*
 * Joins fixed path and query text with ids that have each passed through the encoder, so the
 * separators in a route come only from the literals here.
 */
#include "notifications/routing.hpp"

#include "support/url.hpp"

namespace brisel::notifications::routing {

namespace {
// Ids are not trimmed: only an empty one counts as absent.
bool present(const std::optional<std::string>& id) {
  return id && !id->empty();
}
}  // namespace

std::string encode_route_component(std::string_view text) {
  return support::percent_encode(text);
}

std::string route_for_call(std::string_view channel_id, std::string_view call_id) {
  return "/calls/" + encode_route_component(channel_id) + "?callId=" + encode_route_component(call_id);
}

std::optional<std::string> route_for_notification(std::string_view target_type,
                                                  const std::optional<std::string>& channel_id,
                                                  const std::optional<std::string>& message_id,
                                                  const std::optional<std::string>& thread_parent_id) {
  if (!present(channel_id)) return std::nullopt;
  // The type only admits or refuses; the ids choose the shape, so a "channel" target with a
  // message id still gets "?message=".
  if (target_type != "thread" && target_type != "message" && target_type != "channel" && target_type != "message_ping")
    return std::nullopt;
  std::string route = "/messages/" + encode_route_component(*channel_id);
  // The thread goes first because a reply can carry both ids: channel "a b", parent "5" and
  // message "7" give "/messages/a%20b?thread=5&message=7". An empty parent falls through to the
  // plain message form.
  if (present(thread_parent_id)) {
    const std::string parent = encode_route_component(*thread_parent_id);
    // Without a message id the thread opens at its parent message.
    route += "?thread=" + parent + "&message=" + (present(message_id) ? encode_route_component(*message_id) : parent);
  } else if (present(message_id)) {
    route += "?message=" + encode_route_component(*message_id);
  }
  return route;
}

}  // namespace brisel::notifications::routing
