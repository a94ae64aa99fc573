// What the web-process navigation guard and the application say to each other. The guard
// runs inside WebKit's web processes, where it alone can tell a top-level navigation from
// a frame's and stop it before its request leaves; the application judges it.
//
// One stream connection per web process, to the abstract Unix socket whose name the
// application hands to the guard when WebKit starts it. Every message is a 4-byte
// little-endian length followed by that many bytes:
//   question: "<sequence>\n<web page id>\n<URL>"
//   answer:   "<sequence>\n1" (load it) or "<sequence>\n0" (refused; the guard stops it)
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace brisel::platform::gtk::navigation_guard {

// The module's folder next to the executable, when the options name none.
inline constexpr std::string_view kFolderName = "brisel-web-extensions";

// A question longer than this is refused by the guard without asking.
inline constexpr std::size_t kMaxMessage = 2 * 1024 * 1024;

// How long the guard waits for an answer before it lets the navigation go on unjudged (the
// application then judges the document when its response arrives).
inline constexpr std::chrono::milliseconds kAnswerTimeout{3000};

}  // namespace brisel::platform::gtk::navigation_guard
