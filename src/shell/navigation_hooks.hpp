// The main web view's navigation and new-window hooks, and the hand-off of a URL to the
// system's "open".
#pragma once

#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "support/url.hpp"

namespace brisel {

// Path, then "?" and the query when present, then "#" and the fragment when present; a
// path that starts with "//" is written behind "/." so that it never reads as a host.
[[nodiscard]] std::string in_app_target(const support::ParsedUrl& url);

// True lets the main web view load the URL in its top frame. Everything handed on (to the
// opener, the deep-link intake, the main window) is the URL's own text, unchanged.
[[nodiscard]] bool on_main_navigation(const platform::AppHandle& app, const support::ParsedUrl& url);

// Never opens a window: in-app targets are shown in the main window instead.
void on_main_new_window(const platform::AppHandle& app, const support::ParsedUrl& url);

// Starts the system "open" for the URL (never awaited) and records whether it started.
void open_external_or_record(const platform::AppHandle& app, const support::ParsedUrl& url, std::string_view context);

}  // namespace brisel
