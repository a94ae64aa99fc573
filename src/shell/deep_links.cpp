/*
 * Link texts from the system, from a second launch and from page navigation go through one parser,
 * and a text that parses as a sign-in callback is moved into a spawned task together with the
 * managed completion.
 */
#include "shell/deep_links.hpp"

#include "bridge/webview_events.hpp"

namespace brisel {

namespace {

// Takes everything by value, because the coroutine must own it once the caller has returned.
boost::asio::awaitable<void> run_completion(std::shared_ptr<SignInCompletion> completion, platform::AppHandle app,
                                            deep_link::AuthCallback callback) {
  // Calling an empty std::function would throw, so a completion without one does nothing.
  if (completion->run) completion->run(app, std::move(callback));
  co_return;
}

}  // namespace

void handle_deep_link_url(const platform::AppHandle& app, std::string_view link) {
  auto callback = deep_link::parse_auth_callback(link);
  if (!callback) return;
  auto completion = app.state<SignInCompletion>();
  if (!completion) return;
  app.spawn(run_completion(std::move(completion), app, std::move(*callback)), "auth.sign_in_completion");
}

void on_second_launch(const platform::AppHandle& app, const std::vector<std::string>& args, std::string_view /*cwd*/) {
  webview_events::focus_main_window(app);
  for (const auto& arg : args) handle_deep_link_url(app, arg);
}

void subscribe_deep_links(const platform::AppHandle& app) {
  app.on_deep_links([](const platform::AppHandle& handle, std::vector<std::string> urls) {
    for (const auto& url : urls) handle_deep_link_url(handle, url);
  });
}

}  // namespace brisel
