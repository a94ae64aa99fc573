/*
 * Keeps the main window recovering from failed page loads. A failed http(s) load stores the
 * address, counts the failure, shows a built-in page and schedules a timer; the timer, or
 * retry_now on focus or wake, loads the address again. Scheduling raises generation_, and a timer
 * acts only if its number is still current, so older timers lapse. A later http(s) load event that
 * is not a failure clears the address and the count. This state is guarded by mutex_, and the
 * methods ending in _locked expect it to be held already.
 */
#include "shell/page_recovery.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/app_context.hpp"
#include "core/diagnostics.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace brisel::shell {

namespace page_recovery {

std::chrono::milliseconds retry_delay(unsigned failures, const PageRecoveryOptions& options) noexcept {
  // At least 1 ms, because a zero delay would stay zero when doubled; longest is raised to first
  // so the two cannot cross.
  const auto first = std::max(options.first_retry, std::chrono::milliseconds(1));
  const auto longest = std::max(options.longest_retry, first);
  auto delay = first;
  for (unsigned i = 1; i < failures && delay < longest; ++i) {
    // Comparing with half of longest keeps the doubling from overflowing. With 2 s and 60 s the
    // waits run 2, 4, 8, 16, 32, 60: 32 s exceeds the half, 30 s, so the value jumps to the limit.
    delay = delay > longest / 2 ? longest : delay * 2;
  }
  return std::min(delay, longest);
}

bool may_retry_on_wake(std::optional<std::chrono::steady_clock::time_point> last_attempt,
                       std::chrono::steady_clock::time_point now, const PageRecoveryOptions& options) noexcept {
  return !last_attempt || now - *last_attempt >= options.first_retry;
}

namespace {

std::string where(std::string_view url) {
  const auto parsed = support::parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return "the service";
  std::string text = *parsed->host;
  if (parsed->port) text += ":" + std::to_string(*parsed->port);
  return text;
}

// A JSON string is a JavaScript string; "<" is escaped so that no "</script>" can end the
// script early, whatever the address holds.
std::string script_string(std::string_view text) {
  // If quoting fails, the script gets a bare null, which the page's click handler tests for before
  // navigating.
  const auto quoted = support::json::quote(text).value_or("null");
  std::string out;
  for (const char c : quoted) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string failure_sentence(platform::LoadFailure failure, std::string_view url) {
  const std::string place = where(url);
  switch (failure) {
    case platform::LoadFailure::ConnectionRefused:
      return "The service at " + place + " refused the connection. It may not be running.";
    case platform::LoadFailure::HostNotFound:
      return "The address " + place + " could not be found. Check the network connection.";
    case platform::LoadFailure::TimedOut:
      return "The service at " + place + " did not answer in time.";
    case platform::LoadFailure::None:
    case platform::LoadFailure::Network:
      break;
  }
  return "The connection to " + place + " failed. Check the network connection.";
}

std::string_view failure_word(platform::LoadFailure failure) noexcept {
  switch (failure) {
    case platform::LoadFailure::ConnectionRefused:
      return "connection_refused";
    case platform::LoadFailure::HostNotFound:
      return "host_not_found";
    case platform::LoadFailure::TimedOut:
      return "timed_out";
    case platform::LoadFailure::None:
    case platform::LoadFailure::Network:
      break;
  }
  return "network";
}

std::string failure_page(platform::LoadFailure failure, std::string_view url, std::string_view web_origin) {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\">";
  if (!web_origin.empty()) html += "<base href=\"" + support::escape_html(web_origin) + "\">";
  html +=
      "<title>Brisel Work</title><style>"
      "body{font:15px sans-serif;max-width:34em;margin:4em auto;padding:0 1em;color:#222}"
      "h1{font-size:1.4em}.note{color:#666}button{font:inherit;padding:.5em 1.2em}"
      "</style></head><body><h1>Brisel Work cannot reach the service</h1><p id=\"reason\">";
  // The sentence can contain the host taken from the address, so it is escaped for HTML here; the
  // address inside the script goes through script_string instead.
  html += support::escape_html(failure_sentence(failure, url));
  html +=
      "</p><p class=\"note\">It tries again by itself, and whenever you come back to this window.</p>"
      "<p><button id=\"retry\">Try again</button></p><script>(function () {\n"
      "  var target = ";
  html += script_string(url);
  html +=
      ";\n"
      "  document.getElementById(\"retry\").addEventListener(\"click\", function () {\n"
      "    this.disabled = true;\n"
      "    if (target) window.location.assign(target);\n"
      "  });\n"
      "})();</script></body></html>";
  return html;
}

}  // namespace page_recovery

namespace {

bool is_http(std::string_view url) {
  const auto parsed = support::parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

}  // namespace

void MainPageRecovery::on_page_load(const platform::AppHandle& app, const platform::PageLoad& load) {
  // Other windows and addresses that are not http(s) neither start nor end a recovery.
  if (load.window_label != config::kMainWindowLabel || !is_http(load.url)) return;
  std::lock_guard lock(mutex_);
  if (load.phase == platform::PageLoadPhase::Failed) {
    failed_url_ = load.url;
    // Saturates instead of wrapping: a count back at zero would restart the back-off at its
    // shortest wait.
    if (failures_ < std::numeric_limits<unsigned>::max()) ++failures_;
    if (auto window = app.window(config::kMainWindowLabel)) {
      window->load_html(page_recovery::failure_page(load.failure, load.url, config::app_context().frontend_location));
    }
    diagnostics::record_app(app, "webview.load_failed",
                            DiagnosticFields()
                                .with("reason", page_recovery::failure_word(load.failure))
                                .with("attempt", std::to_string(failures_)));
    schedule_locked(app, page_recovery::retry_delay(failures_, options_));
    return;
  }
  if (!failed_url_) return;
  // A document from the network committed or loaded: the service answers again.
  diagnostics::record_app(app, "webview.load_recovered", DiagnosticFields().with("attempt", std::to_string(failures_)));
  failed_url_.reset();
  failures_ = 0;
  // Makes the pending timer stale, so that it cannot reload a page that has come back.
  ++generation_;
}

void MainPageRecovery::retry_now(const platform::AppHandle& app, std::string_view trigger) {
  std::lock_guard lock(mutex_);
  if (!failed_url_) return;
  if (!page_recovery::may_retry_on_wake(last_attempt_, std::chrono::steady_clock::now(), options_)) return;
  attempt_locked(app, trigger);
}

std::optional<std::string> MainPageRecovery::failed_url() const {
  std::lock_guard lock(mutex_);
  return failed_url_;
}

void MainPageRecovery::attempt_locked(const platform::AppHandle& app, std::string_view trigger) {
  // Stamped before the load, so the limit on focus and wake attempts counts from the start of the
  // previous attempt, timer-driven ones included.
  last_attempt_ = std::chrono::steady_clock::now();
  diagnostics::record_app(app, "webview.load_retry", DiagnosticFields().with("trigger", trigger));
  if (auto window = app.window(config::kMainWindowLabel)) window->load_url(*failed_url_);
  // The watchdog of this attempt, one back-off step further than its failure would wait:
  // an attempt that never ends is replaced by the next one.
  const unsigned next = failures_ < std::numeric_limits<unsigned>::max() ? failures_ + 1 : failures_;
  // After one failure this is 4 s with the default options. A watchdog that fires does not raise
  // failures_, so attempts that hang repeat at the same interval until a load reports failure.
  schedule_locked(app, page_recovery::retry_delay(next, options_));
}

void MainPageRecovery::schedule_locked(const platform::AppHandle& app, std::chrono::milliseconds delay) {
  ++generation_;
  // The object must be owned by a shared_ptr: otherwise weak_from_this is empty and the timer
  // wakes to nothing.
  app.spawn(wake_after(weak_from_this(), app, delay, generation_), "webview.page_retry");
}

// Static with a weak pointer, so a sleeping timer neither keeps the object alive nor touches it
// after destruction; lock() holds it just for the on_timer call.
boost::asio::awaitable<void> MainPageRecovery::wake_after(std::weak_ptr<MainPageRecovery> recovery,
                                                          platform::AppHandle app, std::chrono::milliseconds delay,
                                                          std::uint64_t generation) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  if (auto self = recovery.lock()) self->on_timer(app, generation);
}

void MainPageRecovery::on_timer(const platform::AppHandle& app, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Checked under the lock, since a timer that has already expired may wait for it while a load or
  // another attempt moves generation_ on.
  if (generation != generation_ || !failed_url_) return;
  attempt_locked(app, "timer");
}

}  // namespace brisel::shell
