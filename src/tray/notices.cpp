#include "tray/notices.hpp"

#include <boost/asio/post.hpp>

#include "notifications/plain_notifier.hpp"

namespace brisel::tray {

void notify_user(const platform::AppHandle& app, std::string title, std::string body) {
  auto notifier = app.state<notifications::PlainNotifier>();
  auto pool = app.blocking_pool();
  if (!notifier || !pool) return;
  boost::asio::post(*pool, [notifier = std::move(notifier), title = std::move(title), body = std::move(body)] {
    try {
      (void)notifier->post(title, body);
    } catch (...) {
      // A notifier that throws must not take a pool thread with it.
    }
  });
}

}  // namespace brisel::tray
