// The call window's page, written by the application from a ringing call: the caller and
// the kind of call as text, the ids as script string literals, and two buttons that answer
// through the page-command channel.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "wire/records.hpp"

namespace brisel::calls {

// & < > " ' as character references (ampersands first, so no entity is escaped twice).
[[nodiscard]] std::string escape_html(std::string_view text);

// The JSON string literal of the text, quotes included, that cannot end a script element or
// a line of script: < > & U+2028 U+2029 as \u escapes. Text that is not UTF-8 gives "".
[[nodiscard]] std::string json_string(std::string_view text);

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (upper-case hex).
[[nodiscard]] std::string encode_url_component(std::string_view text);

// "/calls/<channel>?callId=<call>", each id percent-encoded.
[[nodiscard]] std::string call_route(std::string_view channel_id, std::string_view call_id);

// The caller's name trimmed and cut, or "Someone"; isolated from the page's own words.
[[nodiscard]] std::string caller_label(const wire::CallRingingPayload& payload);
// "Video call" for the mode "video", else "Audio call".
[[nodiscard]] std::string_view mode_label(const wire::CallRingingPayload& payload);

// Long enough for a person to see what the window shows before a click on it counts.
inline constexpr std::chrono::milliseconds kClickGuard{750};

// The whole HTML document of the call window for this call. Its buttons answer nothing for
// `click_guard` after the page is first seen (the window appears, or shows it in place of
// another caller, or comes back from being minimised).
[[nodiscard]] std::string overlay_html(const wire::CallRingingPayload& payload,
                                       std::chrono::milliseconds click_guard = kClickGuard);

// Texts the page shows.
inline constexpr std::string_view kControlsUnavailable = "Desktop call controls are unavailable.";
inline constexpr std::string_view kCallActionFailed = "Call action failed.";

}  // namespace brisel::calls
