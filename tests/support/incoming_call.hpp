// A "call.ringing" frame as the local service pushes it, and what the realtime link's
// dispatch does on receiving one (the ring, then the call window), for tests and
// measurements that bring a call to the application without a realtime connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "calls/overlay.hpp"
#include "notifications/ring.hpp"
#include "platform/app.hpp"
#include "realtime/protocol.hpp"
#include "support/json.hpp"

namespace brisel::test {

inline std::string ringing_frame(std::string_view call_id, std::string_view channel_id,
                                 std::optional<std::string> caller = "Demo caller",
                                 std::optional<std::string> mode = "audio") {
  support::json::OrderedJson payload = support::json::OrderedJson::object();
  payload["callId"] = std::string(call_id);
  payload["channelId"] = std::string(channel_id);
  if (caller) payload["caller"] = support::json::OrderedJson{{"displayName", *caller}};
  if (mode) payload["mode"] = *mode;
  support::json::OrderedJson frame = support::json::OrderedJson::object();
  frame["type"] = "call.ringing";
  frame["data"] = support::json::OrderedJson{{"payload", std::move(payload)}};
  return support::json::dump(frame).value_or("");
}

// The frame's call rings (waiting for the ring worker's answer, as the dispatch does) and
// its window is asked for. The ring's status; none when the frame does not read.
inline std::optional<notifications::PlaybackStatus> receive_ringing_frame(const platform::AppHandle& app,
                                                                          std::string_view frame) {
  auto payload = realtime::protocol::parse_call_ringing(frame);
  if (!payload) return std::nullopt;
  auto status = notifications::PlaybackStatus::WorkerUnavailable;
  if (auto ring = app.state<notifications::RingPlayer>()) status = ring->start(payload->call_id);
  if (auto overlay = app.state<calls::CallOverlayManager>()) overlay->show(app, std::move(*payload));
  return status;
}

// What a terminal call frame ("call.ended" and the others) does for its call.
inline void receive_call_over(const platform::AppHandle& app, const std::string& call_id) {
  if (auto ring = app.state<notifications::RingPlayer>())
    (void)ring->send(notifications::RingCommand{notifications::RingCommand::Stop{call_id}});
  if (auto overlay = app.state<calls::CallOverlayManager>()) overlay->close(app, call_id);
}

}  // namespace brisel::test
