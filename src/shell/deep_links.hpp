// Links of the application's URL scheme: from the system (first launch), a second launch's
// arguments and navigations in the page all end here.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deep_link.hpp"
#include "platform/app.hpp"

namespace brisel {

// The seam where a recognised sign-in callback goes. The application's assembly manages
// one (the desktop sign-in completion); while none is managed a callback is dropped, as it
// is before the session owner exists.
struct SignInCompletion {
  std::function<void(const platform::AppHandle& app, deep_link::AuthCallback callback)> run;
};

// Acts only on a sign-in callback link: hands it to the managed SignInCompletion in a
// task of its own and returns at once. Every other text is ignored without a trace.
void handle_deep_link_url(const platform::AppHandle& app, std::string_view link);

// The single-instance callback: bring the main window forward first, then hand every
// argument, the program path included, to handle_deep_link_url in order.
void on_second_launch(const platform::AppHandle& app, const std::vector<std::string>& args, std::string_view cwd);

// Subscribes handle_deep_link_url to the links the system hands to this launch.
void subscribe_deep_links(const platform::AppHandle& app);

}  // namespace brisel
