/*
 * Puts notifications on the desktop and carries the user's answers back into the application.
 * display_visual asks the server what it supports, builds the system notification from that, posts
 * it and waits for the result. A later click comes back through a callback that hops to the main
 * thread, where handle_notification_answer records it and runs a call command or opens the route.
 * Plain notices take the same ask-then-post path through callbacks, without suspending their
 * caller. The call commands are process-wide state behind a mutex, set before a call's Accept or
 * Decline can act.
 */
#include "notifications/display.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "bridge/webview_events.hpp"
#include "bridge/webview_scripts.hpp"
#include "support/async.hpp"
#include "support/text.hpp"

namespace brisel::notifications {

namespace {

using platform::NotificationAnswer;
using platform::NotificationDisplay;
using platform::NotificationServerInfo;

// The server's capabilities, or none: no display port, no answer in time, or an answer
// that can no longer come. A cancelled wait (a time limit above) goes on up.
asio::awaitable<std::optional<NotificationServerInfo>> ask_server(std::shared_ptr<NotificationDisplay> display) {
  support::Handoff<std::optional<NotificationServerInfo>> answer(co_await asio::this_coro::executor);
  display->query_server(answer.sender());
  try {
    co_return co_await answer.receive();
  } catch (const boost::system::system_error& error) {
    // broken_pipe stands for a sender dropped without an answer and counts as no server; any other
    // error, a cancellation included, must reach the caller.
    if (error.code() != asio::error::broken_pipe) throw;
  }
  co_return std::nullopt;
}

}  // namespace

namespace {

std::string desktop_title(std::string_view title) {
  return support::truncate_characters(title, kMaxTitleCharacters);
}

std::string desktop_body(std::string_view body, const NotificationServerInfo& server) {
  // Cut before escaping, so the limit counts the characters of the message and no entity is split.
  // The escaped text may exceed the limit: 4096 "&" become 20480 characters as "&amp;".
  auto cut = support::truncate_characters(body, kMaxBodyCharacters);
  // Servers that read markup would take "<b>" or "&amp;" in a message preview as markup.
  return server.supports("body-markup") ? support::escape_html(cut) : cut;
}

bool is_call(const DesktopNotification& notification) {
  return notification.target_type == "call" || notification.id.starts_with("call.ringing:");
}

}  // namespace

platform::SystemNotification system_notification(const DesktopNotification& notification,
                                                 const NotificationServerInfo& server) {
  platform::SystemNotification out;
  out.summary = desktop_title(notification.title);
  if (notification.body) out.body = desktop_body(*notification.body, server);
  out.open_action = notification.route.has_value();
  // Both ids are needed, since accepting passes the call and its channel. This is apart from
  // is_call: a ringing notification without a channel id is still critical but gets no call
  // actions.
  out.call_actions = notification.call_id.has_value() && notification.channel_id.has_value();
  out.key = notification.id;
  const bool call = is_call(notification);
  out.category = call ? kCallCategory : kMessageCategory;
  // Tested before the priority, so a call marked "low" still goes out as critical.
  if (call) {
    out.urgency = platform::NotificationUrgency::Critical;
  } else if (notification.priority == "low") {
    out.urgency = platform::NotificationUrgency::Low;
  } else {
    out.urgency = platform::NotificationUrgency::Normal;
  }
  return out;
}

asio::awaitable<DisplayResult> display_visual(platform::AppHandle app, DesktopNotification notification) {
  auto display = app.state<NotificationDisplay>();
  if (!display) co_return std::unexpected(std::string(kSettingsUnavailable));
  auto asked = ask_server(display);
  const auto server = co_await std::move(asked);
  if (!server) co_return std::unexpected(std::string(kSettingsUnavailable));

  // Stays empty when there is neither a route nor a complete call: a click would have nothing to
  // open.
  NotificationDisplay::AnswerCallback answered;
  std::optional<CallOfNotification> call;
  if (notification.call_id && notification.channel_id)
    call = CallOfNotification{*notification.call_id, *notification.channel_id};
  if (notification.route || call) {
    // Taken on the main thread, where the window is shown and focused. The desktop may keep
    // the callback long after the application ended: it does not keep the application.
    answered = [core = std::weak_ptr<platform::AppCore>(app.core()), route = notification.route,
                fields = notification.diagnostic_fields(), call](NotificationAnswer answer) {
      const platform::AppHandle handle(core.lock());
      if (!handle.valid()) return;
      handle.post_main(
          [handle, answer, route, fields, call] { handle_notification_answer(handle, answer, route, fields, call); });
    };
  }
  support::Handoff<std::expected<void, platform::PlatformError>> posted(co_await asio::this_coro::executor);
  // From here on it may be on the desktop before its answer comes: a quit meanwhile counts
  // it shown.
  if (auto manager = app.state<NotificationManager>()) manager->note_posted(notification.id);
  display->post(system_notification(notification, *server), posted.sender(), std::move(answered));
  try {
    // A post the server refused and one whose answer can no longer come both end in
    // kOsDisplayFailed below, the reason display_once hands to the display gate.
    const auto result = co_await posted.receive();
    if (result) co_return DisplayResult{};
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::broken_pipe) throw;
  }
  co_return std::unexpected(std::string(kOsDisplayFailed));
}

std::string_view answer_outcome_word(NotificationAnswer answer) noexcept {
  switch (answer) {
    case NotificationAnswer::Activated:
      return "default";
    case NotificationAnswer::Action:
      return "action";
    case NotificationAnswer::Accept:
      return "accept";
    case NotificationAnswer::Decline:
      return "decline";
    case NotificationAnswer::Reply:
      return "reply";
    case NotificationAnswer::Dismissed:
      return "closed";
  }
  // Reached only by a value outside the enumerators above; with no default label, compilers can
  // warn when a new enumerator has no case.
  return "closed";
}

bool is_in_app_route(std::string_view route) noexcept {
  // The size is tested before route[1] is read, so "/" alone is accepted. "/a/b" passes; "",
  // "a/b", "//host" and "/\host" do not, as browsers read a backslash there like a slash.
  return route.size() >= 1 && route[0] == '/' && (route.size() == 1 || (route[1] != '/' && route[1] != '\\'));
}

namespace {

std::mutex call_answers_mutex;
CallNotificationAnswers call_answers;

// Hands out a copy, so the commands run with the mutex released and may themselves call
// set_call_notification_answers without a deadlock.
CallNotificationAnswers current_call_answers() {
  std::lock_guard lock(call_answers_mutex);
  return call_answers;
}

}  // namespace

// Replaces all three functions together; one left null makes its answer fall through in
// handle_notification_answer.
void set_call_notification_answers(CallNotificationAnswers answers) {
  std::lock_guard lock(call_answers_mutex);
  call_answers = answers;
}

void handle_notification_answer(const platform::AppHandle& app, NotificationAnswer answer,
                                const std::optional<std::string>& route, const DiagnosticFields& fields,
                                const std::optional<CallOfNotification>& call) {
  const bool dismissed = answer == NotificationAnswer::Dismissed;
  // The fields are copied because with() is called on a temporary while the caller's are const.
  // Recording comes before any action, so each answer is logged even when nothing follows it.
  diagnostics::record_app(app, dismissed ? "notification.closed" : "notification.clicked",
                          DiagnosticFields(fields).with("outcome", answer_outcome_word(answer)));
  if (dismissed) return;
  if (call) {
    const auto answers = current_call_answers();
    if (answer == NotificationAnswer::Accept && answers.accept) {
      answers.accept(app, call->call_id, call->channel_id);
      return;
    }
    if (answer == NotificationAnswer::Decline && answers.decline) {
      answers.decline(app, call->call_id);
      return;
    }
    // When the call window does not show this call, the click goes on to the route like that of an
    // ordinary notification.
    if (answer == NotificationAnswer::Activated && answers.present && answers.present(app, call->call_id)) return;
  }
  // An Accept or Decline that found no command ends here: the user chose an action on the call, so
  // opening the route would be the wrong response. Action and Reply go on to the route, as
  // Activated does.
  if (answer == NotificationAnswer::Accept || answer == NotificationAnswer::Decline || !route) return;
  // Routes are built from percent-encoded ids; one that could leave the web application
  // (another host through "//") only brings the window forward.
  if (!is_in_app_route(*route)) {
    webview_events::focus_main_window(app);
    return;
  }
  webview_events::navigate_main_window_with_script(app, *route, webview_events::navigation_script(*route, true), true);
}

asio::awaitable<void> request_notification_permission(platform::AppHandle app) {
  // Stays "error" with no display or no answer, and is recorded in either case; only an answering
  // server leads on to reopening the gate.
  std::string_view status = "error";
  if (auto display = app.state<NotificationDisplay>()) {
    auto asked = ask_server(display);
    if (co_await std::move(asked)) status = "granted";
  }
  diagnostics::record_app(app, "notification.permission", DiagnosticFields{}.with("status", status));
  if (status != "granted") co_return;
  if (auto manager = app.state<NotificationManager>()) manager->reopen_display(app, "permission_changed");
}

void follow_server_changes(const platform::AppHandle& app) {
  auto display = app.state<NotificationDisplay>();
  if (!display) return;
  // Told on the display's own thread; the gate is opened on the application's executor.
  display->set_server_listener([core = std::weak_ptr<platform::AppCore>(app.core())] {
    // The listener holds the application weakly, as the display that keeps it is itself managed by
    // the application. A change told after the application ended is dropped here.
    const platform::AppHandle handle(core.lock());
    if (!handle.valid()) return;
    asio::post(handle.executor(), [handle] {
      if (auto manager = handle.state<NotificationManager>()) manager->server_changed(handle);
    });
  });
}

namespace {

// Limits how many plain notices are under way at once. Each accepted one holds a shared token
// through the server question and the post, and its slot is freed when the last copy of that token
// goes.
class DisplayNotifier final : public PlainNotifier {
 public:
  DisplayNotifier(std::shared_ptr<NotificationDisplay> display, std::size_t max_in_flight)
      : display_(std::move(display)),
        in_flight_(std::make_shared<std::atomic<std::size_t>>(0)),
        max_in_flight_(max_in_flight) {}

  // The empty key means this notice cannot be taken back later, since withdraw ignores empty keys.
  bool post(std::string_view title, std::string_view body) override { return post_keyed(title, body, {}); }

  bool post_keyed(std::string_view title, std::string_view body, std::string_view key) override {
    if (!display_) return false;
    // Adding first makes test and reservation one atomic step, so two threads cannot take the last
    // slot together. With a limit of 16, the sixteenth post reads 15 and goes on; the next reads
    // 16, undoes its count and is refused.
    if (in_flight_->fetch_add(1) >= max_in_flight_) {
      in_flight_->fetch_sub(1);
      return false;
    }
    // Counted down when the server answered, or when the backend dropped the post.
    auto done = std::shared_ptr<void>(nullptr, [count = in_flight_](void*) { count->fetch_sub(1); });
    // The body's form depends on the server (markup or not): asked first, as for every
    // notification.
    display_->query_server([display = display_, done, title = std::string(title), body = std::string(body),
                            key = std::string(key)](std::optional<NotificationServerInfo> server) {
      platform::SystemNotification notification;
      notification.summary = desktop_title(title);
      // Without an answer a default NotificationServerInfo is used and the post is still tried,
      // unlike display_visual, which gives up at that point.
      notification.body = desktop_body(body, server.value_or(NotificationServerInfo{}));
      notification.key = key;
      // The result is ignored, but the callback must keep the token: otherwise the slot would be
      // freed as soon as the question was answered, with the post still on its way.
      display->post(std::move(notification), [done](const std::expected<void, platform::PlatformError>&) {}, {});
    });
    // True means the notice was handed on, not that the desktop showed it.
    return true;
  }

  void withdraw(std::string_view key) override {
    if (display_ && !key.empty()) display_->withdraw(std::string(key));
  }

 private:
  std::shared_ptr<NotificationDisplay> display_;
  // Shared with the tokens, which may outlive this notifier while the backend still holds their
  // callbacks.
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
  std::size_t max_in_flight_;
};

}  // namespace

std::shared_ptr<PlainNotifier> make_display_notifier(std::shared_ptr<NotificationDisplay> display,
                                                     std::size_t max_in_flight) {
  return std::make_shared<DisplayNotifier>(std::move(display), max_in_flight);
}

}  // namespace brisel::notifications
