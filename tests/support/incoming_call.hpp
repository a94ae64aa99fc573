// Call frames as the local service pushes them, handed to the realtime link's own dispatch
// as if the open connection had read them: for tests and measurements that bring a call to
// the application at a moment of their choosing, without waiting on a socket.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/diagnostics.hpp"
#include "platform/app.hpp"
#include "realtime/client.hpp"
#include "realtime/link/link.hpp"
#include "support/json.hpp"
#include "support/polling.hpp"

namespace brisel::test {

inline std::string call_frame(std::string_view type, support::json::OrderedJson payload) {
  support::json::OrderedJson frame = support::json::OrderedJson::object();
  frame["type"] = std::string(type);
  frame["data"] = support::json::OrderedJson{{"payload", std::move(payload)}};
  return support::json::dump(frame).value_or("");
}

inline std::string ringing_frame(std::string_view call_id, std::string_view channel_id,
                                 std::optional<std::string> caller = "Demo caller",
                                 std::optional<std::string> mode = "audio") {
  support::json::OrderedJson payload = support::json::OrderedJson::object();
  payload["callId"] = std::string(call_id);
  payload["channelId"] = std::string(channel_id);
  if (caller) payload["caller"] = support::json::OrderedJson{{"displayName", *caller}};
  if (mode) payload["mode"] = *mode;
  return call_frame("call.ringing", std::move(payload));
}

// Runs the dispatch of one frame on the application's runtime and waits for its end (for a
// ringing call, the ring worker's answer included). Call it from a test thread only.
inline void receive_frame(const platform::AppHandle& app, std::string frame) {
  auto link = app.state<realtime::RealtimeClient>();
  if (!link) return;
  auto done =
      boost::asio::co_spawn(app.executor(), realtime::client::dispatch_frame(app, std::move(frame), link->generation()),
                            boost::asio::use_future);
  done.wait();
}

// The frame's call rings and its window is asked for; true when the ring started. The
// dispatch does not wait for the ring worker: its answer is recorded ("call.ring_audio")
// when it comes, which this waits for (at most the worker's reply limit and a little).
// Answers are told apart by their time, as the log keeps only its latest events.
inline bool receive_ringing_frame(const platform::AppHandle& app, std::string frame) {
  const auto since = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto answer = [&]() -> std::optional<std::string> {
    auto log = app.state<DesktopDiagnostics>();
    if (!log) return std::nullopt;
    for (const auto& event : log->events())
      if (event.event == "call.ring_audio" && event.timestamp_ms >= since) {
        const std::string* status = event.fields.find("status");
        return status ? *status : std::string();
      }
    return std::nullopt;
  };
  receive_frame(app, std::move(frame));
  (void)eventually([&] { return answer().has_value(); }, std::chrono::seconds(3));
  return answer() == "Started";
}

// What a terminal call frame ("call.ended") does for its call.
inline void receive_call_over(const platform::AppHandle& app, const std::string& call_id) {
  receive_frame(app, call_frame("call.ended", support::json::OrderedJson{{"callId", call_id}}));
}

}  // namespace brisel::test
