#include "bridge/webview_events.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/app_context.hpp"
#include "core/diagnostics.hpp"
#include "support/url.hpp"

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

constexpr std::chrono::milliseconds kSettleCheck{50};

// The cookies go only once the page's logout request has carried them: cleared first, the
// request would reach the service without its session, which then stays signed in. The
// script leaves the page only when its request has ended, answered or failed, for the
// signed-out login page: a window no longer on the page the logout began on, or on that
// login page, has sent it. A page that never moves (its script never ran) still loses its
// data, at the settle limit. The signed-out page's load usually takes the debt first.
boost::asio::awaitable<void> clear_browsing_data_later(platform::AppHandle app,
                                                       std::shared_ptr<platform::Window> window,
                                                       std::string signing_out_page, std::chrono::milliseconds delay,
                                                       std::chrono::milliseconds settle_limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  const auto give_up = std::chrono::steady_clock::now() + settle_limit;
  for (;;) {
    const std::string now_at = window->url();
    if (now_at != signing_out_page || is_signed_out_login(now_at)) break;
    const auto left = give_up - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kSettleCheck, left));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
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

bool is_signed_out_login(std::string_view url) {
  const auto parsed = support::parse_url(url);
  if (!parsed || parsed->path != "/login" || !parsed->query) return false;
  for (const auto& [key, value] : support::parse_form_query(*parsed->query))
    if (key == "desktop_signed_out" && value == "1") return true;
  return false;
}

void logout_web_session(const platform::AppHandle& app, std::chrono::milliseconds clear_after,
                        std::chrono::milliseconds settle_limit) {
  focus_main_window(app);
  auto window = main_window(app);
  if (!window) return;
  std::string signing_out_page = window->url();
  if (auto owed = app.state<WebLogout>()) owed->clear_owed.store(true);
  window->evaluate_script(web_logout_script());
  app.spawn(clear_browsing_data_later(app, window, std::move(signing_out_page), clear_after, settle_limit),
            "webview.clear_browsing_data");
}

void web_logout_page_loaded(const platform::AppHandle& app) {
  auto owed = app.state<WebLogout>();
  if (!owed || !owed->clear_owed.exchange(false)) return;
  if (auto window = main_window(app)) clear_browsing_data(app, *window, "signed_out_page");
}

}  // namespace brisel::webview_events
