/*
 * Plays a notification server in memory: queries and posts are settled at once or parked until
 * release_held or drop_held. Settling has two halves. Under the mutex a settle function reads the
 * options, updates the record and packs the callback with its result into a closure; the caller
 * runs that closure after unlocking, so a callback may call into this object without deadlock. A
 * post that is taken gets an index in posted_, through which answer later reaches its callback.
 */
#include "platform/headless/headless_notification_display.hpp"

#include <utility>

namespace brisel::platform::headless {

HeadlessNotificationDisplay::HeadlessNotificationDisplay(HeadlessNotificationOptions options)
    : options_(std::move(options)) {}

std::function<void()> HeadlessNotificationDisplay::settle_query(ServerCallback done) {
  std::optional<NotificationServerInfo> info;
  if (options_.capabilities) info = NotificationServerInfo{*options_.capabilities};
  return [done = std::move(done), info = std::move(info)] { done(info); };
}

std::function<void()> HeadlessNotificationDisplay::settle_post(HeldPost post) {
  // Without capabilities there is no server, so a post fails just as under refuse_posts. It gets
  // no index in posted_, and its answer callback is dropped uncalled.
  if (options_.refuse_posts || !options_.capabilities) {
    return [posted = std::move(post.posted)] {
      posted(std::unexpected(PlatformError{"the notification server refused the notification"}));
    };
  }
  // Worked out before the notification is moved away. When neither kind of action is offered, the
  // entry gets an empty callback, which makes answer return false for it.
  const bool routed = post.notification.open_action || post.notification.call_actions;
  posted_.push_back(Entry{std::move(post.notification), routed ? std::move(post.answered) : AnswerCallback{}});
  return [posted = std::move(post.posted)] { posted({}); };
}

void HeadlessNotificationDisplay::query_server(ServerCallback done) {
  std::function<void()> settle;
  {
    std::lock_guard lock(mutex_);
    ++queries_;
    if (options_.hold_queries) {
      held_queries_.push_back(std::move(done));
      return;
    }
    settle = settle_query(std::move(done));
  }
  settle();
}

void HeadlessNotificationDisplay::post(SystemNotification notification, PostCallback posted, AnswerCallback answered) {
  std::function<void()> settle;
  {
    std::lock_guard lock(mutex_);
    HeldPost post{std::move(notification), std::move(posted), std::move(answered)};
    if (options_.hold_posts) {
      held_posts_.push_back(std::move(post));
      return;
    }
    settle = settle_post(std::move(post));
  }
  settle();
}

void HeadlessNotificationDisplay::withdraw(std::string key) {
  std::lock_guard lock(mutex_);
  // Only the key is logged: the notification stays in posted_ and can still be answered.
  withdrawn_.push_back(std::move(key));
}

std::vector<std::string> HeadlessNotificationDisplay::withdrawn() const {
  std::lock_guard lock(mutex_);
  return withdrawn_;
}

void HeadlessNotificationDisplay::set_capabilities(std::optional<std::vector<std::string>> capabilities) {
  std::lock_guard lock(mutex_);
  options_.capabilities = std::move(capabilities);
}

void HeadlessNotificationDisplay::set_refuse_posts(bool refuse) {
  std::lock_guard lock(mutex_);
  options_.refuse_posts = refuse;
}

void HeadlessNotificationDisplay::set_hold(bool queries, bool posts) {
  std::lock_guard lock(mutex_);
  // Turning a hold off settles nothing already parked; that takes release_held.
  options_.hold_queries = queries;
  options_.hold_posts = posts;
}

std::size_t HeadlessNotificationDisplay::release_held() {
  std::vector<std::function<void()>> settles;
  {
    std::lock_guard lock(mutex_);
    // Queries settle before posts, whatever order they arrived in. The exchange empties each list
    // first, so a call made from a callback while a hold is on waits for the next release.
    for (auto& done : std::exchange(held_queries_, {})) settles.push_back(settle_query(std::move(done)));
    for (auto& post : std::exchange(held_posts_, {})) settles.push_back(settle_post(std::move(post)));
  }
  for (auto& settle : settles) settle();
  return settles.size();
}

std::size_t HeadlessNotificationDisplay::drop_held() {
  std::vector<ServerCallback> queries;
  std::vector<HeldPost> posts;
  {
    std::lock_guard lock(mutex_);
    queries = std::exchange(held_queries_, {});
    posts = std::exchange(held_posts_, {});
  }
  return queries.size() + posts.size();  // destroyed here, outside the lock, uncalled
}

bool HeadlessNotificationDisplay::answer(std::size_t index, NotificationAnswer answer) {
  AnswerCallback answered;
  {
    std::lock_guard lock(mutex_);
    if (index >= posted_.size()) return false;
    // Taking the callback out under the lock makes it single-use: of two threads answering index
    // 0, one gets it and the other finds it empty.
    answered = std::exchange(posted_[index].answered, AnswerCallback{});
  }
  if (!answered) return false;
  answered(answer);
  return true;
}

std::vector<SystemNotification> HeadlessNotificationDisplay::posted() const {
  std::lock_guard lock(mutex_);
  std::vector<SystemNotification> out;
  out.reserve(posted_.size());
  for (const auto& entry : posted_) out.push_back(entry.notification);
  return out;
}

std::size_t HeadlessNotificationDisplay::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

std::size_t HeadlessNotificationDisplay::held() const {
  std::lock_guard lock(mutex_);
  return held_queries_.size() + held_posts_.size();
}

}  // namespace brisel::platform::headless
