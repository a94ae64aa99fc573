/*
 * Looks up the managed notifier at each call and discards the result of post, so callers never
 * learn of a drop.
 */
#include "tray/notices.hpp"

#include "notifications/plain_notifier.hpp"

namespace brisel::tray {

void notify_user(const platform::AppHandle& app, std::string_view title, std::string_view body) {
  if (auto notifier = app.state<notifications::PlainNotifier>()) (void)notifier->post(title, body);
}

}  // namespace brisel::tray
