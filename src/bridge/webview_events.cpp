#include "bridge/webview_events.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/app_context.hpp"
#include "core/diagnostics.hpp"

namespace brisel::webview_events {

namespace {

std::shared_ptr<platform::Window> main_window(const platform::AppHandle& app) {
  return app.window(config::kMainWindowLabel);
}

void clear_browsing_data(const platform::AppHandle& app, platform::Window& window, std::string_view trigger) {
  window.clear_browsing_data([app, trigger = std::string(trigger)](bool ok) {
    diagnostics::record_app(app, "webview.browsing_data_cleared",
                            DiagnosticFields().with("trigger", trigger).with("status", ok ? "ok" : "failed"));
  });
}

boost::asio::awaitable<void> clear_browsing_data_later(platform::AppHandle app,
                                                       std::shared_ptr<platform::Window> window,
                                                       std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // Owed no more: the sign-out's login page has loaded and the data went then.
  if (auto owed = app.state<WebLogout>(); owed && !owed->clear_owed.exchange(false)) co_return;
  clear_browsing_data(app, *window, "delay");
}

}  // namespace

void focus_main_window(const platform::AppHandle& app) {
  auto window = main_window(app);
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

void navigate_main_window_with_script(const platform::AppHandle& app, std::string_view target,
                                      std::optional<std::string> script, bool focus) {
  if (focus) focus_main_window(app);
  auto window = main_window(app);
  if (!window) return;
  diagnostics::record_app(app, "webview.navigate", DiagnosticFields().with("target", navigation_label(target)));
  if (script) window->evaluate_script(std::move(*script));
}

void navigate_main_window(const platform::AppHandle& app, std::string_view target, bool focus) {
  navigate_main_window_with_script(app, target, navigation_script(target, false), focus);
}

void reload_main_window(const platform::AppHandle& app) {
  focus_main_window(app);
  if (auto window = main_window(app)) window->evaluate_script(std::string(kReloadScript));
}

void logout_web_session(const platform::AppHandle& app, std::chrono::milliseconds clear_after) {
  focus_main_window(app);
  auto window = main_window(app);
  if (!window) return;
  if (auto owed = app.state<WebLogout>()) owed->clear_owed.store(true);
  window->evaluate_script(web_logout_script());
  app.spawn(clear_browsing_data_later(app, std::move(window), clear_after), "webview.clear_browsing_data");
}

void web_logout_page_loaded(const platform::AppHandle& app) {
  auto owed = app.state<WebLogout>();
  if (!owed || !owed->clear_owed.exchange(false)) return;
  if (auto window = main_window(app)) clear_browsing_data(app, *window, "signed_out_page");
}

}  // namespace brisel::webview_events
